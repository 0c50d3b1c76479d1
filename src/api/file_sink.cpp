#include "api/file_sink.h"

#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
extern "C" __declspec(dllimport) int __stdcall MoveFileExA(const char* existingName,
                                                           const char* newName,
                                                           unsigned long flags);
#else
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace zel {

namespace {

std::FILE* SystemOpen(const char* path, bool create) {
    if (!create) return std::fopen(path, "r+b");
#if defined(_WIN32)
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
#else
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
#endif
    return file;
}

bool SystemSeek(std::FILE* file, std::uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

std::size_t SystemWrite(const void* bytes, std::size_t size, std::FILE* file) {
    return std::fwrite(bytes, 1, size, file);
}

bool SystemFlush(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#if defined(_WIN32)
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

bool SystemTruncate(std::FILE* file, std::uint64_t length) {
    if (std::fflush(file) != 0) return false;
#if defined(_WIN32)
    return _chsize_s(_fileno(file), static_cast<long long>(length)) == 0;
#else
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
#endif
}

bool SystemClose(std::FILE* file) { return std::fclose(file) == 0; }

bool SystemReplace(const char* from, const char* to) {
#if defined(_WIN32)
    constexpr unsigned long kReplaceExisting = 0x1;
    constexpr unsigned long kWriteThrough = 0x8;
    return MoveFileExA(from, to, kReplaceExisting | kWriteThrough) != 0;
#else
    return std::rename(from, to) == 0;
#endif
}

void SystemRemove(const char* path) { std::remove(path); }

constexpr FileOps kSystemFileOps = {SystemOpen,  SystemSeek,    SystemWrite,  SystemFlush,
                                    SystemTruncate, SystemClose, SystemReplace, SystemRemove};

}  // namespace

const FileOps& SystemFileOps() { return kSystemFileOps; }

FileSink::~FileSink() { Discard(); }

void FileSink::Discard() {
    if (file_ != nullptr) {
        ops_->close(file_);
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        ops_->remove(temp_.c_str());
        temp_.clear();
    }
    committed_ = 0;
}

bool FileSink::EnsureOpen() {
    if (file_ != nullptr) return true;
    if (!temp_.empty()) {
        // Reopened after a failed finish: the committed bytes are kept.
        file_ = ops_->open(temp_.c_str(), false);
        return file_ != nullptr;
    }
    // A name no other file has: created exclusively, so an existing file is
    // never opened or truncated by mistake.
    const auto tag = reinterpret_cast<std::uintptr_t>(this);
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".zeltmp-%llx-%u",
                      static_cast<unsigned long long>(tag), attempt);
        std::string name = target_ + suffix;
        errno = 0;
        file_ = ops_->open(name.c_str(), true);
        if (file_ != nullptr) {
            temp_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool FileSink::WriteAtEnd(const std::uint8_t* bytes, std::size_t count) {
    if (!EnsureOpen()) return false;
    if (!ops_->seek(file_, committed_)) return false;
    return count == 0 || ops_->write(bytes, count, file_) == count;
}

bool FileSink::Append(const std::uint8_t* bytes, std::size_t count) {
    if (!WriteAtEnd(bytes, count)) {
        if (file_ != nullptr) ops_->truncate(file_, committed_);
        return false;
    }
    committed_ += count;
    return true;
}

bool FileSink::Finish(const std::uint8_t* bytes, std::size_t count) {
    if (!WriteAtEnd(bytes, count)) return false;
    const bool flushed = ops_->flush(file_);
    const bool closed = ops_->close(file_);
    file_ = nullptr;
    if (!flushed || !closed) return false;
    if (!ops_->replace(temp_.c_str(), target_.c_str())) return false;
    temp_.clear();  // it is the target now
    committed_ = 0;
    return true;
}

}  // namespace zel
