// Rows of pixels as the stages read them: the library's own description of
// the caller's memory (or the line store), in the caller's format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// The pixel formats the library reads; the numbers are those of the C
// interface.
enum class PixelFormat : std::uint32_t {
    bilevel = 0,          // 1 bit a pixel, 1 is white
    bilevelInverted = 1,  // 1 bit a pixel, 1 is black
    grey = 2,
    rgb = 3,
    bgr = 4,
    planarRgb = 5,        // a row of R, then of G, then of B
    planarBgr = 6,
    rgbx = 7,             // 4 bytes a pixel, the fourth ignored
    bgrx = 8,
    ycbcr = 9,            // taken unchanged
};

struct PixelRows {
    const std::uint8_t* pixels = nullptr;
    std::size_t rowStride = 0;
    PixelFormat format = PixelFormat::grey;
    bool topDown = true;      // false: the last row held comes first in memory
    std::uint32_t width = 0;
    std::uint32_t lines = 0;  // rows held

    // Start of row r of the rows held, counted from the top of the image.
    const std::uint8_t* Row(std::uint32_t r) const {
        const std::uint32_t memoryRow = topDown ? r : lines - 1 - r;
        return pixels + memoryRow * rowStride;
    }
};

}  // namespace zel
