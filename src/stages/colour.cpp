/*
 * Turns caller pixels into the separate Y, Cb and Cr sample planes of one MCU. FetchMcu works out
 * the channel offsets once, then walks the MCU and has ConvertPixel store one sample per plane for
 * each position. RGB conversion only adds up table entries, so BuildColorTables must have filled
 * the tables before the first RGB pixel is fetched. No state is kept between calls.
 */
#include "stages/colour.h"

#include "tables/colour_coefficients.h"

namespace zel {

void BuildColorTables(ColorTables& tables) {
    for (std::int32_t i = 0; i < 256; ++i) {
        tables.yR[i] = kYr * i;
        tables.cbR[i] = kCbR * i;
        // The chroma offset enters each sum once, here for Cr and in cbB for Cb, so ConvertPixel
        // adds three entries and shifts without a further correction.
        tables.crR[i] = kChromaOffset + kCrR * i;
        tables.yG[i] = kYg * i;
        tables.cbG[i] = kCbG * i;
        tables.crG[i] = kCrG * i;
        tables.yB[i] = kYb * i;
        tables.cbB[i] = kChromaOffset + kCbB * i;
        tables.crB[i] = kCrB * i;
    }
}

ChannelOffset ChannelOffsetOf(PixelFormat format, std::uint32_t width) {
    switch (format) {
        case PixelFormat::rgb:
        case PixelFormat::rgbx:
        case PixelFormat::ycbcr:
            return {0, 1, 2};
        case PixelFormat::bgr:
        case PixelFormat::bgrx:
            return {2, 1, 0};
        case PixelFormat::planarRgb:
            // Planar rows hold one whole channel after another, so the distance between channels
            // is the row width: a width of 100 gives offsets 0, 100 and 200.
            return {0, width, 2 * width};
        case PixelFormat::planarBgr:
            return {2 * width, width, 0};
        default:
            // Grey and bilevel rows have no separate channels; ConvertPixel does not read the
            // offsets for them.
            return {};
    }
}

void ConvertPixel(const PixelRows& rows, std::uint32_t x, std::uint32_t r,
                  const ChannelOffset& offset, const ColorTables& tables, std::uint8_t* y,
                  std::uint8_t* cb, std::uint8_t* cr) {
    const std::uint8_t* row = rows.Row(r);
    std::int32_t luma = 0;
    switch (rows.format) {
        case PixelFormat::bilevel:
        case PixelFormat::bilevelInverted: {
            // The leftmost pixel is the most significant bit of its byte: x = 10 reads byte 1
            // shifted right by 5.
            const std::uint32_t bit = (row[x / 8] >> (7 - (x % 8))) & 1u;
            const bool white = rows.format == PixelFormat::bilevel ? bit == 1 : bit == 0;
            luma = white ? 255 : 0;
            break;
        }
        case PixelFormat::grey:
            luma = row[x];
            break;
        case PixelFormat::rgb:
        case PixelFormat::bgr:
        case PixelFormat::planarRgb:
        case PixelFormat::planarBgr:
        case PixelFormat::rgbx:
        case PixelFormat::bgrx: {
            // Bytes from one pixel to the next within a channel. It is 1 for planar rows, where
            // the channel offsets alone select the plane.
            const std::uint32_t step =
                rows.format == PixelFormat::planarRgb || rows.format == PixelFormat::planarBgr ? 1
                : rows.format == PixelFormat::rgbx || rows.format == PixelFormat::bgrx       ? 4
                                                                                             : 3;
            const std::uint8_t* p = row + static_cast<std::size_t>(step) * x;
            const std::uint8_t red = p[offset.first];
            const std::uint8_t green = p[offset.second];
            const std::uint8_t blue = p[offset.third];
            *cb = static_cast<std::uint8_t>(
                (tables.cbR[red] + tables.cbG[green] + tables.cbB[blue]) >> 16);
            *cr = static_cast<std::uint8_t>(
                (tables.crR[red] + tables.crG[green] + tables.crB[blue]) >> 16);
            *y = static_cast<std::uint8_t>(
                (tables.yR[red] + tables.yG[green] + tables.yB[blue]) >> 16);
            // Returns here because chroma is already stored; the code after the switch would
            // overwrite it with the neutral 128 meant for grey and bilevel.
            return;
        }
        case PixelFormat::ycbcr: {
            const std::uint8_t* p = row + static_cast<std::size_t>(3) * x;
            *cb = p[offset.second];
            *cr = p[offset.third];
            *y = p[offset.first];
            return;
        }
        default:
            return;  // refused by the encode call before any pass runs
    }
    *cb = 128;
    *cr = 128;
    *y = static_cast<std::uint8_t>(luma);
}

void FetchMcu(const PixelRows& rows, std::uint32_t lastRow, const ComponentLayout& layout,
              const ColorTables& tables, std::uint32_t x, std::uint32_t r, McuPixels& pixels) {
    const ChannelOffset offset = ChannelOffsetOf(rows.format, rows.width);
    const auto mcuWidth = static_cast<std::uint32_t>(layout.mcuWidth);
    const auto mcuHeight = static_cast<std::uint32_t>(layout.mcuHeight);
    // With one component the plane distance is 0, so all three destinations are the same byte and
    // ConvertPixel's final store, Y, is the one that stays. A 16 x 16 colour MCU gives 256.
    const std::uint32_t plane = layout.components == 3 ? mcuWidth * mcuHeight : 0;
    std::uint8_t* samples = pixels.data();
    for (std::uint32_t i = 0; i < mcuHeight; ++i) {
        std::uint32_t col = x;
        for (std::uint32_t k = 0; k < mcuWidth; ++k) {
            const std::uint32_t index = i * mcuWidth + k;
            ConvertPixel(rows, col, r, offset, tables, &samples[index], &samples[index + plane],
                         &samples[index + 2 * plane]);
            // Holding the column at the last one repeats the edge pixel: with width 10 and x = 8
            // the columns read are 8, 9, 9 and so on. This needs x to start inside the row.
            if (col < rows.width - 1) ++col;
        }
        if (r < lastRow) ++r;
    }
}

}  // namespace zel
