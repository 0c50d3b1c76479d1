// What the library keeps with every handle. The caller sees only the
// JpegHandle record at the start of the block; behind it the library keeps
// the real owners of the memory the record points to, so that a field the
// caller can write never decides what is freed or how far a write goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ZelJpegEncoder.h"
#include "file/file_sink.h"
#include "common/heap_block.h"
#include "common/owned.h"
#include "encoder/bands.h"
#include "encoder/workspace.h"

namespace zel {

// The handle's line store. `image` is the library's own description of the
// rows it holds (pixels = the row block, lines = rows held); `published` is
// the copy the handle's lineStore field shows the caller, rewritten from
// `image` whenever the store changes.
struct LineStore {
    SourceImage published{};
    SourceImage image{};
    HeapBlock rows;
    std::uint32_t capacityRows = 0;

    void Publish() { published = image; }
};

// The caller-set fields an image is coded with, as its first call found
// them (the height after its clamp). A later call that finds them changed is
// refused: the image so far was coded with these.
struct ImageStart {
    std::int32_t quality = 0;
    std::int32_t samplingCode = 0;
    std::int32_t components = 0;
    std::int32_t progression = 0;
    std::uint32_t precision = 0;
    std::uint32_t height = 0;

    bool operator==(const ImageStart&) const = default;
};

inline ImageStart ImageStartOf(const JpegHandle& h) {
    return ImageStart{h.quality, h.samplingCode, h.components, h.progression, h.precision,
                      h.height};
}

// Whether a finished image's block keeps its room for the next image. With
// 4-byte addresses it does not: a host there may hold many finished handles,
// and the room of each ((components + 1) bytes a pixel) would come out of an
// address space of 2 to 4 GiB. There the block is shrunk to the stream and
// released after the file is written, and the next image allocates anew.
inline constexpr bool kKeepRoomAfterImage = sizeof(void*) >= 8;

struct HandleState {
    JpegHandle record{};  // first member: callers hold its address
    // The output buffer the record's `buffer` points to. The block outlives
    // the record's view of it: when an image ends (its stream shrunk to its
    // length, released as empty, or written to its file) the block keeps its
    // room and its pages for the handle's next image, until ZelFreeStream,
    // ZelMallocStream or ZelFreeJpeg.
    HeapBlock buffer;
    // Bytes at the start of `buffer` that may not be zero; every byte past
    // them is. A block given out again is zeroed up to here only, so the
    // pages a stream never reached stay untouched.
    std::size_t bufferDirty = 0;
    // The record shows a finished image's stream: the next image the caller
    // starts on the handle (linesEncoded written back to 0) starts a new
    // stream in the block.
    bool streamFinished = false;
    HeapBlock comment;
    Owned<LineStore> store;
    Owned<FileSink> sink;  // the file of ZelJpegEncoderToFile, while open
    // Frame, tables and loop buffers of the passes, between them and between
    // images (see Workspace).
    Owned<Workspace> workspace;
    const FileOps* fileOps = &SystemFileOps();
    // The kernels and coder the passes run: ZELJPEG_SIMD's choice when the
    // handle was made, else the best this processor runs.
    const Backend* backend = nullptr;
    // Passes of fewer pixels stay on the calling thread whatever
    // ZELJPEG_THREADS says (tests lower it to cut small images into bands).
    std::uint64_t minBandPixels = kMinBandPixels;
    std::uint32_t bandsPerThread = kBandsPerThread;
    // The bands the last pass was coded in (1: on the calling thread), for
    // the tests to see what ZELJPEG_THREADS did without timing it.
    std::uint32_t lastPassBands = 0;
    // The image in progress (while `store` is held) and how it started.
    ImageStart started;
    // The stream of an image in progress was released or replaced: the
    // image cannot be finished on this handle and later calls are refused.
    bool imageEnded = false;
};

// The record is the first member of a standard-layout state, so the
// caller's pointer to it is a pointer to the state.
static_assert(std::is_standard_layout_v<HandleState>);

inline HandleState& StateOf(JpegHandle& handle) {
    return *reinterpret_cast<HandleState*>(&handle);
}

// Room the stream may fill: the smaller of the real size of the handle's own
// buffer and bufferSize, and never more than a 32-bit position can address.
// Zero when the record does not point at the handle's own buffer.
inline std::int32_t StreamCapacity(JpegHandle& handle) {
    HandleState& state = StateOf(handle);
    if (handle.buffer == nullptr || handle.buffer != state.buffer.data()) return 0;
    std::uint64_t room = state.buffer.size();
    if (handle.bufferSize < room) room = handle.bufferSize;
    if (room > 0x7FFFFFFFu) room = 0x7FFFFFFFu;
    return static_cast<std::int32_t>(room);
}

// Lifecycle of handles and output buffers. MallocJpeg and MallocStream
// throw std::bad_alloc when memory cannot be had (MallocStream leaves the
// handle without a buffer then); MallocStream gives null for a handle
// without height.
JpegHandle* MallocJpeg(std::int32_t samplingCode, std::uint32_t precision,
                       std::int32_t components, std::int32_t quality, std::int32_t progression,
                       std::uint32_t width, std::uint32_t height, std::int32_t xResolution,
                       std::int32_t yResolution);
JpegHandle* MallocStream(JpegHandle& handle);
// MallocStream for the encode calls: the same record, but in the block the
// handle already holds when that has the room (zeroed where a stream wrote
// it), so that a handle encoding image after image faults no page again.
JpegHandle* RenewStream(JpegHandle& handle);
// The record as FreeStream leaves it, the block kept for RenewStream: what
// the library does when it gives up a stream on its own.
void GiveUpStream(JpegHandle& handle);
// Records that a call's stream may have written the block's first `reach`
// bytes.
void MarkWritten(HandleState& state, std::size_t reach);
// Ends an image in progress, before its stream is released or replaced: its
// line store, workspace and unfinished file go, and later encode calls are
// refused.
void EndImageInProgress(JpegHandle& handle);
void ResetStreamPositions(JpegHandle& handle);
// The strip carry in the handle's carry fields, as the passes take and give
// it; no carry is all zero.
ScanCarry CarryOf(const JpegHandle& handle);
void StoreCarry(const ScanCarry& carry, JpegHandle& handle);
void FreeStream(JpegHandle& handle);
void FreeJpeg(JpegHandle* handle);

// Default output-buffer size: (components + 1) * width * height + 65536,
// computed without wrap-around and capped at 0xFFFFFFFF.
std::uint32_t DefaultBufferSize(const JpegHandle& handle);

// Replaces the handle's comment by a fresh copy of the identification text.
// Throws std::bad_alloc when memory cannot be had (the old comment then
// stays).
void RefreshComment(JpegHandle& handle);

}  // namespace zel
