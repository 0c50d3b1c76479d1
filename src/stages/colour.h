// Pixel fetch for every input format and RGB to YCbCr conversion.
#pragma once

#include <array>
#include <cstdint>

#include "stages/pixel_rows.h"
#include "stream/layout.h"

namespace zel {

// Products of the 16-bit fixed-point conversion coefficients with every
// 8-bit sample value; the offset of 128 for Cb and Cr is folded into cbB
// and crR.
struct ColorTables {
    std::array<std::int32_t, 256> yR{}, cbR{}, crR{};
    std::array<std::int32_t, 256> yG{}, cbG{}, crG{};
    std::array<std::int32_t, 256> yB{}, cbB{}, crB{};
};

void BuildColorTables(ColorTables& tables);

// Where the three channels of a pixel lie relative to its first byte.
struct ChannelOffset {
    std::uint32_t first = 0, second = 0, third = 0;
};

ChannelOffset ChannelOffsetOf(PixelFormat format, std::uint32_t width);

// Samples of the pixel at column x of row r of the rows held. With one
// component the three destinations may be the same byte; Y is stored last.
void ConvertPixel(const PixelRows& rows, std::uint32_t x, std::uint32_t r,
                  const ChannelOffset& offset, const ColorTables& tables, std::uint8_t* y,
                  std::uint8_t* cb, std::uint8_t* cr);

// The full-resolution samples of one MCU, component after component, each
// mcuWidth x mcuHeight (one plane for grey).
using McuPixels = std::array<std::uint8_t, kMaxMcuSide * kMaxMcuSide * kMaxComponents>;

// Fills `pixels` with the samples of the MCU whose top-left pixel is column
// x of row r of the rows held, repeating the last column and row `lastRow`
// (the image's last, or the last held) where the MCU reaches past them.
void FetchMcu(const PixelRows& rows, std::uint32_t lastRow, const ComponentLayout& layout,
              const ColorTables& tables, std::uint32_t x, std::uint32_t r, McuPixels& pixels);

}  // namespace zel
