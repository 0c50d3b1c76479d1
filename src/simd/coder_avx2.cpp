// The fast block coder built for AVX2 with BMI1, BMI2, POPCNT and, with GCC,
// LZCNT (this file alone is compiled with them); chosen at run time only on
// processors that have them all.
#if defined(__GNUC__) && defined(__AVX2__) && defined(__BMI__) && defined(__BMI2__) && \
    defined(__POPCNT__)
#include "simd/coder-inl.h"

namespace zel {

const BlockCoder* Avx2BlockCoder() {
    static constexpr BlockCoder coder = MakeBlockCoder();
    return &coder;
}

}  // namespace zel
#else
#include "simd/coder.h"

namespace zel {

const BlockCoder* Avx2BlockCoder() { return nullptr; }

}  // namespace zel
#endif
