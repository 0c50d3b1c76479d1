// The file an image is written to by ZelJpegEncoderToFile.
//
// The stream goes into a temporary file beside the target, created
// exclusively, and replaces the target by one rename when the image is
// complete, so the target always holds either its old contents or the whole
// new stream. Strips of an image may be appended to the temporary file
// call by call; `committed` counts the bytes that are in it for good. A
// failed write leaves `committed` as it was: the caller's buffer still holds
// those bytes and a later call writes them again at the same offset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zel {

// The file operations the sink uses, behind one seam so that tests can make
// any of them fail.
struct FileOps {
    // create: a new file that must not exist yet; otherwise an existing
    // file opened for update.
    std::FILE* (*open)(const char* path, bool create);
    bool (*seek)(std::FILE* file, std::uint64_t offset);
    std::size_t (*write)(const void* bytes, std::size_t size, std::FILE* file);
    bool (*flush)(std::FILE* file);  // user-space buffers and the device
    bool (*truncate)(std::FILE* file, std::uint64_t length);
    bool (*close)(std::FILE* file);
    bool (*replace)(const char* from, const char* to);  // atomic rename
    void (*remove)(const char* path);
};

// The platform's own operations.
const FileOps& SystemFileOps();

class FileSink {
public:
    FileSink(std::string target, const FileOps& ops) : target_(std::move(target)), ops_(&ops) {}
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    // An unfinished temporary file is closed and removed.
    ~FileSink();

    const std::string& target() const { return target_; }
    std::uint64_t committed() const { return committed_; }

    // Writes bytes after the committed ones and counts them as committed. On
    // failure the file is cut back to the committed bytes (as far as the
    // system lets it), so that the same bytes can be sent again.
    bool Append(const std::uint8_t* bytes, std::size_t count);
    // Writes bytes after the committed ones, puts the file on the device and
    // renames it over the target. On failure nothing is counted.
    bool Finish(const std::uint8_t* bytes, std::size_t count);

private:
    bool WriteAtEnd(const std::uint8_t* bytes, std::size_t count);
    bool EnsureOpen();
    void Discard();

    std::string target_;
    std::string temp_;
    const FileOps* ops_;
    std::FILE* file_ = nullptr;
    std::uint64_t committed_ = 0;
};

}  // namespace zel
