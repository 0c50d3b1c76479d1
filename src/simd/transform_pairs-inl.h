// Two blocks at once with AVX2: the 16-bit transform and quantization of
// transform_lanes16-inl.h with block 0 in the low 128-bit half of every
// register and block 1 in the high one. Internal linkage, as in kernels-inl.h.
#pragma once

#if !defined(__AVX2__)
#error "the two-block kernels need AVX2"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

// First, so that its diagnostic pragma covers the shared bodies below where
// they take vectors.
#include "simd/vectors-inl.h"

#include "common/aan_dct-inl.h"
#include "simd/transform_lanes16-inl.h"

namespace zel {
namespace {

inline void LoadRowPairs(const std::uint8_t* plane0, const std::uint8_t* plane1,
                         std::size_t stride, int fx, int fy, W16* rows) {
    // Eight bytes of each block widened within the halves: no lane crossing.
    auto bytes16 = [](const std::uint8_t* p0, const std::uint8_t* p1) {
        return _mm256_unpacklo_epi8(
            Join(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0)),
                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1))),
            _mm256_setzero_si256());
    };
    if (fx == 1 && fy == 1) {
        for (int u = 0; u < 8; ++u) {
            rows[u] = W(bytes16(plane0 + u * stride, plane1 + u * stride));
        }
    } else if (fx == 2 && fy == 2) {
        const __m256i ones = _mm256_set1_epi8(1);
        auto pairSums = [ones](const std::uint8_t* p0, const std::uint8_t* p1) {
            return _mm256_maddubs_epi16(
                Join(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1))),
                ones);
        };
        for (int u = 0; u < 8; ++u) {
            const std::size_t top = 2 * u * stride, bottom = top + stride;
            const __m256i sum = _mm256_add_epi16(pairSums(plane0 + top, plane1 + top),
                                                 pairSums(plane0 + bottom, plane1 + bottom));
            rows[u] = W(_mm256_srli_epi16(sum, 2));
        }
    } else if (fx == 1 && fy == 2) {
        for (int u = 0; u < 8; ++u) {
            const std::size_t top = 2 * u * stride, bottom = top + stride;
            const __m256i sum = _mm256_add_epi16(bytes16(plane0 + top, plane1 + top),
                                                 bytes16(plane0 + bottom, plane1 + bottom));
            rows[u] = W(_mm256_srli_epi16(sum, 1));
        }
    } else {
        W8 first[8], second[8];
        LoadRows16(plane0, stride, fx, fy, first);
        LoadRows16(plane1, stride, fx, fy, second);
        for (int u = 0; u < 8; ++u) rows[u] = W(Join(X(first[u]), X(second[u])));
    }
}

// The columns of two blocks without down-sampling, by a transpose of the
// bytes before they are widened: vector w holds column w of both blocks,
// as Transpose would leave the rows, at 20 shuffles instead of 32.
inline void LoadColumnPairs(const std::uint8_t* plane0, const std::uint8_t* plane1,
                            std::size_t stride, W16* columns) {
    __m256i r[8];
    for (int u = 0; u < 8; ++u) {
        r[u] = Join(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane0 + u * stride)),
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane1 + u * stride)));
    }
    // Rows 2k and 2k + 1 byte by byte, then columns 0-3 and 4-7 of rows 0-3
    // and 4-7 as 32-bit lanes, then two whole columns of eight bytes each.
    const __m256i a0 = _mm256_unpacklo_epi8(r[0], r[1]), a1 = _mm256_unpacklo_epi8(r[2], r[3]);
    const __m256i a2 = _mm256_unpacklo_epi8(r[4], r[5]), a3 = _mm256_unpacklo_epi8(r[6], r[7]);
    const __m256i b0 = _mm256_unpacklo_epi16(a0, a1), b1 = _mm256_unpackhi_epi16(a0, a1);
    const __m256i b2 = _mm256_unpacklo_epi16(a2, a3), b3 = _mm256_unpackhi_epi16(a2, a3);
    const __m256i c[4] = {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2),
                          _mm256_unpacklo_epi32(b1, b3), _mm256_unpackhi_epi32(b1, b3)};
    const __m256i zero = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) {
        columns[2 * k] = W(_mm256_unpacklo_epi8(c[k], zero));
        columns[2 * k + 1] = W(_mm256_unpackhi_epi8(c[k], zero));
    }
}

inline W16 QuantizeRowPair(W16 c, const std::int32_t* factors, int u) {
    auto factor = [factors, u](int at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(FactorRowAt(factors, at, u)));
    };
    const __m256i x = _mm256_add_epi16(X(c), factor(kHalfAt));
    const __m256i a = _mm256_abs_epi16(x);
    const __m256i twice = _mm256_add_epi16(_mm256_add_epi16(a, a), factor(kBiasAt));
    const __m256i q = _mm256_mulhi_epu16(_mm256_mulhi_epu16(twice, factor(kMultiplierAt)),
                                         factor(kShiftAt));
    return W(_mm256_sign_epi16(q, x));
}

inline void TransformBlockPairImpl(const std::uint8_t* plane0, const std::uint8_t* plane1,
                                   std::size_t stride, int fx, int fy,
                                   const std::int32_t* divisors, const std::int32_t* factors,
                                   std::int32_t* out0, std::int32_t* out1, std::uint64_t* masks) {
    (void)divisors;
    // As TransformBlockImpl: rows first, the first transpose done in the
    // load where it can.
    W16 rows[8];
    if (fx == 1 && fy == 1) {
        LoadColumnPairs(plane0, plane1, stride, rows);
    } else {
        LoadRowPairs(plane0, plane1, stride, fx, fy, rows);
        Transpose(rows);
    }
    Dct1d(rows, 1, Mul8ByHighHalf());
    Transpose(rows);
    Dct1d(rows, 1, Mul8ByHighHalf());
    // LevelShift for both blocks.
    rows[0] = W(_mm256_sub_epi16(X(rows[0]), _mm256_setr_epi16(8192, 0, 0, 0, 0, 0, 0, 0, 8192, 0,
                                                               0, 0, 0, 0, 0, 0)));
    // Two rows at a time: each quotient widened to 32-bit lanes, the low
    // half to block 0's row, the high half to block 1's; then the two rows
    // packed to bytes with saturation, which keeps zero and non-zero apart,
    // two rows of one block to each half, so that each movemask of their
    // zero test gives 16 bits of either block. The masks are put together
    // and stored as 32-bit halves, which 32-bit registers hold whole.
    std::uint32_t bits[4];
    for (int u = 0; u < 8; u += 2) {
        __m256i q[2];
        for (int k = 0; k < 2; ++k) {
            q[k] = X(QuantizeRowPair(rows[u + k], factors, u + k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + 8 * (u + k)),
                                _mm256_cvtepi16_epi32(_mm256_castsi256_si128(q[k])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + 8 * (u + k)),
                                _mm256_cvtepi16_epi32(_mm256_extracti128_si256(q[k], 1)));
        }
        bits[u / 2] = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_packs_epi16(q[0], q[1]), _mm256_setzero_si256())));
    }
    const std::uint32_t halves[4] = {
        ~((bits[0] & 0xFFFFu) | bits[1] << 16), ~((bits[2] & 0xFFFFu) | bits[3] << 16),
        ~(bits[0] >> 16 | (bits[1] & 0xFFFF0000u)), ~(bits[2] >> 16 | (bits[3] & 0xFFFF0000u))};
    // masks[0] then masks[1], each low half first.
    static_assert(sizeof halves == 2 * sizeof *masks);
    std::memcpy(masks, halves, sizeof halves);
}

}  // namespace
}  // namespace zel
