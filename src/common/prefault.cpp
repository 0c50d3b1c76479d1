#include "common/prefault.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zel {

void PrefaultForWriting(std::uint8_t* begin, std::size_t bytes) {
#if defined(__linux__)
    // Populating for writing maps the pages writable without changing a
    // byte (Linux 5.14 and later; an older kernel refuses the advice).
    constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE
    if (bytes == 0) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    // The pages that hold the range: the first and the last are mapped since
    // they hold bytes of it.
    const auto mask = static_cast<std::uintptr_t>(page) - 1;
    const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~mask;
    const auto end = (reinterpret_cast<std::uintptr_t>(begin) + bytes + mask) & ~mask;
    madvise(reinterpret_cast<void*>(first), end - first, kPopulateWrite);
#else
    (void)begin;
    (void)bytes;
#endif
}

}  // namespace zel
