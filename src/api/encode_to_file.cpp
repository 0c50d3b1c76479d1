#include "api/encode_to_file.h"

#include <new>

#include "api/encode_to_memory.h"
#include "api/handle_state.h"
#include "api/out_of_memory.h"
#include "api/strip_undo.h"

namespace zel {

namespace {

// Bytes of the stream the handle's own buffer holds: never past the
// buffer's room (the block may be larger than the record's buffer).
std::size_t HeldBytes(JpegHandle& h) {
    if (h.bytesWritten <= 0) return 0;
    const auto held = static_cast<std::size_t>(h.bytesWritten);
    const auto room = static_cast<std::size_t>(StreamCapacity(h));
    return held < room ? held : room;
}

// The sink for path: the image's open one, or a new one when none is open.
// Null when path names no file this image can go to.
FileSink* SinkFor(HandleState& state, const char* path) {
    if (path == nullptr) return nullptr;
    if (state.sink != nullptr) return state.sink->target() == path ? state.sink.get() : nullptr;
    state.sink = MakeOwned<FileSink>(path, *state.fileOps);
    return state.sink.get();
}

// A sink that never got a byte is dropped with its temporary file.
void DropIfEmpty(HandleState& state) {
    if (state.sink != nullptr && state.sink->committed() == 0) state.sink.reset();
}

// Writes what the handle's buffer holds to the file at path: a strip's
// bytes appended, a finished image's stream finished in the file. False
// when the file could not be written (errno says why). Throws
// std::bad_alloc when memory cannot be had.
bool WriteOut(JpegHandle& h, HandleState& state, const char* path) {
    const std::size_t held = HeldBytes(h);
    const bool inProgress = state.store != nullptr;
    if (held == 0 && (inProgress || state.sink == nullptr)) {
        // Nothing to write. A finished image gives up its (empty) stream; an
        // image in progress keeps its buffer and its strip carry.
        if (!inProgress) GiveUpStream(h);
        return true;
    }
    FileSink* sink = SinkFor(state, path);
    if (sink == nullptr) return false;
    if (inProgress) {
        // The strip's bytes go to the file; the buffer is reused from its
        // start, and the open bit state stays in the carry fields.
        if (!sink->Append(state.buffer.data(), held)) return false;
        ResetStreamPositions(h);
        return true;
    }
    if (!sink->Finish(state.buffer.data(), held)) return false;
    state.sink.reset();
    // The stream is in the file; its block stays for the handle's next image.
    GiveUpStream(h);
    return true;
}

}  // namespace

std::int32_t EncodeToFile(SourceImage* image, const char* path, JpegHandle* handle,
                          std::int32_t mode) {
    // A strip call that fails, in its passes or in writing its bytes, is
    // undone whole, so that the caller can send the same strip again.
    StripUndo undo;
    const std::int32_t result = EncodeToMemory(image, handle, mode, undo, FailsUpTo::fileStep);
    // A refused call, or one whose stream did not fit, touches no file.
    if (result != EncOk) return result;
    JpegHandle& h = *handle;
    HandleState& state = StateOf(h);
    auto undone = [&] {
        DropIfEmpty(state);
        Undo(undo, h, state);
    };
    try {
        if (WriteOut(h, state, path)) return EncOk;
    } catch (const std::bad_alloc&) {
        undone();
        return OutOfMemory();
    }
    undone();
    return EncErrStream;
}

}  // namespace zel
