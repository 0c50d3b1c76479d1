#include "api/handle_state.h"

#include <cstring>
#include <new>

#include "common/environment.h"
#include "encoder/frame.h"
#include "zel/detail/stream_positions.hpp"

namespace zel {

JpegHandle* MallocJpeg(std::int32_t samplingCode, std::uint32_t precision,
                       std::int32_t components, std::int32_t quality, std::int32_t progression,
                       std::uint32_t width, std::uint32_t height, std::int32_t xResolution,
                       std::int32_t yResolution) {
    auto* state = new HandleState();
    // ZELJPEG_SIMD, from the process's environment, names the backend
    // (reference, sse2, avx2, vector); unset, "auto" or a name this processor
    // cannot run gives the best it runs.
    state->backend = &SelectBackend(ReadEnvironment("ZELJPEG_SIMD").c_str());
    JpegHandle& h = state->record;
    h.samplingCode = samplingCode;
    h.precision = precision;
    h.components = components;
    h.quality = quality;
    h.progression = progression;
    h.width = width;
    h.height = height;
    h.xResolution = xResolution;
    h.yResolution = yResolution;
    return &h;
}

std::uint32_t DefaultBufferSize(const JpegHandle& handle) {
    return ZelDefaultBufferSize(handle.components, handle.width, handle.height);
}

void ResetStreamPositions(JpegHandle& handle) {
    handle.bytesWritten = 0;
    handle.scanDataLength = 0;
    detail::for_each_stream_position(handle, [](std::uint8_t*, detail::StreamPosition, int) {
        return static_cast<std::uint8_t*>(nullptr);
    });
}

// The record holds a predictor for each component there can be.
static_assert(sizeof JpegHandle{}.carryDc / sizeof JpegHandle{}.carryDc[0] == kMaxComponents);

ScanCarry CarryOf(const JpegHandle& handle) {
    ScanCarry carry;
    carry.partial = handle.carryByte;
    carry.bits = handle.carryBitCount;
    for (int j = 0; j < kMaxComponents; ++j) carry.dc[j] = handle.carryDc[j];
    return carry;
}

void StoreCarry(const ScanCarry& carry, JpegHandle& handle) {
    handle.carryByte = carry.partial;
    handle.carryBitCount = carry.bits;
    for (int j = 0; j < kMaxComponents; ++j) handle.carryDc[j] = carry.dc[j];
}

namespace {

// Frees the output block. It goes back to the allocator at the size its
// streams used, not with its whole room: glibc raises its mmap threshold to
// the size of a large block freed, and a freed room of (components + 1)
// bytes a pixel would make the next blocks of that size come from the heap,
// recycled and cleared byte by byte (a millisecond for a 4 MP image) where
// a fresh mapping is clear already.
void ReleaseBuffer(HandleState& state) {
    if (state.bufferDirty != 0 && state.bufferDirty < state.buffer.size()) {
        try {
            state.buffer.Resize(state.bufferDirty);
        } catch (const std::bad_alloc&) {
            // Freed at its room, then.
        }
    }
    state.buffer.Release();
    state.bufferDirty = 0;
}

// Gives the handle a zero-filled buffer of bufferSize bytes (the default
// when 0); in the block it holds when `reuse` and the block has the room.
JpegHandle* GiveBuffer(JpegHandle& handle, bool reuse) {
    if (handle.height == 0) return nullptr;
    if (handle.height > 65535) handle.height = 65535;
    HandleState& state = StateOf(handle);
    handle.buffer = nullptr;
    state.streamFinished = false;
    ResetStreamPositions(handle);
    if (handle.bufferSize == 0) handle.bufferSize = DefaultBufferSize(handle);
    if (reuse && state.buffer.size() >= handle.bufferSize) {
        std::memset(state.buffer.data(), 0, state.bufferDirty);
    } else {
        // A buffer still held is released first, so the handle never loses
        // track of a block it owns; positions into it went with it.
        ReleaseBuffer(state);
        state.buffer.Allocate(handle.bufferSize, true);
    }
    state.bufferDirty = 0;
    StoreCarry(ScanCarry{}, handle);
    handle.buffer = state.buffer.data();
    return &handle;
}

}  // namespace

JpegHandle* MallocStream(JpegHandle& handle) { return GiveBuffer(handle, false); }

JpegHandle* RenewStream(JpegHandle& handle) { return GiveBuffer(handle, true); }

void MarkWritten(HandleState& state, std::size_t reach) {
    if (reach > state.buffer.size()) reach = state.buffer.size();
    if (reach > state.bufferDirty) state.bufferDirty = reach;
}

void GiveUpStream(JpegHandle& handle) {
    HandleState& state = StateOf(handle);
    // What the record showed, a caller may have written (a binding puts a
    // finished stream of its own there for the file call).
    if (handle.buffer != nullptr && handle.buffer == state.buffer.data()) {
        MarkWritten(state, handle.bufferSize);
    }
    state.streamFinished = false;
    handle.buffer = nullptr;
    handle.bufferSize = 0;
    ResetStreamPositions(handle);
    StoreCarry(ScanCarry{}, handle);
    if constexpr (!kKeepRoomAfterImage) ReleaseBuffer(state);
}

void RefreshComment(JpegHandle& handle) {
    HandleState& state = StateOf(handle);
    HeapBlock comment;
    comment.Allocate(kIdentificationLength, false);
    for (std::uint32_t i = 0; i < kIdentificationLength; ++i) {
        comment.data()[i] = static_cast<std::uint8_t>(kIdentificationText[i]);
    }
    state.comment = std::move(comment);
    handle.comment = reinterpret_cast<char*>(state.comment.data());
    handle.commentLength = kIdentificationLength;
}

void EndImageInProgress(JpegHandle& handle) {
    HandleState& state = StateOf(handle);
    if (state.store == nullptr) return;
    state.imageEnded = true;
    state.store.reset();
    handle.lineStore = nullptr;
    state.workspace.reset();
    state.sink.reset();
}

void FreeStream(JpegHandle& handle) {
    HandleState& state = StateOf(handle);
    GiveUpStream(handle);
    ReleaseBuffer(state);
}

void FreeJpeg(JpegHandle* handle) {
    if (handle == nullptr) return;
    ReleaseBuffer(StateOf(*handle));
    delete &StateOf(*handle);
}

}  // namespace zel
