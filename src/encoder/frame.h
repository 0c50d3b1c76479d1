// What the encoder knows of an image: the parameters the frame is made
// from and everything built from them once per image (layout, scan script,
// header fields, tables); the rows of one pass.
#pragma once

#include <cstdint>

#include "stages/colour.h"
#include "stages/pixel_rows.h"
#include "stream/layout.h"
#include "stream/markers.h"
#include "tables/huffman_tables.h"
// The COM text every stream carries, which the handle shows as its comment.
#include "tables/identification.h"
#include "tables/quant_tables.h"

namespace zel {

struct FrameParams {
    std::int32_t samplingCode = 0;
    std::int32_t components = 0;
    std::int32_t quality = 0;
    std::int32_t progression = 0;
    std::uint32_t precision = 8;
    std::uint32_t width = 0;   // of the image, as the frame header states it
    std::uint32_t height = 0;
    std::int32_t xDensity = 0;
    std::int32_t yDensity = 0;

    bool operator==(const FrameParams&) const = default;
};

struct Frame {
    FrameParams params;
    ComponentLayout layout;
    ScanScript script;
    FrameHeader header;
    QuantTableSet quant;
    HuffmanTableSet dc;
    HuffmanTableSet ac;
    ColorTables colors;
};

enum class FrameStatus { ok, unsupportedLayout, unsupportedScript };

// Builds the frame of `params` and its tables.
FrameStatus BuildFrame(const FrameParams& params, Frame& frame);

// The rows one pass codes: image rows firstRow ... endRow - 1, of which the
// rows held start at firstRow (a pass at the image's end may hold fewer
// rows than its MCU rows reach: the last row is repeated).
struct PassRows {
    PixelRows rows;
    std::uint32_t firstRow = 0;
    std::uint32_t endRow = 0;
    std::uint32_t imageHeight = 0;

    // The image's first pass writes the headers and starts every scan; a
    // later one continues the carry of the pass before. The final pass ends
    // the image.
    bool First() const { return firstRow == 0; }
    bool Final() const { return endRow >= imageHeight; }

    // The last row held that a fetch may read, counted in the rows held.
    std::uint32_t LastRow() const {
        std::uint32_t last = imageHeight - firstRow - 1;
        if (last > rows.lines - 1) last = rows.lines - 1;
        return last;
    }
};

}  // namespace zel
