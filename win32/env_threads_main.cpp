// ZELJPEG_THREADS and ZELJPEG_SIMD set the way a .NET, Delphi or Python
// program on Windows sets them: SetEnvironmentVariableA after the process
// has started, never through the C run time's copy of the environment. The
// probe DLL (the library's objects with two exports more, env_probe.cpp)
// tells how many bands each pass was coded in and which backend a handle
// runs; every stream must be the one-thread stream.
//
//   zel_env_threads.exe ZelJpegEncoderProbe.dll
//
// Prints one line a check and exits non-zero when one fails.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zel_abi.h"

extern "C" {
// The Win32 calls are declared by hand, with handles as plain pointers and masks as pointer-sized
// integers. Each signature must match the system's, __stdcall included, since 32-bit x86 would
// otherwise look for another symbol name and unbalance the stack.
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* fileName);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* procName);
__declspec(dllimport) int __stdcall SetEnvironmentVariableA(const char* name, const char* value);
__declspec(dllimport) void* __stdcall GetCurrentProcess(void);
__declspec(dllimport) int __stdcall GetProcessAffinityMask(void* process,
                                                            std::uintptr_t* processMask,
                                                            std::uintptr_t* systemMask);
__declspec(dllimport) int __stdcall SetProcessAffinityMask(void* process, std::uintptr_t mask);
}

namespace {

using namespace zelabi;
using BandsFn = std::uint32_t (*)(Handle*);
using BackendFn = const char* (*)(Handle*);

// 1280 x 1024: above the megapixel below which a pass stays on one thread,
// 64 MCU rows of 4:2:0.
constexpr std::uint32_t kWidth = 1280, kHeight = 1024;
// BandsFor works out its expected counts from this, so it has to change together with the
// library's figure or the checks with several threads fail.
constexpr std::uint32_t kBandsPerThread = 3;  // the library's own choice

int g_failed = 0;

// A failed check is printed and counted but does not stop the run, so one run shows every failure;
// main turns the count into the exit code.
void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++g_failed;
}

// The library's exports and the probe's two.
struct Probe {
    // main fills in the pointers used here and leaves when one is null, which is why Encode calls
    // them without testing.
    Api library;
    BandsFn bands = nullptr;
    BackendFn backend = nullptr;
};

struct Result {
    // Stays -1 when no handle could be made, with the stream empty and 0 bands.
    std::int32_t code = -1;
    std::vector<std::uint8_t> stream;
    std::uint32_t bands = 0;
    std::string backend;
};

// Makes a new handle for each call, so the pass runs under the environment variables as they stand
// at that moment. The result holds copies and outlives the handle.
Result Encode(const Probe& probe, const std::vector<std::uint8_t>& pixels) {
    Result r;
    Handle* h = probe.library.mallocJpeg(kSampling420, 8, 3, 75, 0, kWidth, kHeight, 72, 72);
    if (h == nullptr) return r;
    Image image{};
    image.pixels = pixels.data();
    image.samplesPerPixel = 3;
    image.bitsPerSample = 8;
    image.pixelFormat = 3;  // RGB
    image.topDown = 1;
    image.width = kWidth;
    image.height = kHeight;
    image.lines = kHeight;
    // Rows are packed without padding: 1280 * 3 = 3840 bytes, the layout main gives the pixel
    // vector.
    image.rowStride = kWidth * 3;
    r.code = probe.library.toStr(&image, h, kModeWholeImage);
    if (r.code == kOk && h->buffer != nullptr && h->bytesWritten > 0) {
        r.stream.assign(h->buffer, h->buffer + h->bytesWritten);
    }
    // Both probe calls read the handle's state, so they have to come before freeJpeg.
    r.bands = probe.bands(h);
    r.backend = probe.backend(h);
    probe.library.freeJpeg(h);
    return r;
}

// Counts the set bits: each turn clears the lowest one, so 1100 becomes 1000, then 0, and the
// count is 2.
std::uint32_t Bits(std::uintptr_t mask) {
    std::uint32_t n = 0;
    for (; mask != 0; mask &= mask - 1) ++n;
    return n;
}

// Three bands a thread, but no more than the 64 MCU rows: 4 threads give 12 bands, 21 give 63, and
// from 22 on the answer is 64. One thread or none means a single band.
std::uint32_t BandsFor(std::uint32_t threads) {
    const std::uint32_t mcuRows = kHeight / 16;
    const std::uint32_t wanted = threads * kBandsPerThread;
    return threads <= 1 ? 1 : (wanted < mcuRows ? wanted : mcuRows);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: zel_env_threads PROBE.dll\n");
        return 2;
    }
    void* module = LoadLibraryA(argv[1]);
    if (module == nullptr) {
        std::printf("cannot load %s\n", argv[1]);
        return 1;
    }
    Probe api;
    api.library.mallocJpeg =
        reinterpret_cast<MallocJpegFn>(GetProcAddress(module, "ZelMallocJpeg"));
    api.library.toStr = reinterpret_cast<ToStrFn>(GetProcAddress(module, "ZelJpegEncoderToStr"));
    api.library.freeJpeg = reinterpret_cast<FreeJpegFn>(GetProcAddress(module, "ZelFreeJpeg"));
    api.bands = reinterpret_cast<BandsFn>(GetProcAddress(module, "ZelProbeLastPassBands"));
    api.backend = reinterpret_cast<BackendFn>(GetProcAddress(module, "ZelProbeBackend"));
    if (!api.library.mallocJpeg || !api.library.toStr || !api.library.freeJpeg || !api.bands ||
        !api.backend) {
        std::printf("%s lacks an export\n", argv[1]);
        return 1;
    }

    // A picture with detail in every band.
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3);
    // The fixed seed gives the same picture on every run. Each sample is the low byte of its
    // column with the generator's top four bits XORed in: column 300 has low byte 44, and noise 5
    // makes it 41.
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        pixels[i] = static_cast<std::uint8_t>((i / 3 % kWidth) ^ (seed >> 28));
    }

    // A null value removes the variable, so settings inherited from the calling shell cannot reach
    // the baseline pass.
    SetEnvironmentVariableA("ZELJPEG_THREADS", nullptr);
    SetEnvironmentVariableA("ZELJPEG_SIMD", nullptr);
    // The baseline: later streams are compared with this one, so the check below also insists that
    // it is not empty.
    const Result one = Encode(api, pixels);
    Check(one.code == kOk && !one.stream.empty(),
          "unset: the picture is coded (result " + std::to_string(one.code) + ", " +
              std::to_string(one.stream.size()) + " bytes)");
    Check(one.bands == 1, "unset: 1 band (" + std::to_string(one.bands) + ")");

    struct Step {
        const char* value;
        std::uint32_t threads;
    };
    // Expected bands are 12, 1, 6, 1 and 24. Neighbours always differ, so a count kept from the
    // previous handle would show up. "many" is no number and must fall back to one thread.
    const Step steps[] = {{"4", 4}, {"1", 1}, {"2", 2}, {"many", 1}, {"8", 8}};
    for (const Step& s : steps) {
        SetEnvironmentVariableA("ZELJPEG_THREADS", s.value);
        const Result r = Encode(api, pixels);
        const std::string what = std::string("ZELJPEG_THREADS=") + s.value;
        Check(r.bands == BandsFor(s.threads), what + ": " + std::to_string(r.bands) + " bands, " +
                                                  std::to_string(BandsFor(s.threads)) + " expected");
        Check(r.code == kOk && r.stream == one.stream, what + ": the one-thread stream");
    }

    // "auto" is the processors of the process's affinity mask: two of them
    // where the system lets the mask be narrowed.
    std::uintptr_t mask = 0, system = 0;
    // This is a pseudo handle, which needs no closing.
    void* process = GetCurrentProcess();
    if (GetProcessAffinityMask(process, &mask, &system) != 0 && Bits(mask) >= 2) {
        std::uintptr_t two = 0;
        // Picks the lowest two processors in the mask: 11010 gives 01010. The loop also ends when
        // the bit is shifted out and becomes 0.
        for (std::uintptr_t bit = 1, taken = 0; bit != 0 && taken < 2; bit <<= 1) {
            if ((mask & bit) != 0) {
                two |= bit;
                ++taken;
            }
        }
        std::uintptr_t now = mask;
        // The mask is read back, and the pass runs only if the narrowed mask really took effect;
        // otherwise the expected 6 bands would mean nothing.
        if (SetProcessAffinityMask(process, two) != 0 &&
            GetProcessAffinityMask(process, &now, &system) != 0 && now == two) {
            SetEnvironmentVariableA("ZELJPEG_THREADS", "auto");
            const Result r = Encode(api, pixels);
            Check(r.bands == BandsFor(2), "ZELJPEG_THREADS=auto on 2 processors: " +
                                              std::to_string(r.bands) + " bands");
            Check(r.code == kOk && r.stream == one.stream, "auto: the one-thread stream");
            // Puts the full mask back, or the next "auto" pass would again see two processors.
            SetProcessAffinityMask(process, mask);
        } else {
            std::printf("skip the affinity mask cannot be narrowed here\n");
        }
    }
    SetEnvironmentVariableA("ZELJPEG_THREADS", "auto");
    // Read afresh so that the expected count follows the mask in force for this pass.
    GetProcessAffinityMask(process, &mask, &system);
    const Result all = Encode(api, pixels);
    // Windows reports a zero mask when the process has threads in several processor groups; there
    // is then no count to compare with, and the check passes.
    Check(mask == 0 || all.bands == BandsFor(Bits(mask)),
          "ZELJPEG_THREADS=auto: " + std::to_string(all.bands) + " bands for " +
              std::to_string(Bits(mask)) + " processors");

    // ZELJPEG_SIMD is read when a handle is made.
    SetEnvironmentVariableA("ZELJPEG_THREADS", nullptr);
    // With the thread setting removed, the backend is the only thing that differs from the
    // baseline pass.
    SetEnvironmentVariableA("ZELJPEG_SIMD", "reference");
    const Result reference = Encode(api, pixels);
    Check(reference.backend == "reference", "ZELJPEG_SIMD=reference: backend " + reference.backend);
    Check(reference.code == kOk && reference.stream == one.stream, "reference: the same stream");
    SetEnvironmentVariableA("ZELJPEG_SIMD", nullptr);
    const Result best = Encode(api, pixels);
    // Removing the variable must bring back the baseline's backend. The check also expects a
    // machine where the default choice is something other than "reference".
    Check(best.backend != "reference" && best.backend == one.backend,
          "ZELJPEG_SIMD unset: backend " + best.backend);

    std::printf("%s\n", g_failed == 0 ? "all passed" : "FAILED");
    return g_failed == 0 ? 0 : 1;
}
