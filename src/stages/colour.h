// Pixel fetch for every input format and RGB to YCbCr conversion.
#pragma once

#include <array>
#include <cstdint>

#include "ZelJpegEncoder.h"
#include "stream/scan_state.h"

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

// Samples of the pixel at column x of store row r. With one component the
// three destinations may be the same byte; Y is stored last.
void ConvertPixel(const SourceImage& store, std::uint32_t x, std::uint32_t r,
                  const ChannelOffset& offset, const ColorTables& tables, std::uint8_t* y,
                  std::uint8_t* cb, std::uint8_t* cr);

// Fills context.mcuPixels with the full-resolution samples of the MCU whose
// top-left pixel is image column x, image row `row`, repeating the image's
// last column and last row where the MCU reaches past them.
void FetchMcu(const SourceImage& store, const JpegHandle& handle, EncodeContext& context,
              const ColorTables& tables, std::uint32_t x, std::uint32_t row);

}  // namespace zel
