#include "api/encode_to_memory.h"

#include <cstring>
#include <new>

#include "ZelJpegEncoder.h"

#include "api/handle_state.h"
#include "encoder/frame.h"
#include "encoder/pass.h"

namespace zel {

namespace {

constexpr std::uint32_t kMaxDimension = 65535;

// Bytes the fetch reads from every row of a format.
std::uint64_t FormatRowBytes(std::uint32_t pixelFormat, std::uint32_t width) {
    const std::uint64_t w = width;
    switch (pixelFormat) {
        case ZelPixelBilevel:
        case ZelPixelBilevelInverted:
            return (w + 7) / 8;
        case ZelPixelGrey:
            return w;
        case ZelPixelRgbx:
        case ZelPixelBgrx:
            return 4 * w - 1;
        default:
            return 3 * w;
    }
}

// Rows per pass as the mode asks for them.
std::uint32_t RequestedCapacity(const JpegHandle& handle, std::int32_t mode) {
    if (mode == ModeWholeImage) return handle.height;
    if (mode == ModeStrips && handle.storeCapacity == 0) return 16;
    return handle.storeCapacity;
}

// A capacity that ends a pass inside an MCU row is rounded up to whole MCU
// rows, so that no pass needs rows it does not hold.
std::uint32_t RoundedCapacity(std::uint32_t capacity, std::uint32_t height,
                              std::uint32_t mcuHeight) {
    if (capacity >= height || capacity % mcuHeight == 0) return capacity;
    return (capacity / mcuHeight + 1) * mcuHeight;
}

bool SameLayout(const SourceImage& a, const SourceImage& b) {
    return a.width == b.width && a.height == b.height && a.rowStride == b.rowStride &&
           a.pixelFormat == b.pixelFormat && a.topDown == b.topDown &&
           a.bitsPerSample == b.bitsPerSample && a.samplesPerPixel == b.samplesPerPixel;
}

// Puts the handle back as it was before a pass that failed: a pass writes
// only the stream positions, the carry and the comment, and the comment it
// made is the one that stays (the old block is gone).
void RestoreBeforePass(const JpegHandle& before, JpegHandle& h) {
    char* const comment = h.comment;
    const std::uint32_t commentLength = h.commentLength;
    h = before;
    h.comment = comment;
    h.commentLength = commentLength;
}

// Address p moved from a block at oldBase to one at newBase, or null when it
// pointed outside the first `length` bytes of the old block.
std::uint8_t* Rebased(std::uint8_t* p, std::uintptr_t oldBase, std::uint8_t* newBase,
                      std::size_t length) {
    if (p == nullptr) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at < oldBase || at - oldBase > length || newBase == nullptr) return nullptr;
    return newBase + (at - oldBase);
}

// Shrinks the output buffer to the stream's length. The recorded positions
// keep their offsets in the buffer even when the shrink moves it.
void ShrinkBuffer(JpegHandle& h) {
    HandleState& state = StateOf(h);
    if (h.buffer == nullptr || h.buffer != state.buffer.data()) return;
    std::size_t length = h.bytesWritten < 0 ? 0 : static_cast<std::size_t>(h.bytesWritten);
    if (length > state.buffer.size()) length = state.buffer.size();
    const auto oldBase = reinterpret_cast<std::uintptr_t>(state.buffer.data());
    try {
        state.buffer.Resize(length);
    } catch (const std::bad_alloc&) {
        // The block stays larger than needed; the stream is intact.
        h.bufferSize = static_cast<std::uint32_t>(length);
        return;
    }
    std::uint8_t* newBase = state.buffer.data();
    h.scanDataStart = Rebased(h.scanDataStart, oldBase, newBase, length);
    for (int i = 0; i < 4; ++i) {
        h.dqtPosition[i] = Rebased(h.dqtPosition[i], oldBase, newBase, length);
        h.dcTablePosition[i] = Rebased(h.dcTablePosition[i], oldBase, newBase, length);
        h.acTablePosition[i] = Rebased(h.acTablePosition[i], oldBase, newBase, length);
    }
    h.buffer = newBase;
    h.bufferSize = static_cast<std::uint32_t>(length);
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

// Checks 1 to 17 and the layout checks that follow them. Returns 0 when
// the call goes on, otherwise its result. Writes only the clamps.
std::int32_t Check(SourceImage& image, JpegHandle& h, std::int32_t mode,
                   std::uint32_t& capacity) {
    if (mode == ModeStrips && (h.progression != 0 || image.topDown == 0)) {
        return EncErrBadParameter;
    }
    if (image.pixels == nullptr) return EncErrNoPixels;
    if (image.bitsPerSample != 1 && image.bitsPerSample != 8) return EncErrBitDepth;
    // The caller's own description, in 32-bit arithmetic as callers compute it.
    if (image.rowStride < (image.width * image.bitsPerSample * image.samplesPerPixel + 7) / 8) {
        return EncErrImageLayout;
    }
    if (image.topDown != 0 && image.topDown != 1) return EncErrImageLayout;
    if (image.width == 0 || image.height == 0) return EncErrImageLayout;
    // What the fetch will actually read must lie inside every row.
    if (image.pixelFormat > ZelPixelYcbcr || image.width > kMaxDimension ||
        image.rowStride < FormatRowBytes(image.pixelFormat, image.width)) {
        return EncErrImageLayout;
    }
    if (image.lines == 0) return EncOk;
    if (image.height > kMaxDimension) image.height = kMaxDimension;
    if (image.lines > kMaxDimension) image.lines = kMaxDimension;
    if (h.height == 0) return EncOk;
    if (h.height > kMaxDimension) h.height = kMaxDimension;
    if (h.samplingCode != ZelSampling420 && h.samplingCode != ZelSampling440 &&
        h.samplingCode != ZelSampling444) {
        return EncErrBadParameter;
    }
    if (h.width == 0) return EncErrBadParameter;
    if (h.progression < 0) return EncErrBadParameter;
    if (h.progression > 1) return EncErrUnsupported;
    if (h.precision != 8) return EncErrUnsupported;
    if (h.components != 1 && h.components != 3) return EncErrUnsupported;
    if (h.linesEncoded >= h.height) return EncOk;

    // The frame states the image's height and the passes run to the
    // handle's: the two must be one number.
    if (image.height != h.height) return EncErrImageLayout;
    if (mode == ModeWholeImage && image.lines < h.height) return EncErrImageLayout;
    if (mode != ModeWholeImage && mode != ModeStrips && h.storeCapacity == 0) {
        return EncErrBadParameter;
    }
    HandleState& state = StateOf(h);
    const auto mcuRows = static_cast<std::uint32_t>(McuHeightOf(h.samplingCode, h.components));
    capacity = RoundedCapacity(RequestedCapacity(h, mode), h.height, mcuRows);
    // Only one sequential scan of top-down rows can be continued across
    // passes.
    if (mode != ModeWholeImage && capacity < h.height &&
        (h.progression != 0 || image.topDown == 0)) {
        return EncErrBadParameter;
    }
    if (state.store != nullptr) {
        if (!SameLayout(image, state.store->image)) return EncErrImageLayout;
        if (capacity != state.store->capacityRows) return EncErrBadParameter;
    }
    return 0;
}

// The caller's rows as the encoder reads them.
PixelRows PixelRowsOf(const SourceImage& image) {
    PixelRows rows;
    rows.pixels = image.pixels;
    rows.rowStride = image.rowStride;
    rows.format = static_cast<PixelFormat>(image.pixelFormat);
    rows.topDown = image.topDown == 1;
    rows.width = image.width;
    rows.lines = image.lines;
    return rows;
}

// Address of stream offset `at` in the handle's buffer: null where the
// stream had failed.
std::uint8_t* MarkAddress(const JpegHandle& h, std::int32_t at) {
    return at < 0 ? nullptr : h.buffer + at;
}

// Runs one pass over the rows held: the frame and its tables come from the
// handle's workspace (made anew when the parameters or the backend changed),
// the strip carry and the stream positions go back into the handle. Throws
// std::bad_alloc when memory cannot be had.
std::int32_t CodePass(const SourceImage& held, JpegHandle& h, OutputStream& stream) {
    RefreshComment(h);
    HandleState& state = StateOf(h);
    FrameParams params;
    params.samplingCode = h.samplingCode;
    params.components = h.components;
    params.quality = h.quality;
    params.progression = h.progression;
    params.precision = h.precision;
    params.width = held.width;
    params.height = held.height;
    params.xDensity = h.xResolution;
    params.yDensity = h.yResolution;
    if (state.workspace == nullptr || !(state.workspace->frame.params == params) ||
        state.workspace->backend != state.backend) {
        state.workspace.reset();
        Owned<Workspace> work = MakeOwned<Workspace>();
        work->backend = state.backend;
        switch (BuildFrame(params, work->frame)) {
            case FrameStatus::unsupportedLayout:
                return EncErrUnsupported;
            case FrameStatus::unsupportedScript:
                return EncErrBadParameter;
            case FrameStatus::ok:
                break;
        }
        state.workspace = std::move(work);
    }

    PassRows rows;
    rows.rows = PixelRowsOf(held);
    rows.firstRow = h.linesEncoded;
    const std::uint64_t passEnd = std::uint64_t{h.linesEncoded} + h.storeCapacity;
    rows.endRow = passEnd < h.height ? static_cast<std::uint32_t>(passEnd) : h.height;
    rows.imageHeight = h.height;
    StripCarry carry;
    carry.byte = h.carryByte;
    carry.bitCount = h.carryBitCount;
    for (int j = 0; j < kMaxComponents; ++j) carry.dc[j] = h.carryDc[j];
    StreamMarks marks;
    RunPass(*state.workspace, rows, h.storeCapacity < h.height, carry, stream, marks);

    for (int i = 0; i < 4; ++i) {
        if (marks.dqt[i] != StreamMarks::kNotWritten) h.dqtPosition[i] = MarkAddress(h, marks.dqt[i]);
        if (marks.dcTable[i] != StreamMarks::kNotWritten) {
            h.dcTablePosition[i] = MarkAddress(h, marks.dcTable[i]);
        }
        if (marks.acTable[i] != StreamMarks::kNotWritten) {
            h.acTablePosition[i] = MarkAddress(h, marks.acTable[i]);
        }
    }
    if (marks.scanDataStart != StreamMarks::kNotWritten) {
        h.scanDataStart = MarkAddress(h, marks.scanDataStart);
    }
    if (h.scanDataStart != nullptr && marks.scanDataEnd >= 0) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(h.scanDataStart);
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(h.buffer);
        const auto end = base + static_cast<std::uintptr_t>(marks.scanDataEnd);
        if (start >= base && start <= end) {
            h.scanDataLength = static_cast<std::int32_t>(end - start);
        }
    }
    h.carryByte = carry.byte;
    h.carryBitCount = carry.bitCount;
    for (int j = 0; j < kMaxComponents; ++j) h.carryDc[j] = carry.dc[j];
    h.bytesWritten = Tell(stream);
    if (rows.endRow >= h.height) state.workspace.reset();
    return EncOk;
}

}  // namespace

std::int32_t EncodeToMemory(SourceImage* imagePointer, JpegHandle* handle, std::int32_t mode) {
    if (imagePointer == nullptr) return EncErrNoPixels;
    if (handle == nullptr) return EncErrBadParameter;
    SourceImage& image = *imagePointer;
    JpegHandle& h = *handle;
    HandleState& state = StateOf(h);

    std::uint32_t capacity = 0;
    if (const std::int32_t refused = Check(image, h, mode, capacity); refused != 0) {
        return refused;
    }

    // A whole-image call on a handle without a store codes all rows in one
    // pass straight from the caller's memory (see fromCaller below) and
    // drops the store before it returns: its rows are never needed.
    const bool direct = mode == ModeWholeImage && state.store == nullptr;
    h.storeCapacity = capacity;
    if (state.store == nullptr) {
        try {
            state.store = CreateStore(image, capacity, !direct);
        } catch (const std::bad_alloc&) {
            h.lineStore = nullptr;
            return EncErrStream;
        }
        h.linesEncoded = 0;
    }
    LineStore& store = *state.store;
    h.lineStore = &store.published;
    if (h.buffer == nullptr) {
        bool buffered = false;
        try {
            buffered = MallocStream(h) != nullptr;
        } catch (const std::bad_alloc&) {
        }
        if (!buffered) {
            // The handle keeps its store, as any call that fails here does.
            if (direct) {
                try {
                    AllocateStoreRows(store, image, capacity);
                } catch (const std::bad_alloc&) {
                    state.store.reset();
                    h.lineStore = nullptr;
                    return EncErrStream;
                }
            }
            store.image.pixels = store.rows.data();
            store.Publish();
            return EncErrStream;
        }
    }

    OutputStream stream = Open(state.buffer.data(), StreamCapacity(h));
    if (!Good(stream)) return EncErrStream;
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
            pass = EncErrStream;
        }
        if (pass == EncOk && !Good(stream)) pass = EncErrStream;
        if (pass != EncOk) {
            // The stream did not fit (or memory ran out): the handle reads as
            // before the pass and its rows are dropped, with the workspace.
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
    }
    return result;
}

}  // namespace zel
