// Times the library as a foreign caller loads it, on one picture, so that
// the 32-bit Windows DLL under Wine and a 32-bit Linux build can be set side
// by side: the same program is built for both (LoadLibrary/GetProcAddress
// on Windows, dlopen on Linux) and drives the library through zel_abi.h.
//
//   zel_timing LIBRARY PICTURE.ppm [ROUNDS] [BACKEND,...]
//
// PICTURE is a binary PPM (P6, 8-bit), made from a PNG on the Linux side
// first (zel_png_to_ppm), so that this program needs no PNG library. The
// settings are those of zel_bench: (a) RGB q75 4:2:0, (b) RGB q90 4:4:4,
// (c) grey q75 (the luminance zel_bench takes), (d) RGB q75 4:2:0
// progressive. Each backend name (default "auto") is put in ZELJPEG_SIMD
// before each handle is made, which the library reads then; "auto" clears
// it. After one warm-up encode of each the cases run round-robin, one
// encode each per round (handle made, image coded, handle released, as
// zel_bench times it), and every figure is the median of the rounds. The
// bytes and a hash of each stream, taken outside the timed calls, show that
// every backend and both builds write the same stream.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel_abi.h"

#if defined(_WIN32)
extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* fileName);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* procName);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
}
#else
#include <dlfcn.h>
#endif

namespace {

using namespace zelabi;
using Clock = std::chrono::steady_clock;

void* Load(const char* path) {
#if defined(_WIN32)
    void* module = LoadLibraryA(path);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s (error %lu)\n", path, GetLastError());
    }
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
#endif
    return module;
}

void* Find(void* module, const char* name) {
#if defined(_WIN32)
    return GetProcAddress(module, name);
#else
    return dlsym(module, name);
#endif
}

// ZELJPEG_SIMD for the handles made next; empty clears it.
void SetBackend(const std::string& name) {
#if defined(_WIN32)
    // The DLL reads the variable through the same C runtime (msvcrt.dll).
    const std::string assignment = "ZELJPEG_SIMD=" + name;
    _putenv(assignment.c_str());
#else
    if (name.empty()) {
        unsetenv("ZELJPEG_SIMD");
    } else {
        setenv("ZELJPEG_SIMD", name.c_str(), 1);
    }
#endif
}

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb, grey;
};

// A binary PPM of 8-bit samples: "P6", width, height, 255, one white space,
// then the rows.
bool ReadPpm(const char* path, Picture& p) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    char magic[3] = {};
    unsigned width = 0, height = 0, maximum = 0;
    const bool header = std::fscanf(f, "%2s %u %u %u", magic, &width, &height, &maximum) == 4 &&
                        std::strcmp(magic, "P6") == 0 && maximum == 255 && width > 0 &&
                        height > 0 && std::fgetc(f) != EOF;
    if (header) {
        p.width = width;
        p.height = height;
        p.rgb.resize(std::size_t{width} * height * 3);
    }
    const bool ok = header && std::fread(p.rgb.data(), 1, p.rgb.size(), f) == p.rgb.size();
    std::fclose(f);
    if (!ok) return false;
    // The luminance zel_bench codes for its grey setting.
    p.grey.resize(std::size_t{width} * height);
    for (std::size_t i = 0; i < p.grey.size(); ++i) {
        const std::uint8_t* s = &p.rgb[3 * i];
        p.grey[i] =
            static_cast<std::uint8_t>((19595 * s[0] + 38470 * s[1] + 7471 * s[2] + 32768) >> 16);
    }
    return true;
}

struct Setting {
    const char* name;
    const char* text;
    std::int32_t sampling, components, quality, progression;
};

const Setting kSettings[] = {
    {"a", "RGB q75 4:2:0", kSampling420, 3, 75, 0},
    {"b", "RGB q90 4:4:4", kSampling444, 3, 90, 0},
    {"c", "grey q75", kSampling420, 1, 75, 0},
    {"d", "RGB q75 4:2:0 progressive", kSampling420, 3, 75, 1},
};

struct Output {
    bool ok = false;
    std::size_t bytes = 0;
    std::uint32_t hash = 2166136261u;  // FNV-1a of the stream
    double seconds = 0;                // the calls alone, not the hash
};

Output Encode(const Api& api, const Picture& p, const Setting& s) {
    Output out;
    const auto start = Clock::now();
    Handle* h = api.mallocJpeg(s.sampling, 8, s.components, s.quality, s.progression, p.width,
                               p.height, 72, 72);
    if (h == nullptr) return out;
    Image image{};
    const bool grey = s.components == 1;
    image.pixels = grey ? p.grey.data() : p.rgb.data();
    image.samplesPerPixel = grey ? 1 : 3;
    image.bitsPerSample = 8;
    image.pixelFormat = grey ? 2 : 3;
    image.topDown = 1;
    image.width = p.width;
    image.height = p.height;
    image.lines = p.height;
    image.rowStride = (grey ? 1 : 3) * p.width;
    image.xResolution = 72;
    image.yResolution = 72;
    const bool ok = api.toStr(&image, h, kModeWholeImage) == kOk && h->linesEncoded == p.height;
    const auto coded = Clock::now();
    if (ok) {
        out.ok = true;
        out.bytes = static_cast<std::size_t>(h->bytesWritten);
        for (std::size_t i = 0; i < out.bytes; ++i) {
            out.hash = (out.hash ^ h->buffer[i]) * 16777619u;
        }
    }
    const auto hashed = Clock::now();
    api.freeJpeg(h);
    const auto end = Clock::now();
    out.seconds = std::chrono::duration<double>((coded - start) + (end - hashed)).count();
    return out;
}

struct Case {
    const Setting* setting;
    std::string backend;
    Output output;
    std::vector<double> seconds;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LIBRARY PICTURE.ppm [ROUNDS] [BACKEND,...]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
    std::vector<std::string> backends;
    const std::string list = argc > 4 ? argv[4] : "auto";
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        backends.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    Picture picture;
    if (!ReadPpm(argv[2], picture)) {
        std::fprintf(stderr, "cannot read %s (a P6 PPM of 8-bit samples)\n", argv[2]);
        return 1;
    }
    void* module = Load(argv[1]);
    if (module == nullptr) return 1;
    Api api;
    api.mallocJpeg = reinterpret_cast<MallocJpegFn>(Find(module, "ZelMallocJpeg"));
    api.freeJpeg = reinterpret_cast<FreeJpegFn>(Find(module, "ZelFreeJpeg"));
    api.toStr = reinterpret_cast<ToStrFn>(Find(module, "ZelJpegEncoderToStr"));
    if (api.mallocJpeg == nullptr || api.freeJpeg == nullptr || api.toStr == nullptr) {
        std::fprintf(stderr, "%s lacks the exports\n", argv[1]);
        return 1;
    }

    std::vector<Case> cases;
    for (const Setting& s : kSettings) {
        for (const std::string& b : backends) cases.push_back({&s, b, {}, {}});
    }
    for (Case& c : cases) {
        SetBackend(c.backend == "auto" ? "" : c.backend);
        c.output = Encode(api, picture, *c.setting);
        if (!c.output.ok) {
            std::fprintf(stderr, "(%s) %s failed\n", c.setting->name, c.backend.c_str());
            return 1;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (Case& c : cases) {
            SetBackend(c.backend == "auto" ? "" : c.backend);
            const Output o = Encode(api, picture, *c.setting);
            if (o.bytes != c.output.bytes || o.hash != c.output.hash) {
                std::fprintf(stderr, "(%s) %s: the stream changed\n", c.setting->name,
                             c.backend.c_str());
                return 1;
            }
            c.seconds.push_back(o.seconds);
        }
    }

    const double megapixels = double(picture.width) * picture.height / 1e6;
    std::printf("zel_timing: %s, %s, %u x %u, %d rounds, %zu-bit addresses\n", argv[1], argv[2],
                picture.width, picture.height, rounds, 8 * sizeof(void*));
    std::printf("  %-3s %-27s %-10s %9s %8s %9s %10s\n", "", "setting", "backend", "median ms",
                "MP/s", "bytes", "FNV-1a");
    for (const Case& c : cases) {
        const double m = Median(c.seconds);
        std::printf("  (%s) %-27s %-10s %9.2f %8.1f %9zu 0x%08x\n", c.setting->name,
                    c.setting->text, c.backend.c_str(), m * 1e3, megapixels / m, c.output.bytes,
                    static_cast<unsigned>(c.output.hash));
    }
    return 0;
}
