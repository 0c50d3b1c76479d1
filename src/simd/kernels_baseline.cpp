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

}  // namespace zel
