// The operations on files that a FileSink uses, behind one seam so that
// tests can make any of them fail: file_ops_posix.cpp and
// file_ops_windows.cpp give the system's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "file/keep_errno.h"

namespace zel {

// The file operations the sink uses, behind one seam so that tests can make
// any of them fail. Every one leaves errno as the failing system call set it.
struct FileOps {
    // Follows symbolic links from path to the name a write lands on: the
    // file a link points to, or the name a dangling link gives. False past
    // 40 links or when a link cannot be read.
    bool (*resolve)(const char* path, std::string& resolved);
    // Removes the temporaries and staging files of `key` (eight hex digits)
    // in directory that their writers abandoned. POSIX: a temporary whose
    // lock can be taken without waiting (no writer holds it open), and
    // where the file system has no locks, or for a staging file, only one
    // more than a day old. Windows: one whose process has ended.
    void (*remove_stale)(const char* directory, const char* key);
    // A new file with no name in directory; null where the system or the
    // file system has no such files (errno EOPNOTSUPP, EISDIR or EINVAL) or
    // when the directory cannot take a file.
    std::FILE* (*open_unnamed)(const char* directory);
    // create: a new file that must not exist yet (EEXIST: try another
    // name); otherwise an existing file opened for writing. A file opened
    // by open_unnamed or open stays locked while it is open (POSIX), which
    // is what keeps remove_stale away from it.
    std::FILE* (*open)(const char* path, bool create);
    // True when path names a FIFO, a character device or a socket: the
    // stream is written into it, not put in its place.
    bool (*written_in_place)(const char* path);
    // Opens such a target for writing as it is (no creation, no truncation).
    std::FILE* (*open_in_place)(const char* path);
    bool (*seek)(std::FILE* file, std::uint64_t offset);
    std::size_t (*write)(const void* bytes, std::size_t size, std::FILE* file);
    bool (*flush)(std::FILE* file);  // user-space buffers and the device
    bool (*truncate)(std::FILE* file, std::uint64_t length);
    // Gives the file the permission bits of the file at `like`, and its
    // owner and group where the process may; true, changing nothing, when
    // there is no file at `like`.
    bool (*copy_metadata)(std::FILE* file, const char* like);
    // Gives a file opened by open_unnamed the name path, which must be free.
    bool (*link)(std::FILE* file, const char* path);
    bool (*close)(std::FILE* file);
    bool (*replace)(const char* from, const char* to);  // atomic rename
    bool (*sync_directory)(const char* directory);
    void (*remove)(const char* path);
    // True where a file can be renamed or removed while open (POSIX): the
    // temporary is closed after its rename or its removal, so that its lock
    // covers it to the end. Windows renames and removes only closed files:
    // closed first.
    bool renames_open_files;
};

// The system's own operations, as file_ops_posix.cpp or file_ops_windows.cpp
// makes them (each as its member of FileOps says).
namespace system_files {
bool Resolve(const char* path, std::string& resolved);
void RemoveStale(const char* directory, const char* key);
std::FILE* OpenUnnamed(const char* directory);
std::FILE* Open(const char* path, bool create);
bool WrittenInPlace(const char* path);
std::FILE* OpenInPlace(const char* path);
bool Seek(std::FILE* file, std::uint64_t offset);
bool Flush(std::FILE* file);
bool Truncate(std::FILE* file, std::uint64_t length);
bool CopyMetadata(std::FILE* file, const char* like);
bool Link(std::FILE* file, const char* path);
bool Replace(const char* from, const char* to);
bool SyncDirectory(const char* directory);
}  // namespace system_files

// The operations that are the C library's on every system.
inline std::size_t StdioWrite(const void* bytes, std::size_t size, std::FILE* file) {
    return std::fwrite(bytes, 1, size, file);
}
inline bool StdioClose(std::FILE* file) { return std::fclose(file) == 0; }
inline void StdioRemove(const char* path) {
    KeepErrno keep;
    std::remove(path);
}

inline constexpr FileOps kSystemFileOps = {
    .resolve = system_files::Resolve,
    .remove_stale = system_files::RemoveStale,
    .open_unnamed = system_files::OpenUnnamed,
    .open = system_files::Open,
    .written_in_place = system_files::WrittenInPlace,
    .open_in_place = system_files::OpenInPlace,
    .seek = system_files::Seek,
    .write = StdioWrite,
    .flush = system_files::Flush,
    .truncate = system_files::Truncate,
    .copy_metadata = system_files::CopyMetadata,
    .link = system_files::Link,
    .close = StdioClose,
    .replace = system_files::Replace,
    .sync_directory = system_files::SyncDirectory,
    .remove = StdioRemove,
#if defined(_WIN32)
    .renames_open_files = false,
#else
    .renames_open_files = true,
#endif
};

// The platform's own operations.
inline const FileOps& SystemFileOps() { return kSystemFileOps; }

}  // namespace zel
