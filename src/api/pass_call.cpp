#include "api/pass_call.h"

#include <cstdlib>
#include <cstring>

#include "api/handle_state.h"
#include "common/environment.h"
#include "common/processors.h"
#include "encoder/frame.h"
#include "encoder/pass.h"
#include "zel/detail/stream_positions.hpp"

namespace zel {

// The encoder reads pixel formats by the numbers of the C interface.
static_assert(static_cast<std::uint32_t>(PixelFormat::bilevel) == ZelPixelBilevel);
static_assert(static_cast<std::uint32_t>(PixelFormat::bilevelInverted) == ZelPixelBilevelInverted);
static_assert(static_cast<std::uint32_t>(PixelFormat::grey) == ZelPixelGrey);
static_assert(static_cast<std::uint32_t>(PixelFormat::rgb) == ZelPixelRgb);
static_assert(static_cast<std::uint32_t>(PixelFormat::bgr) == ZelPixelBgr);
static_assert(static_cast<std::uint32_t>(PixelFormat::planarRgb) == ZelPixelPlanarRgb);
static_assert(static_cast<std::uint32_t>(PixelFormat::planarBgr) == ZelPixelPlanarBgr);
static_assert(static_cast<std::uint32_t>(PixelFormat::rgbx) == ZelPixelRgbx);
static_assert(static_cast<std::uint32_t>(PixelFormat::bgrx) == ZelPixelBgrx);
static_assert(static_cast<std::uint32_t>(PixelFormat::ycbcr) == ZelPixelYcbcr);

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

namespace {

// Where the pass's marks put a position of the handle.
std::int32_t MarkOf(const StreamMarks& marks, detail::StreamPosition kind, int table) {
    switch (kind) {
        case detail::StreamPosition::scanData: return marks.scanDataStart;
        case detail::StreamPosition::quantTable: return marks.dqt[table];
        case detail::StreamPosition::dcTable: return marks.dcTable[table];
        case detail::StreamPosition::acTable: return marks.acTable[table];
    }
    return StreamMarks::kNotWritten;
}

}  // namespace

std::uint32_t ThreadsFromEnvironment() {
    const EnvironmentValue setting = ReadEnvironment("ZELJPEG_THREADS");
    const char* value = setting.c_str();
    if (value == nullptr || *value == '\0') return 1;
    if (std::strcmp(value, "auto") == 0) return ProcessorCount();
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || n < 1) return 1;
    return n > 256 ? 256u : static_cast<std::uint32_t>(n);
}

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

std::int32_t PrepareWorkspace(const SourceImage& held, const JpegHandle& h, const Backend* backend,
                              Owned<Workspace>& workspace) {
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
    if (workspace != nullptr && workspace->frame.params == params && workspace->backend == backend) {
        return EncOk;
    }
    workspace.reset();
    Owned<Workspace> work = MakeOwned<Workspace>();
    work->backend = backend;
    switch (BuildFrame(params, work->frame)) {
        case FrameStatus::unsupportedLayout:
            return EncErrUnsupported;
        case FrameStatus::unsupportedScript:
            return EncErrBadParameter;
        case FrameStatus::ok:
            break;
    }
    workspace = std::move(work);
    return EncOk;
}

// Runs one pass over the rows held: the frame and its tables come from the
// handle's workspace (made anew when the parameters or the backend changed,
// kept from the handle's last image otherwise), the strip carry and the
// stream positions go back into the handle. Throws std::bad_alloc when
// memory cannot be had.
std::int32_t CodePass(const SourceImage& held, JpegHandle& h, OutputStream& stream) {
    RefreshComment(h);
    HandleState& state = StateOf(h);
    if (const std::int32_t built = PrepareWorkspace(held, h, state.backend, state.workspace); built != EncOk) {
        return built;
    }

    PassRows rows;
    rows.rows = PixelRowsOf(held);
    rows.firstRow = h.linesEncoded;
    const std::uint64_t passEnd = std::uint64_t{h.linesEncoded} + h.storeCapacity;
    rows.endRow = passEnd < h.height ? static_cast<std::uint32_t>(passEnd) : h.height;
    rows.imageHeight = h.height;
    StreamMarks marks;
    // A pass too small for bands runs on the calling thread whatever the
    // setting, so only a larger one reads it ("auto" reads files).
    const std::uint64_t pixels = std::uint64_t{rows.endRow - rows.firstRow} * rows.rows.width;
    const std::uint32_t allowed = pixels < state.minBandPixels ? 1 : ThreadsFromEnvironment();
    const PassThreads threads{allowed, state.minBandPixels, state.bandsPerThread};
    const ScanCarry carry = RunPass(*state.workspace, rows, CarryOf(h), stream, marks, threads,
                                    &state.lastPassBands);

    // A position the pass wrote gets its address in the buffer, or null
    // where the stream had failed; the others stay.
    detail::for_each_stream_position(
        h, [&](std::uint8_t* position, detail::StreamPosition kind, int table) {
            const std::int32_t at = MarkOf(marks, kind, table);
            if (at == StreamMarks::kNotWritten) return position;
            return at < 0 ? nullptr : h.buffer + at;
        });
    if (h.scanDataStart != nullptr && marks.scanDataEnd >= 0) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(h.scanDataStart);
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(h.buffer);
        const auto end = base + static_cast<std::uintptr_t>(marks.scanDataEnd);
        if (start >= base && start <= end) {
            h.scanDataLength = static_cast<std::int32_t>(end - start);
        }
    }
    StoreCarry(carry, h);
    h.bytesWritten = Tell(stream);
    // The workspace outlives the image: a next image of the same parameters
    // on the handle codes with its frame, tables and memory as they are.
    return EncOk;
}

}  // namespace zel
