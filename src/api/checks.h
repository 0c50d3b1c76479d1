// The checks of an encode call, in the order they are made: the first that
// applies decides the call's result and nothing after it happens.
#pragma once

#include <cstdint>
#include <optional>

#include "ZelJpegEncoder.h"

namespace zel {

// Why a call stops at its checks, in the order the checks make them. Each
// has its result code in the table of checks.cpp.
enum class Refusal {
    imageEnded,                   // the stream of the image in progress was released or replaced
    stripsNeedSequentialTopDown,  // ModeStrips on a progressive handle or bottom-up rows
    noPixels,
    unsupportedBitDepth,
    strideBelowDescription,  // shorter than the caller's own width, bits and samples give
    badRowOrder,
    emptyImage,
    rowsOutsideStride,  // an unknown format, a width past 65535, a stride the format's rows overrun
    badSampling,
    noWidth,
    negativeProgression,
    unsupportedProgression,
    unsupportedPrecision,
    unsupportedComponents,
    parametersChanged,  // a caller-set field changed since the image's first call
    heightMismatch,     // the image's height is not the handle's
    missingRows,        // a whole-image call without every row
    noCapacity,         // a mode other than the two named ones without storeCapacity
    passesNeedSequentialTopDown,  // passes continued over a progressive or bottom-up image
    layoutChanged,                // since the image's first call
    capacityChanged,
    nothingToDo,  // no rows in the call, a handle without height, an image complete
};

// The result code of a call that stops for `refusal`.
std::int32_t ResultOf(Refusal refusal);

// Checks the call: a refusal, or none when the call goes on, with
// `capacity` the rows a pass takes. Writes only the clamps of the image's
// height and lines and the handle's height.
std::optional<Refusal> Check(SourceImage& image, JpegHandle& h, std::int32_t mode,
                             std::uint32_t& capacity);

}  // namespace zel
