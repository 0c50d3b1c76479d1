// Everything zeljpeg asks of the operating system, behind small functions:
// terminals, file kinds, directories, error texts, standard output and
// read-only file mappings. platform.cpp implements them with POSIX calls,
// platform_windows.cpp with the wide-character Windows calls.
//
// Paths are text: the system's bytes on POSIX, UTF-8 on Windows (taken
// from the wide command line, so that any name works).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zeljpeg::platform {

// The command line's arguments as text (on Windows read again from the
// wide command line, in UTF-8); sets the console up for that text.
std::vector<std::string> Arguments(int argc, char** argv);

// A path's text as std::filesystem takes it, and back.
std::filesystem::path PathOf(const std::string& text);
std::string TextOf(const std::filesystem::path& path);

// True where the library's file calls cannot open every path: on Windows,
// where they take the ANSI code page; on POSIX they take any path.
#if defined(_WIN32)
inline constexpr bool kLibraryNamesLimited = true;
#else
inline constexpr bool kLibraryNamesLimited = false;
#endif

// Defined only where kLibraryNamesLimited. LibraryCanOpen: true when the
// library's file calls can open path (its text is ASCII). WriteWholeFile:
// writes the bytes into a new temporary file beside path, which then takes
// path's name in one step, over a file there only when `replace` (else the
// result is EEXIST); nothing is left on failure. 0, or the system's error
// number.
bool LibraryCanOpen(const std::string& path);
int WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size, bool replace);

enum class Stream { out, err };

// True when the standard stream is a terminal.
bool IsTerminal(Stream stream);

// Columns of the terminal on standard error; 0 when it cannot be told.
std::size_t TerminalColumns();

enum class PathKind {
    missing,    // nothing there, or it cannot be looked at
    directory,
    other,      // a file, a device, ...
};

// What path names, symbolic links followed; when it is missing, error (if
// given) receives the reason: ENOENT, ENAMETOOLONG, EACCES, ...
PathKind KindOf(const std::string& path, int* error = nullptr);

inline bool IsDirectory(const std::string& path) { return KindOf(path) == PathKind::directory; }

// True when anything is at path, a dangling symbolic link included.
bool Exists(const std::string& path);

// Makes a directory; 0, or the system's error number.
int MakeDirectory(const std::string& path);

// Signals that end the run: SIGINT, SIGTERM and SIGHUP (those not ignored
// when the program started, so that nohup keeps working) remove this
// process's temporary files from the directories being written, then end
// the process as the signal would have. SIGXFSZ is ignored, so that a file
// size limit fails the write (EFBIG) instead of killing the process.
void InstallSignalCleanup();

// While it lives, the directory of an output path is one the signal
// handlers clear of this process's temporaries: files named in the form of
// zel/detail/temporary_name.hpp with this process's number that this process
// has open (the library's temporaries it is writing; never another
// process's, even one of another PID namespace with the same number). At most
// 256 at once; past that, or when the directory cannot be opened, a run
// ended by a signal leaves those to the next write of the same target.
class TemporaryWatch {
public:
    explicit TemporaryWatch(const std::string& outputPath);
    ~TemporaryWatch();
    TemporaryWatch(const TemporaryWatch&) = delete;
    TemporaryWatch& operator=(const TemporaryWatch&) = delete;

private:
    int slot_ = -1;
};

// The processors this process may run on (its affinity where the system
// has one); at least 1.
unsigned ProcessorCount();

// The system's text for an error number, safe to call from any thread.
std::string ErrorText(int error);

// Writes the bytes to standard output and flushes it; 0, or the system's
// error number.
int WriteStandardOutput(const std::uint8_t* data, std::size_t size);

// A file mapped read-only into memory; the pages are the file's own, read
// as they are touched and dropped under memory pressure.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // Maps path; an empty string, or the reason it cannot be read.
    std::string Open(const std::string& path);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Lets the pages of the first `bytes` go: they are read again from the
    // file should they be touched.
    void Release(std::size_t bytes) const;
    // The same for the whole pages within `bytes` bytes from `offset`.
    void Release(std::size_t offset, std::size_t bytes) const;
    // Maps the pages of `bytes` bytes from `offset` at once, where the system
    // can, so that reading them takes no page fault each.
    void Prefetch(std::size_t offset, std::size_t bytes) const;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zeljpeg::platform
