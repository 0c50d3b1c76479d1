// The POSIX side of file_ops.h (Linux first: O_TMPFILE and linkat where
// the system has them).
#include "file/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "file/keep_errno.h"
#include "zel/detail/temporary_name.hpp"

namespace zel {

namespace {

// True when the parsed name carries the key.
bool SameKey(const detail::ParsedTemporary& name, const char* key) {
    return std::strncmp(name.key, key, detail::kTemporaryKeyLength) == 0;
}

// A temporary is alive while its writer holds a lock on it: an
// open-file-description lock (F_OFD_SETLK), which belongs to the open file
// and not to a process, so that it means the same to every process that
// sees the file, whatever its PID namespace, and goes when the writer's
// descriptor closes however the writer ends; and flock, the kind a build
// without OFD locks takes (they need a 64-bit off_t: a 32-bit build without
// large-file offsets has none). The two kinds do not see each other, so the
// writer takes both and a clean-up takes a file for abandoned only when it
// can take both.
enum class Lock { taken, held, unsupported };

#if defined(F_OFD_SETLK)
constexpr bool kOfdLocks = sizeof(off_t) == 8;
#else
constexpr bool kOfdLocks = false;
#endif

Lock OfdLock(int fd, bool writer) {
#if defined(F_OFD_SETLK)
    if constexpr (kOfdLocks) {
        struct flock range {};
        range.l_type = writer ? F_WRLCK : F_RDLCK;
        range.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
        if (::fcntl(fd, writer ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return Lock::taken;
        return errno == EAGAIN || errno == EACCES ? Lock::held : Lock::unsupported;
    }
#endif
    (void)fd;
    (void)writer;
    return Lock::unsupported;
}

Lock Flock(int fd, bool exclusive, bool wait) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) == 0) return Lock::taken;
    return errno == EWOULDBLOCK ? Lock::held : Lock::unsupported;
}

// The writer's locks: the OFD lock waits (only a clean-up's brief look can
// hold a new file); so does flock where there is no OFD lock, else it is
// taken where it can be at once (on NFS, where flock is a byte-range lock
// too, the writer's own OFD lock refuses it).
void LockForWriting(int fd) {
    const bool ofd = OfdLock(fd, true) == Lock::taken;
    Flock(fd, true, !ofd);
}

// A clean-up's look, waiting for nothing: held when either lock is.
Lock LockForLook(int fd) {
    const Lock ofd = OfdLock(fd, false);
    if (ofd == Lock::held) return Lock::held;
    const Lock flocked = Flock(fd, false, false);
    if (flocked == Lock::held) return Lock::held;
    return ofd == Lock::taken || flocked == Lock::taken ? Lock::taken : Lock::unsupported;
}

// A temporary that no lock can tell about is taken for abandoned only
// after this long; so is a staging file, which holds a finished stream for
// the moment between two renames, when no descriptor of it is open.
constexpr std::time_t kAbandonedAfterSeconds = 24 * 60 * 60;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary `name` of the directory when it is abandoned: its
// lock can be taken at once (no writer holds it), and, for a staging file or
// where the file system has no locks, it is more than a day old. The name is
// removed only while it still names the file that was locked.
void RemoveIfAbandoned(int directory, const char* name, bool staging) {
    const int fd = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        const Lock lock = LockForLook(fd);
        const bool old = std::time(nullptr) - opened.st_mtime > kAbandonedAfterSeconds;
        struct stat named {};
        if (lock != Lock::held && (old || (lock == Lock::taken && !staging)) &&
            ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named)) {
            ::unlinkat(directory, name, 0);
        }
    }
    ::close(fd);
}

// A file just opened for writing, locked for as long as it is open.
std::FILE* Locked(int fd) {
    if (fd < 0) return nullptr;
    LockForWriting(fd);  // where there are no locks, age alone tells
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        KeepErrno keep;
        ::close(fd);
    }
    return file;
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
    while (const dirent* entry = ::readdir(folder)) {
        detail::ParsedTemporary name;
        if (!detail::parse_temporary_name(entry->d_name, name) || !SameKey(name, key)) continue;
        RemoveIfAbandoned(::dirfd(folder), entry->d_name, name.staging);
    }
    ::closedir(folder);
}

std::FILE* OpenUnnamed(const char* directory) {
#if defined(O_TMPFILE)
    return Locked(::open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
#else
    (void)directory;
    errno = EOPNOTSUPP;
    return nullptr;
#endif
}

std::FILE* Open(const char* path, bool create) {
    if (!create) return Locked(::open(path, O_WRONLY | O_CLOEXEC));
    std::FILE* file = Locked(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file == nullptr) return nullptr;
    // Between the creation and the lock another writer's clean-up may have
    // taken the new file for abandoned: the name is then free again, and
    // the caller tries the next one.
    struct stat opened {}, named {};
    if (::fstat(fileno(file), &opened) != 0 || ::lstat(path, &named) != 0 || !SameFile(opened, named)) {
        std::fclose(file);
        errno = EEXIST;
        return nullptr;
    }
    return file;
}

bool WrittenInPlace(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

std::FILE* OpenInPlace(const char* path) {
    // No O_CREAT, no O_TRUNC: the pipe or device as it is. A socket cannot
    // be opened (ENXIO), and is left as it is too.
    const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        KeepErrno keep;
        ::close(fd);
    }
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
