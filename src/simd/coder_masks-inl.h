// The fast block coder's non-zero masks: the mask of a block in natural
// order, as the kernels give it, turned into zig-zag order and cut to a
// scan's band; one 64-bit word, or two 32-bit halves on 32-bit x86. For the
// instruction set of the including file (coder-inl.h); internal linkage and
// no library templates, as there.
#pragma once

#include <cstdint>

#include "simd/coder_bits-inl.h"
#include "tables/zigzag.h"

namespace zel {
namespace {

// --- the non-zero mask in zig-zag order -----------------------------------

// Natural index of the coefficient at zig-zag position k. The pointer is
// taken at compile time, so no member of std::array is built into this file.
constexpr const std::uint8_t* kNaturalOf = kZigzag.data();

#if ZEL_CODER_HALVES
// A mask as two 32-bit words: bits 0 ... 31 and 32 ... 63.
struct MaskHalves {
    std::uint32_t low, high;
};
#endif

#if defined(__AVX2__)
// Byte j of the first vector holds, for zig-zag position j (and 32 + j in
// the second), the byte of the natural mask that has its bit and that bit.
struct ZigzagSelect {
    alignas(32) std::uint8_t byteOf[64];
    alignas(32) std::uint8_t bitOf[64];
};

constexpr ZigzagSelect MakeZigzagSelect() {
    ZigzagSelect select{};
    for (int k = 0; k < 64; ++k) {
        select.byteOf[k] = static_cast<std::uint8_t>(kNaturalOf[k] >> 3);
        select.bitOf[k] = static_cast<std::uint8_t>(1u << (kNaturalOf[k] & 7));
    }
    return select;
}

constexpr ZigzagSelect kZigzagSelect = MakeZigzagSelect();

// Every byte of the mask sits in each 16-byte lane, so one in-lane shuffle
// fetches the byte of each zig-zag bit; a compare with its bit sets the
// whole byte, and the byte signs make the mask: zig-zag positions 0 ... 31
// in the low half, 32 ... 63 in the high one.
#if ZEL_CODER_HALVES
inline MaskHalves ToZigzag(const std::uint64_t* natural) {
    const __m256i all =
        _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(natural)));
    const auto* byteOf = reinterpret_cast<const __m256i*>(kZigzagSelect.byteOf);
    const auto* bitOf = reinterpret_cast<const __m256i*>(kZigzagSelect.bitOf);
    const __m256i bitLow = _mm256_load_si256(bitOf);
    const __m256i bitHigh = _mm256_load_si256(bitOf + 1);
    const __m256i low = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(all, _mm256_load_si256(byteOf)), bitLow), bitLow);
    const __m256i high = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(all, _mm256_load_si256(byteOf + 1)), bitHigh),
        bitHigh);
    return MaskHalves{static_cast<std::uint32_t>(_mm256_movemask_epi8(low)),
                      static_cast<std::uint32_t>(_mm256_movemask_epi8(high))};
}
#else
inline std::uint64_t ToZigzag(std::uint64_t natural) {
    const __m256i all = _mm256_set1_epi64x(static_cast<long long>(natural));
    const auto* byteOf = reinterpret_cast<const __m256i*>(kZigzagSelect.byteOf);
    const auto* bitOf = reinterpret_cast<const __m256i*>(kZigzagSelect.bitOf);
    const __m256i bitLow = _mm256_load_si256(bitOf);
    const __m256i bitHigh = _mm256_load_si256(bitOf + 1);
    const __m256i low = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(all, _mm256_load_si256(byteOf)), bitLow), bitLow);
    const __m256i high = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(all, _mm256_load_si256(byteOf + 1)), bitHigh),
        bitHigh);
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high)))
               << 32 |
           static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
}
#endif
#else
// The row tables of the zig-zag order (tables/zigzag.h), made when compiled.
constexpr ZigzagBits kZigzagBits = MakeZigzagBits();

#if ZEL_CODER_HALVES
// The rows' entries ORed as 64-bit lanes, each row's byte read from memory.
inline MaskHalves ToZigzag(const std::uint64_t* natural) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(natural);  // little-endian
    __m128i mask = _mm_setzero_si128();
    for (int row = 0; row < 8; ++row) {
        mask = _mm_or_si128(mask, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                                      &kZigzagBits.of[row][bytes[row]])));
    }
    return MaskHalves{static_cast<std::uint32_t>(_mm_cvtsi128_si32(mask)),
                      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_epi64(mask, 32)))};
}
#else
inline std::uint64_t ToZigzag(std::uint64_t natural) {
    std::uint64_t mask = 0;
    for (int row = 0; row < 8; ++row) mask |= kZigzagBits.of[row][(natural >> (8 * row)) & 0xFF];
    return mask;
}
#endif
#endif

#if ZEL_CODER_HALVES
// The band of a scan as a mask (bits start ... end), and a mask cut to it.
inline MaskHalves BandOf(std::uint32_t start, std::uint32_t end) {
    std::uint64_t band = ~std::uint64_t{0} << start;
    if (end < 63) band &= (std::uint64_t{1} << (end + 1)) - 1u;
    return MaskHalves{static_cast<std::uint32_t>(band), static_cast<std::uint32_t>(band >> 32)};
}

inline MaskHalves Within(MaskHalves mask, MaskHalves band) {
    return MaskHalves{mask.low & band.low, mask.high & band.high};
}

// The zig-zag masks, cut to the band, of the n blocks of order[0 ... n - 1]
// (block index << 2 | component).
ZEL_CODER_NOINLINE void ZigzagMasks(const std::uint64_t* masks, const std::uint32_t* order,
                                    std::uint32_t n, MaskHalves band, MaskHalves* out) {
    for (std::uint32_t t = 0; t < n; ++t) out[t] = Within(ToZigzag(masks + (order[t] >> 2)), band);
}
#endif

}  // namespace
}  // namespace zel
