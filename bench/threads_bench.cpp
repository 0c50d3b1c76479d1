// Whole-image throughput against the thread count: one large picture (a
// corpus photograph scaled up, bilinearly, to 37 or 64 megapixels) coded in
// memory with ZELJPEG_THREADS = 1, 2, 4, 8, 12 and 15, and libjpeg-turbo on
// one thread at the quality that gives the nearest output size, for
// settings (a) RGB 4:2:0, (c) grey and (d) RGB 4:2:0 progressive. The
// encoders run interleaved, one encode each per round in an order that
// turns from round to round, so that drift of the machine hits all alike;
// every figure is the median of the rounds. Pin it (taskset -c 0-14 ...):
// the processors it may use are printed.
//
// With --library NAME=FILE.so (once or more) the encodes go through those
// builds of the library, loaded side by side, instead of the one linked in:
// two builds interleaved in one process see the same machine, which two
// runs one after the other on a shared machine do not. Every build's
// stream must be the first build's one-thread stream.
//
//   zel_threads_bench [--image FILE.png] [--megapixels 37|64|N] [--rounds N]
//                     [--threads 1,2,4,8,12,15,all] [--library NAME=FILE.so]...
//                     [--csv FILE] [--side-by-side N]
//
// --side-by-side N also measures what the processors give: N one-thread
// encodes at once, on N threads of the process, `rounds` each; their rate
// against one one-thread encode alone is the most N threads could reach.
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

#include <dlfcn.h>
#include <sched.h>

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

// The photograph scaled to about `megapixels`, bilinearly (a photograph's
// detail at a larger scale, without the seams of tiles).
Picture Scale(const Picture& src, double megapixels) {
    const double scale = std::sqrt(megapixels * 1e6 / (double(src.width) * src.height));
    Picture p;
    p.width = static_cast<std::uint32_t>(src.width * scale) & ~15u;
    p.height = static_cast<std::uint32_t>(src.height * scale) & ~15u;
    p.rgb.resize(std::size_t{p.width} * p.height * 3);
    const double fx = double(src.width - 1) / (p.width - 1), fy = double(src.height - 1) / (p.height - 1);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const double sy = y * fy;
        const auto y0 = static_cast<std::uint32_t>(sy);
        const std::uint32_t y1 = std::min(y0 + 1, src.height - 1);
        const double wy = sy - y0;
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const double sx = x * fx;
            const auto x0 = static_cast<std::uint32_t>(sx);
            const std::uint32_t x1 = std::min(x0 + 1, src.width - 1);
            const double wx = sx - x0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](std::uint32_t xx, std::uint32_t yy) {
                    return double(src.rgb[(std::size_t{yy} * src.width + xx) * 3 + c]);
                };
                const double v = (at(x0, y0) * (1 - wx) + at(x1, y0) * wx) * (1 - wy) +
                                 (at(x0, y1) * (1 - wx) + at(x1, y1) * wx) * wy;
                p.rgb[(std::size_t{y} * p.width + x) * 3 + c] = static_cast<std::uint8_t>(v + 0.5);
            }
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

// One build of the library: the one linked in, or one loaded from a file.
struct Library {
    std::string name;
    JpegHandle* (*mallocJpeg)(std::int32_t, std::uint32_t, std::int32_t, std::int32_t, std::int32_t,
                              std::uint32_t, std::uint32_t, std::int32_t, std::int32_t);
    std::int32_t (*toStr)(SourceImage*, JpegHandle*, std::int32_t);
    void (*freeJpeg)(JpegHandle*);
};

Library Load(const std::string& spec) {
    const std::size_t eq = spec.find('=');
    const std::string name = eq == std::string::npos ? spec : spec.substr(0, eq);
    const std::string file = eq == std::string::npos ? spec : spec.substr(eq + 1);
    void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", file.c_str(), dlerror());
        std::exit(2);
    }
    Library l;
    l.name = name;
    l.mallocJpeg = reinterpret_cast<decltype(l.mallocJpeg)>(dlsym(module, "ZelMallocJpeg"));
    l.toStr = reinterpret_cast<decltype(l.toStr)>(dlsym(module, "ZelJpegEncoderToStr"));
    l.freeJpeg = reinterpret_cast<decltype(l.freeJpeg)>(dlsym(module, "ZelFreeJpeg"));
    if (l.mallocJpeg == nullptr || l.toStr == nullptr || l.freeJpeg == nullptr) std::exit(2);
    return l;  // the module stays loaded for the run
}

// One encode with the thread count the environment holds.
std::vector<std::uint8_t> EncodeOnce(const Library& lib, const Picture& p,
                                     const std::vector<std::uint8_t>& grey, const Setting& s,
                                     bool keep = false) {
    JpegHandle* h = lib.mallocJpeg(ZelSampling420, 8, s.components, 75, s.progression, p.width, p.height, 72, 72);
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
    if (lib.toStr(&image, h, ModeWholeImage) != EncOk) std::exit(3);
    std::vector<std::uint8_t> stream;
    if (keep) stream.assign(h->buffer, h->buffer + h->bytesWritten);
    else stream.resize(static_cast<std::size_t>(h->bytesWritten));  // the size alone
    lib.freeJpeg(h);
    return stream;
}

std::vector<std::uint8_t> EncodeZel(const Library& lib, const Picture& p,
                                    const std::vector<std::uint8_t>& grey, const Setting& s,
                                    std::uint32_t threads, bool keep = false) {
    const std::string count = std::to_string(threads);
    setenv("ZELJPEG_THREADS", count.c_str(), 1);
    return EncodeOnce(lib, p, grey, s, keep);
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
    std::vector<std::uint32_t> counts = {1, 2, 4, 8, 12, 15};
    const std::uint32_t all = std::max(1u, std::thread::hardware_concurrency());
    bool addAll = false;
    std::string csvPath;
    std::vector<Library> libraries;
    std::uint32_t sideBySide = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--image") path = next();
        else if (a == "--megapixels") megapixels = std::atof(next().c_str());
        else if (a == "--rounds") rounds = std::atoi(next().c_str());
        else if (a == "--csv") csvPath = next();
        else if (a == "--library") libraries.push_back(Load(next()));
        else if (a == "--side-by-side") sideBySide = static_cast<std::uint32_t>(std::atoi(next().c_str()));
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
            std::fprintf(stderr, "usage: %s [--image FILE.png] [--megapixels N] [--rounds N] [--threads 1,2,4,8,12,15,all] [--library NAME=FILE.so]... [--csv FILE] [--side-by-side N]\n", argv[0]);
            return 2;
        }
    }
    if (addAll && std::find(counts.begin(), counts.end(), all) == counts.end()) counts.push_back(all);
    if (libraries.empty()) libraries.push_back({"linked", &ZelMallocJpeg, &ZelJpegEncoderToStr, &ZelFreeJpeg});
    // The encoders of a round: every build at every count, then libjpeg-turbo.
    struct Encoder {
        const Library* library;
        std::uint32_t threads;
    };
    std::vector<Encoder> encoders;
    for (const Library& l : libraries) {
        for (std::uint32_t t : counts) encoders.push_back({&l, t});
    }
    const Picture picture = Scale(LoadPng(path), megapixels);
    const std::vector<std::uint8_t> grey = Grey(picture);
    const double mp = double(picture.width) * picture.height / 1e6;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const int allowed = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : -1;
    std::printf("picture: %s scaled to %u x %u (%.1f MP); %u processors, %d of them allowed; "
                "%d rounds, interleaved, medians\n",
                path.c_str(), picture.width, picture.height, mp, all, allowed, rounds);
    std::FILE* csv = csvPath.empty() ? nullptr : std::fopen(csvPath.c_str(), "a");
    const Setting settings[] = {{"(a) RGB q75 4:2:0", 3, 0}, {"(c) grey q75", 1, 0},
                                {"(d) RGB q75 4:2:0 progressive", 3, 1}};
    for (const Setting& s : settings) {
        const std::vector<std::uint8_t> reference = EncodeZel(libraries[0], picture, grey, s, 1, true);
        const std::size_t ours = reference.size();
        for (const Encoder& e : encoders) {
            if (EncodeZel(*e.library, picture, grey, s, e.threads, true) != reference) {
                std::fprintf(stderr, "%s: %s at %u threads gives another stream\n", s.name,
                             e.library->name.c_str(), e.threads);
                return 4;
            }
        }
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
        const std::size_t n = encoders.size();
        std::vector<std::vector<double>> times(n + 1);
        for (int r = 0; r < rounds; ++r) {
            // Every encoder once, starting one further along each round.
            for (std::size_t i = 0; i <= n; ++i) {
                const std::size_t k = (i + static_cast<std::size_t>(r)) % (n + 1);
                const auto start = std::chrono::steady_clock::now();
                if (k < n) {
                    EncodeZel(*encoders[k].library, picture, grey, s, encoders[k].threads);
                } else {
                    EncodeTurbo(picture, grey, s, best);
                }
                times[k].push_back(Seconds(start));
            }
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double turbo = median(times[n]);
        std::printf("\n%s: ours %zu bytes (every build, every count: the same stream), "
                    "libjpeg-turbo q%d nearest in size\n", s.name, ours, best);
        std::printf("  %-26s %9s %9s %9s %9s %9s\n", "encoder", "ms", "min ms", "MP/s", "speed-up",
                    "vs turbo");
        double one = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double t = median(times[k]);
            if (encoders[k].threads == counts.front()) one = t;  // this build's first count
            const double fastest = *std::min_element(times[k].begin(), times[k].end());
            std::printf("  %-12s %2u thr        %9.1f %9.1f %9.1f %9.2f %9.2f\n",
                        encoders[k].library->name.c_str(), encoders[k].threads, t * 1e3,
                        fastest * 1e3, mp / t, one / t, turbo / t);
            if (csv != nullptr) {
                std::fprintf(csv, "%.1f,%s,%s,%u,%.3f,%.3f,%.2f,%.3f,%.3f\n", mp, s.name,
                             encoders[k].library->name.c_str(), encoders[k].threads, t * 1e3,
                             fastest * 1e3, mp / t, one / t, turbo / t);
            }
        }
        if (csv != nullptr) {
            std::fprintf(csv, "%.1f,%s,libjpeg-turbo,1,%.3f,,%.2f,,1\n", mp, s.name, turbo * 1e3, mp / turbo);
        }
        std::printf("  %-26s %9.1f %9s %9.1f %9s %9.2f\n", "libjpeg-turbo 1 thr", turbo * 1e3, "",
                    mp / turbo, "", 1.0);
        if (sideBySide > 1) {
            // The environment is set once, before the threads start.
            setenv("ZELJPEG_THREADS", "1", 1);
            std::vector<double> alone;
            for (int r = 0; r < rounds; ++r) {
                const auto start = std::chrono::steady_clock::now();
                EncodeOnce(libraries[0], picture, grey, s);
                alone.push_back(Seconds(start));
            }
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> team;
            for (std::uint32_t t = 0; t < sideBySide; ++t) {
                team.emplace_back([&] {
                    for (int r = 0; r < rounds; ++r) EncodeOnce(libraries[0], picture, grey, s);
                });
            }
            for (std::thread& t : team) t.join();
            const double together = Seconds(start);
            const double one = median(alone);
            std::printf("  %u one-thread encodes side by side (%s): %.1f ms for %d each, "
                        "%.2f x one encode's rate (one alone: %.1f ms)\n",
                        sideBySide, libraries[0].name.c_str(), together * 1e3, rounds,
                        sideBySide * rounds * one / together, one * 1e3);
        }
    }
    if (csv != nullptr) std::fclose(csv);
    return 0;
}
