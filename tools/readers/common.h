// What the format readers share: the size checks and their messages, the
// raster that PNM and BMP files keep their rows in, and the entry points
// each format file gives the dispatch in common.cpp. Not part of the
// readers' interface (image_readers.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "image_readers.h"

namespace zeltools::detail {

ReadResult Fail(std::string message);

// Metres to inches, rounded; 0 for no usable density.
std::uint32_t DpiFromPerMetre(std::uint64_t perMetre);

// Checks the size against the limits; an empty string when it is within.
std::string CheckSize(const Image& image, std::uint64_t stride, const ReadLimits& limits);

// Checks the size against the limits and sizes the pixel buffer. Returns an
// empty string on success, else the message.
std::string Allocate(Image& image, std::uint64_t stride, const ReadLimits& limits);

inline bool HasPngSignature(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(data, kPngSignature, 8) == 0;
}

// Where a PNM or BMP file keeps its rows, and how a stored row becomes a
// row of the image handed to the encoder.
struct Raster {
    const std::uint8_t* data = nullptr;  // the first stored row
    std::uint64_t inStride = 0;          // bytes of a stored row
    enum class Map { Copy, Scale, PaletteToGrey, PaletteToBgr } map = Map::Copy;
    bool wide = false;                   // PNM: two bytes a sample
    std::uint32_t maxval = 255;
    std::uint32_t bpp = 8;               // BMP: bits a pixel
    std::uint32_t entries = 0;
    std::uint8_t palette[256][3] = {};   // B, G, R

    // Writes stored row `stored` (0 = first in the file) as info.rowStride bytes.
    void Row(const Image& info, std::uint32_t stored, std::uint8_t* out) const {
        const std::uint8_t* in = data + stored * inStride;
        switch (map) {
            case Map::Copy:
                std::memcpy(out, in, info.rowStride);
                return;
            case Map::Scale:
                for (std::uint32_t i = 0; i < info.rowStride; ++i) {
                    std::uint32_t v = wide ? (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1] : in[i];
                    if (v > maxval) v = maxval;
                    out[i] = static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval);
                }
                return;
            case Map::PaletteToGrey:
            case Map::PaletteToBgr:
                for (std::uint32_t x = 0; x < info.width; ++x) {
                    std::uint32_t index = bpp == 8 ? in[x] : (in[x >> 3] >> (7 - (x & 7))) & 1u;
                    if (index >= entries) index = 0;  // out-of-range index: the first entry
                    *out++ = palette[index][0];
                    if (map == Map::PaletteToBgr) {
                        *out++ = palette[index][1];
                        *out++ = palette[index][2];
                    }
                }
                return;
        }
    }
};

// A whole image from a parsed raster: rows kept in the file's order.
ReadResult Decode(Image info, const Raster& raster, const ReadLimits& limits);

// A sample of unassociated alpha composited over white, rounded.
inline std::uint8_t OverWhite(std::uint32_t value, std::uint32_t alpha) {
    return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// The line for a metadata part left out for its size.
std::string LeftOutForSize(const char* what, std::size_t size, std::size_t limit);

// A whole image from a reader by rows: every row read into its pixels.
ReadResult ReadAll(RowReaderResult opened);

// The signature of a TIFF file, classic or BigTIFF, either byte order.
inline bool IsTiff(const std::uint8_t* data, std::size_t size) {
    return size >= 4 && ((data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
                         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43)));
}

// tiff.cpp (when built with libtiff): the pages of a file (0 when libtiff
// cannot open it) and a reader of one page, from 0.
std::uint32_t CountTiffPages(const std::uint8_t* data, std::size_t size);
RowReaderResult OpenTiffReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                               std::uint32_t page);

// jpeg.cpp (libjpeg-turbo) or png_stb.cpp (stb_image): a reader of a JPEG
// file; jpeg_metadata.cpp: the ICC profile, EXIF and XMP of its segments.
RowReaderResult OpenJpegReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits);
Metadata ReadJpegMetadata(const std::uint8_t* data, std::size_t size);

// webp.cpp (when built with libwebp): a reader of a WebP file.
RowReaderResult OpenWebpReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits);

// png.cpp: the whole image, or a reader by rows.
ReadResult ReadPng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits);
RowReaderResult OpenPngReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits);

// pnm.cpp and bmp.cpp: a header read into image (without pixels) and where
// its rows are; an empty string when the raster is there in full, else the
// message.
std::string ParsePnm(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                     Image& image, Raster& raster);
std::string ParseBmp(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                     Image& image, Raster& raster);

}  // namespace zeltools::detail
