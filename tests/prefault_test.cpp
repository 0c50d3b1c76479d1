// Pages made ready for writing keep what they hold, the bytes around the
// range included, and (on Linux, where the kernel takes the advice) are
// backed afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/prefault.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

TEST(PrefaultForWriting, KeepsEveryByteOfAnyRange) {
    std::vector<std::uint8_t> bytes(3 * 65536 + 123);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::vector<std::uint8_t> before = bytes;
    struct Range {
        std::size_t from, count;
    };
    // Empty, inside one page, across pages from an odd start, the whole block.
    for (const Range r : {Range{100, 0}, Range{5, 17}, Range{4097, 70000}, Range{0, bytes.size()}}) {
        zel::PrefaultForWriting(bytes.data() + r.from, r.count);
        EXPECT_TRUE(bytes == before) << r.from << " + " << r.count;
    }
}

#if defined(__linux__)
TEST(PrefaultForWriting, BacksTheFreshPagesOfALargeBlock) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = 256 * page;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    auto* bytes = static_cast<std::uint8_t*>(block);
    // A kernel before 5.14 refuses the advice: then the call is only a hint.
    if (madvise(bytes + size - page, page, 23 /* MADV_POPULATE_WRITE */) != 0) {
        munmap(block, size);
        GTEST_SKIP() << "the kernel does not populate pages on advice";
    }
    const std::size_t from = 10 * page + 100, count = 100 * page;
    zel::PrefaultForWriting(bytes + from, count);
    std::vector<unsigned char> resident(size / page);
    ASSERT_EQ(mincore(block, size, resident.data()), 0);
    for (std::size_t p = 0; p < resident.size() - 1; ++p) {
        const bool inRange = p >= from / page && p <= (from + count - 1) / page;
        EXPECT_EQ((resident[p] & 1) != 0, inRange) << "page " << p;
    }
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;
    munmap(block, size);
}
#endif

}  // namespace
