// The Windows side of file_ops.h: the C run-time's stdio over the ANSI
// calls, ReplaceFileA for the replacement, no files without a name.
#include "file/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "file/keep_errno.h"
#include "zel/detail/temporary_name.hpp"

namespace zel {

namespace {

// True when the parsed name carries the key.
bool SameKey(const detail::ParsedTemporary& name, const char* key) {
    return std::strncmp(name.key, key, detail::kTemporaryKeyLength) == 0;
}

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

}  // namespace

namespace system_files {

// Windows names no file through a link here: the path is the file.
bool Resolve(const char* path, std::string& resolved) {
    resolved = path;
    return true;
}

static bool ProcessGone(unsigned long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool ended = GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE;
    CloseHandle(process);
    return ended;
}

void RemoveStale(const char* directory, const char* key) {
    KeepErrno keep;
    const std::string folder = std::string(directory) + "\\";
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((folder + detail::temporary_prefix(key) + "*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    const unsigned long self = detail::current_process_id();
    do {
        detail::ParsedTemporary name;
        if (!detail::parse_temporary_name(entry.cFileName, name) || !SameKey(name, key)) continue;
        if (name.pid != self && ProcessGone(name.pid)) DeleteFileA((folder + entry.cFileName).c_str());
    } while (FindNextFileA(find, &entry) != 0);
    FindClose(find);
}

std::FILE* OpenUnnamed(const char*) {
    errno = EOPNOTSUPP;
    return nullptr;
}

std::FILE* Open(const char* path, bool create) {
    if (!create) return std::fopen(path, "r+b");
    const int fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
    return file;
}

// Windows has no FIFOs or devices that a path names here.
bool WrittenInPlace(const char*) { return false; }

std::FILE* OpenInPlace(const char*) {
    errno = EOPNOTSUPP;
    return nullptr;
}

bool Seek(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}

bool Flush(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return _commit(_fileno(file)) == 0;
}

bool Truncate(std::FILE* file, std::uint64_t length) {
    if (std::fflush(file) != 0) return false;
    return _chsize_s(_fileno(file), static_cast<long long>(length)) == 0;
}

// The replaced file's attributes are kept by ReplaceFileA itself.
bool CopyMetadata(std::FILE*, const char*) { return true; }

bool Link(std::FILE*, const char*) {
    errno = EOPNOTSUPP;
    return false;
}

bool Replace(const char* from, const char* to) {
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
bool SyncDirectory(const char*) { return true; }

}  // namespace system_files

}  // namespace zel
