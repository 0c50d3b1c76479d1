// The fast block coder built for AVX2 with BMI1, BMI2, POPCNT and, with GCC,
// LZCNT (this file alone is compiled with them), and the kept blocks' kernels
// built the same way; chosen at run time only on processors that have them all.
#if defined(__GNUC__) && defined(__AVX2__) && defined(__BMI__) && defined(__BMI2__) && \
    defined(__POPCNT__)
#include "simd/coder-inl.h"
#include "simd/kept_blocks-inl.h"

namespace zel {

const BlockCoder* Avx2BlockCoder() {
    static constexpr BlockCoder coder = MakeBlockCoder();
    return &coder;
}

const KeptBlockKernels* Avx2KeptBlockKernels() {
    static constexpr KeptBlockKernels kernels = MakeKeptBlockKernels();
    return &kernels;
}

}  // namespace zel
#else
#include "simd/coder.h"
#include "simd/kept_blocks.h"

namespace zel {

const BlockCoder* Avx2BlockCoder() { return nullptr; }

const KeptBlockKernels* Avx2KeptBlockKernels() { return nullptr; }

}  // namespace zel
#endif
