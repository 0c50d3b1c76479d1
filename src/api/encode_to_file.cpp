#include "api/encode_to_file.h"

#include <memory>
#include <string>

#include "api/encode_to_memory.h"
#include "api/handle_state.h"

namespace zel {

namespace {

// Bytes of the stream the handle's own buffer holds.
std::size_t HeldBytes(JpegHandle& h) {
    HandleState& state = StateOf(h);
    if (h.buffer == nullptr || h.buffer != state.buffer.data() || h.bytesWritten <= 0) return 0;
    const auto held = static_cast<std::size_t>(h.bytesWritten);
    return held < state.buffer.size() ? held : state.buffer.size();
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

}  // namespace

std::int32_t EncodeToFile(SourceImage* image, const char* path, JpegHandle* handle,
                          std::int32_t mode) {
    const std::int32_t result = EncodeToMemory(image, handle, mode);
    // A refused call, or one whose stream did not fit, touches no file.
    if (result != EncOk) return result;
    JpegHandle& h = *handle;
    HandleState& state = StateOf(h);
    const std::size_t held = HeldBytes(h);
    const bool inProgress = state.store != nullptr;

    if (held == 0 && (inProgress || state.sink == nullptr)) {
        // Nothing to write. A finished image gives up its (empty) buffer; an
        // image in progress keeps its buffer and its strip carry.
        if (!inProgress) FreeStream(h);
        return EncOk;
    }
    FileSink* sink = SinkFor(state, path);
    if (sink == nullptr) return EncErrStream;

    if (inProgress) {
        // The strip's bytes go to the file; the buffer is reused from its
        // start, and the open bit state stays in the carry fields.
        if (!sink->Append(state.buffer.data(), held)) {
            DropIfEmpty(state);
            return EncErrStream;
        }
        ResetStreamPositions(h);
        return EncOk;
    }
    if (!sink->Finish(state.buffer.data(), held)) {
        DropIfEmpty(state);
        return EncErrStream;
    }
    state.sink.reset();
    FreeStream(h);
    return EncOk;
}

}  // namespace zel
