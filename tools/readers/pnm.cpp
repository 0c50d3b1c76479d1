// PNM: binary PBM (P4), PGM (P5) and PPM (P6), 8 or 16 bits a sample.
#include <cstdint>
#include <string>

#include "ZelJpegEncoder.h"
#include "common.h"

namespace zeltools::detail {

namespace {

struct Cursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool AtEnd() const { return at >= size; }
};

bool IsSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void SkipSpaceAndComments(Cursor& c) {
    while (!c.AtEnd()) {
        if (IsSpace(c.data[c.at])) {
            ++c.at;
        } else if (c.data[c.at] == '#') {
            while (!c.AtEnd() && c.data[c.at] != '\n' && c.data[c.at] != '\r') ++c.at;
        } else {
            break;
        }
    }
}

// A decimal header field; false when missing or beyond 32 bits.
bool ReadNumber(Cursor& c, std::uint32_t& value) {
    SkipSpaceAndComments(c);
    if (c.AtEnd() || c.data[c.at] < '0' || c.data[c.at] > '9') return false;
    std::uint64_t v = 0;
    while (!c.AtEnd() && c.data[c.at] >= '0' && c.data[c.at] <= '9') {
        v = v * 10 + (c.data[c.at] - '0');
        if (v > 0xFFFFFFFFu) return false;
        ++c.at;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// Reads a PNM header; an empty string when the raster is there in full.
std::string ParsePnm(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                     Image& image, Raster& raster) {
    const char kind = static_cast<char>(data[1]);
    if (kind == '1' || kind == '2' || kind == '3') {
        return std::string("unsupported PNM type P") + kind + " (plain text)";
    }
    if (kind != '4' && kind != '5' && kind != '6') {
        return std::string("unsupported PNM type P") + kind;
    }
    Cursor c{data, size, 2};
    std::uint32_t width = 0, height = 0, maxval = 1;
    if (!ReadNumber(c, width) || !ReadNumber(c, height) || (kind != '4' && !ReadNumber(c, maxval))) {
        return c.AtEnd() ? "truncated PNM header" : "bad PNM header";
    }
    if (c.AtEnd() || !IsSpace(c.data[c.at])) {
        return c.AtEnd() ? "truncated PNM header" : "bad PNM header";
    }
    ++c.at;  // the single white-space byte before the raster
    if (maxval == 0 || maxval > 65535) {
        return "unsupported PNM maxval " + std::to_string(maxval);
    }
    image.width = width;
    image.height = height;
    const bool wide = maxval > 255;
    const std::uint32_t samples = kind == '6' ? 3 : 1;
    std::uint64_t inStride = 0;
    std::uint64_t outStride = 0;
    if (kind == '4') {
        image.pixelFormat = ZelPixelBilevelInverted;
        image.bitsPerSample = 1;
        image.samplesPerPixel = 1;
        inStride = outStride = (std::uint64_t{width} + 7) / 8;
        image.description = "PBM bilevel";
    } else {
        image.pixelFormat = samples == 3 ? ZelPixelRgb : ZelPixelGrey;
        image.samplesPerPixel = samples;
        outStride = std::uint64_t{width} * samples;
        inStride = outStride * (wide ? 2 : 1);
        image.description = std::string(kind == '5' ? "PGM" : "PPM") + (wide ? " 16-bit" : " 8-bit") +
                            (samples == 3 ? " RGB" : " grey");
        if (maxval != 255 && maxval != 65535) image.description += " maxval " + std::to_string(maxval);
    }
    // Size checks come before the raster is looked at, so that a header
    // alone can never make the reader allocate past the limits.
    if (std::string e = CheckSize(image, outStride, limits); !e.empty()) return e;
    const std::uint64_t rasterBytes = inStride * height;
    if (rasterBytes > size - c.at) return "truncated PNM file";
    image.rowStride = static_cast<std::uint32_t>(outStride);
    raster.data = data + c.at;
    raster.inStride = inStride;
    raster.wide = wide;
    raster.maxval = maxval;
    raster.map = !wide && (maxval == 255 || kind == '4') ? Raster::Map::Copy : Raster::Map::Scale;
    return {};
}

}  // namespace zeltools::detail
