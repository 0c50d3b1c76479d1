// Two or more builds of the library in one process, for a change whose
// effect is smaller than the drift between processes on a shared machine:
//
//   zel_ab_bench PHOTO.png ROUNDS QUALITY 420|444|grey|prog LIBRARY.so...
//
// Each library is loaded with dlopen (its own symbols, RTLD_LOCAL); every
// round encodes the photograph with each library in turn, the shortest of
// three encodes (handle made, image coded, handle released), after two
// rounds of warm-up. Prints each library's median and quartiles, its bytes
// (the builds must agree) and, for every library after the first, the
// median and quartiles of its per-round time over the first library's:
// neighbouring encodes see the same phase of the machine. Two copies of
// one library give the method's own spread (about +-1.5 % here).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "png_load.h"

namespace {

struct Library {
    std::string path;
    decltype(&ZelMallocJpeg) makeHandle = nullptr;
    decltype(&ZelFreeJpeg) freeHandle = nullptr;
    decltype(&ZelJpegEncoderToStr) encode = nullptr;
};

template <typename Function>
bool Find(void* module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(module, name));
    return function != nullptr;
}

double Quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PHOTO.png ROUNDS QUALITY 420|444|grey|prog LIBRARY.so...\n",
                     argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[2]);
    const int quality = std::atoi(argv[3]);
    const std::string setting = argv[4];
    const bool grey = setting == "grey";
    std::vector<Library> libraries;
    for (int i = 5; i < argc; ++i) {
        void* module = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
        Library library;
        library.path = argv[i];
        if (module == nullptr || !Find(module, "ZelMallocJpeg", library.makeHandle) ||
            !Find(module, "ZelFreeJpeg", library.freeHandle) ||
            !Find(module, "ZelJpegEncoderToStr", library.encode)) {
            std::fprintf(stderr, "%s: %s\n", argv[i], module == nullptr ? dlerror() : "no exports");
            return 1;
        }
        libraries.push_back(library);
    }
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    if (rounds < 1 ||
        !zel_bench::LoadPng(argv[1], grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB, width, height,
                            pixels)) {
        std::fprintf(stderr, "%s: cannot read it (or ROUNDS < 1)\n", argv[1]);
        return 1;
    }
    const std::int32_t sampling = setting == "444" ? ZelSampling444 : ZelSampling420;
    const std::int32_t progression = setting == "prog" ? 1 : 0;
    const std::int32_t samples = grey ? 1 : 3;
    std::vector<std::vector<double>> times(libraries.size());
    std::vector<std::int32_t> bytes(libraries.size());
    for (int round = -2; round < rounds; ++round) {
        for (std::size_t k = 0; k < libraries.size(); ++k) {
            const Library& library = libraries[k];
            double best = 1e30;
            for (int repeat = 0; repeat < 3; ++repeat) {
                JpegHandle* handle = library.makeHandle(sampling, 8, samples, quality, progression,
                                                        width, height, 72, 72);
                SourceImage image{};
                image.pixels = pixels.data();
                image.samplesPerPixel = samples;
                image.bitsPerSample = 8;
                image.pixelFormat = grey ? ZelPixelGrey : ZelPixelRgb;
                image.topDown = 1;
                image.width = width;
                image.height = height;
                image.lines = height;
                image.rowStride = width * static_cast<std::uint32_t>(samples);
                const auto start = std::chrono::steady_clock::now();
                const std::int32_t result = handle == nullptr
                                                ? EncErrStream
                                                : library.encode(&image, handle, ModeWholeImage);
                const auto stop = std::chrono::steady_clock::now();
                if (result != EncOk) {
                    std::fprintf(stderr, "%s: encode failed: %d\n", library.path.c_str(), result);
                    return 1;
                }
                bytes[k] = handle->bytesWritten;
                library.freeHandle(handle);
                best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
            }
            if (round >= 0) times[k].push_back(best);
        }
    }
    for (std::size_t k = 0; k < libraries.size(); ++k) {
        std::printf("%s q%d %s: median %.3f (%.3f-%.3f) ms, %d bytes\n", setting.c_str(), quality,
                    libraries[k].path.c_str(), Quantile(times[k], 0.5), Quantile(times[k], 0.25),
                    Quantile(times[k], 0.75), bytes[k]);
    }
    for (std::size_t k = 1; k < libraries.size(); ++k) {
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i) ratios.push_back(times[k][i] / times[0][i]);
        std::printf("  library %zu over library 0, per round: median %.3f (%.3f-%.3f)\n", k,
                    Quantile(ratios, 0.5), Quantile(ratios, 0.25), Quantile(ratios, 0.75));
    }
    return bytes == std::vector<std::int32_t>(bytes.size(), bytes[0]) ? 0 : 1;
}
