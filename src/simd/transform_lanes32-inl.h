// The block transform and quantization in 32-bit lanes, for targets with GNU
// vector extensions but without SSE2: one block row is one vector of eight
// lanes, and the arithmetic is the reference's own, lane by lane, with the
// transform's and the reciprocal quantizer's shared bodies. Internal
// linkage, as in kernels-inl.h.
#pragma once

#if defined(__SSE2__)
#error "with SSE2 the block kernels are the 16-bit ones of transform_lanes16-inl.h"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

// First, so that its diagnostic pragma covers the shared bodies below where
// they take vectors.
#include "simd/vectors-inl.h"

#include "common/aan_dct-inl.h"
#include "common/reciprocal_quantize-inl.h"
#include "simd/kernels.h"
#include "simd/pixels-inl.h"

namespace zel {
namespace {

typedef std::uint8_t B16 __attribute__((vector_size(16)));
typedef std::uint16_t H16 __attribute__((vector_size(32)));
typedef std::uint16_t H8 __attribute__((vector_size(16)));

inline V8 LoadV8(const std::int32_t* p) {
    V8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void StoreV8(std::int32_t* p, V8 v) { std::memcpy(p, &v, sizeof v); }

// The level-shifted rows of one block, down-sampled by fx, fy (1 or 2).
inline void LoadRows(const std::uint8_t* plane, std::size_t stride, int fx, int fy, V8* rows) {
    if (fx == 1 && fy == 1) {
        for (int u = 0; u < 8; ++u) rows[u] = LoadBytes8(plane + u * stride) - 128;
        return;
    }
    if (fx == 2 && fy == 2) {
        for (int u = 0; u < 8; ++u) {
            B16 top, bottom;
            std::memcpy(&top, plane + 2 * u * stride, sizeof top);
            std::memcpy(&bottom, plane + (2 * u + 1) * stride, sizeof bottom);
            const H16 sum =
                __builtin_convertvector(top, H16) + __builtin_convertvector(bottom, H16);
            const H8 even = __builtin_shufflevector(sum, sum, 0, 2, 4, 6, 8, 10, 12, 14);
            const H8 odd = __builtin_shufflevector(sum, sum, 1, 3, 5, 7, 9, 11, 13, 15);
            rows[u] = (__builtin_convertvector(even + odd, V8) >> 2) - 128;
        }
        return;
    }
    if (fx == 1 && fy == 2) {
        for (int u = 0; u < 8; ++u) {
            const V8 sum =
                LoadBytes8(plane + 2 * u * stride) + LoadBytes8(plane + (2 * u + 1) * stride);
            rows[u] = (sum >> 1) - 128;
        }
        return;
    }
    for (int u = 0; u < 8; ++u) {
        std::int32_t row[8];
        for (int w = 0; w < 8; ++w) row[w] = DownsampledSample(plane, stride, fx, fy, u, w) - 128;
        rows[u] = LoadV8(row);
    }
}

inline void Transpose8(const V8* in, V8* out) {
    const V8 t0 = __builtin_shufflevector(in[0], in[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const V8 t1 = __builtin_shufflevector(in[0], in[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const V8 t2 = __builtin_shufflevector(in[2], in[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const V8 t3 = __builtin_shufflevector(in[2], in[3], 2, 10, 3, 11, 6, 14, 7, 15);
    const V8 t4 = __builtin_shufflevector(in[4], in[5], 0, 8, 1, 9, 4, 12, 5, 13);
    const V8 t5 = __builtin_shufflevector(in[4], in[5], 2, 10, 3, 11, 6, 14, 7, 15);
    const V8 t6 = __builtin_shufflevector(in[6], in[7], 0, 8, 1, 9, 4, 12, 5, 13);
    const V8 t7 = __builtin_shufflevector(in[6], in[7], 2, 10, 3, 11, 6, 14, 7, 15);
    const V8 u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const V8 u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const V8 u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const V8 u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const V8 u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    const V8 u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    const V8 u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    const V8 u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
    out[0] = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
    out[4] = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
    out[1] = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
    out[5] = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
    out[2] = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
    out[6] = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
    out[3] = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
    out[7] = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
}

// The factors are the reciprocals of the 64 divisors (ReciprocalOf).
inline void PrepareFactorsImpl(const std::int32_t* divisors, std::int32_t* factors) {
    for (int i = 0; i < 64; ++i) factors[i] = ReciprocalOf(divisors[i]);
}

// The quotients (c + d/2) / d of row u, truncated toward zero.
inline V8 QuantizeRow(V8 c, const std::int32_t* divisors, const std::int32_t* factors, int u) {
    return QuantizeByReciprocal(c, LoadV8(divisors + 8 * u), LoadV8(factors + 8 * u));
}

inline std::uint64_t TransformBlockImpl(const std::uint8_t* plane, std::size_t stride, int fx,
                                        int fy, const std::int32_t* divisors,
                                        const std::int32_t* factors, std::int32_t* out) {
    V8 rows[8], columns[8];
    LoadRows(plane, stride, fx, fy, rows);
    // The reference transforms the rows first: with the block transposed,
    // every lane holds one row; transposed back, the columns.
    Transpose8(rows, columns);
    Dct1d(columns, 1);
    Transpose8(columns, rows);
    Dct1d(rows, 1);
    std::uint64_t mask = 0;
    for (int u = 0; u < 8; ++u) {
        StoreV8(out + 8 * u, QuantizeRow(rows[u], divisors, factors, u));
        for (int w = 0; w < 8; ++w) {
            mask |= static_cast<std::uint64_t>(out[8 * u + w] != 0) << (8 * u + w);
        }
    }
    return mask;
}

}  // namespace
}  // namespace zel
