// The file an image is written to by ZelJpegEncoderToFile.
//
// The stream goes into a temporary file in the target's directory and
// replaces the target by one rename when the image is complete, so the
// target always holds either its old contents or the whole new stream.
//
// - A symbolic link as the target is written through: the file it points to
//   is replaced and the link stays (a dangling link gets its file made). A
//   hard link is not: the new file takes the name, and the other names keep
//   the old contents.
// - The temporary file has no name while it is written where the file
//   system allows it (Linux, O_TMPFILE), so nothing is left whatever ends
//   the process; it is given a name just before the rename. Elsewhere it is
//   created exclusively under its name.
// - Its name is short whatever the target's: `.zt-<key>-<pid>-<n>` beside
//   the target (zel/detail/temporary_name.hpp). A staging name of the C++
//   layer (`.zt-<key>-<pid>-s<tag>`: a file it renames later) keeps its
//   key, so it shares the temporaries of the file it stands for.
// - The writer holds a lock on its temporary for as long as it is open,
//   to the rename (POSIX). Before a sink makes its file, the temporaries of
//   the same key whose lock can be taken at once (their writer is gone,
//   whatever its process number or PID namespace) are removed; where the
//   file system has no locks, and for a staging file, only those more than
//   a day old.
// - A FIFO, character device or socket as the target is opened and the
//   stream written into it, as cp does; it is never removed or renamed
//   over. A failed write to it cannot be taken back.
// - The replacement keeps the old file's permission bits, and its owner and
//   group where the process may set them; a new file gets 0666 less the
//   umask. After the rename the directory is put on the device too.
//
// Strips of an image may be appended call by call; `committed` counts the
// bytes that are in the file for good. A failed write leaves `committed`
// as it was: the caller's buffer still holds those bytes and a later call
// writes them again at the same offset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "file/file_ops.h"

namespace zel {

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
    // renames it over the target, then puts the directory on the device. On
    // failure nothing is counted; a failure of the last step leaves the new
    // file in place, and a later Finish only syncs the directory again.
    bool Finish(const std::uint8_t* bytes, std::size_t count);

private:
    bool Locate();
    bool EnsureOpen();
    bool CreateNamed();
    bool NameUnnamed();
    std::string TemporaryName(unsigned attempt) const;
    bool WriteAtEnd(const std::uint8_t* bytes, std::size_t count);
    bool CloseFile();
    void Discard();

    std::string target_;     // as the caller named it
    std::string resolved_;   // the name written: target_ with its links followed
    std::string directory_;  // resolved_'s directory
    std::string folder_;     // resolved_ up to its name, with the separator
    std::string key_;        // the key of the target's temporaries
    std::string temp_;       // the temporary's name; empty while it has none
    const FileOps* ops_;
    std::FILE* file_ = nullptr;
    std::uint64_t committed_ = 0;
    bool inPlace_ = false;    // the target is a FIFO, device or socket, written into
    bool installed_ = false;  // renamed over the target (or the stream ended in place)
};

}  // namespace zel
