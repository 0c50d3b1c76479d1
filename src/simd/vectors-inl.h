// The vector types and the loads and stores of bytes that the kernel
// headers share, for the instruction set of the including file: GNU vector
// extensions, with SSE2 and AVX2 intrinsics where the target has them. The
// kernels need GCC or clang.
#pragma once

#if !defined(__GNUC__)
#error "the SIMD kernels need GCC or clang (GNU vector extensions)"
#endif

#include <cstdint>
#include <cstring>

#if defined(__AVX2__) || defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

// The vector helpers are all internal: the note that 32-byte vectors pass
// differently with and without AVX concerns no caller. GCC reports it at the
// end of the file, so it stays off for the rest of the including file; clang
// reports it per function and takes the same pragma.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zel {
namespace {

// Eight 32-bit lanes: one block row, or eight pixels of a colour row.
typedef std::int32_t V8 __attribute__((vector_size(32)));
typedef std::uint8_t B8 __attribute__((vector_size(8)));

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

#if defined(__AVX2__)
// One register of two 128-bit halves.
inline __m256i Join(__m128i low, __m128i high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}
#endif

}  // namespace
}  // namespace zel
