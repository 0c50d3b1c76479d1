#include "api/checks.h"

#include "api/handle_state.h"
#include "encoder/frame.h"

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

}  // namespace

std::int32_t Check(SourceImage& image, JpegHandle& h, std::int32_t mode,
                   std::uint32_t& capacity) {
    HandleState& state = StateOf(h);
    // 0. The stream of the image in progress was released or replaced.
    if (state.imageEnded) return EncErrBadParameter;
    // 1. Strips need a sequential handle and top-down rows.
    if (mode == ModeStrips && (h.progression != 0 || image.topDown == 0)) {
        return EncErrBadParameter;
    }
    // 2. No pixels.
    if (image.pixels == nullptr) return EncErrNoPixels;
    // 3. Bit depth.
    if (image.bitsPerSample != 1 && image.bitsPerSample != 8) return EncErrBitDepth;
    // 4. Row stride against the caller's own description, in 32-bit
    // arithmetic as callers compute it.
    if (image.rowStride < (image.width * image.bitsPerSample * image.samplesPerPixel + 7) / 8) {
        return EncErrImageLayout;
    }
    // 5. Row order.
    if (image.topDown != 0 && image.topDown != 1) return EncErrImageLayout;
    // 6. Empty image.
    if (image.width == 0 || image.height == 0) return EncErrImageLayout;
    // 7. What the fetch will actually read must lie inside every row: a
    // known format, a width the frame can state, a stride that holds it.
    if (image.pixelFormat > ZelPixelYcbcr || image.width > kMaxDimension ||
        image.rowStride < FormatRowBytes(image.pixelFormat, image.width)) {
        return EncErrImageLayout;
    }
    // 8. No rows in this call: nothing to do.
    if (image.lines == 0) return EncOk;
    // 9. Image height and lines clamped.
    if (image.height > kMaxDimension) image.height = kMaxDimension;
    if (image.lines > kMaxDimension) image.lines = kMaxDimension;
    // 10. A handle without height codes nothing.
    if (h.height == 0) return EncOk;
    // 11. Handle height clamped.
    if (h.height > kMaxDimension) h.height = kMaxDimension;
    // 12. Sampling code.
    if (h.samplingCode != ZelSampling420 && h.samplingCode != ZelSampling440 &&
        h.samplingCode != ZelSampling444) {
        return EncErrBadParameter;
    }
    // 13. Handle width.
    if (h.width == 0) return EncErrBadParameter;
    // 14. Progression.
    if (h.progression < 0) return EncErrBadParameter;
    if (h.progression > 1) return EncErrUnsupported;
    // 15. Precision.
    if (h.precision != 8) return EncErrUnsupported;
    // 16. Components.
    if (h.components != 1 && h.components != 3) return EncErrUnsupported;
    // 17. A caller-set field changed since the image's first call.
    if (state.store != nullptr && !(ImageStartOf(h) == state.started)) return EncErrBadParameter;
    // 18. The image is already complete.
    if (h.linesEncoded >= h.height) return EncOk;

    // 19. The frame states the image's height and the passes run to the
    // handle's: the two must be one number.
    if (image.height != h.height) return EncErrImageLayout;
    // 20. A whole-image call brings every row.
    if (mode == ModeWholeImage && image.lines < h.height) return EncErrImageLayout;
    // 21. A mode other than the two named ones needs a capacity set.
    if (mode != ModeWholeImage && mode != ModeStrips && h.storeCapacity == 0) {
        return EncErrBadParameter;
    }
    const auto mcuRows = static_cast<std::uint32_t>(McuHeightOf(h.samplingCode, h.components));
    capacity = RoundedCapacity(RequestedCapacity(h, mode), h.height, mcuRows);
    // 22. Only one sequential scan of top-down rows can be continued across
    // passes.
    if (mode != ModeWholeImage && capacity < h.height &&
        (h.progression != 0 || image.topDown == 0)) {
        return EncErrBadParameter;
    }
    // 23. A later call of the image keeps its layout and its capacity.
    if (state.store != nullptr) {
        if (!SameLayout(image, state.store->image)) return EncErrImageLayout;
        if (capacity != state.store->capacityRows) return EncErrBadParameter;
    }
    return 0;
}

}  // namespace zel
