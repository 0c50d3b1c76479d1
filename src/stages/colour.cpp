#include "stages/colour.h"

#include "tables/colour_coefficients.h"

namespace zel {

void BuildColorTables(ColorTables& tables) {
    for (std::int32_t i = 0; i < 256; ++i) {
        tables.yR[i] = kYr * i;
        tables.cbR[i] = kCbR * i;
        tables.crR[i] = kChromaOffset + kCrR * i;
        tables.yG[i] = kYg * i;
        tables.cbG[i] = kCbG * i;
        tables.crG[i] = kCrG * i;
        tables.yB[i] = kYb * i;
        tables.cbB[i] = kChromaOffset + kCbB * i;
        tables.crB[i] = kCrB * i;
    }
}

namespace {

ChannelOffset ChannelOffsetOf(std::uint32_t pixelFormat, std::uint32_t width) {
    switch (pixelFormat) {
        case ZelPixelRgb:
        case ZelPixelRgbx:
        case ZelPixelYcbcr:
            return {0, 1, 2};
        case ZelPixelBgr:
        case ZelPixelBgrx:
            return {2, 1, 0};
        case ZelPixelPlanarRgb:
            return {0, width, 2 * width};
        case ZelPixelPlanarBgr:
            return {2 * width, width, 0};
        default:
            return {};
    }
}

}  // namespace

void ConvertPixel(const SourceImage& store, std::uint32_t x, std::uint32_t r,
                  const ChannelOffset& offset, const ColorTables& tables, std::uint8_t* y,
                  std::uint8_t* cb, std::uint8_t* cr) {
    const std::uint32_t memoryRow = store.topDown == 1 ? r : store.lines - 1 - r;
    const std::uint8_t* row =
        store.pixels + static_cast<std::size_t>(memoryRow) * store.rowStride;
    std::int32_t luma = 0;
    switch (store.pixelFormat) {
        case ZelPixelBilevel:
        case ZelPixelBilevelInverted: {
            const std::uint32_t bit = (row[x / 8] >> (7 - (x % 8))) & 1u;
            const bool white = store.pixelFormat == ZelPixelBilevel ? bit == 1 : bit == 0;
            luma = white ? 255 : 0;
            break;
        }
        case ZelPixelGrey:
            luma = row[x];
            break;
        case ZelPixelRgb:
        case ZelPixelBgr:
        case ZelPixelPlanarRgb:
        case ZelPixelPlanarBgr:
        case ZelPixelRgbx:
        case ZelPixelBgrx: {
            const std::uint32_t step = store.pixelFormat == ZelPixelPlanarRgb ||
                                               store.pixelFormat == ZelPixelPlanarBgr
                                           ? 1
                                       : store.pixelFormat >= ZelPixelRgbx ? 4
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
            return;
        }
        case ZelPixelYcbcr: {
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

void FetchMcu(const SourceImage& store, const JpegHandle& handle, EncodeContext& context,
              const ColorTables& tables, std::uint32_t x, std::uint32_t row) {
    const ChannelOffset offset = ChannelOffsetOf(store.pixelFormat, store.width);
    const std::uint32_t mcuWidth = static_cast<std::uint32_t>(context.mcuWidth);
    const std::uint32_t mcuHeight = static_cast<std::uint32_t>(context.mcuHeight);
    const std::uint32_t plane = handle.components == 3 ? mcuWidth * mcuHeight : 0;
    // The image's last row, and never a row the store does not hold (a
    // consistent pass never needs one beyond it).
    std::uint32_t lastRow = store.height - handle.linesEncoded - 1;
    if (lastRow > store.lines - 1) lastRow = store.lines - 1;
    std::uint8_t* samples = context.mcuPixels.data();
    std::uint32_t r = row - handle.linesEncoded;
    for (std::uint32_t i = 0; i < mcuHeight; ++i) {
        std::uint32_t col = x;
        for (std::uint32_t k = 0; k < mcuWidth; ++k) {
            const std::uint32_t index = i * mcuWidth + k;
            ConvertPixel(store, col, r, offset, tables, &samples[index],
                         &samples[index + plane], &samples[index + 2 * plane]);
            if (col < store.width - 1) ++col;
        }
        if (r < lastRow) ++r;
    }
}

}  // namespace zel
