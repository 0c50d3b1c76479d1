// Four blocks at once with AVX-512 (F, BW, VL and BMI2): the 16-bit
// transform and quantization of transform_lanes16-inl.h with block k in the
// 128-bit lane k of every register, for four blocks `step` bytes apart on
// the same rows (the same block of four neighbouring MCUs), on 64-bit x86.
// Internal linkage, as in kernels-inl.h.
#pragma once

#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512VL__) || \
    !defined(__BMI2__) || !defined(__x86_64__)
#error "the four-block kernels need AVX-512 F, BW, VL, BMI2 and 64-bit registers"
#endif

#include <cstddef>
#include <cstdint>

// First, so that its diagnostic pragma covers the shared bodies below where
// they take vectors.
#include "simd/vectors-inl.h"

#include "common/aan_dct-inl.h"
#include "simd/transform_lanes16-inl.h"
#include "simd/transform_pairs-inl.h"

namespace zel {
namespace {

// The unpacks stay within 128-bit lanes: the four blocks are transposed at
// once.
inline void Transpose(W32* r) {
    const __m512i a0 = _mm512_unpacklo_epi16(X(r[0]), X(r[1]));
    const __m512i a1 = _mm512_unpackhi_epi16(X(r[0]), X(r[1]));
    const __m512i a2 = _mm512_unpacklo_epi16(X(r[2]), X(r[3]));
    const __m512i a3 = _mm512_unpackhi_epi16(X(r[2]), X(r[3]));
    const __m512i a4 = _mm512_unpacklo_epi16(X(r[4]), X(r[5]));
    const __m512i a5 = _mm512_unpackhi_epi16(X(r[4]), X(r[5]));
    const __m512i a6 = _mm512_unpacklo_epi16(X(r[6]), X(r[7]));
    const __m512i a7 = _mm512_unpackhi_epi16(X(r[6]), X(r[7]));
    const __m512i b0 = _mm512_unpacklo_epi32(a0, a2), b1 = _mm512_unpackhi_epi32(a0, a2);
    const __m512i b2 = _mm512_unpacklo_epi32(a1, a3), b3 = _mm512_unpackhi_epi32(a1, a3);
    const __m512i b4 = _mm512_unpacklo_epi32(a4, a6), b5 = _mm512_unpackhi_epi32(a4, a6);
    const __m512i b6 = _mm512_unpacklo_epi32(a5, a7), b7 = _mm512_unpackhi_epi32(a5, a7);
    r[0] = W(_mm512_unpacklo_epi64(b0, b4));
    r[1] = W(_mm512_unpackhi_epi64(b0, b4));
    r[2] = W(_mm512_unpacklo_epi64(b1, b5));
    r[3] = W(_mm512_unpackhi_epi64(b1, b5));
    r[4] = W(_mm512_unpacklo_epi64(b2, b6));
    r[5] = W(_mm512_unpackhi_epi64(b2, b6));
    r[6] = W(_mm512_unpacklo_epi64(b3, b7));
    r[7] = W(_mm512_unpackhi_epi64(b3, b7));
}

// One row of the four blocks, not down-sampled, as 16-bit lanes: eight
// bytes of each block at p, p + step, p + 2 step, p + 3 step, step 8 or 16.
// With step 16 the bytes between the blocks are not read (a masked load).
inline __m512i QuadBytes(const std::uint8_t* p, std::size_t step) {
    if (step == 8) {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    const __m512i v = _mm512_maskz_loadu_epi8(0x00FF00FF00FF00FFull, p);
    return _mm512_unpacklo_epi8(v, _mm512_setzero_si512());
}

// The sums of the eight adjacent pairs of 16 bytes of each block, the four
// blocks 16 bytes apart: 64 bytes in a row.
inline __m512i QuadPairSums(const std::uint8_t* p) {
    return _mm512_maddubs_epi16(_mm512_loadu_si512(p), _mm512_set1_epi8(1));
}

// Whether the four-block loads take this layout: step 8 or 16 bytes without
// horizontal down-sampling, 16 with it.
inline bool QuadLoads(std::size_t step, int fx) {
    return fx == 1 ? step == 8 || step == 16 : step == 16;
}

// The rows of the four blocks, down-sampled by kFx, kFy (1 or 2), not
// level-shifted, for a layout QuadLoads takes (kStep bytes apart). The
// layout is a template argument so that each one is a function of its own
// whose rows stay in registers: one function for all of them left the rows
// in memory between the loads and the transform.
template <int kFx, int kFy, std::size_t kStep>
inline void LoadRowQuads(const std::uint8_t* plane, std::size_t stride, W32* rows) {
    for (int u = 0; u < 8; ++u) {
        const std::uint8_t* top = plane + static_cast<std::size_t>(kFy * u) * stride;
        __m512i row;
        if constexpr (kFx == 1) {
            row = QuadBytes(top, kStep);
            if constexpr (kFy == 2) {
                row = _mm512_srli_epi16(_mm512_add_epi16(row, QuadBytes(top + stride, kStep)), 1);
            }
        } else {
            row = QuadPairSums(top);
            if constexpr (kFy == 2) {
                row = _mm512_srli_epi16(_mm512_add_epi16(row, QuadPairSums(top + stride)), 2);
            } else {
                row = _mm512_srli_epi16(row, 1);
            }
        }
        rows[u] = W(row);
    }
}

inline W32 QuantizeRowQuad(W32 c, const std::int32_t* factors, int u) {
    auto factor = [factors, u](int at) {
        return _mm512_broadcast_i32x4(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(FactorRowAt(factors, at, u))));
    };
    const __m512i x = _mm512_add_epi16(X(c), factor(kHalfAt));
    const __m512i a = _mm512_abs_epi16(x);
    const __m512i twice = _mm512_add_epi16(_mm512_add_epi16(a, a), factor(kBiasAt));
    const __m512i q = _mm512_mulhi_epu16(_mm512_mulhi_epu16(twice, factor(kMultiplierAt)),
                                         factor(kShiftAt));
    // The sign of x; q is zero where x is.
    return W(_mm512_mask_sub_epi16(q, _mm512_movepi16_mask(x), _mm512_setzero_si512(), q));
}

// transformBlock of the four blocks at plane + k * kStep (k = 0 ... 3),
// down-sampled by kFx, kFy, into out + k * outStep, their masks in masks[k].
template <int kFx, int kFy, std::size_t kStep>
void TransformQuadAs(const std::uint8_t* plane, std::size_t stride, const std::int32_t* factors,
                     std::int32_t* out, std::size_t outStep, std::uint64_t* masks) {
    W32 rows[8];
    LoadRowQuads<kFx, kFy, kStep>(plane, stride, rows);
    Transpose(rows);
    Dct1d(rows, 1, Mul8ByHighHalf());
    Transpose(rows);
    Dct1d(rows, 1, Mul8ByHighHalf());
    // LevelShift for the four blocks.
    const __m512i shift = _mm512_broadcast_i32x4(_mm_setr_epi16(8192, 0, 0, 0, 0, 0, 0, 0));
    rows[0] = W(_mm512_sub_epi16(X(rows[0]), shift));
    // Two rows at a time: their lanes k, of block k, joined into 16 values
    // of block 0 and 1 in one register and of blocks 2 and 3 in another,
    // each half widened to 32 bits into its block. The zero test of each
    // joined register gives 16 bits of either block; the four 64-bit words
    // of two row pairs hold them in turn and the bits of one block are taken
    // out of them.
    const __m512i firstTwo = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i lastTwo = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    std::uint64_t tested[2][2];  // [row pairs 0-1 or 2-3][blocks 0-1 or 2-3]
    for (int u = 0; u < 8; u += 2) {
        const __m512i q0 = X(QuantizeRowQuad(rows[u], factors, u));
        const __m512i q1 = X(QuantizeRowQuad(rows[u + 1], factors, u + 1));
        const __m512i joined[2] = {_mm512_permutex2var_epi64(q0, firstTwo, q1),
                                   _mm512_permutex2var_epi64(q0, lastTwo, q1)};
        for (int k = 0; k < 2; ++k) {
            std::int32_t* block = out + 2 * k * outStep + 8 * u;
            _mm512_storeu_si512(block, _mm512_cvtepi16_epi32(_mm512_castsi512_si256(joined[k])));
            _mm512_storeu_si512(block + outStep,
                                _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(joined[k], 1)));
            const std::uint64_t bits = _mm512_test_epi16_mask(joined[k], joined[k]);
            if (u % 4 == 0) {
                tested[u / 4][k] = bits;
            } else {
                tested[u / 4][k] |= bits << 32;
            }
        }
    }
    for (int k = 0; k < 2; ++k) {
        for (int b = 0; b < 2; ++b) {
            const std::uint64_t select = b == 0 ? 0x0000FFFF0000FFFFull : 0xFFFF0000FFFF0000ull;
            masks[2 * k + b] = _pext_u64(tested[0][k], select) |
                               _pext_u64(tested[1][k], select) << 32;
        }
    }
}


// transformBlock of the four blocks at plane + k * step (k = 0 ... 3) into
// out + k * outStep, their masks in masks[k].
inline void TransformBlockQuadImpl(const std::uint8_t* plane, std::size_t step, std::size_t stride,
                                   int fx, int fy, const std::int32_t* divisors,
                                   const std::int32_t* factors, std::int32_t* out,
                                   std::size_t outStep, std::uint64_t* masks) {
    if (!QuadLoads(step, fx)) {
        TransformBlockPairImpl(plane, plane + step, stride, fx, fy, divisors, factors, out,
                               out + outStep, masks);
        TransformBlockPairImpl(plane + 2 * step, plane + 3 * step, stride, fx, fy, divisors,
                               factors, out + 2 * outStep, out + 3 * outStep, masks + 2);
        return;
    }
    if (fx == 2) {
        if (fy == 2) {
            TransformQuadAs<2, 2, 16>(plane, stride, factors, out, outStep, masks);
        } else {
            TransformQuadAs<2, 1, 16>(plane, stride, factors, out, outStep, masks);
        }
    } else if (step == 8) {
        if (fy == 2) {
            TransformQuadAs<1, 2, 8>(plane, stride, factors, out, outStep, masks);
        } else {
            TransformQuadAs<1, 1, 8>(plane, stride, factors, out, outStep, masks);
        }
    } else if (fy == 2) {
        TransformQuadAs<1, 2, 16>(plane, stride, factors, out, outStep, masks);
    } else {
        TransformQuadAs<1, 1, 16>(plane, stride, factors, out, outStep, masks);
    }
}

}  // namespace
}  // namespace zel
