// The fast kernels for the build's default instruction set.
#include "simd/kernels-inl.h"

namespace zel {

const FastKernels& PortableKernels() {
#if defined(__SSE2__)
    static constexpr FastKernels kernels = MakeKernels("sse2");
#else
    static constexpr FastKernels kernels = MakeKernels("vector");
#endif
    return kernels;
}

const FastKernels& SelectKernels() {
#if defined(__x86_64__) || defined(__i386__)
    if (const FastKernels* avx2 = Avx2Kernels(); avx2 != nullptr &&
                                                 __builtin_cpu_supports("avx2")) {
        return *avx2;
    }
#endif
    return PortableKernels();
}

}  // namespace zel
