#include "simd/backend.h"

#include <cstring>

#if defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

namespace zel {

// Without the SIMD backends the reference one is the only one, and nothing
// here is needed.
#if ZEL_SIMD_BACKENDS
namespace {

// Whether the processor has everything the AVX2 builds were compiled for:
// AVX2, BMI1, BMI2, POPCNT and, where the coder was built with it, LZCNT.
bool ProcessorRunsAvx2(const BlockCoder& coder) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") ||
        !__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("popcnt")) {
        return false;
    }
    if (!coder.usesLzcnt) return true;
#if defined(__clang__)
    // clang's __builtin_cpu_supports does not know LZCNT (the build gives
    // clang's AVX2 coder none): bit 5 of ECX in the extended leaf
    // 0x80000001.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0;
#else
    return __builtin_cpu_supports("lzcnt");
#endif
#else
    (void)coder;
    return false;
#endif
}

// Whether the processor has what the AVX-512 kernels were built for beyond
// AVX2: AVX-512 F, BW, VL and VBMI, and BMI2.
bool ProcessorRunsAvx512() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

// Whether the processor runs the baseline kernels and coder: on 32-bit x86
// they are built for SSE2, which the build's own default target may lack
// (the Windows DLL's does), so the processor is asked; every 64-bit x86
// processor has it.
bool ProcessorRunsBaseline() {
#if defined(__GNUC__) && defined(__i386__)
    return __builtin_cpu_supports("sse2");
#else
    return true;
#endif
}

// The baseline build's name: the instruction set it is built for on x86
// (CMakeLists.txt builds it with -msse2 there), "wasm" for its SSE2 bodies
// in WebAssembly SIMD (a module built with ZEL_WASM_SIMD), GNU vector code
// elsewhere (a scalar WebAssembly module among them).
#if defined(__x86_64__) || defined(__i386__)
constexpr const char* kBaselineName = "sse2";
#elif defined(__wasm_simd128__)
constexpr const char* kBaselineName = "wasm";
#else
constexpr const char* kBaselineName = "vector";
#endif

}  // namespace
#endif

const Backend& ReferenceBackend() {
    static constexpr Backend reference{"reference", nullptr, nullptr, nullptr};
    return reference;
}

BackendList RunnableBackends() {
    BackendList list;
    list.items[list.count++] = &ReferenceBackend();
#if ZEL_SIMD_BACKENDS
    if (ProcessorRunsBaseline()) {
        static const Backend baseline{kBaselineName, &BaselineKernels(), &BaselineBlockCoder(),
                                      &BaselineKeptBlockKernels()};
        list.items[list.count++] = &baseline;
    }
    const FastKernels* avx2Kernels = Avx2Kernels();
    const BlockCoder* avx2Coder = Avx2BlockCoder();
    const KeptBlockKernels* avx2Kept = Avx2KeptBlockKernels();
    if (avx2Kernels != nullptr && avx2Coder != nullptr && ProcessorRunsAvx2(*avx2Coder)) {
        static const Backend avx2{"avx2", avx2Kernels, avx2Coder, avx2Kept};
        list.items[list.count++] = &avx2;
        // The AVX-512 kernels with the AVX2 coder and kept blocks' kernels.
        const FastKernels* avx512Kernels = Avx512Kernels();
        if (avx512Kernels != nullptr && ProcessorRunsAvx512()) {
            static const Backend avx512{"avx512", avx512Kernels, avx2Coder, avx2Kept};
            list.items[list.count++] = &avx512;
        }
    }
#endif
    return list;
}

const Backend& SelectBackend(const char* name) {
    const BackendList list = RunnableBackends();
    if (name != nullptr) {
        for (const Backend* backend : list) {
            if (std::strcmp(backend->name, name) == 0) return *backend;
        }
    }
    return *list.items[list.count - 1];
}

}  // namespace zel
