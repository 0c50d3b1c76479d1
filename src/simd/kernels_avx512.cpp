// The fast kernels built for AVX2 with AVX-512 F, BW, VL and VBMI and BMI2 (this
// file alone is compiled with them), whose transform takes four blocks at
// once; chosen at run time only on processors that have them all. Built for
// 64-bit registers only.
#if defined(__AVX2__) && defined(__AVX512F__) && defined(__AVX512BW__) && \
    defined(__AVX512VL__) && defined(__AVX512VBMI__) && defined(__BMI2__) && !defined(__i386__)
#include "simd/kernels-inl.h"

namespace zel {

const FastKernels* Avx512Kernels() {
    static constexpr FastKernels kernels = MakeKernels();
    return &kernels;
}

}  // namespace zel
#else
#include "simd/kernels.h"

namespace zel {

const FastKernels* Avx512Kernels() { return nullptr; }

}  // namespace zel
#endif
