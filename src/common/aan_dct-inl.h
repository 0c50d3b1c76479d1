// The one-dimensional scaled AAN forward DCT with 8-bit fixed-point
// constants, one body for every lane type: the reference stage's int32
// values (ForwardDct), the kernels' vectors of 32-bit lanes, and their
// 16-bit lanes, which take each product as a high-half multiply
// (Mul8ByHighHalf in simd/transform_lanes16-inl.h). The tests run it over
// intervals to bound every value it computes.
//
// Everything here has internal linkage: each file that includes it gets a
// copy built for its own instruction set, so the copy of a file built for
// AVX2 never stands in for the reference stage's.
#pragma once

#include <cstdint>

namespace zel {
namespace {

// (x * k) >> 8 with an arithmetic shift, which rounds toward minus
// infinity: the product of the transform for 32-bit lanes, an int32 or a
// vector of them.
struct Mul8 {
    template <typename T>
    T operator()(T x, std::int32_t k) const {
        return (x * k) >> 8;
    }
};

// One pass of the transform over d[0], d[step], ..., d[7 * step], in place.
// mul8(x, k) gives (x * k) >> 8 for the lanes of T; k is one of 181, 98,
// 139 and 334 (0.707107, 0.382683, 0.541196 and 1.306563 with 8 fractional
// bits).
template <typename T, typename Multiply = Mul8>
inline void Dct1d(T* d, int step, Multiply mul8 = Multiply()) {
    T& d0 = d[0];
    T& d1 = d[step];
    T& d2 = d[2 * step];
    T& d3 = d[3 * step];
    T& d4 = d[4 * step];
    T& d5 = d[5 * step];
    T& d6 = d[6 * step];
    T& d7 = d[7 * step];

    const T tmp0 = d0 + d7, tmp7 = d0 - d7;
    const T tmp1 = d1 + d6, tmp6 = d1 - d6;
    const T tmp2 = d2 + d5, tmp5 = d2 - d5;
    const T tmp3 = d3 + d4, tmp4 = d3 - d4;

    // Even part.
    const T tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const T tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d0 = tmp10 + tmp11;
    d4 = tmp10 - tmp11;
    const T z1 = mul8(tmp12 + tmp13, 181);
    d2 = tmp13 + z1;
    d6 = tmp13 - z1;

    // Odd part.
    const T t10 = tmp4 + tmp5, t11 = tmp5 + tmp6, t12 = tmp6 + tmp7;
    const T z5 = mul8(t10 - t12, 98);
    const T z2 = mul8(t10, 139) + z5;
    const T z4 = mul8(t12, 334) + z5;
    const T z3 = mul8(t11, 181);
    const T z11 = tmp7 + z3, z13 = tmp7 - z3;
    d5 = z13 + z2;
    d3 = z13 - z2;
    d1 = z11 + z4;
    d7 = z11 - z4;
}

}  // namespace
}  // namespace zel
