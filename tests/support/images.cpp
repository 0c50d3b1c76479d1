/*
 * Makes the pictures the encoder tests feed in and the samples they expect back. A picture is
 * drawn by formula or read from a PNG as packed top-down RGB; MakeRows lays it out as rows of one
 * pixel format, and WholeImage wraps those rows for an encode call. ExpectedSamples walks the same
 * picture with the same Luma and threshold, so its rules and those of MakeRows have to change
 * together. Psnr then puts a number on the distance between two sample arrays.
 */
#include "support/images.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <png.h>

namespace zeltest {

RgbImage MakeTestPicture(std::uint32_t width, std::uint32_t height) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.rgb[(std::size_t{y} * width + x) * 3];
            // A side of one pixel has no span to divide by, so its gradient stays at 0.
            const double fx = width > 1 ? double(x) / (width - 1) : 0.0;
            const double fy = height > 1 ? double(y) / (height - 1) : 0.0;
            p[0] = static_cast<std::uint8_t>(40 + 180 * fx);
            p[1] = static_cast<std::uint8_t>(30 + 190 * fy);
            p[2] = static_cast<std::uint8_t>(200 - 150 * (fx + fy) / 2);
            // A disc in the middle with a soft rim: an edge in every channel
            // that chroma sub-sampling can still follow.
            const double dx = x - width / 2.0, dy = y - height / 2.0;
            const double radius = (width < height ? width : height) / 4.0;
            // t is 0 outside the disc and reaches 1 six pixels inside its edge. In a 64 by 64
            // picture the radius is 16, so a pixel 13 from the centre gets t = 0.5.
            double t = (radius - std::sqrt(dx * dx + dy * dy)) / 6.0;
            t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
            p[0] = static_cast<std::uint8_t>(p[0] * (1.0 - t) + (p[0] / 3) * t);
            p[2] = static_cast<std::uint8_t>(p[2] * (1.0 - t) + (255 - p[2] / 4) * t);
        }
    }
    return image;
}

RgbImage LoadPng(const std::string& path) {
    png_image png{};
    // libpng refuses the read unless the version is set first.
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        throw std::runtime_error("cannot read " + path + ": " + png.message);
    }
    // Set between the two calls: the first fills in the file's own format, the second converts to
    // the one it finds here.
    png.format = PNG_FORMAT_RGB;
    RgbImage image;
    image.width = png.width;
    image.height = png.height;
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    // Stride 0 means tightly packed rows. With no background given, a PNG with alpha is composed
    // onto the buffer, which resize has filled with zeros, so onto black.
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
        throw std::runtime_error("cannot decode " + path + ": " + png.message);
    }
    return image;
}

std::string CorpusPath(const std::string& name) { return std::string(ZEL_CORPUS_DIR) + "/" + name; }

// The weights add up to 65535, not 65536, so cutting loses one step on greys: 255 gives 254, and a
// grey of 128 gives 127, which falls below the bilevel threshold.
std::uint8_t Luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((19596 * r + 38469 * g + 7470 * b) >> 16);
}

namespace {

std::uint32_t RowBytes(std::uint32_t format, std::uint32_t width) {
    switch (format) {
        case ZelPixelBilevel:
        case ZelPixelBilevelInverted:
            return (width + 7) / 8;
        case ZelPixelGrey:
            return width;
        case ZelPixelRgbx:
        case ZelPixelBgrx:
            return 4 * width;
        default:
            return 3 * width;
    }
}

}  // namespace

PixelRows MakeRows(const RgbImage& picture, std::uint32_t format, bool topDown,
                   std::uint32_t padding) {
    PixelRows rows;
    const std::uint32_t w = picture.width;
    rows.rowStride = RowBytes(format, w) + padding;
    // These comparisons rest on the numeric order of the format constants, bilevel first, then
    // grey.
    rows.bitsPerSample = format <= ZelPixelBilevelInverted ? 1 : 8;
    rows.samplesPerPixel = format <= ZelPixelGrey ? 1 : (format == 7 || format == 8 ? 4 : 3);
    // Padding bytes carry a pattern: a fetch that reads them shows.
    rows.bytes.assign(std::size_t{rows.rowStride} * picture.height, 0xA5);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        const std::uint32_t memoryRow = topDown ? y : picture.height - 1 - y;
        std::uint8_t* row = &rows.bytes[std::size_t{memoryRow} * rows.rowStride];
        // The bits below are set but not cleared, so the fill pattern has to go first; the padding
        // keeps it.
        if (format <= ZelPixelBilevelInverted) {
            for (std::uint32_t i = 0; i < RowBytes(format, w); ++i) row[i] = 0;
        }
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &picture.rgb[(std::size_t{y} * w + x) * 3];
            const std::uint8_t r = p[0], g = p[1], b = p[2];
            switch (format) {
                case ZelPixelBilevel:
                case ZelPixelBilevelInverted: {
                    const bool white = Luma(r, g, b) >= 128;
                    const bool bit = format == ZelPixelBilevel ? white : !white;
                    // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1.
                    if (bit) row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
                    break;
                }
                case ZelPixelGrey:
                    row[x] = Luma(r, g, b);
                    break;
                case ZelPixelRgb:
                // YCbCr rows take the picture's bytes unconverted, so red serves as Y;
                // ExpectedSamples counts on it.
                case ZelPixelYcbcr:
                    row[3 * x] = r, row[3 * x + 1] = g, row[3 * x + 2] = b;
                    break;
                case ZelPixelBgr:
                    row[3 * x] = b, row[3 * x + 1] = g, row[3 * x + 2] = r;
                    break;
                case ZelPixelPlanarRgb:
                    // Each row holds three runs of w samples, then the padding: with w = 5 the
                    // green run starts at byte 5.
                    row[x] = r, row[w + x] = g, row[2 * w + x] = b;
                    break;
                case ZelPixelPlanarBgr:
                    row[x] = b, row[w + x] = g, row[2 * w + x] = r;
                    break;
                case ZelPixelRgbx:
                    row[4 * x] = r, row[4 * x + 1] = g, row[4 * x + 2] = b, row[4 * x + 3] = 0x5A;
                    break;
                case ZelPixelBgrx:
                    row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r, row[4 * x + 3] = 0x5A;
                    break;
                default:
                    break;
            }
        }
    }
    return rows;
}

std::vector<std::uint8_t> ExpectedSamples(const RgbImage& picture, std::uint32_t format,
                                          int components) {
    const std::size_t pixels = std::size_t{picture.width} * picture.height;
    std::vector<std::uint8_t> out;
    out.reserve(pixels * components);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t r = picture.rgb[3 * i], g = picture.rgb[3 * i + 1],
                           b = picture.rgb[3 * i + 2];
        std::uint8_t grey = Luma(r, g, b);
        if (format <= ZelPixelBilevelInverted) grey = grey >= 128 ? 255 : 0;
        const bool greyInput = format <= ZelPixelGrey;
        if (components == 1) {
            out.push_back(format == ZelPixelYcbcr ? r : grey);
        } else if (greyInput) {
            out.insert(out.end(), {grey, grey, grey});
        } else {
            out.insert(out.end(), {r, g, b});
        }
    }
    return out;
}

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Equal arrays would divide by zero below, so they get a fixed 99. For scale, an error of 1 in
    // each sample gives about 48.1 dB.
    if (sum == 0.0) return 99.0;
    const double mse = sum / double(a.size());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The result points into rows, which must outlive it and stay unresized.
SourceImage WholeImage(const PixelRows& rows, std::uint32_t pixelFormat, std::uint32_t width,
                       std::uint32_t height, bool topDown) {
    SourceImage image{};
    image.pixels = rows.bytes.data();
    image.samplesPerPixel = rows.samplesPerPixel;
    image.bitsPerSample = rows.bitsPerSample;
    image.pixelFormat = pixelFormat;
    image.topDown = topDown ? 1 : 0;
    image.width = width;
    image.height = height;
    image.lines = height;
    image.rowStride = rows.rowStride;
    image.xResolution = 72;
    image.yResolution = 72;
    return image;
}

}  // namespace zeltest
