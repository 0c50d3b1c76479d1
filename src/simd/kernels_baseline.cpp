// The fast kernels for the build's default instruction set.
#include "simd/kernels-inl.h"

namespace zel {

void BuildReciprocals(const std::int32_t* divisors, std::int32_t* reciprocals, int count) {
    for (int i = 0; i < count; ++i) {
        const std::int32_t d = divisors[i] < 1 ? 1 : divisors[i];
        reciprocals[i] = 65536 / d;
    }
}

const FastKernels& PortableKernels() {
#if defined(__GNUC__) && defined(__SSE2__)
    static constexpr FastKernels kernels = MakeKernels("sse2");
#elif defined(__GNUC__)
    static constexpr FastKernels kernels = MakeKernels("vector");
#else
    static constexpr FastKernels kernels = MakeKernels("plain");
#endif
    return kernels;
}

const FastKernels& SelectKernels() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (const FastKernels* avx2 = Avx2Kernels(); avx2 != nullptr &&
                                                 __builtin_cpu_supports("avx2")) {
        return *avx2;
    }
#endif
    return PortableKernels();
}

}  // namespace zel
