// The POSIX side of platform.h.
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <thread>

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include "zel/detail/temporary_name.hpp"

namespace zeljpeg::platform {

namespace {

// strerror_r comes in two forms: the GNU one gives the text, the XSI one
// writes it into the buffer and gives 0.
[[maybe_unused]] const char* StrerrorText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* StrerrorText(const char* result, const char*) { return result; }

// The directories the signal handlers clear, as open descriptors plus one
// (0: a free slot). Only atomics: the handlers read them.
constexpr int kWatchSlots = 256;
std::atomic<int> g_watched[kWatchSlots];
// This process's number, as its temporary names carry it.
unsigned long g_pid = 0;

#if defined(__linux__) && defined(SYS_getdents64)
// A directory entry as getdents64 gives it.
struct DirectoryEntry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Calls visit(name) for each entry of the open directory, from its start;
// false when it cannot be read. Async-signal-safe.
template <class Visit>
bool EachEntry(int directory, Visit&& visit) {
    alignas(8) char buffer[8192];
    if (::lseek(directory, 0, SEEK_SET) != 0) return false;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            at += entry->length;
            visit(entry->name);
        }
    }
}

// True when the file `name` of the directory is open in this process: a
// temporary this process is writing. A name of the same form that another
// process made (one in another PID namespace may carry the same number) is
// another file. Async-signal-safe.
bool OpenHere(int directory, const char* name) {
    struct stat named {};
    if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return false;
    auto same = [&](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino;
    };
    bool found = false;
    const int descriptors = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors >= 0) {
        const bool listed = EachEntry(descriptors, [&](const char* entry) {
            int fd = 0;
            for (const char* c = entry; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
            if (entry[0] >= '0' && entry[0] <= '9' && fd != descriptors && same(fd)) found = true;
        });
        ::close(descriptors);
        if (listed) return found;
    }
    // Without /proc: the first descriptors, where the library's are.
    for (int fd = 0; fd < 4096 && !found; ++fd) found = same(fd);
    return found;
}
#endif

// Unlinks every entry of the directory that is a temporary name with this
// process's number and whose file this process has open. Async-signal-safe:
// system calls only, no allocation.
void RemoveOwnTemporaries(int directory) {
#if defined(__linux__) && defined(SYS_getdents64)
    // Twice: names removed while reading may hide others from the reading.
    for (int round = 0; round < 2; ++round) {
        EachEntry(directory, [&](const char* entry) {
            zel::detail::ParsedTemporary name;
            if (!zel::detail::parse_temporary_name(entry, name) || name.pid != g_pid) return;
            if (OpenHere(directory, entry)) ::unlinkat(directory, entry, 0);
        });
    }
#else
    (void)directory;
#endif
}

extern "C" void OnEndingSignal(int signal) {
    const int saved = errno;
    for (auto& slot : g_watched) {
        const int watched = slot.load();
        if (watched > 0) RemoveOwnTemporaries(watched - 1);
    }
    // Ended as the signal ends a process: its default action, delivered
    // when the handler returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    errno = saved;
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::filesystem::path PathOf(const std::string& text) { return std::filesystem::path(text); }

std::string TextOf(const std::filesystem::path& path) { return path.string(); }

bool IsTerminal(Stream stream) {
    return ::isatty(stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO) != 0;
}

std::size_t TerminalColumns() {
    winsize size{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

PathKind KindOf(const std::string& path, int* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (error != nullptr) *error = errno;
        return PathKind::missing;
    }
    return S_ISDIR(st.st_mode) ? PathKind::directory : PathKind::other;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

void InstallSignalCleanup() {
    g_pid = zel::detail::current_process_id();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = OnEndingSignal;
        sigemptyset(&action.sa_mask);
        // The other ending signals wait while one clears up.
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        sigaddset(&action.sa_mask, SIGHUP);
        ::sigaction(signal, &action, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
}

TemporaryWatch::TemporaryWatch(const std::string& outputPath) {
    // The library writes beside the file a link leads to.
    std::string path = outputPath;
    if (char* real = ::realpath(outputPath.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    for (int i = 0; i < kWatchSlots; ++i) {
        int expected = 0;
        if (g_watched[i].compare_exchange_strong(expected, fd + 1)) {
            slot_ = i;
            return;
        }
    }
    ::close(fd);
}

TemporaryWatch::~TemporaryWatch() {
    if (slot_ < 0) return;
    const int watched = g_watched[slot_].exchange(0);
    if (watched > 0) ::close(watched - 1);
}

unsigned ProcessorCount() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::string ErrorText(int error) {
    char buffer[256] = {};
    const char* text = StrerrorText(strerror_r(error, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "error " + std::to_string(error);
    return text;
}

int WriteStandardOutput(const std::uint8_t* data, std::size_t size) {
    errno = 0;
    if (std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

std::string MappedFile::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? "no such file" : ErrorText(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool directory = S_ISDIR(st.st_mode);
        ::close(fd);
        return directory ? "cannot read: " + ErrorText(EISDIR) : "not a regular file";
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            size_ = 0;
            return "cannot read: " + ErrorText(error);
        }
        data_ = static_cast<std::uint8_t*>(p);
        ::madvise(p, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
    return {};
}

void MappedFile::Release(std::size_t bytes) const { Release(0, bytes); }

void MappedFile::Release(std::size_t offset, std::size_t bytes) const {
    if (data_ == nullptr || offset >= size_) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = bytes < size_ - offset ? offset + bytes : size_;
    // Whole pages only, but the last page of the file goes with the end.
    const std::size_t from = (offset + page - 1) / page * page;
    const std::size_t to = end == size_ ? (size_ + page - 1) / page * page : end / page * page;
    if (to > from) ::madvise(data_ + from, to - from, MADV_DONTNEED);
}

void MappedFile::Prefetch(std::size_t offset, std::size_t bytes) const {
#if defined(__linux__)
    if (data_ == nullptr || offset >= size_) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = bytes < size_ - offset ? offset + bytes : size_;
    const std::size_t from = offset / page * page;
    // MADV_POPULATE_READ (Linux 5.14); an older kernel refuses it and the
    // pages are faulted in as they are read.
    constexpr int kPopulateRead = 22;
    ::madvise(data_ + from, end - from, kPopulateRead);
#else
    (void)offset;
    (void)bytes;
#endif
}

}  // namespace zeljpeg::platform
