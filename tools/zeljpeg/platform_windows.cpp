// The Windows side of platform.h: wide-character calls throughout, so that
// any file name works. Paths arrive as UTF-8 (Arguments reads the wide
// command line) and are widened for every call. The few system calls
// needed are declared here from their documented signatures rather than
// taken from the platform's headers; the C run-time's own calls (_wopen,
// _write, _setmode, ...) come from the compiler's run-time headers.
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using Handle = void*;
using Dword = unsigned long;

#define ZEL_WINAPI __stdcall
extern "C" {
__declspec(dllimport) wchar_t* ZEL_WINAPI GetCommandLineW(void);
__declspec(dllimport) wchar_t** ZEL_WINAPI CommandLineToArgvW(const wchar_t* commandLine, int* count);
__declspec(dllimport) void* ZEL_WINAPI LocalFree(void* memory);
__declspec(dllimport) unsigned long ZEL_WINAPI GetActiveProcessorCount(unsigned short group);
__declspec(dllimport) Handle ZEL_WINAPI GetStdHandle(Dword which);
__declspec(dllimport) int ZEL_WINAPI GetConsoleMode(Handle console, Dword* mode);
__declspec(dllimport) int ZEL_WINAPI SetConsoleOutputCP(unsigned codePage);
__declspec(dllimport) Dword ZEL_WINAPI GetFileAttributesW(const wchar_t* name);
__declspec(dllimport) int ZEL_WINAPI CreateDirectoryW(const wchar_t* name, void* security);
__declspec(dllimport) Dword ZEL_WINAPI GetLastError(void);
__declspec(dllimport) Handle ZEL_WINAPI CreateFileW(const wchar_t* name, Dword access, Dword share,
                                                    void* security, Dword disposition, Dword flags,
                                                    Handle templateFile);
__declspec(dllimport) int ZEL_WINAPI GetFileSizeEx(Handle file, long long* size);
__declspec(dllimport) Handle ZEL_WINAPI CreateFileMappingW(Handle file, void* security, Dword protect,
                                                           Dword sizeHigh, Dword sizeLow,
                                                           const wchar_t* name);
__declspec(dllimport) void* ZEL_WINAPI MapViewOfFile(Handle mapping, Dword access, Dword offsetHigh,
                                                     Dword offsetLow, std::size_t bytes);
__declspec(dllimport) int ZEL_WINAPI UnmapViewOfFile(const void* view);
__declspec(dllimport) int ZEL_WINAPI CloseHandle(Handle handle);
__declspec(dllimport) int ZEL_WINAPI MoveFileExW(const wchar_t* from, const wchar_t* to, Dword flags);
__declspec(dllimport) Dword ZEL_WINAPI GetCurrentProcessId(void);
}

// Documented values of the constants used.
constexpr Dword kStdOutput = static_cast<Dword>(-11);
constexpr Dword kStdError = static_cast<Dword>(-12);
constexpr unsigned kUtf8CodePage = 65001;
constexpr Dword kInvalidAttributes = 0xFFFFFFFF;
constexpr Dword kAttributeDirectory = 0x10;
constexpr Dword kGenericRead = 0x80000000;
constexpr Dword kShareRead = 0x1;
constexpr Dword kShareDelete = 0x4;
constexpr Dword kOpenExisting = 3;
constexpr Dword kAttributeNormal = 0x80;
constexpr Dword kFlagBackupSemantics = 0x02000000;  // lets a folder be opened, to be told apart
constexpr Dword kPageReadOnly = 0x02;
constexpr Dword kFileMapRead = 0x0004;
constexpr Dword kMoveReplaceExisting = 0x1;
constexpr Dword kMoveWriteThrough = 0x8;
const Handle kInvalidHandle = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));

// The C run-time's error number for the last failed system call.
int ErrnoOfLastError() {
    switch (GetLastError()) {
        case 2:    // ERROR_FILE_NOT_FOUND
        case 3:    // ERROR_PATH_NOT_FOUND
        case 123:  // ERROR_INVALID_NAME
            return ENOENT;
        case 5:   // ERROR_ACCESS_DENIED
        case 32:  // ERROR_SHARING_VIOLATION
            return EACCES;
        case 80:   // ERROR_FILE_EXISTS
        case 183:  // ERROR_ALREADY_EXISTS
            return EEXIST;
        case 8:   // ERROR_NOT_ENOUGH_MEMORY
        case 14:  // ERROR_OUTOFMEMORY
            return ENOMEM;
        case 39:   // ERROR_HANDLE_DISK_FULL
        case 112:  // ERROR_DISK_FULL
            return ENOSPC;
        default:
            return EIO;
    }
}

std::wstring Wide(const std::string& text) { return zeljpeg::platform::PathOf(text).wstring(); }

}  // namespace

namespace zeljpeg::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
    // Text written to the console is UTF-8 from here on.
    SetConsoleOutputCP(kUtf8CodePage);
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) LocalFree(wide);
        return {argv, argv + argc};
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(TextOf(std::filesystem::path(wide[i])));
    LocalFree(wide);
    return arguments;
}

std::filesystem::path PathOf(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string TextOf(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool LibraryCanOpen(const std::string& path) {
    for (const char c : path) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

int WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size, bool replace) {
    const std::wstring target = Wide(path);
    std::wstring temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = target + L".zeljpeg-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(attempt) + L".tmp";
        fd = _wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int error = 0;
    for (std::size_t done = 0; done < size && error == 0;) {
        const std::size_t chunk = std::min<std::size_t>(size - done, 1u << 30);
        const int n = _write(fd, data + done, static_cast<unsigned>(chunk));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            error = errno != 0 ? errno : EIO;
        }
    }
    if (error == 0 && _commit(fd) != 0) error = errno;
    if (_close(fd) != 0 && error == 0) error = errno;
    const Dword flags = (replace ? kMoveReplaceExisting : 0) | kMoveWriteThrough;
    if (error == 0 && MoveFileExW(temp.c_str(), target.c_str(), flags) == 0) error = ErrnoOfLastError();
    if (error != 0) _wremove(temp.c_str());
    return error;
}

bool IsTerminal(Stream stream) {
    Dword mode = 0;
    return GetConsoleMode(GetStdHandle(stream == Stream::out ? kStdOutput : kStdError), &mode) != 0;
}

// The progress bar is drawn only on a console, where 80 columns are taken.
std::size_t TerminalColumns() { return 0; }

PathKind KindOf(const std::string& path, int* error) {
    const Dword attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == kInvalidAttributes) {
        if (error != nullptr) *error = ErrnoOfLastError();
        return PathKind::missing;
    }
    return (attributes & kAttributeDirectory) != 0 ? PathKind::directory : PathKind::other;
}

bool Exists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != kInvalidAttributes; }

int MakeDirectory(const std::string& path) {
    return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0 ? 0 : ErrnoOfLastError();
}

// Windows ends a console program on Ctrl+C without a handler's clean-up
// here: the library removes the temporaries an ended process left beside a
// target the next time that target is written.
void InstallSignalCleanup() {}

TemporaryWatch::TemporaryWatch(const std::string&) {}

TemporaryWatch::~TemporaryWatch() {}

std::string ErrorText(int error) {
    // The run-time's strerror keeps its text per thread.
    const char* text = std::strerror(error);
    if (text == nullptr || *text == '\0') return "error " + std::to_string(error);
    return text;
}

int WriteStandardOutput(const std::uint8_t* data, std::size_t size) {
    // The stream's bytes as they are, never with line ends translated.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    errno = 0;
    if (std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) UnmapViewOfFile(data_);
}

std::string MappedFile::Open(const std::string& path) {
    const std::wstring name = Wide(path);
    const Dword attributes = GetFileAttributesW(name.c_str());
    if (attributes == kInvalidAttributes) {
        const int error = ErrnoOfLastError();
        return error == ENOENT ? "no such file" : ErrorText(error);
    }
    if ((attributes & kAttributeDirectory) != 0) return "cannot read: " + ErrorText(EISDIR);
    Handle file = CreateFileW(name.c_str(), kGenericRead, kShareRead | kShareDelete, nullptr,
                              kOpenExisting, kAttributeNormal | kFlagBackupSemantics, nullptr);
    if (file == kInvalidHandle) return "cannot read: " + ErrorText(ErrnoOfLastError());
    long long size = 0;
    if (GetFileSizeEx(file, &size) == 0 || size < 0 ||
        static_cast<unsigned long long>(size) > static_cast<std::size_t>(-1)) {
        CloseHandle(file);
        return "not a regular file";
    }
    size_ = static_cast<std::size_t>(size);
    if (size_ > 0) {
        Handle mapping = CreateFileMappingW(file, nullptr, kPageReadOnly, 0, 0, nullptr);
        void* view = mapping != nullptr ? MapViewOfFile(mapping, kFileMapRead, 0, 0, 0) : nullptr;
        const int error = ErrnoOfLastError();
        if (mapping != nullptr) CloseHandle(mapping);  // the view keeps the mapping
        if (view == nullptr) {
            CloseHandle(file);
            size_ = 0;
            return "cannot read: " + ErrorText(error);
        }
        data_ = static_cast<std::uint8_t*>(view);
    }
    CloseHandle(file);
    return {};
}

// Windows drops the pages of a mapped file under memory pressure by itself,
// and reads them ahead as a file is read in order.
void MappedFile::Release(std::size_t) const {}
void MappedFile::Release(std::size_t, std::size_t) const {}
void MappedFile::Prefetch(std::size_t, std::size_t) const {}

unsigned ProcessorCount() {
    const unsigned long count = GetActiveProcessorCount(0xFFFF);  // every group
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

}  // namespace zeljpeg::platform
