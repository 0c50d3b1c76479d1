// The C++ layer's own file operations: the staging name of a file written
// without replacing one, the rename that refuses to replace, the directory
// sync after it, and the writing of a finished stream with metadata. Each
// gives 0 or the system's error number.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "temporary_name.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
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

// Writes a finished stream (with its metadata) to path as the library
// writes its own: a staging file beside it (of the form of the library's
// temporaries, so that their clean-up covers it), put on the device, then
// given the target's name in one step, over a file there only when
// `overwrite`; nothing is left on failure.
inline int write_whole_file(const std::string& path, const std::uint8_t* data,
                            std::size_t size, bool overwrite, const void* tag) {
    const std::string staging = staging_path(path, tag);
#if defined(_WIN32)
    const int fd = _open(staging.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) return errno != EEXIST && errno != 0 ? errno : EIO;
    int error = 0;
    for (std::size_t done = 0; done < size && error == 0;) {
        const std::size_t chunk = std::min<std::size_t>(size - done, 1u << 30);
#if defined(_WIN32)
        const int n = _write(fd, data + done, static_cast<unsigned>(chunk));
#else
        const auto n = ::write(fd, data + done, chunk);
#endif
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = errno != 0 ? errno : EIO;
        }
    }
#if defined(_WIN32)
    if (error == 0 && _commit(fd) != 0) error = errno != 0 ? errno : EIO;
    if (_close(fd) != 0 && error == 0) error = errno != 0 ? errno : EIO;
#else
    if (error == 0 && ::fsync(fd) != 0) error = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno != 0 ? errno : EIO;
#endif
    if (error != 0) {
        std::remove(staging.c_str());
        return error;
    }
    if (!overwrite) return commit_staging(staging, path);
#if defined(_WIN32)
    constexpr unsigned long kReplaceExisting = 0x1, kWriteThrough = 0x8;
    if (MoveFileExA(staging.c_str(), path.c_str(), kReplaceExisting | kWriteThrough) == 0) {
        error = rename_error();
    }
#else
    if (std::rename(staging.c_str(), path.c_str()) != 0) error = errno != 0 ? errno : EIO;
#endif
    if (error != 0) {
        std::remove(staging.c_str());
        return error;
    }
    return sync_directory_of(path);
}


}  // namespace zel::detail
