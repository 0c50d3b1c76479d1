// The POSIX side of file_ops.h (Linux first: O_TMPFILE and linkat where
// the system has them).
#include "file/file_ops.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "file/keep_errno.h"
#include "zel/detail/temporary_name.h"

namespace zel {

namespace {

// True when the parsed name carries the key.
bool SameKey(const detail::ParsedTemporary& name, const char* key) {
    return std::strncmp(name.key, key, detail::kTemporaryKeyLength) == 0;
}

}  // namespace

namespace system_files {

bool Resolve(const char* path, std::string& resolved) {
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

void RemoveStale(const char* directory, const char* key) {
    KeepErrno keep;
    DIR* folder = ::opendir(directory);
    if (folder == nullptr) return;
    const unsigned long self = detail::current_process_id();
    while (const dirent* entry = ::readdir(folder)) {
        detail::ParsedTemporary name;
        if (!detail::parse_temporary_name(entry->d_name, name) || !SameKey(name, key)) continue;
        if (name.pid == self || name.pid > static_cast<unsigned long>(INT_MAX)) continue;
        // EPERM: the process runs under another user.
        if (::kill(static_cast<pid_t>(name.pid), 0) != 0 && errno == ESRCH) {
            ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
    }
    ::closedir(folder);
}

std::FILE* OpenUnnamed(const char* directory) {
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

std::FILE* Open(const char* path, bool create) {
    if (!create) return std::fopen(path, "r+b");
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) ::close(fd);
    return file;
}

bool Seek(std::FILE* file, std::uint64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool Flush(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return ::fsync(fileno(file)) == 0;
}

bool Truncate(std::FILE* file, std::uint64_t length) {
    if (std::fflush(file) != 0) return false;
    return ::ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

bool CopyMetadata(std::FILE* file, const char* like) {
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

bool Link(std::FILE* file, const char* path) {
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

bool Replace(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool SyncDirectory(const char* directory) {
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

}  // namespace system_files

}  // namespace zel
