// Colour conversion of whole rows: three planes of R, G, B or interleaved
// pixels to Y, Cb and Cr, with the reference's fixed-point arithmetic
// (ConvertPixel) lane by lane in 32-bit lanes, or, with SSE2 and AVX2, as
// sums of 16-bit products that are exact to the bit. Internal linkage, as
// in kernels-inl.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/pixels-inl.h"
#include "simd/vectors-inl.h"
#include "tables/colour_coefficients.h"

namespace zel {
namespace {

// How far ahead of the pixels being converted their row is read into the
// cache. The loads of a row follow the arithmetic on it, so a picture read
// once waits on memory at every line; a prefetch this far ahead (a few
// steps of the loops below, two lines per step) overlaps the two. A
// prefetch never faults, so it may reach past the row's end.
inline constexpr std::size_t kReadAhead = 2048;

inline void ReadAhead(const std::uint8_t* p) {
    __builtin_prefetch(p + kReadAhead);
    __builtin_prefetch(p + kReadAhead + 64);
}

#if defined(__SSE2__)
// The multiply-adds take the coefficients as pairs of signed 16-bit
// factors, one for each of two channels, and add the two products into a
// 32-bit lane. A coefficient beyond 16 bits (kYg, kCbB, kCrR) goes in as
// two halves, (k + 1) / 2 and k / 2, one in each of the two pairs it takes
// part in; the sums, and so the results, are exact.
constexpr std::int32_t HighHalf(std::int32_t k) { return (k + 1) / 2; }
constexpr std::int32_t LowHalf(std::int32_t k) { return k / 2; }
constexpr bool FitsFactor(std::int32_t k) { return k >= -32768 && k <= 32767; }
static_assert(FitsFactor(kYr) && FitsFactor(HighHalf(kYg)) && FitsFactor(LowHalf(kYg)) &&
              FitsFactor(kYb) && FitsFactor(kCbR) && FitsFactor(kCbG) &&
              FitsFactor(HighHalf(kCbB)) && FitsFactor(LowHalf(kCbB)) &&
              FitsFactor(HighHalf(kCrR)) && FitsFactor(LowHalf(kCrR)) && FitsFactor(kCrG) &&
              FitsFactor(kCrB));

// Two 16-bit factors in one 32-bit word, the first in the low half.
constexpr std::int32_t PairOf(std::int32_t first, std::int32_t second) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(second) << 16) |
                                     (static_cast<std::uint32_t>(first) & 0xFFFFu));
}
#endif

#if defined(__SSE2__) && !defined(__AVX2__)
// Y, Cb and Cr (Y alone when cb is null) of 8 pixels given as 16-bit lanes:
// each multiply-add sums the products of a pair of channels with a pair of
// factors into a 32-bit lane, two of them make a channel before its shift
// and offset, as YccOf16 does with AVX2 below.
inline void YccOf8(__m128i r, __m128i g, __m128i b, std::uint8_t* y, std::uint8_t* cb,
                   std::uint8_t* cr) {
    const __m128i rgLo = _mm_unpacklo_epi16(r, g), rgHi = _mm_unpackhi_epi16(r, g);
    const __m128i gbLo = _mm_unpacklo_epi16(g, b), gbHi = _mm_unpackhi_epi16(g, b);
    auto pair = [](std::int32_t first, std::int32_t second) {
        return _mm_set1_epi32(PairOf(first, second));
    };
    auto sum = [](__m128i p, __m128i fp, __m128i q, __m128i fq) {
        return _mm_add_epi32(_mm_madd_epi16(p, fp), _mm_madd_epi16(q, fq));
    };
    auto store = [](std::uint8_t* out, __m128i lo, __m128i hi) {
        const __m128i words = _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    };
    const __m128i y1 = pair(kYr, HighHalf(kYg)), y2 = pair(LowHalf(kYg), kYb);
    store(y, sum(rgLo, y1, gbLo, y2), sum(rgHi, y1, gbHi, y2));
    if (cb == nullptr) return;
    const __m128i rbLo = _mm_unpacklo_epi16(r, b), rbHi = _mm_unpackhi_epi16(r, b);
    const __m128i offset = _mm_set1_epi32(kChromaOffset);
    const __m128i cb1 = pair(kCbR, HighHalf(kCbB)), cb2 = pair(kCbG, LowHalf(kCbB));
    store(cb, _mm_add_epi32(sum(rbLo, cb1, gbLo, cb2), offset),
          _mm_add_epi32(sum(rbHi, cb1, gbHi, cb2), offset));
    const __m128i cr1 = pair(HighHalf(kCrR), kCrG), cr2 = pair(LowHalf(kCrR), kCrB);
    store(cr, _mm_add_epi32(sum(rgLo, cr1, rbLo, cr2), offset),
          _mm_add_epi32(sum(rgHi, cr1, rbHi, cr2), offset));
}

// Eight bytes as 16-bit lanes.
inline __m128i Widen8(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                             _mm_setzero_si128());
}

inline void RgbToYccImpl(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                         std::uint32_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
    std::uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        YccOf8(Widen8(r + x), Widen8(g + x), Widen8(b + x), y + x, cb + x, cr + x);
    }
    for (; x < n; ++x) {
        y[x] = ScalarY(r[x], g[x], b[x]);
        cb[x] = ScalarCb(r[x], g[x], b[x]);
        cr[x] = ScalarCr(r[x], g[x], b[x]);
    }
}

inline void RgbToYImpl(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                       std::uint32_t n, std::uint8_t* y) {
    std::uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        YccOf8(Widen8(r + x), Widen8(g + x), Widen8(b + x), y + x, nullptr, nullptr);
    }
    for (; x < n; ++x) y[x] = ScalarY(r[x], g[x], b[x]);
}

// Eight pixels of `step` (3 or 4) bytes at a time: each pixel as one 32-bit
// lane, its channel at byte offset[k] shifted down and masked, two vectors
// of four pixels packed to the 16-bit lanes YccOf8 takes. Pixels of three
// bytes are read four bytes at a time, so the row's last pixel is left to
// the caller. Returns the pixels done.
template <std::uint32_t step>
std::uint32_t InterleavedToYcc8(const std::uint8_t* pixels, const std::uint32_t* offset,
                                std::uint32_t n, std::uint8_t* y, std::uint8_t* cb,
                                std::uint8_t* cr) {
    const __m128i shift[3] = {_mm_cvtsi32_si128(static_cast<int>(8 * offset[0])),
                              _mm_cvtsi32_si128(static_cast<int>(8 * offset[1])),
                              _mm_cvtsi32_si128(static_cast<int>(8 * offset[2]))};
    const __m128i byte = _mm_set1_epi32(0xFF);
    auto four = [](const std::uint8_t* p) {
        if constexpr (step == 4) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        } else {
            std::int32_t w[4];
            for (int i = 0; i < 4; ++i) std::memcpy(&w[i], p + 3 * i, 4);
            return _mm_unpacklo_epi64(
                _mm_unpacklo_epi32(_mm_cvtsi32_si128(w[0]), _mm_cvtsi32_si128(w[1])),
                _mm_unpacklo_epi32(_mm_cvtsi32_si128(w[2]), _mm_cvtsi32_si128(w[3])));
        }
    };
    // With three bytes a pixel, the four-byte read of pixel x + 7 takes the
    // first byte of pixel x + 8.
    constexpr std::uint32_t reach = step == 4 ? 8 : 9;
    std::uint32_t x = 0;
    for (; x + reach <= n; x += 8) {
        const std::uint8_t* p = pixels + std::size_t{step} * x;
        if (x % 32 == 0) ReadAhead(p);
        const __m128i lo = four(p), hi = four(p + 4 * step);
        __m128i channel[3];
        for (int k = 0; k < 3; ++k) {
            channel[k] = _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(lo, shift[k]), byte),
                                         _mm_and_si128(_mm_srl_epi32(hi, shift[k]), byte));
        }
        YccOf8(channel[0], channel[1], channel[2], y + x, cb == nullptr ? nullptr : cb + x,
               cr == nullptr ? nullptr : cr + x);
    }
    return x;
}
#else
inline void RgbToYccImpl(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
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

inline void RgbToYImpl(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                       std::uint32_t n, std::uint8_t* y) {
    std::uint32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const V8 vr = LoadBytes8(r + x), vg = LoadBytes8(g + x), vb = LoadBytes8(b + x);
        StoreBytes8(y + x, (vr * kYr + vg * kYg + vb * kYb) >> 16);
    }
    for (; x < n; ++x) y[x] = ScalarY(r[x], g[x], b[x]);
}
#endif

#if defined(__AVX2__)
// The factor pairs of the (R, G), (G, B) and (R, B) lanes: y1 with (R, G)
// and y2 with (G, B) sum to Y, cb1 (R, B) and cb2 (G, B) to Cb, cr1 (R, G)
// and cr2 (R, B) to Cr, each before its shift and offset.
struct YccFactors {
    __m256i y1, y2, cb1, cb2, cr1, cr2;
};

// Two 16-bit factors in each 32-bit lane, the first in the low half.
inline __m256i FactorPair(std::int32_t first, std::int32_t second) {
    return _mm256_set1_epi32(PairOf(first, second));
}

inline YccFactors MakeYccFactors() {
    return {FactorPair(kYr, HighHalf(kYg)),   FactorPair(LowHalf(kYg), kYb),
            FactorPair(kCbR, HighHalf(kCbB)), FactorPair(kCbG, LowHalf(kCbB)),
            FactorPair(HighHalf(kCrR), kCrG), FactorPair(LowHalf(kCrR), kCrB)};
}

// Y, Cb and Cr of 16 pixels given as 16-bit lanes, with 16-bit products
// summed in pairs into 32-bit lanes (see YccFactors).
inline void YccOf16(__m256i r, __m256i g, __m256i b, std::uint8_t* y, std::uint8_t* cb,
                    std::uint8_t* cr) {
    const __m256i rgLo = _mm256_unpacklo_epi16(r, g), rgHi = _mm256_unpackhi_epi16(r, g);
    const __m256i gbLo = _mm256_unpacklo_epi16(g, b), gbHi = _mm256_unpackhi_epi16(g, b);
    const __m256i rbLo = _mm256_unpacklo_epi16(r, b), rbHi = _mm256_unpackhi_epi16(r, b);
    const __m256i offset = _mm256_set1_epi32(kChromaOffset);
    const YccFactors factors = MakeYccFactors();
    // The sum of the products of two pairs of lanes, and that plus the
    // chroma offset.
    auto sum = [](__m256i p, __m256i fp, __m256i q, __m256i fq) {
        return _mm256_add_epi32(_mm256_madd_epi16(p, fp), _mm256_madd_epi16(q, fq));
    };
    auto chroma = [&sum, offset](__m256i p, __m256i fp, __m256i q, __m256i fq) {
        return _mm256_add_epi32(sum(p, fp, q, fq), offset);
    };
    auto store = [](std::uint8_t* out, __m256i lo, __m256i hi) {
        const __m256i words =
            _mm256_packs_epi32(_mm256_srai_epi32(lo, 16), _mm256_srai_epi32(hi, 16));
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    };
    store(y, sum(rgLo, factors.y1, gbLo, factors.y2), sum(rgHi, factors.y1, gbHi, factors.y2));
    if (cb == nullptr) return;
    store(cb, chroma(rbLo, factors.cb1, gbLo, factors.cb2),
          chroma(rbHi, factors.cb1, gbHi, factors.cb2));
    store(cr, chroma(rgLo, factors.cr1, rbLo, factors.cr2),
          chroma(rgHi, factors.cr1, rbHi, factors.cr2));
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
static_assert(kChromaOffset == 128 << 16);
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
    const YccFactors factors = MakeYccFactors();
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
        ReadAhead(p);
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
                outY, gather(_mm256_add_epi32(_mm256_madd_epi16(vrg, factors.y1),
                                              _mm256_madd_epi16(vgb, factors.y2)), g));
            if (kColour) {
                const __m256i vrb = _mm256_shuffle_epi8(v, rb);
                outCb = _mm256_or_si256(
                    outCb, gather(_mm256_add_epi32(_mm256_madd_epi16(vrb, factors.cb1),
                                                   _mm256_madd_epi16(vgb, factors.cb2)), g));
                outCr = _mm256_or_si256(
                    outCr, gather(_mm256_add_epi32(_mm256_madd_epi16(vrg, factors.cr1),
                                                   _mm256_madd_epi16(vrb, factors.cr2)), g));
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
#if defined(__AVX2__) || defined(__wasm_simd128__)
// Byte shuffles that gather one channel of 16 pixels of `step` bytes from
// `step` 16-byte loads: masks[channel][load], 0x80 for a byte the load does
// not hold (pshufb and WebAssembly's swizzle both give 0 there).
template <std::uint32_t step>
void ChannelShuffleMasks(const std::uint32_t* offset, std::uint8_t (&masks)[3][step][16]) {
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < static_cast<int>(step); ++v) {
            for (int i = 0; i < 16; ++i) {
                const std::uint32_t at = step * static_cast<std::uint32_t>(i) + offset[c];
                masks[c][v][i] = at / 16 == static_cast<std::uint32_t>(v)
                                     ? static_cast<std::uint8_t>(at % 16)
                                     : 0x80;
            }
        }
    }
}
#endif

#if defined(__wasm_simd128__) && defined(__SSE2__) && !defined(__AVX2__)
// Pixels of three or four bytes in WebAssembly SIMD: its byte swizzle
// gathers each channel of 16 pixels (SSE2 has no byte shuffle, and its path
// takes each channel with shifts by a register, which WebAssembly runs
// slowly), then YccOf8 as in the SSE2 build. Returns the pixels done.
template <std::uint32_t step>
std::uint32_t InterleavedToYcc16Swizzle(const std::uint8_t* pixels, const std::uint32_t* offset,
                                        std::uint32_t n, std::uint8_t* y, std::uint8_t* cb,
                                        std::uint8_t* cr) {
    alignas(16) std::uint8_t masks[3][step][16];
    ChannelShuffleMasks<step>(offset, masks);
    v128_t m[3][step];
    for (int c = 0; c < 3; ++c) {
        for (std::uint32_t v = 0; v < step; ++v) m[c][v] = wasm_v128_load(masks[c][v]);
    }
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const std::uint8_t* p = pixels + step * std::size_t{x};
        v128_t load[step];
        for (std::uint32_t v = 0; v < step; ++v) load[v] = wasm_v128_load(p + 16 * v);
        __m128i lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            v128_t gathered = wasm_i8x16_swizzle(load[0], m[k][0]);
            for (std::uint32_t v = 1; v < step; ++v) {
                gathered = wasm_v128_or(gathered, wasm_i8x16_swizzle(load[v], m[k][v]));
            }
            const __m128i bytes = (__m128i)gathered;
            lo[k] = _mm_unpacklo_epi8(bytes, zero);
            hi[k] = _mm_unpackhi_epi8(bytes, zero);
        }
        YccOf8(lo[0], lo[1], lo[2], y + x, cb == nullptr ? nullptr : cb + x,
               cr == nullptr ? nullptr : cr + x);
        YccOf8(hi[0], hi[1], hi[2], y + x + 8, cb == nullptr ? nullptr : cb + x + 8,
               cr == nullptr ? nullptr : cr + x + 8);
    }
    return x;
}
#endif

#if defined(__AVX512BW__) && defined(__AVX512VBMI__)
// 64 pixels of `step` (3 or 4) bytes at a time with AVX-512: four groups of
// 16 pixels, each one load (masked for three-byte pixels, so that no byte
// past the group is read) whose byte permutations make the (R, G), (G, B)
// and (R, B) pairs of 16-bit lanes of its 16 pixels in order, as
// InterleavedToYcc32 does for eight; byte 2 of each sum is the result, and
// two permutations of two registers each gather those of the 64 pixels.
// Returns the pixels done.
template <std::uint32_t step, bool kColour>
std::uint32_t InterleavedToYcc64(const std::uint8_t* pixels, const std::uint32_t* offset,
                                 std::uint32_t n, std::uint8_t* y, std::uint8_t* cb,
                                 std::uint8_t* cr) {
    alignas(64) std::uint8_t pairIndex[3][64];
    const std::uint32_t pairs[3][2] = {{offset[0], offset[1]}, {offset[1], offset[2]},
                                       {offset[0], offset[2]}};
    for (int k = 0; k < 3; ++k) {
        for (std::uint32_t i = 0; i < 16; ++i) {
            std::uint8_t* word = &pairIndex[k][4 * i];
            word[0] = static_cast<std::uint8_t>(step * i + pairs[k][0]);
            word[1] = 0;
            word[2] = static_cast<std::uint8_t>(step * i + pairs[k][1]);
            word[3] = 0;
        }
    }
    // Bytes 1 and 3 of each 32-bit lane are zero: the high halves of the
    // 16-bit lanes.
    constexpr __mmask64 kLowBytes = 0x5555555555555555ull;
    const __m512i rg = _mm512_load_si512(pairIndex[0]);
    const __m512i gb = _mm512_load_si512(pairIndex[1]);
    const __m512i rb = _mm512_load_si512(pairIndex[2]);
    auto factor = [](std::int32_t first, std::int32_t second) {
        return _mm512_set1_epi32(PairOf(first, second));
    };
    const __m512i y1 = factor(kYr, HighHalf(kYg)), y2 = factor(LowHalf(kYg), kYb);
    const __m512i cb1 = factor(kCbR, HighHalf(kCbB)), cb2 = factor(kCbG, LowHalf(kCbB));
    const __m512i cr1 = factor(HighHalf(kCrR), kCrG), cr2 = factor(LowHalf(kCrR), kCrB);
    // Byte 2 of the 16 lanes of the first register, then of the second.
    alignas(64) std::uint8_t gatherIndex[64];
    for (int i = 0; i < 64; ++i) {
        gatherIndex[i] = static_cast<std::uint8_t>(i < 32 ? 64 * (i / 16) + 4 * (i % 16) + 2 : 0);
    }
    const __m512i gatherAt = _mm512_load_si512(gatherIndex);
    auto gather = [gatherAt](const __m512i* sums) {
        const __m512i low = _mm512_permutex2var_epi8(sums[0], gatherAt, sums[1]);
        const __m512i high = _mm512_permutex2var_epi8(sums[2], gatherAt, sums[3]);
        return _mm512_inserti64x4(low, _mm512_castsi512_si256(high), 1);
    };
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    constexpr __mmask64 kGroupBytes = step == 4 ? ~0ull : (1ull << (16 * step)) - 1;
    std::uint32_t x = 0;
    for (; x + 64 <= n; x += 64) {
        const std::uint8_t* p = pixels + std::size_t{step} * x;
        ReadAhead(p);
        ReadAhead(p + 32 * step);
        __m512i sumY[4], sumCb[4], sumCr[4];
        for (std::uint32_t g = 0; g < 4; ++g) {
            const __m512i v = _mm512_maskz_loadu_epi8(kGroupBytes, p + 16 * step * g);
            const __m512i vrg = _mm512_maskz_permutexvar_epi8(kLowBytes, rg, v);
            const __m512i vgb = _mm512_maskz_permutexvar_epi8(kLowBytes, gb, v);
            sumY[g] = _mm512_add_epi32(_mm512_madd_epi16(vrg, y1), _mm512_madd_epi16(vgb, y2));
            if (kColour) {
                const __m512i vrb = _mm512_maskz_permutexvar_epi8(kLowBytes, rb, v);
                sumCb[g] =
                    _mm512_add_epi32(_mm512_madd_epi16(vrb, cb1), _mm512_madd_epi16(vgb, cb2));
                sumCr[g] =
                    _mm512_add_epi32(_mm512_madd_epi16(vrg, cr1), _mm512_madd_epi16(vrb, cr2));
            }
        }
        _mm512_storeu_si512(y + x, gather(sumY));
        if (kColour) {
            _mm512_storeu_si512(cb + x, _mm512_xor_si512(gather(sumCb), flip));
            _mm512_storeu_si512(cr + x, _mm512_xor_si512(gather(sumCr), flip));
        }
    }
    return x;
}
#endif

inline void InterleavedToYccImpl(const std::uint8_t* pixels, std::uint32_t step,
                                 const std::uint32_t* offset, std::uint32_t n, std::uint8_t* y,
                                 std::uint8_t* cb, std::uint8_t* cr) {
    std::uint32_t x = 0;
#if defined(__SSE2__) && !defined(__AVX2__)
#if defined(__wasm_simd128__)
    if (step == 3) {
        x = InterleavedToYcc16Swizzle<3>(pixels, offset, n, y, cb, cr);
    } else if (step == 4) {
        x = InterleavedToYcc16Swizzle<4>(pixels, offset, n, y, cb, cr);
    }
#else
    if (step == 3) {
        x = InterleavedToYcc8<3>(pixels, offset, n, y, cb, cr);
    } else if (step == 4) {
        x = InterleavedToYcc8<4>(pixels, offset, n, y, cb, cr);
    }
#endif
#endif
#if defined(__AVX2__)
#if defined(__AVX512BW__) && defined(__AVX512VBMI__)
    if (step == 3) {
        x = cb != nullptr ? InterleavedToYcc64<3, true>(pixels, offset, n, y, cb, cr)
                          : InterleavedToYcc64<3, false>(pixels, offset, n, y, cb, cr);
    } else if (step == 4) {
        x = cb != nullptr ? InterleavedToYcc64<4, true>(pixels, offset, n, y, cb, cr)
                          : InterleavedToYcc64<4, false>(pixels, offset, n, y, cb, cr);
    }
#endif
    {
        // What the 64-pixel steps leave (with AVX-512), 32 at a time.
        const std::uint8_t* rest = pixels + std::size_t{step} * x;
        std::uint8_t* restCb = cb == nullptr ? nullptr : cb + x;
        std::uint8_t* restCr = cr == nullptr ? nullptr : cr + x;
        const std::uint32_t left = n - x;
        if (step == 3) {
            x += cb != nullptr ? InterleavedToYcc32<3, true>(rest, offset, left, y + x, restCb, restCr)
                               : InterleavedToYcc32<3, false>(rest, offset, left, y + x, restCb, restCr);
        } else if (step == 4) {
            x += cb != nullptr ? InterleavedToYcc32<4, true>(rest, offset, left, y + x, restCb, restCr)
                               : InterleavedToYcc32<4, false>(rest, offset, left, y + x, restCb, restCr);
        }
    }
    // What the 32-pixel steps leave, 16 pixels at a time; the shuffles are
    // made only for a row that has such a rest.
    if (step == 3 && x + 16 <= n) {
        alignas(16) std::uint8_t masks[3][3][16];
        ChannelShuffleMasks<3>(offset, masks);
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
    } else if (step == 4 && x + 16 <= n) {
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

}  // namespace
}  // namespace zel
