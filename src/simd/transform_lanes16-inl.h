// The block transform and quantization in 16-bit lanes, for SSE2 and, with
// the same code built for it, AVX2: one block row is eight 16-bit lanes, and
// with AVX2 one register holds the same row of two blocks (one per 128-bit
// half, see transform_pairs-inl.h). Every value the reference computes on
// the way, in both passes and in the quantizer, stays within 16 bits for
// every block of level-shifted samples (the tests bound each of them by
// interval arithmetic over the transform's own body), so lane arithmetic
// that wraps at 16 bits gives the reference's 32-bit results. Internal
// linkage, as in kernels-inl.h.
#pragma once

#if !defined(__SSE2__)
#error "the 16-bit block kernels need SSE2"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

// First, so that its diagnostic pragma covers the shared bodies below where
// they take vectors.
#include "simd/vectors-inl.h"

#include "common/aan_dct-inl.h"
#include "simd/kernels.h"
#include "simd/pixels-inl.h"

namespace zel {
namespace {

typedef std::int16_t W8 __attribute__((vector_size(16)));

inline __m128i X(W8 v) { return reinterpret_cast<__m128i>(v); }
inline W8 W(__m128i v) { return reinterpret_cast<W8>(v); }

// floor(x * m / 256) as the high half of x * (256 m), where 256 m fits a
// signed 16-bit lane.
inline W8 MulHi(W8 x, std::int16_t k) { return W(_mm_mulhi_epi16(X(x), _mm_set1_epi16(k))); }

// Transposes the 8 x 8 block of 16-bit lanes in place.
inline void Transpose(W8* r) {
    const __m128i a0 = _mm_unpacklo_epi16(X(r[0]), X(r[1]));
    const __m128i a1 = _mm_unpackhi_epi16(X(r[0]), X(r[1]));
    const __m128i a2 = _mm_unpacklo_epi16(X(r[2]), X(r[3]));
    const __m128i a3 = _mm_unpackhi_epi16(X(r[2]), X(r[3]));
    const __m128i a4 = _mm_unpacklo_epi16(X(r[4]), X(r[5]));
    const __m128i a5 = _mm_unpackhi_epi16(X(r[4]), X(r[5]));
    const __m128i a6 = _mm_unpacklo_epi16(X(r[6]), X(r[7]));
    const __m128i a7 = _mm_unpackhi_epi16(X(r[6]), X(r[7]));
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = W(_mm_unpacklo_epi64(b0, b4));
    r[1] = W(_mm_unpackhi_epi64(b0, b4));
    r[2] = W(_mm_unpacklo_epi64(b1, b5));
    r[3] = W(_mm_unpackhi_epi64(b1, b5));
    r[4] = W(_mm_unpacklo_epi64(b2, b6));
    r[5] = W(_mm_unpackhi_epi64(b2, b6));
    r[6] = W(_mm_unpacklo_epi64(b3, b7));
    r[7] = W(_mm_unpackhi_epi64(b3, b7));
}

#if defined(__AVX2__)
// With AVX2, the same for registers of one row of two blocks, one in each
// 128-bit half (transform_pairs-inl.h).
typedef std::int16_t W16 __attribute__((vector_size(32)));

inline __m256i X(W16 v) { return reinterpret_cast<__m256i>(v); }
inline W16 W(__m256i v) { return reinterpret_cast<W16>(v); }

inline W16 MulHi(W16 x, std::int16_t k) {
    return W(_mm256_mulhi_epi16(X(x), _mm256_set1_epi16(k)));
}

// The unpacks stay within 128-bit halves: both blocks are transposed at once.
inline void Transpose(W16* r) {
    const __m256i a0 = _mm256_unpacklo_epi16(X(r[0]), X(r[1]));
    const __m256i a1 = _mm256_unpackhi_epi16(X(r[0]), X(r[1]));
    const __m256i a2 = _mm256_unpacklo_epi16(X(r[2]), X(r[3]));
    const __m256i a3 = _mm256_unpackhi_epi16(X(r[2]), X(r[3]));
    const __m256i a4 = _mm256_unpacklo_epi16(X(r[4]), X(r[5]));
    const __m256i a5 = _mm256_unpackhi_epi16(X(r[4]), X(r[5]));
    const __m256i a6 = _mm256_unpacklo_epi16(X(r[6]), X(r[7]));
    const __m256i a7 = _mm256_unpackhi_epi16(X(r[6]), X(r[7]));
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
    r[0] = W(_mm256_unpacklo_epi64(b0, b4));
    r[1] = W(_mm256_unpackhi_epi64(b0, b4));
    r[2] = W(_mm256_unpacklo_epi64(b1, b5));
    r[3] = W(_mm256_unpackhi_epi64(b1, b5));
    r[4] = W(_mm256_unpacklo_epi64(b2, b6));
    r[5] = W(_mm256_unpackhi_epi64(b2, b6));
    r[6] = W(_mm256_unpacklo_epi64(b3, b7));
    r[7] = W(_mm256_unpackhi_epi64(b3, b7));
}
#endif

#if defined(__AVX512BW__)
// With AVX-512, registers of one row of four blocks, one in each 128-bit
// lane (transform_quads-inl.h).
typedef std::int16_t W32 __attribute__((vector_size(64)));

inline __m512i X(W32 v) { return reinterpret_cast<__m512i>(v); }
inline W32 W(__m512i v) { return reinterpret_cast<W32>(v); }

inline W32 MulHi(W32 x, std::int16_t k) {
    return W(_mm512_mulhi_epi16(X(x), _mm512_set1_epi16(k)));
}
#endif

// (x * k) >> 8 in 16-bit lanes for the transform's constants (Dct1d), as
// the high half of a product by a factor that fits a signed lane: of
// x (256 k) for k below 128, and, added to x, of x (256 (k - 256)) for k of
// 128 ... 383, since floor(x k / 256) = x + floor(x (k - 256) / 256). The
// transform's 98 takes the factor 25088; its 181, 139 and 334 take -19200,
// -29952 and 19968.
struct Mul8ByHighHalf {
    template <typename T>
    T operator()(T x, std::int32_t k) const {
        return k < 128 ? MulHi(x, static_cast<std::int16_t>(256 * k))
                       : x + MulHi(x, static_cast<std::int16_t>(256 * (k - 256)));
    }
};

// Factors of the 16-bit quantizer. With a = |c + d/2| below 2^15,
// floor(a / d) = (a m) >> s exactly for s = 15 + l, l = ceil(log2 d), and
// m = ceil(2^s / d), which is below 2^16. Taken in 16-bit lanes as two
// high-half multiplies: y = (2a m) >> 16 (2a fits an unsigned lane), then
// (y n) >> 16 with n = 2^(16 - l), which is y >> l for l of 1 and more.
// A divisor of 1 has l = 0: there 2a + 1 with m = 65535 gives y = 2a and
// n = 32768 halves it, so the lanes add a bias b of 1 for d = 1 and 0 for
// every other. The rows hold d / 2, b, m and n; each row of eight is
// stored twice over, 32 bytes, so that a register of two blocks loads it
// whole.
constexpr int kHalfAt = 0, kBiasAt = 128, kMultiplierAt = 256, kShiftAt = 384;

inline void PrepareFactorsImpl(const std::int32_t* divisors, std::int32_t* factors) {
    std::uint16_t f[512];
    for (int i = 0; i < 64; ++i) {
        const std::int32_t d = divisors[i] < 1 ? 1 : divisors[i];
        std::int32_t values[4] = {d >> 1, 1, 65535, 32768};
        if (d > 1) {
            std::int32_t l = 0;
            while ((std::int32_t{1} << l) < d) ++l;
            const std::int64_t power = std::int64_t{1} << (15 + l);
            values[1] = 0;
            values[2] = static_cast<std::int32_t>((power + d - 1) / d);
            values[3] = std::int32_t{1} << (16 - l);
        }
        for (int k = 0; k < 4; ++k) {
            for (int copy = 0; copy < 2; ++copy) {
                f[128 * k + 16 * (i / 8) + 8 * copy + i % 8] = static_cast<std::uint16_t>(values[k]);
            }
        }
    }
    static_assert(sizeof f == kFactorCount * sizeof(std::int32_t));
    std::memcpy(factors, f, sizeof f);
}

inline const std::uint8_t* FactorRowAt(const std::int32_t* factors, int at, int u) {
    return reinterpret_cast<const std::uint8_t*>(factors) + 2 * (at + 16 * u);
}
inline __m128i FactorRow(const std::int32_t* factors, int at, int u) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(FactorRowAt(factors, at, u)));
}

// The quotients (c + d/2) / d of one row, truncated toward zero.
inline W8 QuantizeRow16(W8 c, const std::int32_t* factors, int u) {
    const __m128i x = _mm_add_epi16(X(c), FactorRow(factors, kHalfAt, u));
#if defined(__SSSE3__)
    const __m128i a = _mm_abs_epi16(x);
#else
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
#endif
    const __m128i twice = _mm_add_epi16(_mm_add_epi16(a, a), FactorRow(factors, kBiasAt, u));
    const __m128i q = _mm_mulhi_epu16(_mm_mulhi_epu16(twice, FactorRow(factors, kMultiplierAt, u)),
                                      FactorRow(factors, kShiftAt, u));
#if defined(__SSSE3__)
    return W(_mm_sign_epi16(q, x));
#else
    return W(_mm_sub_epi16(_mm_xor_si128(q, sign), sign));
#endif
}

// 16-bit lanes to 32-bit ones.
inline void Widen(W8 v, std::int32_t* p) {
#if defined(__AVX2__)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_cvtepi16_epi32(X(v)));
#else
    const __m128i sign = _mm_srai_epi16(X(v), 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(X(v), sign));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi16(X(v), sign));
#endif
}

// The zero test of two rows of quotients: bit k set for a zero lane k of
// the first row, bit 8 + k for the second. They are packed to bytes with
// saturation, which keeps zero and non-zero apart.
inline std::uint32_t ZeroBits(W8 first, W8 second) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_packs_epi16(X(first), X(second)), _mm_setzero_si128())));
}

// Eight bytes as level-shifted 16-bit lanes.
inline __m128i Bytes8(const std::uint8_t* p) {
#if defined(__AVX2__)
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
#else
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
#endif
}
// The sums of the eight adjacent pairs of 16 bytes.
inline __m128i PairSums(const std::uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#if defined(__SSSE3__)
    return _mm_maddubs_epi16(v, _mm_set1_epi8(1));
#else
    return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_srli_epi16(v, 8));
#endif
}

// The rows of one block, down-sampled by fx, fy (1 or 2), not level-shifted:
// see LevelShift.
inline void LoadRows16(const std::uint8_t* plane, std::size_t stride, int fx, int fy,
                       W8* rows) {
    if (fx == 1 && fy == 1) {
        for (int u = 0; u < 8; ++u) rows[u] = W(Bytes8(plane + u * stride));
    } else if (fx == 2 && fy == 2) {
        for (int u = 0; u < 8; ++u) {
            const __m128i sum = _mm_add_epi16(PairSums(plane + 2 * u * stride),
                                              PairSums(plane + (2 * u + 1) * stride));
            rows[u] = W(_mm_srli_epi16(sum, 2));
        }
    } else if (fx == 1 && fy == 2) {
        for (int u = 0; u < 8; ++u) {
            const __m128i sum = _mm_add_epi16(Bytes8(plane + 2 * u * stride),
                                              Bytes8(plane + (2 * u + 1) * stride));
            rows[u] = W(_mm_srli_epi16(sum, 1));
        }
    } else {
        for (int u = 0; u < 8; ++u) {
            std::int16_t row[8];
            for (int w = 0; w < 8; ++w) {
                row[w] = static_cast<std::int16_t>(DownsampledSample(plane, stride, fx, fy, u, w));
            }
            std::memcpy(&rows[u], row, sizeof row);
        }
    }
}

// The columns of one block without down-sampling, by a transpose of the
// bytes before they are widened: vector w holds column w, as Transpose would
// leave the rows, at 20 shuffles instead of 32.
inline void LoadColumns16(const std::uint8_t* plane, std::size_t stride, W8* columns) {
    __m128i r[8];
    for (int u = 0; u < 8; ++u) {
        r[u] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(plane + u * stride));
    }
    // Rows 2k and 2k + 1 byte by byte, then columns 0-3 and 4-7 of rows 0-3
    // and 4-7 as 32-bit lanes, then two whole columns of eight bytes each.
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                          _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
        columns[2 * k] = W(_mm_unpacklo_epi8(c[k], zero));
        columns[2 * k + 1] = W(_mm_unpackhi_epi8(c[k], zero));
    }
}

// The level shift taken after the transform. Samples lowered by 128 lower
// only the sums of the first pass's even part: tmp0 ... tmp3 by 256, tmp10
// and tmp11 by 512 and the first coefficient of each row by 1024, with no
// product touched; the same for the columns, so of the whole block only
// coefficient 0 changes, by 8 x 1024. The transform of the samples as they
// are, less 8192 there, is the transform of the shifted samples to the bit.
inline W8 LevelShift(W8 first) {
    return W(_mm_sub_epi16(X(first), _mm_setr_epi16(8192, 0, 0, 0, 0, 0, 0, 0)));
}

inline std::uint64_t TransformBlockImpl(const std::uint8_t* plane, std::size_t stride, int fx,
                                        int fy, const std::int32_t* divisors,
                                        const std::int32_t* factors, std::int32_t* out) {
    (void)divisors;
    // The reference transforms the rows first: with the block transposed,
    // every lane holds one row (the load transposes where it can);
    // transposed back, the columns, and the result is in natural order.
    W8 rows[8];
    if (fx == 1 && fy == 1) {
        LoadColumns16(plane, stride, rows);
    } else {
        LoadRows16(plane, stride, fx, fy, rows);
        Transpose(rows);
    }
    Dct1d(rows, 1, Mul8ByHighHalf());
    Transpose(rows);
    Dct1d(rows, 1, Mul8ByHighHalf());
    rows[0] = LevelShift(rows[0]);
    // Two rows at a time, their zero test taken at once, so that no
    // quotient waits for the mask: the mask's halves are put together in
    // 32-bit words, which 32-bit registers hold whole.
    std::uint32_t zeros[4];
    for (int u = 0; u < 8; u += 2) {
        const W8 first = QuantizeRow16(rows[u], factors, u);
        const W8 second = QuantizeRow16(rows[u + 1], factors, u + 1);
        Widen(first, out + 8 * u);
        Widen(second, out + 8 * (u + 1));
        zeros[u / 2] = ZeroBits(first, second);
    }
    const std::uint32_t low = ~(zeros[0] | zeros[1] << 16), high = ~(zeros[2] | zeros[3] << 16);
    return static_cast<std::uint64_t>(high) << 32 | low;
}

}  // namespace
}  // namespace zel
