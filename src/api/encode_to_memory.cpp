#include "api/encode_to_memory.h"

#include <cstring>
#include <new>
#include <optional>

#include "ZelJpegEncoder.h"

#include "api/handle_state.h"
#include "api/checks.h"
#include "api/out_of_memory.h"
#include "api/pass_call.h"
#include "encoder/pass.h"
#include "zel/detail/stream_positions.hpp"

namespace zel {

namespace {

// Ends the record's view of the output buffer at the stream's length, as
// a finished image leaves it (a length of 0: no buffer). The block keeps its
// room and its pages for the handle's next image where addresses are 8
// bytes; with 4-byte ones it is shrunk to the stream.
void ShrinkBuffer(JpegHandle& h) {
    HandleState& state = StateOf(h);
    if (h.buffer == nullptr || h.buffer != state.buffer.data()) return;
    std::size_t length = h.bytesWritten < 0 ? 0 : static_cast<std::size_t>(h.bytesWritten);
    if (length > state.buffer.size()) length = state.buffer.size();
    if (length == 0) {
        GiveUpStream(h);
        return;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(state.buffer.data());
    if constexpr (!kKeepRoomAfterImage) {
        try {
            state.buffer.Resize(length);
            if (state.bufferDirty > length) state.bufferDirty = length;
        } catch (const std::bad_alloc&) {
            // The block stays larger than needed; the stream is intact.
        }
    }
    // The shrink may have moved the block; the positions go with it.
    detail::move_stream_positions(h, base, length, state.buffer.data(), detail::Outside::cleared);
    h.buffer = state.buffer.data();
    h.bufferSize = static_cast<std::uint32_t>(length);
}

// With 4-byte addresses a finished image keeps no memory of its size: the
// blocks its progressive scans were coded in go, as its output block's room
// does (the workspace's frame, tables and row memory stay for the next).
void ReleaseScanBlocks(HandleState& state) {
    if constexpr (!kKeepRoomAfterImage) {
        if (state.workspace == nullptr) return;
        for (HeapBlock& block : state.workspace->scanBuffers) block.Release();
    }
}

// Bytes of a line store of `capacity` rows of the image's layout.
std::uint64_t StoreBytes(const SourceImage& image, std::uint32_t capacity) {
    return std::uint64_t{capacity} * image.rowStride;
}

// Allocates the rows of a line store of `capacity` rows of the image's
// layout. Throws std::bad_alloc when the memory cannot be had.
void AllocateStoreRows(LineStore& store, const SourceImage& image, std::uint32_t capacity) {
    const std::uint64_t bytes = StoreBytes(image, capacity);
    if (bytes > SIZE_MAX) throw std::bad_alloc();
    store.rows.Allocate(static_cast<std::size_t>(bytes), false);
}

// A new line store for the image's layout with room for `capacity` rows;
// without rows when withRows is false (a whole-image call codes straight
// from the caller's rows). Throws std::bad_alloc when the memory cannot be
// had.
Owned<LineStore> CreateStore(const SourceImage& image, std::uint32_t capacity, bool withRows) {
    Owned<LineStore> store = MakeOwned<LineStore>();
    if (withRows) AllocateStoreRows(*store, image, capacity);
    store->capacityRows = capacity;
    SourceImage& own = store->image;
    own = image;
    own.pixels = store->rows.data();
    own.lines = 0;
    store->Publish();
    return store;
}

}  // namespace

std::int32_t EncodeToMemory(SourceImage* image, JpegHandle* handle, std::int32_t mode) {
    StripUndo undo;
    return EncodeToMemory(image, handle, mode, undo, FailsUpTo::passes);
}

std::int32_t EncodeToMemory(SourceImage* imagePointer, JpegHandle* handle, std::int32_t mode,
                            StripUndo& undo, FailsUpTo reach) {
    if (imagePointer == nullptr) return EncErrNoPixels;
    if (handle == nullptr) return EncErrBadParameter;
    SourceImage& image = *imagePointer;
    JpegHandle& h = *handle;
    HandleState& state = StateOf(h);

    std::uint32_t capacity = 0;
    if (const std::optional<Refusal> refusal = Check(image, h, mode, capacity)) {
        return ResultOf(*refusal);
    }

    // A whole-image call on a handle without a store codes all rows in one
    // pass straight from the caller's memory (see fromCaller below) and
    // drops the store before it returns: its rows are never needed.
    const bool direct = mode == ModeWholeImage && state.store == nullptr;
    const bool inProgress = state.store != nullptr;
    // The stream of an image in progress lives in the handle's own buffer:
    // a record that no longer points at it cannot be continued.
    if (inProgress && (h.buffer == nullptr || h.buffer != state.buffer.data())) {
        return EncErrBadParameter;
    }
    // A new image on a handle that shows a finished one starts a new stream,
    // in the block that held the old one; the call's undo starts from there.
    if (!inProgress && state.streamFinished) {
        try {
            if (RenewStream(h) == nullptr) return EncErrStream;
        } catch (const std::bad_alloc&) {
            return OutOfMemory();
        }
    }
    const bool strips = mode != ModeWholeImage;
    if (strips) {
        try {
            TakeUndo(h, state, image.lines, capacity, reach, undo);
        } catch (const std::bad_alloc&) {
            return OutOfMemory();
        }
    }
    // A whole-image call that fails keeps nothing it allocated; a strip call
    // that fails is undone whole.
    auto refuse = [&](std::int32_t result) {
        if (strips) {
            Undo(undo, h, state);
        } else {
            state.store.reset();
            h.lineStore = nullptr;
        }
        return result;
    };
    h.storeCapacity = capacity;
    if (!inProgress) {
        try {
            state.store = CreateStore(image, capacity, !direct);
        } catch (const std::bad_alloc&) {
            return refuse(OutOfMemory());
        }
        h.linesEncoded = 0;
        state.started = ImageStartOf(h);
    }
    LineStore& store = *state.store;
    h.lineStore = &store.published;
    if (h.buffer == nullptr) {
        try {
            if (RenewStream(h) == nullptr) return refuse(EncErrStream);
        } catch (const std::bad_alloc&) {
            return refuse(OutOfMemory());
        }
    }

    OutputStream stream = Open(state.buffer.data(), StreamCapacity(h));
    // The stream continues after the bytes earlier calls wrote, which must
    // lie in the buffer's room (a bufferSize lowered below them is refused,
    // never taken as a start from byte 0).
    if (!Good(stream) || h.bytesWritten < 0 || h.bytesWritten > stream.capacity) {
        return refuse(EncErrStream);
    }
    Seek(stream, h.bytesWritten);

    const std::size_t stride = image.rowStride;
    std::int32_t result = EncOk;
    std::uint32_t consumed = 0;
    while (consumed < image.lines) {
        const std::uint32_t room = store.capacityRows - store.image.lines;
        const std::uint32_t n = image.lines - consumed < room ? image.lines - consumed : room;
        // Rows that make up a whole pass by themselves are coded where the
        // caller keeps them: only rows left waiting for the next call need
        // the store (which reads as empty after every pass).
        const bool fromCaller =
            store.image.lines == 0 && (n == room || h.linesEncoded + n >= h.height);
        const std::uint8_t* passRows = fromCaller ? image.pixels + consumed * stride
                                                  : store.rows.data();
        if (!fromCaller) {
            std::memcpy(store.rows.data() + store.image.lines * stride,
                        image.pixels + consumed * stride, n * stride);
        }
        consumed += n;
        store.image.lines += n;
        if (h.linesEncoded + store.image.lines < h.height &&
            store.image.lines < store.capacityRows) {
            break;
        }

        SourceImage rows = store.image;
        rows.pixels = passRows;
        const JpegHandle before = h;
        std::int32_t pass;
        try {
            pass = CodePass(rows, h, stream);
        } catch (const std::bad_alloc&) {
            pass = OutOfMemory();
        }
        if (pass == EncOk && !Good(stream)) pass = EncErrStream;
        // A pass that failed may have filled the stream's whole room.
        MarkWritten(state, pass == EncOk ? static_cast<std::size_t>(Tell(stream)) +
                                               kLentWindowOverrun
                                         : static_cast<std::size_t>(stream.capacity));
        if (pass != EncOk && strips) return refuse(pass);
        if (pass != EncOk) {
            // The stream did not fit (or memory ran out): the handle reads as
            // before the pass and the image's rows are dropped, with the
            // workspace.
            state.workspace.reset();
            RestoreBeforePass(before, h);
            store.image.lines = 0;
            result = pass;
            break;
        }
        h.linesEncoded += store.image.lines;
        store.image.lines = 0;
        if (h.linesEncoded >= h.height) {
            h.linesEncoded = h.height;
            break;
        }
    }
    store.Publish();

    if (mode == ModeWholeImage || h.linesEncoded >= h.height) {
        state.store.reset();
        h.lineStore = nullptr;
        ShrinkBuffer(h);
        ReleaseScanBlocks(state);
        state.streamFinished = h.buffer != nullptr && h.linesEncoded >= h.height;
    }
    return result;
}

}  // namespace zel
