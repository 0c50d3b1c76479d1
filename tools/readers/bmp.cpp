// BMP: uncompressed 1, 8, 24 and 32-bit rows, bottom-up or top-down.
#include <algorithm>
#include <cstdint>
#include <string>

#include "ZelJpegEncoder.h"
#include "common.h"

namespace zeltools::detail {

namespace {

// Parses a BMP held in memory into an Image description and a Raster that says where the stored
// rows lie and how to convert them. Header fields come through the little-endian readers, then
// depth, compression, palette and file length are checked in turn before the pixel format is
// chosen. No pixels are converted here: the raster keeps a pointer into the caller's buffer, so
// that buffer must outlive it. Failure is reported as a non-empty message, and by then the image
// may already be partly filled.
std::uint32_t Le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
// Each byte is widened to unsigned before shifting, as a top byte of 0x80 or more shifted by 24
// would not fit a signed int.
std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

}  // namespace

// Reads a BMP header and palette; an empty string when the raster is there
// in full.
std::string ParseBmp(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                     Image& image, Raster& raster) {
    // Covers the 14-byte file header and the smallest info header, so the size field can be read
    // and size - 14 below cannot wrap.
    if (size < 14 + 12) return "truncated BMP header";
    const std::uint32_t pixelOffset = Le32(data + 10);
    const std::uint32_t headerSize = Le32(data + 14);
    if (headerSize != 12 && headerSize < 40) {
        return "unsupported BMP header size " + std::to_string(headerSize);
    }
    if (headerSize > size - 14) return "truncated BMP header";
    const std::uint8_t* h = data + 14;
    std::int64_t width = 0, height = 0;
    std::uint32_t bpp = 0, compression = 0, colours = 0, xppm = 0, yppm = 0;
    if (headerSize == 12) {
        width = Le16(h + 4);
        // The sign carries the row order: a stored 0xFFFE becomes -2, meaning two rows, top-down.
        height = static_cast<std::int16_t>(Le16(h + 6));
        bpp = Le16(h + 10);
    } else {
        width = static_cast<std::int32_t>(Le32(h + 4));
        height = static_cast<std::int32_t>(Le32(h + 8));
        bpp = Le16(h + 14);
        compression = Le32(h + 16);
        xppm = Le32(h + 24);
        yppm = Le32(h + 28);
        colours = Le32(h + 32);
    }
    if (width <= 0 || height == 0) return "image has no pixels";
    const bool topDown = height < 0;
    // Held in 64 bits, so even the lowest 32-bit height, -2147483648, negates without overflow.
    if (topDown) height = -height;

    image.width = static_cast<std::uint32_t>(std::min<std::int64_t>(width, 0xFFFFFFFF));
    image.height = static_cast<std::uint32_t>(height);
    image.topDown = topDown;
    image.xDpi = DpiFromPerMetre(xppm);
    image.yDpi = DpiFromPerMetre(yppm);
    // A resolution known on one axis only is dropped, leaving both at 0.
    if (image.xDpi == 0 || image.yDpi == 0) image.xDpi = image.yDpi = 0;

    if (bpp != 1 && bpp != 8 && bpp != 24 && bpp != 32) {
        return "unsupported BMP depth " + std::to_string(bpp) + " (1, 8, 24 and 32 are read)";
    }
    // Uncompressed rows only; 32-bit may name its masks (BI_BITFIELDS) as
    // long as they are the usual B, G, R byte order.
    if (compression == 3 || compression == 6) {
        // The three masks sit at file offsets 54 to 65, so 66 bytes must be present before they
        // are read; the size check has to come first.
        if (bpp != 32 || 14 + 40 + 12 > size ||
            (Le32(h + 40) != 0x00FF0000u || Le32(h + 44) != 0x0000FF00u || Le32(h + 48) != 0x000000FFu)) {
            return "unsupported BMP bit-field layout";
        }
    } else if (compression != 0) {
        return "unsupported BMP compression " + std::to_string(compression);
    }

    // The palette, for 1 and 8 bits.
    auto& palette = raster.palette;
    std::uint32_t& entries = raster.entries;
    if (bpp <= 8) {
        const std::uint32_t maxEntries = 1u << bpp;
        // A count of 0 means the full table, and a larger count is cut to it: 300 colours at 8
        // bits gives 256 entries.
        entries = colours == 0 || colours > maxEntries ? maxEntries : colours;
        const std::uint32_t entrySize = headerSize == 12 ? 3 : 4;
        const std::uint64_t at = 14 + std::uint64_t{headerSize};
        // Compression 3 with a 40-byte header keeps its masks before the
        // palette; not used for the depths with a palette.
        if (at + std::uint64_t{entries} * entrySize > size) return "truncated BMP palette";
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::uint8_t* e = data + at + i * entrySize;
            palette[i][0] = e[0];  // B
            palette[i][1] = e[1];  // G
            palette[i][2] = e[2];  // R
        }
    }
    auto grey = [&](std::uint32_t i) {
        return palette[i][0] == palette[i][1] && palette[i][1] == palette[i][2];
    };
    auto is = [&](std::uint32_t i, std::uint8_t v) {
        return palette[i][0] == v && palette[i][1] == v && palette[i][2] == v;
    };

    // File rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, rounded up to 16 bytes.
    const std::uint64_t inStride = ((std::uint64_t{image.width} * bpp + 31) / 32) * 4;
    // Output rows are never wider than 3 bytes a pixel or the file's rows.
    const std::uint64_t widest = std::max<std::uint64_t>(inStride, std::uint64_t{image.width} * 3);
    // Needs the width and height already stored in image, and runs on the widest possible row
    // before the output mapping is known.
    if (std::string e = CheckSize(image, widest, limits); !e.empty()) return e;
    // Testing the offset first keeps the subtraction from wrapping. The product fits 64 bits,
    // since the stride is at most 2^33 - 4 and the height at most 2^31.
    if (pixelOffset > size || inStride * image.height > size - pixelOffset) {
        return "truncated BMP file";
    }
    using Mapping = Raster::Map;
    Mapping mapping = Mapping::Copy;
    std::uint64_t outStride = inStride;
    if (bpp == 1) {
        // Only an exact black and white pair lets the packed bits be copied as they are; a
        // one-entry palette or other colours go through the palette mapping.
        if (entries == 2 && is(0, 0) && is(1, 255)) {
            image.pixelFormat = ZelPixelBilevel;
        } else if (entries == 2 && is(0, 255) && is(1, 0)) {
            image.pixelFormat = ZelPixelBilevelInverted;
        } else {
            bool allGrey = true;
            for (std::uint32_t i = 0; i < entries; ++i) allGrey = allGrey && grey(i);
            mapping = allGrey ? Mapping::PaletteToGrey : Mapping::PaletteToBgr;
        }
        if (mapping == Mapping::Copy) {
            image.bitsPerSample = 1;
            image.samplesPerPixel = 1;
            image.description = "BMP 1-bit bilevel";
        }
    } else if (bpp == 8) {
        // Indexes can serve as grey values only if all 256 entries map to themselves; a shorter or
        // reordered grey ramp still needs the lookup.
        bool identity = entries == 256;
        bool allGrey = true;
        for (std::uint32_t i = 0; i < entries; ++i) {
            allGrey = allGrey && grey(i);
            identity = identity && is(i, static_cast<std::uint8_t>(i));
        }
        if (identity) {
            image.pixelFormat = ZelPixelGrey;
            image.description = "BMP 8-bit grey";
        } else {
            mapping = allGrey ? Mapping::PaletteToGrey : Mapping::PaletteToBgr;
        }
    } else if (bpp == 24) {
        image.pixelFormat = ZelPixelBgr;
        image.samplesPerPixel = 3;
        image.description = "BMP 24-bit";
    } else {
        image.pixelFormat = ZelPixelBgrx;
        image.samplesPerPixel = 4;
        image.description = "BMP 32-bit";
    }
    if (mapping == Mapping::PaletteToGrey) {
        image.pixelFormat = ZelPixelGrey;
        image.samplesPerPixel = 1;
        // Mapped rows take one byte a pixel without padding: 10 pixels at 1 bit occupy 4 bytes in
        // the file but 10 on output.
        outStride = image.width;
        image.description = "BMP " + std::to_string(bpp) + "-bit grey palette";
    } else if (mapping == Mapping::PaletteToBgr) {
        image.pixelFormat = ZelPixelBgr;
        image.samplesPerPixel = 3;
        outStride = std::uint64_t{image.width} * 3;
        image.description = "BMP " + std::to_string(bpp) + "-bit palette";
    }
    if (!topDown) image.description += " bottom-up";
    if (std::string e = CheckSize(image, outStride, limits); !e.empty()) return e;
    image.rowStride = static_cast<std::uint32_t>(outStride);
    raster.data = data + pixelOffset;
    raster.inStride = inStride;
    raster.bpp = bpp;
    raster.map = mapping;
    return {};
}

}  // namespace zeltools::detail
