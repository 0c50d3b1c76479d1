// Body of the kept blocks' kernels (kept_blocks.h), compiled once per
// instruction set: included by coder_baseline.cpp and coder_avx2.cpp beside
// the block coder, with its helpers. Internal linkage and no library
// templates, as in coder-inl.h.
//
// Packing to 16 bits is a vector move, and the coder's body codes the kept
// blocks as they are (coder-inl.h, its coefficient type 16 bits). The counts walk
// the zig-zag non-zero mask with bit scans (each block's DC difference
// first, counted in one of four copies by block): a symbol is the run since the
// last value and the value's category, its count one increment into one of
// four copies of the table (the values of a block alternate between two
// copies, and blocks alternate between the pairs), the ZRLs and EOBs added
// up in registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/coder-inl.h"
#include "simd/kept_blocks.h"

namespace zel {
namespace {

// A block's 64 coefficients as 16 bits (they fit: every magnitude is below
// 2048, so the saturating packs change nothing).
inline void PackBlock(const std::int32_t* block, std::int16_t* kept) {
#if defined(__AVX2__)
    for (int i = 0; i < 64; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i + 8));
        // The pack works within 128-bit lanes: a0-3 b0-3 | a4-7 b4-7.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + i), packed);
    }
#elif defined(__SSE2__)
    for (int i = 0; i < 64; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + i), _mm_packs_epi32(a, b));
    }
#else
    for (int i = 0; i < 64; ++i) kept[i] = static_cast<std::int16_t>(block[i]);
#endif
}

// The natural non-zero mask of a block in zig-zag order.
inline std::uint64_t ZigzagOf(const std::uint64_t* natural) {
#if ZEL_CODER_HALVES
    const MaskHalves halves = ToZigzag(natural);
    return std::uint64_t{halves.high} << 32 | halves.low;
#else
    return ToZigzag(*natural);
#endif
}

// The symbol of a value u after `run` zeros (run < 16) as the coder's AC
// table has it: 16 times the value's category, plus the run (the coder's
// table of values gives the first).
inline std::size_t AcSymbol(std::int32_t u, std::uint32_t run) {
    const AcValueCode& value = kAcValueCodes.of[static_cast<std::uint32_t>(u) & 4095u];
#if ZEL_CODER_HALVES
    return std::size_t{(value >> 16) + run};
#else
    return std::size_t{value.category16 + run};
#endif
}

// Adds the AC symbols of one block to two copies of its table.
inline void CountBlock(const std::int32_t* block, std::uint64_t zigzag, std::uint64_t* even,
                       std::uint64_t* odd, std::uint64_t& zrl, std::uint64_t& eob) {
    std::uint64_t left = zigzag & ~std::uint64_t{1};
    eob += (left >> 63) ^ 1u;
    std::uint32_t next = 1;  // first position not yet covered
    while (left != 0) {
        auto k = static_cast<std::uint32_t>(LowestBit(left));
        left &= left - 1;
        std::uint32_t run = k - next;
        next = k + 1;
        zrl += run >> 4;
        ++even[AcSymbol(block[kNaturalOf[k]], run & 15)];
        if (left == 0) break;
        k = static_cast<std::uint32_t>(LowestBit(left));
        left &= left - 1;
        run = k - next;
        next = k + 1;
        zrl += run >> 4;
        ++odd[AcSymbol(block[kNaturalOf[k]], run & 15)];
    }
}

void KeepRowImpl(const RowToKeep& row, std::int16_t* kept, SymbolCopies* counts) {
    if (counts == nullptr) {
        for (std::size_t b = 0; b < row.count; ++b) PackBlock(row.blocks + 64 * b, kept + 64 * b);
        return;
    }
    std::uint64_t zrl[2] = {0, 0};
    std::uint64_t eob[2] = {0, 0};
    std::int32_t lastDc[4] = {counts->lastDc[0], counts->lastDc[1], counts->lastDc[2], counts->lastDc[3]};
    std::size_t b = 0;
    while (b < row.count) {
        for (std::uint32_t at = 0; at < row.period && b < row.count; ++at, ++b) {
            const std::int32_t* block = row.blocks + 64 * b;
            PackBlock(block, kept + 64 * b);
            // The DC difference: a negative value is coded as u - 1.
            const std::int32_t u = block[0];
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(u) + static_cast<std::uint32_t>(u >> 31));
            const std::uint32_t c = row.componentOf[at] & 3u;
            const std::uint32_t diff = static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(lastDc[c]);
            lastDc[c] = v;
            const std::uint32_t sign = static_cast<std::uint32_t>(static_cast<std::int32_t>(diff) >> 31);
            ++counts->dc[row.dcTableOf[at] & 1u][b & 3][BitWidth((diff ^ sign) - sign) & 15];
            const std::size_t t = row.acTableOf[at] & 1u;
            std::uint64_t* const pair = counts->of[t][2 * (b & 1)];
            CountBlock(block, ZigzagOf(row.masks + b), pair, pair + 256, zrl[t], eob[t]);
        }
    }
    for (std::size_t t = 0; t < 2; ++t) {
        counts->zrl[t] += zrl[t];
        counts->eob[t] += eob[t];
    }
    for (int c = 0; c < 4; ++c) counts->lastDc[c] = lastDc[c];
}

constexpr KeptBlockKernels MakeKeptBlockKernels() {
    return KeptBlockKernels{&KeepRowImpl, &CodeScanRowImpl<KeptScanBlocks>};
}

}  // namespace
}  // namespace zel
