// Bodies of the fast kernels, compiled once per instruction set: included by
// fast_kernels_portable.cpp (the build's default target) and by
// fast_kernels_avx2.cpp (built for AVX2). Everything here has internal
// linkage, so no out-of-line copy built for one instruction set can stand in
// for another; for the same reason this file uses no library templates.
//
// The arithmetic is the reference stages' own, lane by lane: in 32-bit
// integers, or, for the transform and quantization on x86, in 16-bit lanes
// wherever every value provably fits them. The results are the same to the
// bit.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__AVX2__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "simd/kernels.h"

// The vector helpers are all internal: the note that 32-byte vectors pass
// differently with and without AVX concerns no caller. GCC reports it at the
// end of the file, so it stays off for the rest of the including file; clang
// reports it per function and takes the same pragma.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace zel {
namespace {

// Fixed-point colour coefficients (16 fractional bits); 8388608 is the
// offset of 128 for the chroma, with the truncation of the reference.
constexpr std::int32_t kYr = 19596, kYg = 38469, kYb = 7470;
constexpr std::int32_t kCbR = -11059, kCbG = -21709, kCbB = 32768;
constexpr std::int32_t kCrR = 32768, kCrG = -27439, kCrB = -5328;
constexpr std::int32_t kChromaOffset = 8388608;

inline std::uint8_t ScalarY(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((kYr * r + kYg * g + kYb * b) >> 16);
}
inline std::uint8_t ScalarCb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((kCbR * r + kCbG * g + kCbB * b + kChromaOffset) >> 16);
}
inline std::uint8_t ScalarCr(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((kCrR * r + kCrG * g + kCrB * b + kChromaOffset) >> 16);
}

void DeinterleaveImpl(const std::uint8_t* pixels, std::uint32_t step,
                      const std::uint32_t* offset, std::uint32_t n, std::uint8_t* a,
                      std::uint8_t* b, std::uint8_t* c) {
    const std::uint32_t o0 = offset[0], o1 = offset[1], o2 = offset[2];
    if (step == 3 && o0 == 0 && o1 == 1 && o2 == 2) {
        for (std::uint32_t x = 0; x < n; ++x, pixels += 3) {
            a[x] = pixels[0];
            b[x] = pixels[1];
            c[x] = pixels[2];
        }
        return;
    }
    for (std::uint32_t x = 0; x < n; ++x, pixels += step) {
        a[x] = pixels[o0];
        b[x] = pixels[o1];
        c[x] = pixels[o2];
    }
}

inline std::int32_t Mul8Scalar(std::int32_t x, std::int32_t k) { return (x * k) >> 8; }

std::uint64_t NonZeroMaskImpl(const std::int32_t* block) {
#if defined(__AVX2__)
    __m256i v[8];
    for (int u = 0; u < 8; ++u) {
        v[u] = _mm256_cmpeq_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * u)),
            _mm256_setzero_si256());
    }
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i top = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3])),
        order);
    const __m256i bottom = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(v[4], v[5]), _mm256_packs_epi32(v[6], v[7])),
        order);
    const auto zeroTop = static_cast<std::uint32_t>(_mm256_movemask_epi8(top));
    const auto zeroBottom = static_cast<std::uint32_t>(_mm256_movemask_epi8(bottom));
    return ~(static_cast<std::uint64_t>(zeroBottom) << 32 | zeroTop);
#else
    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= static_cast<std::uint64_t>(block[k] != 0) << k;
    return mask;
#endif
}

#if defined(__GNUC__)

// Eight 32-bit lanes: one block row.
typedef std::int32_t V8 __attribute__((vector_size(32)));
typedef std::uint8_t B8 __attribute__((vector_size(8)));
typedef std::uint8_t B16 __attribute__((vector_size(16)));
typedef std::uint16_t H16 __attribute__((vector_size(32)));
typedef std::uint16_t H8 __attribute__((vector_size(16)));

inline V8 LoadV8(const std::int32_t* p) {
#if defined(__AVX2__)
    return reinterpret_cast<V8>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
#else
    V8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
#endif
}
inline void StoreV8(std::int32_t* p, V8 v) {
#if defined(__AVX2__)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), reinterpret_cast<__m256i>(v));
#else
    std::memcpy(p, &v, sizeof v);
#endif
}
// Eight bytes widened to eight lanes, and back (the lanes hold 0 ... 255).
inline V8 LoadBytes8(const std::uint8_t* p) {
#if defined(__AVX2__)
    return reinterpret_cast<V8>(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#elif defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i words =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    const __m128i halves[2] = {_mm_unpacklo_epi16(words, zero), _mm_unpackhi_epi16(words, zero)};
    V8 v;
    std::memcpy(&v, halves, sizeof v);
    return v;
#else
    B8 b;
    std::memcpy(&b, p, sizeof b);
    return __builtin_convertvector(b, V8);
#endif
}
inline void StoreBytes8(std::uint8_t* p, V8 v) {
#if defined(__AVX2__)
    const __m256i x = reinterpret_cast<__m256i>(v);
    const __m128i words =
        _mm_packus_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
#elif defined(__SSE2__)
    __m128i halves[2];
    std::memcpy(halves, &v, sizeof v);
    const __m128i words = _mm_packs_epi32(halves[0], halves[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
#else
    const B8 b = __builtin_convertvector(v, B8);
    std::memcpy(p, &b, sizeof b);
#endif
}

void RgbToYccImpl(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                  std::uint32_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
    std::uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const V8 vr = LoadBytes8(r + x), vg = LoadBytes8(g + x), vb = LoadBytes8(b + x);
        StoreBytes8(y + x, (vr * kYr + vg * kYg + vb * kYb) >> 16);
        StoreBytes8(cb + x, (vr * kCbR + vg * kCbG + vb * kCbB + kChromaOffset) >> 16);
        StoreBytes8(cr + x, (vr * kCrR + vg * kCrG + vb * kCrB + kChromaOffset) >> 16);
    }
    for (; x < n; ++x) {
        y[x] = ScalarY(r[x], g[x], b[x]);
        cb[x] = ScalarCb(r[x], g[x], b[x]);
        cr[x] = ScalarCr(r[x], g[x], b[x]);
    }
}

#if defined(__AVX2__)
// Y, Cb and Cr of 16 pixels given as 16-bit lanes, with 16-bit products
// summed in pairs into 32-bit lanes: every coefficient is split so that
// each factor fits a signed 16-bit lane (38469 = 19235 + 19234 and
// 32768 = 2 x 16384), which leaves the sums, and so the results, exact.
inline void YccOf16(__m256i r, __m256i g, __m256i b, std::uint8_t* y, std::uint8_t* cb,
                    std::uint8_t* cr) {
    const __m256i rgLo = _mm256_unpacklo_epi16(r, g), rgHi = _mm256_unpackhi_epi16(r, g);
    const __m256i gbLo = _mm256_unpacklo_epi16(g, b), gbHi = _mm256_unpackhi_epi16(g, b);
    const __m256i rbLo = _mm256_unpacklo_epi16(r, b), rbHi = _mm256_unpackhi_epi16(r, b);
    const __m256i offset = _mm256_set1_epi32(kChromaOffset);
    auto pair = [](std::int32_t first, std::int32_t second) {
        return _mm256_set1_epi32(static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(second) << 16) | (static_cast<std::uint32_t>(first) & 0xFFFFu)));
    };
    const __m256i kY1 = pair(kYr, 19235), kY2 = pair(19234, kYb);
    const __m256i kCb1 = pair(kCbR, 16384), kCb2 = pair(kCbG, 16384);
    const __m256i kCr1 = pair(16384, kCrG), kCr2 = pair(16384, kCrB);
    auto store = [](std::uint8_t* out, __m256i lo, __m256i hi) {
        const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(lo, 16), _mm256_srai_epi32(hi, 16));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    };
    store(y, _mm256_add_epi32(_mm256_madd_epi16(rgLo, kY1), _mm256_madd_epi16(gbLo, kY2)),
          _mm256_add_epi32(_mm256_madd_epi16(rgHi, kY1), _mm256_madd_epi16(gbHi, kY2)));
    if (cb == nullptr) return;
    store(cb,
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rbLo, kCb1), _mm256_madd_epi16(gbLo, kCb2)), offset),
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rbHi, kCb1), _mm256_madd_epi16(gbHi, kCb2)), offset));
    store(cr,
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgLo, kCr1), _mm256_madd_epi16(rbLo, kCr2)), offset),
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgHi, kCr1), _mm256_madd_epi16(rbHi, kCr2)), offset));
}
#endif

#if defined(__AVX2__)
// One register of two 128-bit halves.
inline __m256i Join(__m128i low, __m128i high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// 32 pixels of `step` (3 or 4) bytes at a time, four groups of eight: a
// group's register holds pixels 0 ... 3 in its low 128-bit half and 4 ... 7
// in the high one, and one byte shuffle each makes the (R, G), (G, B) and
// (R, B) pairs of 16-bit lanes that the multiply-adds of YccOf16 take, with
// no widening and no lane crossing. Every sum lies in 0 ... 2^24 - 1, so
// its byte 2 is the result; one shuffle per group gathers those bytes and
// one permutation puts the 32 in order. The chroma offset 2^23 only adds
// 128 to byte 2, carrying out of it: the chroma sums go without it and
// their bytes take it as an exclusive or with 0x80. Returns the pixels
// done.
template <std::uint32_t step, bool kColour>
std::uint32_t InterleavedToYcc32(const std::uint8_t* pixels, const std::uint32_t* offset,
                                 std::uint32_t n, std::uint8_t* y, std::uint8_t* cb,
                                 std::uint8_t* cr) {
    // The low half of a group starts at its first pixel; the high half, 16
    // bytes, ends at the group's last byte (step 3) or is the next 16 bytes.
    constexpr std::uint32_t highStart = 8 * step - 16;
    alignas(32) std::uint8_t pairMasks[3][32];
    const std::uint32_t pairs[3][2] = {{offset[0], offset[1]}, {offset[1], offset[2]},
                                       {offset[0], offset[2]}};
    for (int k = 0; k < 3; ++k) {
        for (std::uint32_t half = 0; half < 2; ++half) {
            const std::uint32_t base = half == 0 ? 0 : 4 * step - highStart;
            for (std::uint32_t i = 0; i < 4; ++i) {
                std::uint8_t* word = &pairMasks[k][16 * half + 4 * i];
                word[0] = static_cast<std::uint8_t>(base + step * i + pairs[k][0]);
                word[1] = 0x80;
                word[2] = static_cast<std::uint8_t>(base + step * i + pairs[k][1]);
                word[3] = 0x80;
            }
        }
    }
    const __m256i rg = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairMasks[0]));
    const __m256i gb = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairMasks[1]));
    const __m256i rb = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairMasks[2]));
    auto pair = [](std::int32_t first, std::int32_t second) {
        return _mm256_set1_epi32(static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(second) << 16) | (static_cast<std::uint32_t>(first) & 0xFFFFu)));
    };
    // The coefficients split as in YccOf16.
    const __m256i kY1 = pair(kYr, 19235), kY2 = pair(19234, kYb);
    const __m256i kCb1 = pair(kCbR, 16384), kCb2 = pair(kCbG, 16384);
    const __m256i kCr1 = pair(16384, kCrG), kCr2 = pair(16384, kCrB);
    // Byte 2 of each 32-bit lane of group g to bytes 4g ... 4g + 3 of its half.
    alignas(32) std::uint8_t gatherMasks[4][32];
    for (int g = 0; g < 4; ++g) {
        for (int i = 0; i < 32; ++i) {
            const int at = i % 16;
            gatherMasks[g][i] = at / 4 == g ? static_cast<std::uint8_t>(4 * (at % 4) + 2) : 0x80;
        }
    }
    auto gather = [&gatherMasks](__m256i v, int g) {
        return _mm256_shuffle_epi8(
            v, _mm256_load_si256(reinterpret_cast<const __m256i*>(gatherMasks[g])));
    };
    // The halves hold pixels 0-3, 8-11, 16-19, 24-27 and 4-7, ..., 28-31.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    std::uint32_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const std::uint8_t* p = pixels + std::size_t{step} * x;
        __m256i outY = _mm256_setzero_si256(), outCb = outY, outCr = outY;
        for (int g = 0; g < 4; ++g) {
            const std::uint8_t* q = p + 8 * step * static_cast<std::uint32_t>(g);
            const __m256i v =
                step == 4 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))
                          : Join(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + highStart)));
            const __m256i vrg = _mm256_shuffle_epi8(v, rg);
            const __m256i vgb = _mm256_shuffle_epi8(v, gb);
            outY = _mm256_or_si256(
                outY, gather(_mm256_add_epi32(_mm256_madd_epi16(vrg, kY1),
                                              _mm256_madd_epi16(vgb, kY2)), g));
            if (kColour) {
                const __m256i vrb = _mm256_shuffle_epi8(v, rb);
                outCb = _mm256_or_si256(
                    outCb, gather(_mm256_add_epi32(_mm256_madd_epi16(vrb, kCb1),
                                                   _mm256_madd_epi16(vgb, kCb2)), g));
                outCr = _mm256_or_si256(
                    outCr, gather(_mm256_add_epi32(_mm256_madd_epi16(vrg, kCr1),
                                                   _mm256_madd_epi16(vrb, kCr2)), g));
            }
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x),
                            _mm256_permutevar8x32_epi32(outY, order));
        if (kColour) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x),
                                _mm256_xor_si256(_mm256_permutevar8x32_epi32(outCb, order), flip));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x),
                                _mm256_xor_si256(_mm256_permutevar8x32_epi32(outCr, order), flip));
        }
    }
    return x;
}
#endif

// Y, Cb, Cr (Y alone when cb is null) of n pixels of `step` bytes with the
// channels at byte offset[0..2].
void InterleavedToYccImpl(const std::uint8_t* pixels, std::uint32_t step,
                          const std::uint32_t* offset, std::uint32_t n, std::uint8_t* y,
                          std::uint8_t* cb, std::uint8_t* cr) {
    std::uint32_t x = 0;
#if defined(__AVX2__)
    if (step == 3) {
        x = cb != nullptr ? InterleavedToYcc32<3, true>(pixels, offset, n, y, cb, cr)
                          : InterleavedToYcc32<3, false>(pixels, offset, n, y, cb, cr);
    } else if (step == 4) {
        x = cb != nullptr ? InterleavedToYcc32<4, true>(pixels, offset, n, y, cb, cr)
                          : InterleavedToYcc32<4, false>(pixels, offset, n, y, cb, cr);
    }
    if (step == 3) {
        // Byte shuffles that gather one channel of 16 pixels from three
        // 16-byte loads.
        alignas(16) std::uint8_t masks[3][3][16];
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < 3; ++v) {
                for (int i = 0; i < 16; ++i) {
                    const std::uint32_t at = 3 * static_cast<std::uint32_t>(i) + offset[c];
                    masks[c][v][i] = at / 16 == static_cast<std::uint32_t>(v)
                                         ? static_cast<std::uint8_t>(at % 16)
                                         : 0x80;
                }
            }
        }
        __m128i m[3][3];
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < 3; ++v) {
                m[c][v] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[c][v]));
            }
        }
        for (; x + 16 <= n; x += 16) {
            const std::uint8_t* p = pixels + 3 * std::size_t{x};
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
            __m256i channel[3];
            for (int k = 0; k < 3; ++k) {
                channel[k] = _mm256_cvtepu8_epi16(_mm_or_si128(
                    _mm_or_si128(_mm_shuffle_epi8(a, m[k][0]), _mm_shuffle_epi8(b, m[k][1])),
                    _mm_shuffle_epi8(c, m[k][2])));
            }
            YccOf16(channel[0], channel[1], channel[2], y + x, cb == nullptr ? nullptr : cb + x,
                    cr == nullptr ? nullptr : cr + x);
        }
    } else if (step == 4) {
        // Four bytes a pixel: every channel is one byte of a 32-bit lane.
        const __m256i byte = _mm256_set1_epi32(0xFF);
        for (; x + 16 <= n; x += 16) {
            const std::uint8_t* p = pixels + 4 * std::size_t{x};
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            __m256i channel[3];
            for (int k = 0; k < 3; ++k) {
                const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(8 * offset[k]));
                const __m256i words = _mm256_packus_epi32(
                    _mm256_and_si256(_mm256_srl_epi32(lo, shift), byte),
                    _mm256_and_si256(_mm256_srl_epi32(hi, shift), byte));
                channel[k] = _mm256_permute4x64_epi64(words, 0xD8);  // pixels in order
            }
            YccOf16(channel[0], channel[1], channel[2], y + x, cb == nullptr ? nullptr : cb + x,
                    cr == nullptr ? nullptr : cr + x);
        }
    }
#endif
    for (; x < n; ++x) {
        const std::uint8_t* p = pixels + std::size_t{step} * x;
        const std::uint8_t r = p[offset[0]], g = p[offset[1]], b = p[offset[2]];
        y[x] = ScalarY(r, g, b);
        if (cb != nullptr) {
            cb[x] = ScalarCb(r, g, b);
            cr[x] = ScalarCr(r, g, b);
        }
    }
}

void RgbToYImpl(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                std::uint32_t n, std::uint8_t* y) {
    std::uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const V8 vr = LoadBytes8(r + x), vg = LoadBytes8(g + x), vb = LoadBytes8(b + x);
        StoreBytes8(y + x, (vr * kYr + vg * kYg + vb * kYb) >> 16);
    }
    for (; x < n; ++x) y[x] = ScalarY(r[x], g[x], b[x]);
}

// The level-shifted rows of one block, down-sampled by fx, fy (1 or 2).
inline void LoadRows(const std::uint8_t* plane, std::size_t stride, int fx, int fy, V8* rows) {
    if (fx == 1 && fy == 1) {
        for (int u = 0; u < 8; ++u) rows[u] = LoadBytes8(plane + u * stride) - 128;
        return;
    }
    if (fx == 2 && fy == 2) {
        for (int u = 0; u < 8; ++u) {
#if defined(__AVX2__)
            const __m256i top = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + 2 * u * stride)));
            const __m256i bottom = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + (2 * u + 1) * stride)));
            // Adjacent pairs of 16-bit sums added into 32-bit lanes.
            const __m256i pairs = _mm256_madd_epi16(_mm256_add_epi16(top, bottom),
                                                    _mm256_set1_epi16(1));
            rows[u] = (reinterpret_cast<V8>(pairs) >> 2) - 128;
#else
            B16 top, bottom;
            std::memcpy(&top, plane + 2 * u * stride, sizeof top);
            std::memcpy(&bottom, plane + (2 * u + 1) * stride, sizeof bottom);
            const H16 sum =
                __builtin_convertvector(top, H16) + __builtin_convertvector(bottom, H16);
            const H8 even = __builtin_shufflevector(sum, sum, 0, 2, 4, 6, 8, 10, 12, 14);
            const H8 odd = __builtin_shufflevector(sum, sum, 1, 3, 5, 7, 9, 11, 13, 15);
            rows[u] = (__builtin_convertvector(even + odd, V8) >> 2) - 128;
#endif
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
    const int shift = fx + fy - 2;
    for (int u = 0; u < 8; ++u) {
        std::int32_t row[8];
        for (int w = 0; w < 8; ++w) {
            std::int32_t sum = 0;
            for (int a = 0; a < fy; ++a) {
                for (int b = 0; b < fx; ++b) sum += plane[(fy * u + a) * stride + fx * w + b];
            }
            row[w] = (sum >> shift) - 128;
        }
        rows[u] = LoadV8(row);
    }
}

void LoadBlockImpl(const std::uint8_t* plane, std::size_t stride, int fx, int fy,
                   std::int32_t* block) {
    V8 rows[8];
    LoadRows(plane, stride, fx, fy, rows);
    for (int u = 0; u < 8; ++u) StoreV8(block + 8 * u, rows[u]);
}

#if defined(__SSE2__)
// The transform and quantization in 16-bit lanes: one block row is eight
// 16-bit lanes, and with AVX2 one register holds the same row of two blocks
// (one per 128-bit half). Every value the reference computes on the way, in
// both passes and in the quantizer, stays within 16 bits for every block of
// level-shifted samples (the tests bound each of them by interval
// arithmetic), so lane arithmetic that wraps at 16 bits gives the
// reference's 32-bit results.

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

// One pass of the scaled AAN DCT over eight vectors of 16-bit lanes, lane by
// lane the reference's one-dimensional transform. Its products (x k) >> 8
// are taken as x + floor(x (k - 256) / 256) for k = 181, 139 and 334, and
// as floor(x 98 / 256) directly, each a high-half multiply by a factor that
// fits 16 bits: 256 (k - 256) = -19200, -29952, 19968, and 256 x 98 = 25088.
template <class T>
inline void Dct16(T* d) {
    const T tmp0 = d[0] + d[7], tmp7 = d[0] - d[7];
    const T tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
    const T tmp2 = d[2] + d[5], tmp5 = d[2] - d[5];
    const T tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];

    const T tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const T tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d[0] = tmp10 + tmp11;
    d[4] = tmp10 - tmp11;
    const T s1 = tmp12 + tmp13;
    const T z1 = s1 + MulHi(s1, -19200);  // (s1 * 181) >> 8
    d[2] = tmp13 + z1;
    d[6] = tmp13 - z1;

    const T t10 = tmp4 + tmp5, t11 = tmp5 + tmp6, t12 = tmp6 + tmp7;
    const T z5 = MulHi(t10 - t12, 25088);            // ((t10 - t12) * 98) >> 8
    const T z2 = t10 + MulHi(t10, -29952) + z5;      // ((t10 * 139) >> 8) + z5
    const T z4 = t12 + MulHi(t12, 19968) + z5;       // ((t12 * 334) >> 8) + z5
    const T z3 = t11 + MulHi(t11, -19200);           // (t11 * 181) >> 8
    const T z11 = tmp7 + z3, z13 = tmp7 - z3;
    d[5] = z13 + z2;
    d[3] = z13 - z2;
    d[1] = z11 + z4;
    d[7] = z11 - z4;
}

// The reference transforms the rows first: with the block transposed, every
// lane holds one row; transposed back, the columns, and the result is in
// natural order.
template <class T>
inline void Forward16(T* rows) {
    Transpose(rows);
    Dct16(rows);
    Transpose(rows);
    Dct16(rows);
}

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

void PrepareFactorsImpl(const std::int32_t* divisors, std::int32_t* factors) {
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

// 32-bit lanes to 16-bit ones, and back.
inline W8 Narrow(const std::int32_t* p) {
    return W(_mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4))));
}
inline void Widen(W8 v, std::int32_t* p) {
#if defined(__AVX2__)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_cvtepi16_epi32(X(v)));
#else
    const __m128i sign = _mm_srai_epi16(X(v), 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(X(v), sign));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi16(X(v), sign));
#endif
}

// Bit k set for a non-zero lane k of the eight rows: two rows at a time
// packed to bytes with saturation, which keeps zero and non-zero apart, and
// tested for zero.
inline std::uint64_t MaskOf(const W8* rows) {
    std::uint64_t zeros = 0;
    for (int u = 0; u < 8; u += 2) {
        const __m128i e = _mm_cmpeq_epi8(_mm_packs_epi16(X(rows[u]), X(rows[u + 1])),
                                         _mm_setzero_si128());
        zeros |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(e)))
                 << (8 * u);
    }
    return ~zeros;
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
        const int shift = fx + fy - 2;
        for (int u = 0; u < 8; ++u) {
            std::int16_t row[8];
            for (int w = 0; w < 8; ++w) {
                std::int32_t sum = 0;
                for (int a = 0; a < fy; ++a) {
                    for (int b = 0; b < fx; ++b) sum += plane[(fy * u + a) * stride + fx * w + b];
                }
                row[w] = static_cast<std::int16_t>(sum >> shift);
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

void QuantizeImpl(const std::int32_t* in, const std::int32_t* divisors,
                  const std::int32_t* factors, std::int32_t* out) {
    (void)divisors;
    for (int u = 0; u < 8; ++u) Widen(QuantizeRow16(Narrow(in + 8 * u), factors, u), out + 8 * u);
}

void DctQuantizeImpl(std::int32_t* block, const std::int32_t* divisors,
                     const std::int32_t* factors) {
    (void)divisors;
    W8 rows[8];
    for (int u = 0; u < 8; ++u) rows[u] = Narrow(block + 8 * u);
    Forward16(rows);
    for (int u = 0; u < 8; ++u) Widen(QuantizeRow16(rows[u], factors, u), block + 8 * u);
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

std::uint64_t TransformBlockImpl(const std::uint8_t* plane, std::size_t stride, int fx, int fy,
                                 const std::int32_t* divisors, const std::int32_t* factors,
                                 std::int32_t* out) {
    (void)divisors;
    // Forward16, with the first transpose done in the load where it can.
    W8 rows[8];
    if (fx == 1 && fy == 1) {
        LoadColumns16(plane, stride, rows);
    } else {
        LoadRows16(plane, stride, fx, fy, rows);
        Transpose(rows);
    }
    Dct16(rows);
    Transpose(rows);
    Dct16(rows);
    rows[0] = LevelShift(rows[0]);
    for (int u = 0; u < 8; ++u) {
        rows[u] = QuantizeRow16(rows[u], factors, u);
        Widen(rows[u], out + 8 * u);
    }
    return MaskOf(rows);
}

#if defined(__AVX2__)
// Two blocks at once: block 0 in the low 128-bit half of every register,
// block 1 in the high one.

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

void TransformBlockPairImpl(const std::uint8_t* plane0, const std::uint8_t* plane1,
                            std::size_t stride, int fx, int fy, const std::int32_t* divisors,
                            const std::int32_t* factors, std::int32_t* out0, std::int32_t* out1,
                            std::uint64_t* masks) {
    (void)divisors;
    // Forward16, with the first transpose done in the load where it can.
    W16 rows[8];
    if (fx == 1 && fy == 1) {
        LoadColumnPairs(plane0, plane1, stride, rows);
    } else {
        LoadRowPairs(plane0, plane1, stride, fx, fy, rows);
        Transpose(rows);
    }
    Dct16(rows);
    Transpose(rows);
    Dct16(rows);
    // LevelShift for both blocks.
    rows[0] = W(_mm256_sub_epi16(X(rows[0]), _mm256_setr_epi16(8192, 0, 0, 0, 0, 0, 0, 0, 8192, 0,
                                                               0, 0, 0, 0, 0, 0)));
    for (int u = 0; u < 8; ++u) {
        const __m256i q = X(QuantizeRowPair(rows[u], factors, u));
        // Widened within the halves with the lanes' signs; each half stored
        // where its block goes.
        const __m256i sign = _mm256_cmpgt_epi16(_mm256_setzero_si256(), q);
        const __m256i low = _mm256_unpacklo_epi16(q, sign), high = _mm256_unpackhi_epi16(q, sign);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + 8 * u),
                            _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + 8 * u),
                            _mm256_permute2x128_si256(low, high, 0x31));
        rows[u] = W(q);
    }
    // The quotients packed to bytes with saturation, which keeps zero and
    // non-zero apart, two rows of one block to each half: each movemask of
    // their zero test gives 16 bits of either block.
    std::uint64_t zeros0 = 0, zeros1 = 0;
    for (int u = 0; u < 8; u += 2) {
        const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
            _mm256_packs_epi16(X(rows[u]), X(rows[u + 1])), _mm256_setzero_si256())));
        zeros0 |= static_cast<std::uint64_t>(bits & 0xFFFFu) << (8 * u);
        zeros1 |= static_cast<std::uint64_t>(bits >> 16) << (8 * u);
    }
    masks[0] = ~zeros0;
    masks[1] = ~zeros1;
}
#endif

#else  // vector extensions without SSE2: 32-bit lanes
inline V8 Mul8(V8 x, std::int32_t k) { return (x * k) >> 8; }

// One pass of the scaled AAN DCT over eight vectors: lane by lane the same
// operations as the reference's one-dimensional transform.
inline void Dct8(V8* d) {
    const V8 tmp0 = d[0] + d[7], tmp7 = d[0] - d[7];
    const V8 tmp1 = d[1] + d[6], tmp6 = d[1] - d[6];
    const V8 tmp2 = d[2] + d[5], tmp5 = d[2] - d[5];
    const V8 tmp3 = d[3] + d[4], tmp4 = d[3] - d[4];

    const V8 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const V8 tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d[0] = tmp10 + tmp11;
    d[4] = tmp10 - tmp11;
    const V8 z1 = Mul8(tmp12 + tmp13, 181);
    d[2] = tmp13 + z1;
    d[6] = tmp13 - z1;

    const V8 t10 = tmp4 + tmp5, t11 = tmp5 + tmp6, t12 = tmp6 + tmp7;
    const V8 z5 = Mul8(t10 - t12, 98);
    const V8 z2 = Mul8(t10, 139) + z5;
    const V8 z4 = Mul8(t12, 334) + z5;
    const V8 z3 = Mul8(t11, 181);
    const V8 z11 = tmp7 + z3, z13 = tmp7 - z3;
    d[5] = z13 + z2;
    d[3] = z13 - z2;
    d[1] = z11 + z4;
    d[7] = z11 - z4;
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

// 16-bit reciprocals r = floor(65536 / d): (a * r) >> 16 is at most one
// short of floor(a / d) for every a below 32768, and one comparison puts it
// right (see QuantizeByReciprocal).
void PrepareFactorsImpl(const std::int32_t* divisors, std::int32_t* factors) {
    for (int i = 0; i < 64; ++i) {
        const std::int32_t d = divisors[i] < 1 ? 1 : divisors[i];
        factors[i] = 65536 / d;
        factors[64 + i] = d;
    }
}

inline V8 QuantizeRow(V8 c, V8 d, const std::int32_t* factors, int u) {
    const V8 r = LoadV8(factors + 8 * u);
    const V8 x = c + (d >> 1);
    const V8 sign = x >> 31;
    const V8 a = (x ^ sign) - sign;
    V8 q = (a * r) >> 16;
    q -= (a - q * d) >= d;  // a true comparison is -1 in every bit
    return (q ^ sign) - sign;
}

void QuantizeImpl(const std::int32_t* in, const std::int32_t* divisors,
                  const std::int32_t* factors, std::int32_t* out) {
    for (int u = 0; u < 8; ++u) {
        StoreV8(out + 8 * u,
                QuantizeRow(LoadV8(in + 8 * u), LoadV8(divisors + 8 * u), factors, u));
    }
}

inline void DctRows(V8* rows) {
    V8 columns[8];
    // The reference transforms the rows first: with the block transposed,
    // every lane holds one row.
    Transpose8(rows, columns);
    Dct8(columns);
    Transpose8(columns, rows);
    Dct8(rows);
}

// Bit k set for a non-zero lane k of the eight rows.
inline std::uint64_t MaskOfRows(const V8* rows) {
    std::int32_t values[64];
    for (int u = 0; u < 8; ++u) StoreV8(values + 8 * u, rows[u]);
    return NonZeroMaskImpl(values);
}

inline void DctQuantizeRows(V8* rows, const std::int32_t* divisors,
                            const std::int32_t* factors, std::int32_t* out) {
    DctRows(rows);
    for (int u = 0; u < 8; ++u) {
        rows[u] = QuantizeRow(rows[u], LoadV8(divisors + 8 * u), factors, u);
        StoreV8(out + 8 * u, rows[u]);
    }
}


void DctQuantizeImpl(std::int32_t* block, const std::int32_t* divisors,
                     const std::int32_t* factors) {
    V8 rows[8];
    for (int u = 0; u < 8; ++u) rows[u] = LoadV8(block + 8 * u);
    DctQuantizeRows(rows, divisors, factors, block);
}

std::uint64_t TransformBlockImpl(const std::uint8_t* plane, std::size_t stride, int fx, int fy,
                                 const std::int32_t* divisors, const std::int32_t* factors,
                                 std::int32_t* out) {
    V8 rows[8];
    LoadRows(plane, stride, fx, fy, rows);
    DctQuantizeRows(rows, divisors, factors, out);
    return MaskOfRows(rows);
}

#endif  // __SSE2__
#else  // no vector extensions: plain code with the same arithmetic

void RgbToYccImpl(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                  std::uint32_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
    for (std::uint32_t x = 0; x < n; ++x) {
        y[x] = ScalarY(r[x], g[x], b[x]);
        cb[x] = ScalarCb(r[x], g[x], b[x]);
        cr[x] = ScalarCr(r[x], g[x], b[x]);
    }
}

void RgbToYImpl(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                std::uint32_t n, std::uint8_t* y) {
    for (std::uint32_t x = 0; x < n; ++x) y[x] = ScalarY(r[x], g[x], b[x]);
}

void LoadBlockImpl(const std::uint8_t* plane, std::size_t stride, int fx, int fy,
                   std::int32_t* block) {
    const int shift = fx + fy - 2;
    for (int u = 0; u < 8; ++u) {
        for (int w = 0; w < 8; ++w) {
            std::int32_t sum = 0;
            for (int a = 0; a < fy; ++a) {
                for (int b = 0; b < fx; ++b) sum += plane[(fy * u + a) * stride + fx * w + b];
            }
            block[8 * u + w] = (sum >> shift) - 128;
        }
    }
}

inline void Dct1dScalar(std::int32_t* d, int step) {
    std::int32_t* p[8];
    for (int i = 0; i < 8; ++i) p[i] = d + i * step;
    const std::int32_t tmp0 = *p[0] + *p[7], tmp7 = *p[0] - *p[7];
    const std::int32_t tmp1 = *p[1] + *p[6], tmp6 = *p[1] - *p[6];
    const std::int32_t tmp2 = *p[2] + *p[5], tmp5 = *p[2] - *p[5];
    const std::int32_t tmp3 = *p[3] + *p[4], tmp4 = *p[3] - *p[4];
    const std::int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const std::int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    *p[0] = tmp10 + tmp11;
    *p[4] = tmp10 - tmp11;
    const std::int32_t z1 = Mul8Scalar(tmp12 + tmp13, 181);
    *p[2] = tmp13 + z1;
    *p[6] = tmp13 - z1;
    const std::int32_t t10 = tmp4 + tmp5, t11 = tmp5 + tmp6, t12 = tmp6 + tmp7;
    const std::int32_t z5 = Mul8Scalar(t10 - t12, 98);
    const std::int32_t z2 = Mul8Scalar(t10, 139) + z5;
    const std::int32_t z4 = Mul8Scalar(t12, 334) + z5;
    const std::int32_t z3 = Mul8Scalar(t11, 181);
    const std::int32_t z11 = tmp7 + z3, z13 = tmp7 - z3;
    *p[5] = z13 + z2;
    *p[3] = z13 - z2;
    *p[1] = z11 + z4;
    *p[7] = z11 - z4;
}

inline std::int32_t QuantizeScalar(std::int32_t c, std::int32_t d, std::int32_t r) {
    const std::int32_t x = c + (d >> 1);
    const std::int32_t sign = x >> 31;
    const std::int32_t a = (x ^ sign) - sign;
    std::int32_t q = (a * r) >> 16;
    q += (a - q * d) >= d ? 1 : 0;
    return (q ^ sign) - sign;
}

void PrepareFactorsImpl(const std::int32_t* divisors, std::int32_t* factors) {
    for (int i = 0; i < 64; ++i) {
        const std::int32_t d = divisors[i] < 1 ? 1 : divisors[i];
        factors[i] = 65536 / d;
        factors[64 + i] = d;
    }
}

void QuantizeImpl(const std::int32_t* in, const std::int32_t* divisors,
                  const std::int32_t* factors, std::int32_t* out) {
    for (int i = 0; i < 64; ++i) out[i] = QuantizeScalar(in[i], divisors[i], factors[i]);
}

void DctQuantizeImpl(std::int32_t* block, const std::int32_t* divisors,
                     const std::int32_t* factors) {
    for (int row = 0; row < 8; ++row) Dct1dScalar(block + 8 * row, 1);
    for (int col = 0; col < 8; ++col) Dct1dScalar(block + col, 8);
    QuantizeImpl(block, divisors, factors, block);
}

std::uint64_t TransformBlockImpl(const std::uint8_t* plane, std::size_t stride, int fx, int fy,
                                 const std::int32_t* divisors, const std::int32_t* factors,
                                 std::int32_t* out) {
    LoadBlockImpl(plane, stride, fx, fy, out);
    DctQuantizeImpl(out, divisors, factors);
    return NonZeroMaskImpl(out);
}

#endif

#if !defined(__AVX2__)
// Without registers wide enough for two blocks, one after the other.
void TransformBlockPairImpl(const std::uint8_t* plane0, const std::uint8_t* plane1,
                            std::size_t stride, int fx, int fy, const std::int32_t* divisors,
                            const std::int32_t* factors, std::int32_t* out0, std::int32_t* out1,
                            std::uint64_t* masks) {
    masks[0] = TransformBlockImpl(plane0, stride, fx, fy, divisors, factors, out0);
    masks[1] = TransformBlockImpl(plane1, stride, fx, fy, divisors, factors, out1);
}
#endif

constexpr FastKernels MakeKernels(const char* name) {
    return FastKernels{name,           &PrepareFactorsImpl, &RgbToYccImpl,       &RgbToYImpl,
                       &DeinterleaveImpl, &InterleavedToYccImpl, &LoadBlockImpl,
                       &DctQuantizeImpl, &TransformBlockImpl, &TransformBlockPairImpl,
                       &QuantizeImpl, &NonZeroMaskImpl};
}

}  // namespace
}  // namespace zel
