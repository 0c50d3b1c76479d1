// The C++ layer's own file operations: the staging name of a file written
// without replacing one, the rename that refuses to replace, and the
// directory sync after it. Each gives 0 or the system's error number. Every
// file's bytes are written by the library's file call.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "temporary_name.hpp"

#if defined(_WIN32)
extern "C" __declspec(dllimport) int __stdcall MoveFileExA(const char* existingName,
                                                           const char* newName,
                                                           unsigned long flags);
extern "C" __declspec(dllimport) unsigned long __stdcall GetLastError(void);
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

namespace zel::detail {

inline std::size_t name_start(const std::string& path) {
#if defined(_WIN32)
    const std::size_t cut = path.find_last_of("/\\");
#else
    const std::size_t cut = path.rfind('/');
#endif
    return cut == std::string::npos ? 0 : cut + 1;
}

// The staging name of path: beside it, with the key of path's own
// temporaries, tagged by `tag`.
inline std::string staging_path(const std::string& path, const void* tag) {
    const std::size_t start = name_start(path);
    return path.substr(0, start) +
           staging_name(temporary_key(path.substr(start)),
                        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(tag)));
}

#if defined(_WIN32)
// The error number for the system's last error after a rename.
inline int rename_error() {
    constexpr unsigned long kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5, kFileExists = 80,
                            kAlreadyExists = 183;
    switch (GetLastError()) {
        case kFileExists:
        case kAlreadyExists: return EEXIST;
        case kFileNotFound:
        case kPathNotFound: return ENOENT;
        case kAccessDenied: return EACCES;
        default: return EIO;
    }
}
#endif

// Gives the file `from` the name `to` unless something is there (EEXIST).
inline int move_no_replace(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    constexpr unsigned long kWriteThrough = 0x8;  // without MOVEFILE_REPLACE_EXISTING
    return MoveFileExA(from.c_str(), to.c_str(), kWriteThrough) != 0 ? 0 : rename_error();
#else
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), kRenameNoReplace) == 0) {
        return 0;
    }
    // EINVAL: a file system without the flag; ENOSYS: an older kernel.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // A second name, which link refuses to put over a file, then the
    // first one goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    const int error = errno;
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
    // A file system without hard links: a look, then the rename. Only here
    // can a file made in between be replaced.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

// Puts the directory holding path on the device, so that a name just given
// survives a power loss.
inline int sync_directory_of(const std::string& path) {
#if defined(_WIN32)
    (void)path;  // MOVEFILE_WRITE_THROUGH did it
    return 0;
#else
    const std::size_t start = name_start(path);
    const std::string directory = start == 0 ? "." : start == 1 ? "/" : path.substr(0, start - 1);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return error;
#endif
}

// Gives the finished staging file the target's name without replacing
// anything; on failure the staging file goes.
inline int commit_staging(const std::string& staging, const std::string& path) {
    if (const int moved = move_no_replace(staging, path); moved != 0) {
        std::remove(staging.c_str());
        return moved;
    }
    return sync_directory_of(path);
}

}  // namespace zel::detail
