#include "api/checks.h"

#include <cstddef>

#include "api/handle_state.h"
#include "encoder/frame.h"
#include "zel/result_codes.hpp"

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

// Each refusal's result code, a row per enumerator in its order.
struct RefusalRow {
    Refusal refusal;
    std::int32_t code;
};

constexpr RefusalRow kRefusals[] = {
    {Refusal::imageEnded, EncErrBadParameter},
    {Refusal::stripsNeedSequentialTopDown, EncErrBadParameter},
    {Refusal::noPixels, EncErrNoPixels},
    {Refusal::unsupportedBitDepth, EncErrBitDepth},
    {Refusal::strideBelowDescription, EncErrImageLayout},
    {Refusal::badRowOrder, EncErrImageLayout},
    {Refusal::emptyImage, EncErrImageLayout},
    {Refusal::rowsOutsideStride, EncErrImageLayout},
    {Refusal::badSampling, EncErrBadParameter},
    {Refusal::noWidth, EncErrBadParameter},
    {Refusal::negativeProgression, EncErrBadParameter},
    {Refusal::unsupportedProgression, EncErrUnsupported},
    {Refusal::unsupportedPrecision, EncErrUnsupported},
    {Refusal::unsupportedComponents, EncErrUnsupported},
    {Refusal::parametersChanged, EncErrBadParameter},
    {Refusal::heightMismatch, EncErrImageLayout},
    {Refusal::missingRows, EncErrImageLayout},
    {Refusal::noCapacity, EncErrBadParameter},
    {Refusal::passesNeedSequentialTopDown, EncErrBadParameter},
    {Refusal::layoutChanged, EncErrImageLayout},
    {Refusal::capacityChanged, EncErrBadParameter},
    {Refusal::nothingToDo, EncOk},
};

// A row for every enumerator, in place, and each code one of the public
// interface's.
constexpr bool TableIsWhole() {
    std::size_t i = 0;
    for (const RefusalRow& row : kRefusals) {
        if (static_cast<std::size_t>(row.refusal) != i++) return false;
        if (result_code(row.code).cause == Cause::unknown) return false;
    }
    return i == static_cast<std::size_t>(Refusal::nothingToDo) + 1;
}
static_assert(TableIsWhole());

}  // namespace

std::int32_t ResultOf(Refusal refusal) {
    return kRefusals[static_cast<std::size_t>(refusal)].code;
}

std::optional<Refusal> Check(SourceImage& image, JpegHandle& h, std::int32_t mode,
                             std::uint32_t& capacity) {
    HandleState& state = StateOf(h);
    if (state.imageEnded) return Refusal::imageEnded;
    if (mode == ModeStrips && (h.progression != 0 || image.topDown == 0)) {
        return Refusal::stripsNeedSequentialTopDown;
    }
    if (image.pixels == nullptr) return Refusal::noPixels;
    if (image.bitsPerSample != 1 && image.bitsPerSample != 8) return Refusal::unsupportedBitDepth;
    // In 32-bit arithmetic, as callers compute it.
    if (image.rowStride < (image.width * image.bitsPerSample * image.samplesPerPixel + 7) / 8) {
        return Refusal::strideBelowDescription;
    }
    if (image.topDown != 0 && image.topDown != 1) return Refusal::badRowOrder;
    if (image.width == 0 || image.height == 0) return Refusal::emptyImage;
    // What the fetch will actually read must lie inside every row: a known
    // format, a width the frame can state, a stride that holds it.
    if (image.pixelFormat > ZelPixelYcbcr || image.width > kMaxDimension ||
        image.rowStride < FormatRowBytes(image.pixelFormat, image.width)) {
        return Refusal::rowsOutsideStride;
    }
    if (image.lines == 0) return Refusal::nothingToDo;
    if (image.height > kMaxDimension) image.height = kMaxDimension;
    if (image.lines > kMaxDimension) image.lines = kMaxDimension;
    if (h.height == 0) return Refusal::nothingToDo;
    if (h.height > kMaxDimension) h.height = kMaxDimension;
    if (h.samplingCode != ZelSampling420 && h.samplingCode != ZelSampling440 &&
        h.samplingCode != ZelSampling444) {
        return Refusal::badSampling;
    }
    if (h.width == 0) return Refusal::noWidth;
    if (h.progression < 0) return Refusal::negativeProgression;
    if (h.progression > 1) return Refusal::unsupportedProgression;
    if (h.precision != 8) return Refusal::unsupportedPrecision;
    if (h.components != 1 && h.components != 3) return Refusal::unsupportedComponents;
    if (state.store != nullptr && !(ImageStartOf(h) == state.started)) {
        return Refusal::parametersChanged;
    }
    if (h.linesEncoded >= h.height) return Refusal::nothingToDo;

    // The frame states the image's height and the passes run to the
    // handle's: the two must be one number.
    if (image.height != h.height) return Refusal::heightMismatch;
    if (mode == ModeWholeImage && image.lines < h.height) return Refusal::missingRows;
    if (mode != ModeWholeImage && mode != ModeStrips && h.storeCapacity == 0) {
        return Refusal::noCapacity;
    }
    const auto mcuRows = static_cast<std::uint32_t>(McuHeightOf(h.samplingCode, h.components));
    capacity = RoundedCapacity(RequestedCapacity(h, mode), h.height, mcuRows);
    // Only one sequential scan of top-down rows can be continued across
    // passes.
    if (mode != ModeWholeImage && capacity < h.height &&
        (h.progression != 0 || image.topDown == 0)) {
        return Refusal::passesNeedSequentialTopDown;
    }
    // A later call of the image keeps its layout and its capacity.
    if (state.store != nullptr) {
        if (!SameLayout(image, state.store->image)) return Refusal::layoutChanged;
        if (capacity != state.store->capacityRows) return Refusal::capacityChanged;
    }
    return std::nullopt;
}

}  // namespace zel
