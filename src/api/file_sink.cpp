#include "api/file_sink.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace zel {

namespace {

// errno as it was when the object was made, put back when it goes: clean-up
// after a failure must not hide the failure's reason.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The process number in a temporary's name after its prefix: digits up to
// the next '-', followed by a tag. Zero when the rest is not of that form.
unsigned long ProcessIdIn(const char* rest) {
    unsigned long pid = 0;
    int digits = 0;
    for (; IsDigit(*rest); ++rest, ++digits) {
        if (digits == 9) return 0;  // past any process number
        pid = pid * 10 + static_cast<unsigned long>(*rest - '0');
    }
    if (digits == 0 || *rest != '-' || rest[1] == '\0') return 0;
    return pid;
}

#if defined(_WIN32)

// The errno that comes closest to the system's last error.
void SetErrnoFromLastError() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: errno = EACCES; break;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: errno = EEXIST; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
        case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
        case ERROR_WRITE_PROTECT: errno = EROFS; break;
        default: errno = EIO; break;
    }
}

// Windows names no file through a link here: the path is the file.
bool SystemResolve(const char* path, std::string& resolved) {
    resolved = path;
    return true;
}

bool ProcessGone(unsigned long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool ended = GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE;
    CloseHandle(process);
    return ended;
}

void SystemRemoveStale(const char* directory, const char* prefix) {
    KeepErrno keep;
    const std::string folder = std::string(directory) + "\\";
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((folder + prefix + "*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    const std::size_t prefixLength = std::strlen(prefix);
    const unsigned long self = CurrentProcessId();
    do {
        if (std::strncmp(entry.cFileName, prefix, prefixLength) != 0) continue;
        const unsigned long pid = ProcessIdIn(entry.cFileName + prefixLength);
        if (pid != 0 && pid != self && ProcessGone(pid)) {
            DeleteFileA((folder + entry.cFileName).c_str());
        }
    } while (FindNextFileA(find, &entry) != 0);
    FindClose(find);
}

std::FILE* SystemOpenUnnamed(const char*) {
    errno = EOPNOTSUPP;
    return nullptr;
}

std::FILE* SystemOpen(const char* path, bool create) {
    if (!create) return std::fopen(path, "r+b");
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
    return file;
}

bool SystemSeek(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}

bool SystemFlush(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return _commit(_fileno(file)) == 0;
}

bool SystemTruncate(std::FILE* file, std::uint64_t length) {
    if (std::fflush(file) != 0) return false;
    return _chsize_s(_fileno(file), static_cast<long long>(length)) == 0;
}

// The replaced file's attributes are kept by ReplaceFileA itself.
bool SystemCopyMetadata(std::FILE*, const char*) { return true; }

bool SystemLink(std::FILE*, const char*) {
    errno = EOPNOTSUPP;
    return false;
}

bool SystemReplace(const char* from, const char* to) {
    // An existing file is replaced keeping its attributes (read-only,
    // hidden, ...) and its security settings; a new name is a plain move.
    if (GetFileAttributesA(to) != INVALID_FILE_ATTRIBUTES &&
        ReplaceFileA(to, from, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0) {
        return true;
    }
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) return true;
    SetErrnoFromLastError();
    return false;
}

// MOVEFILE_WRITE_THROUGH has put the rename on the device.
bool SystemSyncDirectory(const char*) { return true; }

#else  // POSIX

bool SystemResolve(const char* path, std::string& resolved) {
    std::string current = path;
    std::vector<char> text;
    for (int links = 0; links <= 40; ++links) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            resolved = std::move(current);  // a new name, or a dangling link's
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            resolved = std::move(current);
            return true;
        }
        text.assign(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), text.data(), text.size());
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) >= text.size()) {  // it grew meanwhile
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(text.data(), static_cast<std::size_t>(length));
        if (next.empty()) {
            errno = ENOENT;
            return false;
        }
        // A relative link is read from the directory that holds it.
        const std::size_t slash = current.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        current = std::move(next);
    }
    errno = ELOOP;
    return false;
}

void SystemRemoveStale(const char* directory, const char* prefix) {
    KeepErrno keep;
    DIR* folder = ::opendir(directory);
    if (folder == nullptr) return;
    const std::size_t prefixLength = std::strlen(prefix);
    const unsigned long self = CurrentProcessId();
    while (const dirent* entry = ::readdir(folder)) {
        if (std::strncmp(entry->d_name, prefix, prefixLength) != 0) continue;
        const unsigned long pid = ProcessIdIn(entry->d_name + prefixLength);
        if (pid == 0 || pid == self || pid > static_cast<unsigned long>(INT_MAX)) continue;
        // EPERM: the process runs under another user.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
    }
    ::closedir(folder);
}

std::FILE* SystemOpenUnnamed(const char* directory) {
#if defined(O_TMPFILE)
    const int fd = ::open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
    return file;
#else
    (void)directory;
    errno = EOPNOTSUPP;
    return nullptr;
#endif
}

std::FILE* SystemOpen(const char* path, bool create) {
    if (!create) return std::fopen(path, "r+b");
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
    return file;
}

bool SystemSeek(std::FILE* file, std::uint64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool SystemFlush(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return ::fsync(fileno(file)) == 0;
}

bool SystemTruncate(std::FILE* file, std::uint64_t length) {
    if (std::fflush(file) != 0) return false;
    return ::ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

bool SystemCopyMetadata(std::FILE* file, const char* like) {
    struct stat old {};
    if (::stat(like, &old) != 0) return errno == ENOENT;
    // Not a file (a directory, say): the rename tells what is wrong.
    if (!S_ISREG(old.st_mode)) return true;
    const int fd = fileno(file);
    struct stat own {};
    if (::fstat(fd, &own) != 0) return false;
    bool ownerKept = own.st_uid == old.st_uid && own.st_gid == old.st_gid;
    if (!ownerKept) {
        // The owner first (changing it clears the set-id bits), the group
        // alone when only that is allowed.
        if (::fchown(fd, old.st_uid, old.st_gid) == 0) {
            ownerKept = true;
        } else if (errno != EPERM) {
            return false;
        } else if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM) {
            return false;
        }
    }
    mode_t mode = old.st_mode & 07777;
    // Set-id bits belong to the old owner: never given to another one.
    if (!ownerKept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    return ::fchmod(fd, mode) == 0;
}

bool SystemLink(std::FILE* file, const char* path) {
    const int fd = fileno(file);
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
#if defined(AT_EMPTY_PATH)
    // Without /proc the descriptor itself names the file (a right that
    // not every process has).
    if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        errno = ENOENT;
        return ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
    }
#endif
    return false;
}

bool SystemReplace(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool SystemSyncDirectory(const char* directory) {
    int flags = O_RDONLY | O_CLOEXEC;
#if defined(O_DIRECTORY)
    flags |= O_DIRECTORY;
#endif
    const int fd = ::open(directory, flags);
    if (fd < 0) return false;
    // EINVAL: a file system that does not sync directories (nothing to do).
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    KeepErrno keep;
    ::close(fd);
    return synced;
}

#endif

std::size_t SystemWrite(const void* bytes, std::size_t size, std::FILE* file) {
    return std::fwrite(bytes, 1, size, file);
}

bool SystemClose(std::FILE* file) { return std::fclose(file) == 0; }

void SystemRemove(const char* path) {
    KeepErrno keep;
    std::remove(path);
}

constexpr FileOps kSystemFileOps = {
    SystemResolve, SystemRemoveStale,  SystemOpenUnnamed, SystemOpen,  SystemSeek,
    SystemWrite,   SystemFlush,        SystemTruncate,    SystemCopyMetadata,
    SystemLink,    SystemClose,        SystemReplace,     SystemSyncDirectory,
    SystemRemove};

// errno of an open_unnamed that failed because there are no unnamed files
// here (rather than because the directory cannot take a file).
bool NoUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace

const FileOps& SystemFileOps() { return kSystemFileOps; }

unsigned long CurrentProcessId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

std::string TemporaryKey(const std::string& name) {
    // A staging name: ".zt-" key "-" pid "-s" tag.
    if (name.compare(0, 4, ".zt-") == 0 && name.size() > 12 && name[12] == '-') {
        bool key = true;
        for (std::size_t i = 4; i < 12; ++i) key = key && IsHex(name[i]);
        std::size_t at = 13;
        while (at < name.size() && IsDigit(name[at])) ++at;
        const bool pid = at > 13 && at + 2 < name.size() && name[at] == '-' && name[at + 1] == 's';
        if (key && pid) return name.substr(4, 8);
    }
    // FNV-1a over the bytes of the name.
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    char key[9];
    std::snprintf(key, sizeof key, "%08lx", static_cast<unsigned long>(hash));
    return key;
}

FileSink::~FileSink() { Discard(); }

void FileSink::Discard() {
    KeepErrno keep;
    if (file_ != nullptr) {
        ops_->close(file_);  // an unnamed file goes with its descriptor
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        ops_->remove(temp_.c_str());
        temp_.clear();
    }
    committed_ = 0;
}

// Where the file goes: the target's links followed. The temporaries of the
// same name that ended processes left are cleared out on the way.
bool FileSink::Locate() {
    if (!resolved_.empty()) return true;
    std::string resolved;
    if (!ops_->resolve(target_.c_str(), resolved)) return false;
    const std::size_t cut = resolved.find_last_of(kSeparators);
    const std::string name = cut == std::string::npos ? resolved : resolved.substr(cut + 1);
    const std::string folder = cut == std::string::npos ? std::string() : resolved.substr(0, cut + 1);
    directory_ = cut == std::string::npos ? std::string(".") : cut == 0 ? folder : resolved.substr(0, cut);
    const std::string prefix = ".zt-" + TemporaryKey(name) + "-";
    stem_ = folder + prefix + std::to_string(CurrentProcessId()) + "-";
    resolved_ = std::move(resolved);
    ops_->remove_stale(directory_.c_str(), prefix.c_str());
    return true;
}

std::string FileSink::TemporaryName(unsigned attempt) const { return stem_ + std::to_string(attempt); }

bool FileSink::EnsureOpen() {
    if (file_ != nullptr) return true;
    if (!temp_.empty()) {
        // Reopened after a failed finish: the committed bytes are kept.
        file_ = ops_->open(temp_.c_str(), false);
        return file_ != nullptr;
    }
    if (!Locate()) return false;
    errno = 0;
    file_ = ops_->open_unnamed(directory_.c_str());
    if (file_ != nullptr) return true;
    if (!NoUnnamedFiles(errno)) return false;
    return CreateNamed();
}

// A name no other file has: created exclusively, so an existing file is
// never opened or truncated by mistake.
bool FileSink::CreateNamed() {
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        std::string name = TemporaryName(attempt);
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

// The unnamed file gets a free name beside the target, for the rename.
bool FileSink::NameUnnamed() {
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        std::string name = TemporaryName(attempt);
        errno = 0;
        if (ops_->link(file_, name.c_str())) {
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
    if (installed_) return false;  // the image is complete in the target
    if (!WriteAtEnd(bytes, count)) {
        KeepErrno keep;
        if (file_ != nullptr) ops_->truncate(file_, committed_);
        return false;
    }
    committed_ += count;
    return true;
}

bool FileSink::Finish(const std::uint8_t* bytes, std::size_t count) {
    // The new file is the target already; only its directory is not yet
    // known to be on the device.
    if (installed_) return ops_->sync_directory(directory_.c_str());
    if (!WriteAtEnd(bytes, count)) return false;
    if (!ops_->flush(file_)) return false;
    if (!ops_->copy_metadata(file_, resolved_.c_str())) return false;
    if (temp_.empty() && !NameUnnamed()) return false;
    const bool closed = ops_->close(file_);
    file_ = nullptr;
    if (!closed) return false;
    if (!ops_->replace(temp_.c_str(), resolved_.c_str())) return false;
    temp_.clear();  // it is the target now
    installed_ = true;
    return ops_->sync_directory(directory_.c_str());
}

}  // namespace zel
