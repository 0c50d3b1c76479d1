// The fast kernels built for AVX2 with AVX-512 F, BW, VL and VBMI and BMI2
// (this file alone is compiled with them): the colour conversion takes 64
// pixels at a time and the transform four blocks; chosen at run time only on
// processors that have them all. Built for 64-bit x86 only: with the eight
// vector registers of 32-bit x86 both were slower than the AVX2 kernels.
#if defined(__AVX2__) && defined(__AVX512F__) && defined(__AVX512BW__) && \
    defined(__AVX512VL__) && defined(__AVX512VBMI__) && defined(__BMI2__) && defined(__x86_64__)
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
