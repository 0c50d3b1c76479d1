// The fast kernels built for AVX2 (this file alone is compiled with
// -mavx2); chosen at run time only on processors that have it.
#if defined(__AVX2__)
#include "simd/kernels-inl.h"

namespace zel {

const FastKernels* Avx2Kernels() {
    static constexpr FastKernels kernels = MakeKernels();
    return &kernels;
}

}  // namespace zel
#else
#include "simd/kernels.h"

namespace zel {

const FastKernels* Avx2Kernels() { return nullptr; }

}  // namespace zel
#endif
