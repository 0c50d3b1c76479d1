// Quantization by multiplication with a 16-bit reciprocal, one body for
// every lane type: int32, which the tests hold against the reference's
// division over the whole range the transform produces, and the vectors of
// 32-bit lanes of the kernels built without SSE2 (simd/transform_lanes32-inl.h).
// Internal linkage, as in aan_dct-inl.h.
#pragma once

#include <cstdint>

namespace zel {
namespace {

// The reciprocal floor(65536 / d) of a divisor (one below 1 taken as 1). A
// quotient taken with it is at most one short of the true one for every
// dividend below 32768, and one comparison puts it right.
inline std::int32_t ReciprocalOf(std::int32_t d) { return 65536 / (d < 1 ? 1 : d); }

// The reference quotient (c + d/2) / d, truncated toward zero, lane by lane,
// with r = ReciprocalOf(d). Exact while |c + d/2| < 32768.
template <typename T>
inline T QuantizeByReciprocal(T c, T d, T r) {
    const T x = c + (d >> 1);
    const T sign = x >> 31;  // 0 or -1 in every bit
    const T a = (x ^ sign) - sign;
    T q = (a * r) >> 16;
    // The remainder a - q d lies in 0 ... 2d - 1. Where it reaches d,
    // d - 1 - (a - q d) is negative: its sign, -1, is taken away.
    q -= (d - 1 - (a - q * d)) >> 31;
    return (q ^ sign) - sign;
}

}  // namespace
}  // namespace zel
