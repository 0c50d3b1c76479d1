// zel_reuse_bench: what a steady encode loop pays for memory, a fresh handle
// per image against one handle that encodes image after image (linesEncoded
// and bufferSize written back to 0 before each). Per photo and setting, the
// two run interleaved, in a turned order each round; each round is `batch`
// encodes in a row, timed and counted with getrusage (minor page faults).
// Prints medians of the rounds with the quartiles.
//
//   zel_reuse_bench [--rounds N] [--batch N] [--fresh-only] IMAGE.png ...
//
// --fresh-only runs the fresh handles alone, for a build of the library
// whose handles encode one image each.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "png_load.h"

namespace {

struct Setting {
    const char* name;
    std::int32_t sampling;
    std::int32_t components;
    std::int32_t progression;
    bool strips;
};

const Setting kSettings[] = {
    {"rgb 4:2:0", ZelSampling420, 3, 0, false},
    {"rgb 4:4:4", ZelSampling444, 3, 0, false},
    {"grey", ZelSampling420, 1, 0, false},
    {"rgb 4:2:0 progressive", ZelSampling420, 3, 1, false},
    {"rgb 4:2:0 strips of 16", ZelSampling420, 3, 0, true},
};

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
    std::vector<std::uint8_t> grey;
};

// One image through the handle as the setting says; the stream's length.
std::int32_t Encode(JpegHandle* h, const Picture& p, const Setting& s) {
    const bool grey = s.components == 1;
    SourceImage image{};
    image.pixels = grey ? p.grey.data() : p.rgb.data();
    image.samplesPerPixel = grey ? 1 : 3;
    image.bitsPerSample = 8;
    image.pixelFormat = grey ? ZelPixelGrey : ZelPixelRgb;
    image.topDown = 1;
    image.width = p.width;
    image.height = p.height;
    image.lines = p.height;
    image.rowStride = p.width * image.samplesPerPixel;
    if (!s.strips) {
        if (ZelJpegEncoderToStr(&image, h, ModeWholeImage) != EncOk) return -1;
        return h->bytesWritten;
    }
    for (std::uint32_t row = 0; row < p.height; row += 16) {
        SourceImage strip = image;
        strip.pixels = image.pixels + std::size_t{row} * image.rowStride;
        strip.lines = p.height - row < 16 ? p.height - row : 16;
        if (ZelJpegEncoderToStr(&strip, h, ModeStrips) != EncOk) return -1;
    }
    return h->bytesWritten;
}

JpegHandle* NewHandle(const Picture& p, const Setting& s) {
    return ZelMallocJpeg(s.sampling, 8, s.components, 75, s.progression, p.width, p.height, 72,
                         72);
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Round {
    double ms = 0;      // per encode
    double faults = 0;  // per encode
};

struct Figures {
    std::vector<double> ms, faults;
};

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const std::size_t hi = lo + 1 < v.size() ? lo + 1 : lo;
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 21;
    int batch = 10;
    bool freshOnly = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
            batch = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--fresh-only") == 0) {
            freshOnly = true;
        } else {
            paths.emplace_back(argv[i]);
        }
    }
    if (paths.empty() || rounds < 1 || batch < 1) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--batch N] IMAGE.png ...\n", argv[0]);
        return 2;
    }
    std::printf("ZelJpegEncoder steady encode loop: a fresh handle per image against one "
                "handle reused; %d rounds of %d encodes, medians [quartiles]\n",
                rounds, batch);
    // Every picture is loaded before the first encode and kept to the end: a
    // large block freed in between would move glibc's mmap threshold, and
    // with it where the fresh handles' buffers come from.
    std::vector<Picture> pictures(paths.size());
    for (std::size_t n = 0; n < paths.size(); ++n) {
        Picture& p = pictures[n];
        if (!zel_bench::LoadPngRgb(paths[n], p.width, p.height, p.rgb)) {
            std::fprintf(stderr, "%s: cannot read\n", paths[n].c_str());
            return 1;
        }
        p.grey.resize(std::size_t{p.width} * p.height);
        for (std::size_t i = 0; i < p.grey.size(); ++i) {
            const std::uint8_t* px = &p.rgb[3 * i];
            p.grey[i] = static_cast<std::uint8_t>((77 * px[0] + 150 * px[1] + 29 * px[2]) >> 8);
        }
    }
    for (std::size_t n = 0; n < paths.size(); ++n) {
        const std::string& path = paths[n];
        const Picture& p = pictures[n];
        std::printf("\n== %s  %u x %u\n", zel_bench::FileName(path).c_str(), p.width, p.height);
        std::printf("%-24s %-8s %22s %22s %9s\n", "setting", "handle", "ms per encode",
                    "page faults per encode", "bytes");
        for (const Setting& s : kSettings) {
            JpegHandle* kept = NewHandle(p, s);
            std::int32_t keptBytes = Encode(kept, p, s);  // the kept handle's first image
            std::int32_t freshBytes = 0;
            Figures fresh, reused;
            auto runFresh = [&] {
                const long f0 = MinorFaults();
                const auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < batch; ++i) {
                    JpegHandle* h = NewHandle(p, s);
                    freshBytes = Encode(h, p, s);
                    ZelFreeJpeg(h);
                }
                const auto t1 = std::chrono::steady_clock::now();
                fresh.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() /
                                   batch);
                fresh.faults.push_back(static_cast<double>(MinorFaults() - f0) / batch);
            };
            auto runReused = [&] {
                if (freshOnly) return;
                const long f0 = MinorFaults();
                const auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < batch; ++i) {
                    kept->linesEncoded = 0;
                    kept->bufferSize = 0;
                    keptBytes = Encode(kept, p, s);
                }
                const auto t1 = std::chrono::steady_clock::now();
                reused.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() /
                                    batch);
                reused.faults.push_back(static_cast<double>(MinorFaults() - f0) / batch);
            };
            runFresh();  // warm-up
            fresh = Figures{};
            for (int r = 0; r < rounds; ++r) {
                if (r % 2 == 0) {
                    runFresh();
                    runReused();
                } else {
                    runReused();
                    runFresh();
                }
            }
            // The kept handle's last stream is a fresh handle's, to the byte.
            JpegHandle* check = NewHandle(p, s);
            freshBytes = Encode(check, p, s);
            const bool same = freshBytes > 0 && keptBytes == freshBytes && kept->buffer &&
                              std::memcmp(check->buffer, kept->buffer, freshBytes) == 0;
            ZelFreeJpeg(check);
            ZelFreeJpeg(kept);
            if (!same) {
                std::fprintf(stderr, "%s: the streams differ (%d, %d bytes)\n", s.name,
                             freshBytes, keptBytes);
                return 1;
            }
            for (int k = 0; k < (freshOnly ? 1 : 2); ++k) {
                const Figures& f = k == 0 ? fresh : reused;
                std::printf("%-24s %-8s %7.3f [%6.3f..%6.3f] %7.1f [%6.1f..%6.1f] %9d\n",
                            k == 0 ? s.name : "", k == 0 ? "fresh" : "reused",
                            Quantile(f.ms, 0.5), Quantile(f.ms, 0.25), Quantile(f.ms, 0.75),
                            Quantile(f.faults, 0.5), Quantile(f.faults, 0.25),
                            Quantile(f.faults, 0.75), freshBytes);
            }
        }
    }
    return 0;
}
