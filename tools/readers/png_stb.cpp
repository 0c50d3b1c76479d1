// PNG through stb_image (Debian's libstb-dev), for builds without libpng:
// the Windows zeljpeg. It gives the same images as png.cpp, the libpng
// reader: the header is read here to tell what png.cpp tells (bit depth,
// colour type, a palette of greys, transparency, density, interlacing),
// stb_image decodes the samples (16-bit cut to their high byte, low depths
// scaled, palettes and transparency expanded), and the same rules make the
// rows: 1-bit grey stays bilevel, a grey palette stays grey, alpha is
// composited over white. stb_image decodes whole images, so the reader by
// rows serves them from the decoded image. JPEG files are decoded by
// stb_image too, grey or RGB as libjpeg-turbo gives them on the other
// platforms, with the same metadata (jpeg_metadata.cpp); CMYK is refused
// alike.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_THREAD_LOCALS
#define STBI_MAX_DIMENSIONS 65535
#include "stb_image.h"

#include "ZelJpegEncoder.h"
#include "common.h"

namespace zeltools::detail {

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// What the chunks before the image data say.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0;
    int colorType = 0;
    bool interlaced = false;
    bool trns = false;
    bool greyPalette = false;
    bool phys = false;
    std::uint32_t xPerMetre = 0;
    std::uint32_t yPerMetre = 0;
};

// Reads IHDR, PLTE, tRNS and pHYs; an empty string, or why the file is refused.
std::string ReadHeader(const std::uint8_t* data, std::size_t size, Header& h) {
    if (size < 8 + 25) return "truncated PNG file";
    if (std::memcmp(data + 12, "IHDR", 4) != 0 || Be32(data + 8) != 13) return "bad PNG file: no IHDR first";
    const std::uint8_t* ihdr = data + 16;
    h.width = Be32(ihdr);
    h.height = Be32(ihdr + 4);
    h.depth = ihdr[8];
    h.colorType = ihdr[9];
    h.interlaced = ihdr[12] != 0;
    for (std::size_t at = 8; size - at >= 12;) {
        const std::uint32_t length = Be32(data + at);
        if (length > size - at - 12) break;
        const std::uint8_t* type = data + at + 4;
        const std::uint8_t* body = data + at + 8;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "PLTE", 4) == 0 && length >= 3) {
            h.greyPalette = true;
            for (std::uint32_t i = 0; i + 2 < length; i += 3) {
                if (body[i] != body[i + 1] || body[i] != body[i + 2]) h.greyPalette = false;
            }
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            h.trns = true;
        } else if (std::memcmp(type, "pHYs", 4) == 0 && length == 9) {
            h.phys = body[8] == 1;  // the unit is the metre
            h.xPerMetre = Be32(body);
            h.yPerMetre = Be32(body + 4);
        }
        at += std::size_t{length} + 12;
    }
    return {};
}

// Decodes the whole image into image (its description filled in).
std::string DecodeStb(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, Image& image) {
    Header h;
    if (std::string e = ReadHeader(data, size, h); !e.empty()) return e;
    image.width = h.width;
    image.height = h.height;
    // Before stb_image sizes its own buffers.
    if (std::string e = CheckSize(image, std::uint64_t{h.width} * 4, limits); !e.empty()) return e;
    if (h.phys) {
        image.xDpi = DpiFromPerMetre(h.xPerMetre);
        image.yDpi = DpiFromPerMetre(h.yPerMetre);
        if (image.xDpi == 0 || image.yDpi == 0) image.xDpi = image.yDpi = 0;
    }
    const bool palette = h.colorType == 3;
    const bool alpha = (h.colorType & 4) != 0 || h.trns;
    bool colour = (h.colorType & 2) != 0;
    std::string kind = std::to_string(h.depth) + "-bit ";
    if (palette) {
        kind += "palette";
        colour = !h.greyPalette;
    } else {
        kind += colour ? "RGB" : "grey";
    }
    if (alpha) kind += "+alpha";
    image.description = "PNG " + kind + (h.interlaced ? " interlaced" : "");

    // Channels asked of stb_image: what the file holds, expanded.
    const bool wideSource = palette || colour;
    const int channels = (wideSource ? 3 : 1) + (alpha ? 1 : 0);
    if (size > 0x7FFFFFFF) return "image too large for the memory limit";
    int w = 0, hgt = 0, inFile = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
        stbi_load_from_memory(data, static_cast<int>(size), &w, &hgt, &inFile, channels), stbi_image_free);
    if (decoded == nullptr) {
        const char* why = stbi_failure_reason();
        return std::string("bad PNG file: ") + (why != nullptr ? why : "cannot decode");
    }
    if (static_cast<std::uint32_t>(w) != h.width || static_cast<std::uint32_t>(hgt) != h.height) {
        return "bad PNG file: the image is not the size its header says";
    }

    const bool bilevel = !colour && !alpha && h.depth == 1 && h.colorType == 0;
    std::uint64_t stride = 0;
    if (bilevel) {
        image.pixelFormat = ZelPixelBilevel;
        image.bitsPerSample = 1;
        image.samplesPerPixel = 1;
        stride = (std::uint64_t{h.width} + 7) / 8;
    } else {
        image.pixelFormat = colour ? ZelPixelRgb : ZelPixelGrey;
        image.samplesPerPixel = colour ? 3 : 1;
        stride = std::uint64_t{h.width} * image.samplesPerPixel;
    }
    if (std::string e = Allocate(image, stride, limits); !e.empty()) return e;
    const std::size_t outStride = image.rowStride;
    for (std::uint32_t y = 0; y < h.height; ++y) {
        const stbi_uc* in = decoded.get() + std::size_t{y} * h.width * static_cast<std::size_t>(channels);
        std::uint8_t* out = image.pixels.data() + std::size_t{y} * outStride;
        if (bilevel) {
            std::memset(out, 0, outStride);
            for (std::uint32_t x = 0; x < h.width; ++x) {
                if (in[x] >= 128) out[x / 8] = static_cast<std::uint8_t>(out[x / 8] | (0x80u >> (x % 8)));
            }
            continue;
        }
        for (std::uint32_t x = 0; x < h.width; ++x, in += channels) {
            const std::uint32_t a = alpha ? in[channels - 1] : 255;
            if (colour) {
                for (int c = 0; c < 3; ++c) *out++ = alpha ? OverWhite(in[c], a) : in[c];
            } else {
                // Grey, or a palette of greys: its first channel.
                *out++ = alpha ? OverWhite(in[0], a) : in[0];
            }
        }
    }
    return {};
}

// Rows of an image decoded whole.
class DecodedRowReader final : public RowReader {
public:
    DecodedRowReader(Image image, std::size_t fileSize) : pixels_(std::move(image.pixels)), fileSize_(fileSize) {
        info_ = std::move(image);
        info_.pixels.clear();
    }

private:
    bool Read(std::uint8_t* out, std::uint32_t count) override {
        std::memcpy(out, pixels_.data() + std::size_t{next_} * info_.rowStride, std::size_t{count} * info_.rowStride);
        return true;
    }
    std::size_t ConsumedPrefix() const override { return fileSize_; }
    std::vector<std::uint8_t> pixels_;
    std::size_t fileSize_;
};

}  // namespace

ReadResult ReadPng(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    ReadResult r;
    if (std::string e = DecodeStb(data, size, limits, r.image); !e.empty()) return Fail(e);
    r.image.metadata = ReadPngMetadata(data, size);
    r.ok = true;
    return r;
}

// The component count of a JPEG's frame header; 0 when none is found.
int JpegComponents(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 2; at + 9 < size && data[at] == 0xFF;) {
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) return data[at + 9];
        if (marker == 0xDA || length < 2) return 0;
        at += 2 + length;
    }
    return 0;
}

RowReaderResult OpenJpegReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    RowReaderResult result;
    const int components = JpegComponents(data, size);
    if (components == 4) {
        result.error = "a CMYK JPEG: not supported (zeljpeg codes grey and RGB)";
        return result;
    }
    if (size > 0x7FFFFFFF) {
        result.error = "image too large for the memory limit";
        return result;
    }
    int w = 0, h = 0, inFile = 0;
    if (components == 0 || !stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &inFile)) {
        result.error = size < 64 ? "truncated JPEG file" : "bad JPEG file";
        return result;
    }
    Image image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    const bool grey = components == 1;
    image.pixelFormat = grey ? ZelPixelGrey : ZelPixelRgb;
    image.samplesPerPixel = grey ? 1 : 3;
    if (std::string e = CheckSize(image, std::uint64_t{image.width} * image.samplesPerPixel, limits); !e.empty()) {
        result.error = e;
        return result;
    }
    std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
        stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &inFile, grey ? 1 : 3), stbi_image_free);
    if (decoded == nullptr) {
        const char* why = stbi_failure_reason();
        result.error = std::string("bad JPEG file: ") + (why != nullptr ? why : "cannot decode");
        return result;
    }
    if (std::string e = Allocate(image, std::uint64_t{image.width} * image.samplesPerPixel, limits); !e.empty()) {
        result.error = e;
        return result;
    }
    std::memcpy(image.pixels.data(), decoded.get(), image.pixels.size());
    image.description = std::string("JPEG ") + (grey ? "grey" : "colour");
    image.metadata = ReadJpegMetadata(data, size);
    result.reader = std::make_unique<DecodedRowReader>(std::move(image), size);
    return result;
}

RowReaderResult OpenPngReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    RowReaderResult result;
    Image image;
    if (std::string e = DecodeStb(data, size, limits, image); !e.empty()) {
        result.error = e;
        return result;
    }
    image.metadata = ReadPngMetadata(data, size);
    result.reader = std::make_unique<DecodedRowReader>(std::move(image), size);
    return result;
}

}  // namespace zeltools::detail
