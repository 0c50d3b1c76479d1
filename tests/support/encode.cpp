/*
 * Runs test pictures through the encoder's C interface and collects the outcome. Both encode
 * functions make a handle, let the prepare hook change it, pass rows through one shared call
 * helper and end in Finish, which copies the results out before freeing the handle. When no handle
 * can be made they return kNoHandle without running a hook.
 */
#include "support/encode.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace zeltest {

JpegHandle* NewHandle(const EncodeParams& p) {
    return ZelMallocJpeg(p.sampling, 8, p.components, p.quality, p.progression, p.width, p.height,
                         p.xDpi, p.yDpi);
}

PixelRows PictureRows(const EncodeParams& p, std::uint32_t padding) {
    return MakeRows(MakeTestPicture(p.width, p.height), p.format, p.topDown, padding);
}

SourceImage StripOf(const EncodeParams& p, const PixelRows& rows, std::uint32_t first,
                    std::uint32_t lines) {
    SourceImage image = WholeImage(rows, p.format, p.width, p.height, p.topDown);
    image.pixels = rows.bytes.data() + std::size_t{first} * rows.rowStride;
    image.lines = lines;
    return image;
}

// Copies the bytes, so the result outlives the handle; a null buffer or a count of zero or less
// gives an empty stream.
Bytes StreamOf(const JpegHandle* h) {
    const std::uint8_t* buffer = h->buffer;
    const std::int32_t written = h->bytesWritten;
    if (buffer == nullptr || written <= 0) return {};
    return Bytes(buffer, buffer + written);
}

namespace {

// One encode call through the export the hooks ask for.
std::int32_t Call(SourceImage& image, JpegHandle* h, std::int32_t mode, const EncodeHooks& hooks,
                  int& error) {
    const std::int32_t result = hooks.path != nullptr
                                    ? ZelJpegEncoderToFile(&image, hooks.path, h, mode)
                                    : ZelJpegEncoderToStr(&image, h, mode);
    // Taken before the afterCall hook runs, since the hook could change errno.
    error = errno;
    if (hooks.afterCall) hooks.afterCall(h, result);
    return result;
}

// Reads what the calls left in the handle, then frees it.
Encoded Finish(JpegHandle* h, Encoded out) {
    out.stream = StreamOf(h);
    out.linesEncoded = h->linesEncoded;
    out.bufferSize = h->bufferSize;
    out.storeHeld = V(h->lineStore) != nullptr;
    ZelFreeJpeg(h);
    return out;
}

}  // namespace

Encoded EncodeWhole(const EncodeParams& p, const PixelRows& rows, const EncodeHooks& hooks) {
    Encoded out;
    JpegHandle* h = NewHandle(p);
    if (h == nullptr) {
        out.result = kNoHandle;
        return out;
    }
    if (hooks.prepare) hooks.prepare(h);
    SourceImage image = StripOf(p, rows, 0, p.height);
    out.result = Call(image, h, ModeWholeImage, hooks, out.error);
    out.calls = 1;
    return Finish(h, std::move(out));
}

Encoded EncodeInStrips(const EncodeParams& p, const PixelRows& rows, const StripPlan& plan,
                       const EncodeHooks& hooks) {
    Encoded out;
    JpegHandle* h = NewHandle(p);
    if (h == nullptr) {
        out.result = kNoHandle;
        return out;
    }
    // Set before the prepare hook, so the hook can still override it.
    h->storeCapacity = plan.capacity;
    if (hooks.prepare) hooks.prepare(h);
    std::uint32_t row = 0;
    while (out.calls < 10000) {
        // After a failure the handle's count may stay short of the height, so a plan that goes on
        // counts the rows passed instead.
        if (plan.goOnAfterFailure ? row >= p.height : V(h->linesEncoded) >= p.height) break;
        if (!plan.pastTheEnd && row >= p.height) break;
        // row can step past the height, where the unsigned subtraction would wrap: height 40 and
        // row 48 give 0.
        const std::uint32_t left = p.height > row ? p.height - row : 0;
        std::uint32_t lines = left;  // no entries: one call of every row
        if (!plan.calls.empty()) {
            // The last entry repeats: with calls {7, 23, 5} the fourth call takes 5 rows again. An
            // entry of 0 takes all rows left.
            const std::size_t at = std::min<std::size_t>(out.calls, plan.calls.size() - 1);
            if (plan.calls[at] != 0) lines = plan.calls[at];
        }
        if (!plan.pastTheEnd) lines = std::min(lines, left);
        SourceImage image = StripOf(p, rows, row, lines);
        const std::int32_t result = Call(image, h, plan.mode, hooks, out.error);
        ++out.calls;
        if (result != EncOk) {
            if (out.result == EncOk) out.result = result;
            if (!plan.goOnAfterFailure) break;
        }
        // When the plan goes on, the rows of a failed call are skipped, not passed again.
        row += lines;
    }
    return Finish(h, std::move(out));
}

}  // namespace zeltest
