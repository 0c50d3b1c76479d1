#include "api/encode_to_file.h"

#include <cstring>
#include <memory>
#include <string>

#include "api/encode_to_memory.h"
#include "api/handle_state.h"
#include "zel/detail/stream_positions.hpp"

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

// What a strip call may change, taken before it, so that a call whose file
// write fails can be undone whole and the same strip sent again.
struct StripSnapshot {
    JpegHandle record{};
    bool hadStore = false;
    SourceImage storeImage{};
    HeapBlock heldRows;  // the rows the store held
    // A store to put back in place of one the call releases when it ends
    // the image; made only for a call that may end it.
    Owned<LineStore> standby;
};

void TakeSnapshot(const JpegHandle& h, const HandleState& state, const SourceImage* image,
                  StripSnapshot& snap) {
    snap.record = h;
    if (state.store == nullptr) return;
    const LineStore& store = *state.store;
    snap.hadStore = true;
    snap.storeImage = store.image;
    const std::size_t held = std::size_t{store.image.lines} * store.image.rowStride;
    snap.heldRows.Allocate(held, false);
    if (held != 0) std::memcpy(snap.heldRows.data(), store.rows.data(), held);
    const std::uint64_t reach = std::uint64_t{h.linesEncoded} + store.image.lines +
                                (image != nullptr ? image->lines : 0);
    if (reach >= h.height) {
        snap.standby = MakeOwned<LineStore>();
        snap.standby->rows.Allocate(store.rows.size(), false);
        snap.standby->capacityRows = store.capacityRows;
    }
}

// Puts the handle back as the snapshot found it. The buffer stays where the
// call left it (a shrink may have moved it; the stream up to the snapshot's
// bytes is unchanged in it) and so does the comment the call made.
void RestoreSnapshot(StripSnapshot& snap, JpegHandle& h, HandleState& state) {
    std::uint8_t* const buffer = h.buffer;
    const std::uint32_t bufferSize = h.bufferSize;
    char* const comment = h.comment;
    const std::uint32_t commentLength = h.commentLength;
    h = snap.record;
    h.comment = comment;
    h.commentLength = commentLength;
    if (h.buffer != buffer) {
        // The positions point into the stream the snapshot's bytes hold.
        const std::size_t held =
            h.bytesWritten > 0 ? static_cast<std::size_t>(h.bytesWritten) : 0;
        detail::move_stream_positions(h, reinterpret_cast<std::uintptr_t>(snap.record.buffer),
                                      held, buffer,
                                      detail::Outside::cleared);
        h.buffer = buffer;
        h.bufferSize = bufferSize;
    }
    state.workspace.reset();
    if (!snap.hadStore) {
        state.store.reset();
        h.lineStore = nullptr;
        return;
    }
    if (state.store == nullptr) state.store = std::move(snap.standby);
    LineStore& store = *state.store;
    store.image = snap.storeImage;
    store.image.pixels = store.rows.data();
    if (snap.heldRows.size() != 0) {
        std::memcpy(store.rows.data(), snap.heldRows.data(), snap.heldRows.size());
    }
    store.Publish();
    h.lineStore = &store.published;
}

}  // namespace

std::int32_t EncodeToFile(SourceImage* image, const char* path, JpegHandle* handle,
                          std::int32_t mode) {
    // A strip call whose bytes cannot be written is undone whole, so that
    // the caller can send the same strip again.
    StripSnapshot snap;
    const bool strips = mode != ModeWholeImage && handle != nullptr;
    if (strips) {
        try {
            TakeSnapshot(*handle, StateOf(*handle), image, snap);
        } catch (const std::bad_alloc&) {
            return EncErrStream;
        }
    }
    const std::int32_t result = EncodeToMemory(image, handle, mode);
    // A refused call, or one whose stream did not fit, touches no file.
    if (result != EncOk) return result;
    JpegHandle& h = *handle;
    HandleState& state = StateOf(h);
    auto failed = [&] {
        DropIfEmpty(state);
        if (strips) RestoreSnapshot(snap, h, state);
        return EncErrStream;
    };
    const std::size_t held = HeldBytes(h);
    const bool inProgress = state.store != nullptr;

    if (held == 0 && (inProgress || state.sink == nullptr)) {
        // Nothing to write. A finished image gives up its (empty) buffer; an
        // image in progress keeps its buffer and its strip carry.
        if (!inProgress) FreeStream(h);
        return EncOk;
    }
    FileSink* sink = SinkFor(state, path);
    if (sink == nullptr) return failed();

    if (inProgress) {
        // The strip's bytes go to the file; the buffer is reused from its
        // start, and the open bit state stays in the carry fields.
        if (!sink->Append(state.buffer.data(), held)) return failed();
        ResetStreamPositions(h);
        return EncOk;
    }
    if (!sink->Finish(state.buffer.data(), held)) return failed();
    state.sink.reset();
    FreeStream(h);
    return EncOk;
}

}  // namespace zel
