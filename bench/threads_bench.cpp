// Whole-image throughput against the thread count: one large picture (a
// corpus photograph tiled up to 37 or 64 megapixels) coded in memory with
// ZELJPEG_THREADS = 1, 2, 4, 8 and every processor, and libjpeg-turbo on
// one thread at the quality that gives the nearest output size. The
// encoders run round-robin, one encode each per round, so that drift of the
// machine hits all alike; every figure is the median of the rounds.
//
//   zel_threads_bench [--image FILE.png] [--megapixels 37|64|N] [--rounds N]
//                     [--threads 1,2,4,8,all]
#include <png.h>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZelJpegEncoder.h"

namespace {

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

Picture LoadPng(const std::string& path) {
    Picture p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    image.format = PNG_FORMAT_RGB;
    p.width = image.width;
    p.height = image.height;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) == 0) std::exit(2);
    return p;
}

// The photograph mirrored into tiles up to about `megapixels` (mirrored so
// that no seam is an edge the photograph does not have).
Picture Tile(const Picture& src, double megapixels) {
    const double scale = std::sqrt(megapixels * 1e6 / (double(src.width) * src.height));
    Picture p;
    p.width = static_cast<std::uint32_t>(src.width * scale) & ~15u;
    p.height = static_cast<std::uint32_t>(src.height * scale) & ~15u;
    p.rgb.resize(std::size_t{p.width} * p.height * 3);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint32_t ty = y / src.height, sy = ty % 2 == 0 ? y % src.height : src.height - 1 - y % src.height;
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::uint32_t tx = x / src.width, sx = tx % 2 == 0 ? x % src.width : src.width - 1 - x % src.width;
            std::memcpy(&p.rgb[(std::size_t{y} * p.width + x) * 3], &src.rgb[(std::size_t{sy} * src.width + sx) * 3], 3);
        }
    }
    return p;
}

struct Setting {
    const char* name;
    std::int32_t components;
    std::int32_t progression;
};

std::vector<std::uint8_t> Grey(const Picture& p) {
    std::vector<std::uint8_t> g(std::size_t{p.width} * p.height);
    for (std::size_t i = 0; i < g.size(); ++i) {
        g[i] = static_cast<std::uint8_t>((19596 * p.rgb[3 * i] + 38469 * p.rgb[3 * i + 1] + 7470 * p.rgb[3 * i + 2]) >> 16);
    }
    return g;
}

std::size_t EncodeZel(const Picture& p, const std::vector<std::uint8_t>& grey, const Setting& s,
                      std::uint32_t threads) {
    const std::string count = std::to_string(threads);
    setenv("ZELJPEG_THREADS", count.c_str(), 1);
    JpegHandle* h = ZelMallocJpeg(ZelSampling420, 8, s.components, 75, s.progression, p.width, p.height, 72, 72);
    SourceImage image{};
    const bool g = s.components == 1;
    image.pixels = g ? grey.data() : p.rgb.data();
    image.samplesPerPixel = g ? 1 : 3;
    image.bitsPerSample = 8;
    image.pixelFormat = g ? ZelPixelGrey : ZelPixelRgb;
    image.topDown = 1;
    image.width = p.width;
    image.height = image.lines = p.height;
    image.rowStride = p.width * image.samplesPerPixel;
    if (ZelJpegEncoderToStr(&image, h, ModeWholeImage) != EncOk) std::exit(3);
    const std::size_t size = static_cast<std::size_t>(h->bytesWritten);
    ZelFreeJpeg(h);
    return size;
}

std::size_t EncodeTurbo(const Picture& p, const std::vector<std::uint8_t>& grey, const Setting& s,
                        int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = p.width;
    c.image_height = p.height;
    const bool g = s.components == 1;
    c.input_components = g ? 1 : 3;
    c.in_color_space = g ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (s.progression != 0) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    const std::uint8_t* base = g ? grey.data() : p.rgb.data();
    const std::size_t stride = std::size_t{p.width} * c.input_components;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(base + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::free(out);
    return size;
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = "../shared/corpus/fallen-leaf-2560x1600.png";
    double megapixels = 37;
    int rounds = 7;
    std::vector<std::uint32_t> counts = {1, 2, 4, 8};
    const std::uint32_t all = std::max(1u, std::thread::hardware_concurrency());
    bool addAll = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--image") path = next();
        else if (a == "--megapixels") megapixels = std::atof(next().c_str());
        else if (a == "--rounds") rounds = std::atoi(next().c_str());
        else if (a == "--threads") {
            counts.clear();
            addAll = false;
            std::string list = next();
            for (std::size_t at = 0; at < list.size();) {
                const std::size_t comma = list.find(',', at);
                const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                if (item == "all") addAll = true; else counts.push_back(static_cast<std::uint32_t>(std::atoi(item.c_str())));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--image FILE.png] [--megapixels N] [--rounds N] [--threads 1,2,4,8,all]\n", argv[0]);
            return 2;
        }
    }
    if (addAll && std::find(counts.begin(), counts.end(), all) == counts.end()) counts.push_back(all);
    const Picture picture = Tile(LoadPng(path), megapixels);
    const std::vector<std::uint8_t> grey = Grey(picture);
    const double mp = double(picture.width) * picture.height / 1e6;
    std::printf("picture: %s tiled to %u x %u (%.1f MP); %u processors; %d rounds, medians\n",
                path.c_str(), picture.width, picture.height, mp, all, rounds);
    const Setting settings[] = {{"(a) RGB q75 4:2:0", 3, 0}, {"(c) grey q75", 1, 0},
                                {"(d) RGB q75 4:2:0 progressive", 3, 1}};
    for (const Setting& s : settings) {
        const std::size_t ours = EncodeZel(picture, grey, s, 1);
        // libjpeg-turbo's quality with the output size nearest ours.
        int best = 75;
        std::size_t bestGap = SIZE_MAX;
        for (int lo = 1, hi = 100; lo <= hi;) {
            const int q = (lo + hi) / 2;
            const std::size_t size = EncodeTurbo(picture, grey, s, q);
            const std::size_t gap = size > ours ? size - ours : ours - size;
            if (gap < bestGap) { bestGap = gap; best = q; }
            if (size < ours) lo = q + 1; else hi = q - 1;
        }
        std::vector<std::vector<double>> times(counts.size() + 1);
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t k = 0; k < counts.size(); ++k) {
                const auto start = std::chrono::steady_clock::now();
                EncodeZel(picture, grey, s, counts[k]);
                times[k].push_back(Seconds(start));
            }
            const auto start = std::chrono::steady_clock::now();
            EncodeTurbo(picture, grey, s, best);
            times[counts.size()].push_back(Seconds(start));
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double one = median(times[0]);
        const double turbo = median(times[counts.size()]);
        std::printf("\n%s: ours %zu bytes, libjpeg-turbo q%d nearest in size\n", s.name, ours, best);
        std::printf("  %-22s %9s %9s %9s %9s\n", "encoder", "ms", "MP/s", "speed-up", "vs turbo");
        for (std::size_t k = 0; k < counts.size(); ++k) {
            const double t = median(times[k]);
            std::printf("  ZelJpegEncoder %2u thr  %9.1f %9.1f %9.2f %9.2f\n", counts[k], t * 1e3,
                        mp / t, one / t, turbo / t);
        }
        std::printf("  %-22s %9.1f %9.1f %9s %9.2f\n", "libjpeg-turbo 1 thr", turbo * 1e3, mp / turbo, "", 1.0);
    }
    return 0;
}
