// The state machine of a file written by ZelJpegEncoderToFile (file_sink.h);
// every call on the system goes through FileOps.
#include "file/file_sink.h"

#include <cerrno>
#include <string>

#include "file/keep_errno.h"
#include "zel/detail/temporary_name.hpp"

namespace zel {

namespace {

#if defined(_WIN32)
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

// errno of an open_unnamed that failed because there are no unnamed files
// here (rather than because the directory cannot take a file).
bool NoUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

}  // namespace

FileSink::~FileSink() { Discard(); }

void FileSink::Discard() {
    KeepErrno keep;
    // Where an open file can lose its name, the name goes first, while the
    // lock still says the file is in use: once it is closed, another
    // writer's clean-up may remove it and a new writer take the free name.
    if (!temp_.empty() && ops_->renames_open_files) {
        ops_->remove(temp_.c_str());
        temp_.clear();
    }
    if (file_ != nullptr) {
        ops_->close(file_);  // an unnamed file goes with its descriptor
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        ops_->remove(temp_.c_str());
        temp_.clear();
    }
    committed_ = 0;
}

// Where the file goes: the target's links followed. The temporaries of the
// same name that their writers abandoned are cleared out on the way.
bool FileSink::Locate() {
    if (!resolved_.empty()) return true;
    std::string resolved;
    if (!ops_->resolve(target_.c_str(), resolved)) return false;
    const std::size_t cut = resolved.find_last_of(kSeparators);
    const std::string name = cut == std::string::npos ? resolved : resolved.substr(cut + 1);
    const std::string folder = cut == std::string::npos ? std::string() : resolved.substr(0, cut + 1);
    directory_ = cut == std::string::npos ? std::string(".") : cut == 0 ? folder : resolved.substr(0, cut);
    key_ = detail::temporary_key(name);
    folder_ = folder;
    resolved_ = std::move(resolved);
    inPlace_ = ops_->written_in_place(resolved_.c_str());
    if (!inPlace_) ops_->remove_stale(directory_.c_str(), key_.c_str());
    return true;
}

std::string FileSink::TemporaryName(unsigned attempt) const {
    return folder_ + detail::library_temporary_name(key_, attempt);
}

bool FileSink::EnsureOpen() {
    if (file_ != nullptr) return true;
    if (!temp_.empty()) {
        // Reopened after a failed finish: the committed bytes are kept.
        file_ = ops_->open(temp_.c_str(), false);
        return file_ != nullptr;
    }
    if (!Locate()) return false;
    if (inPlace_) {
        file_ = ops_->open_in_place(resolved_.c_str());
        return file_ != nullptr;
    }
    errno = 0;
    file_ = ops_->open_unnamed(directory_.c_str());
    if (file_ != nullptr) return true;
    if (!NoUnnamedFiles(errno)) return false;
    return CreateNamed();
}

// A name no other file has: created exclusively, so an existing file is
// never opened or truncated by mistake.
bool FileSink::CreateNamed() {
    for (unsigned attempt = 0; attempt < detail::kTemporaryAttempts; ++attempt) {
        std::string name = TemporaryName(attempt);
        errno = 0;
        file_ = ops_->open(name.c_str(), true);
        if (file_ != nullptr) {
            temp_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// The unnamed file gets a free name beside the target, for the rename.
bool FileSink::NameUnnamed() {
    for (unsigned attempt = 0; attempt < detail::kTemporaryAttempts; ++attempt) {
        std::string name = TemporaryName(attempt);
        errno = 0;
        if (ops_->link(file_, name.c_str())) {
            temp_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool FileSink::WriteAtEnd(const std::uint8_t* bytes, std::size_t count) {
    if (!EnsureOpen()) return false;
    // A pipe or a device has no offsets: its bytes only go on.
    if (!inPlace_ && !ops_->seek(file_, committed_)) return false;
    return count == 0 || ops_->write(bytes, count, file_) == count;
}

bool FileSink::CloseFile() {
    const bool closed = ops_->close(file_);
    file_ = nullptr;
    return closed;
}

bool FileSink::Append(const std::uint8_t* bytes, std::size_t count) {
    if (installed_) return false;  // the image is complete in the target
    if (!WriteAtEnd(bytes, count)) {
        KeepErrno keep;
        if (file_ != nullptr && !inPlace_) ops_->truncate(file_, committed_);
        return false;
    }
    committed_ += count;
    return true;
}

bool FileSink::Finish(const std::uint8_t* bytes, std::size_t count) {
    // The new file is the target already; only its directory is not yet
    // known to be on the device.
    if (installed_) return inPlace_ || ops_->sync_directory(directory_.c_str());
    if (!WriteAtEnd(bytes, count)) return false;
    if (inPlace_) {
        // Into the pipe or device as it is: nothing to rename or sync.
        installed_ = true;
        return CloseFile();
    }
    if (!ops_->flush(file_)) return false;
    if (!ops_->copy_metadata(file_, resolved_.c_str())) return false;
    if (temp_.empty() && !NameUnnamed()) return false;
    // Where it can be, the temporary is renamed while still open, so that
    // its lock keeps other writers' clean-up away from it to the end.
    if (!ops_->renames_open_files && !CloseFile()) return false;
    if (!ops_->replace(temp_.c_str(), resolved_.c_str())) return false;
    temp_.clear();  // it is the target now
    installed_ = true;
    if (file_ != nullptr && !CloseFile()) return false;
    return ops_->sync_directory(directory_.c_str());
}

}  // namespace zel
