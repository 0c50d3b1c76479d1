// Encodes one PNG many times with the library alone, for a profiler to
// watch: profile_encode IMAGE.png [REPEATS] [QUALITY] [420|444|grey|prog|strips]
// ("strips" codes 4:2:0 in calls of 16 rows)
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"

// Decodes the PNG to 8-bit samples once, then on each repeat makes a new handle, encodes the same
// pixels and frees the handle. The clock runs only around the encoder calls, so PNG decoding and
// handle setup stay out of the time, though a profiler still sees them. The fastest repeat gives
// the printed time and rate.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IMAGE.png [REPEATS] [QUALITY] [420|444|grey|prog|strips]\n",
                     argv[0]);
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 50;
    const int quality = argc > 3 ? std::atoi(argv[3]) : 75;
    const std::string setting = argc > 4 ? argv[4] : "420";
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, argv[1])) {
        std::fprintf(stderr, "%s: %s\n", argv[1], png.message);
        return 1;
    }
    const bool grey = setting == "grey";
    png.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(png));
    // With no background colour given, libpng composites transparent pixels onto what the buffer
    // holds, here the vector's zeros, so onto black. Stride 0 means tightly packed rows, which
    // rowStride below relies on.
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], png.message);
        return 1;
    }
    // Any other word, "strips" and "prog" included, gets 4:2:0.
    const std::int32_t sampling = setting == "444" ? ZelSampling444 : ZelSampling420;
    const std::int32_t progression = setting == "prog" ? 1 : 0;
    double best = 1e30;
    std::int32_t bytes = 0;
    for (int i = 0; i < repeats; ++i) {
        JpegHandle* h = ZelMallocJpeg(sampling, 8, grey ? 1 : 3, quality, progression,
                                      png.width, png.height, 72, 72);
        SourceImage image{};
        image.pixels = pixels.data();
        image.samplesPerPixel = grey ? 1 : 3;
        image.bitsPerSample = 8;
        image.pixelFormat = grey ? ZelPixelGrey : ZelPixelRgb;
        image.topDown = 1;
        image.width = png.width;
        image.height = png.height;
        image.lines = png.height;
        image.rowStride = png.width * (grey ? 1 : 3);
        const auto t0 = std::chrono::steady_clock::now();
        std::int32_t result = EncOk;
        if (setting == "strips") {
            for (std::uint32_t row = 0; row < png.height && result == EncOk; row += 16) {
                // The copy keeps the full image's width, height and stride; only the start and the
                // line count change. At height 50 the strips start at rows 0, 16, 32 and 48, the
                // last with 2 lines.
                SourceImage strip = image;
                strip.pixels = pixels.data() + std::size_t{row} * image.rowStride;
                strip.lines = png.height - row < 16 ? png.height - row : 16;
                result = ZelJpegEncoderToStr(&strip, h, ModeStrips);
            }
        } else {
            result = ZelJpegEncoderToStr(&image, h, ModeWholeImage);
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (result != EncOk) {
            std::fprintf(stderr, "encode failed: %d\n", result);
            return 1;
        }
        // Read before the handle is freed.
        bytes = h->bytesWritten;
        ZelFreeJpeg(h);
        const double s = std::chrono::duration<double>(t1 - t0).count();
        if (s < best) best = s;
    }
    // 4000 x 3000 in 0.060 s prints 200.0 MP/s; the double keeps the product from wrapping at 32
    // bits.
    std::printf("%u x %u %s q%d: best %.3f ms, %.1f MP/s, %d bytes\n", png.width, png.height,
                setting.c_str(), quality, best * 1e3, png.width * double(png.height) / best / 1e6,
                bytes);
    return 0;
}
