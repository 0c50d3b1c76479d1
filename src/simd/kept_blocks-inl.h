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

// A value u after `run` zeros as keepRow leaves it for the coder
// (kept_blocks.h): its extra bits, its entry in the AC table and its ZRLs.
inline std::uint32_t KeptValue(std::int32_t u, std::uint32_t run) {
    const AcValueCode& value = kAcValueCodes.of[static_cast<std::uint32_t>(u) & 4095u];
#if ZEL_CODER_HALVES
    const std::uint32_t packed = value;
#else
    const std::uint32_t packed = value.extra | std::uint32_t{value.category16} << kKeptValueEntryShift;
#endif
    return packed + ((run & 15u) << kKeptValueEntryShift) + ((run >> 4) << kKeptValueZrlShift);
}

// Adds the AC symbols of one block to two copies of its table (kStore: and
// writes its values to `values`); returns the values written.
template <bool kStore>
inline std::size_t CountBlock(const std::int32_t* block, std::uint64_t zigzag, std::uint64_t* even,
                              std::uint64_t* odd, std::uint64_t& zrl, std::uint64_t& eob,
                              [[maybe_unused]] std::uint32_t* values) {
    std::uint64_t left = zigzag & ~std::uint64_t{1};
    eob += (left >> 63) ^ 1u;
    std::uint32_t next = 1;  // first position not yet covered
    std::size_t n = 0;
    while (left != 0) {
        auto k = static_cast<std::uint32_t>(LowestBit(left));
        left &= left - 1;
        std::uint32_t run = k - next;
        next = k + 1;
        zrl += run >> 4;
        if constexpr (kStore) {
            const std::uint32_t value = KeptValue(block[kNaturalOf[k]], run);
            values[n++] = value;
            ++even[(value >> kKeptValueEntryShift) & 255u];
        } else {
            ++even[AcSymbol(block[kNaturalOf[k]], run & 15)];
        }
        if (left == 0) break;
        k = static_cast<std::uint32_t>(LowestBit(left));
        left &= left - 1;
        run = k - next;
        next = k + 1;
        zrl += run >> 4;
        if constexpr (kStore) {
            const std::uint32_t value = KeptValue(block[kNaturalOf[k]], run);
            values[n++] = value;
            ++odd[(value >> kKeptValueEntryShift) & 255u];
        } else {
            ++odd[AcSymbol(block[kNaturalOf[k]], run & 15)];
        }
    }
    if constexpr (kStore) {
        if (n != 0) values[n - 1] |= kKeptValueLast;
    }
    return n;
}

template <bool kStore>
std::size_t KeepRowWith(const RowToKeep& row, std::int16_t* kept, SymbolCopies* counts, std::uint32_t* values,
                        [[maybe_unused]] std::int16_t* dcs) {
    std::uint64_t zrl[2] = {0, 0};
    std::uint64_t eob[2] = {0, 0};
    std::int32_t lastDc[4] = {counts->lastDc[0], counts->lastDc[1], counts->lastDc[2], counts->lastDc[3]};
    std::size_t b = 0;
    std::size_t written = 0;
    while (b < row.count) {
        for (std::uint32_t at = 0; at < row.period && b < row.count; ++at, ++b) {
            const std::int32_t* block = row.blocks + 64 * b;
            if constexpr (kStore) {
                dcs[b] = static_cast<std::int16_t>(block[0]);
            } else {
                PackBlock(block, kept + 64 * b);
            }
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
            written += CountBlock<kStore>(block, ZigzagOf(row.masks + b), pair, pair + 256, zrl[t], eob[t],
                                          values + written);
        }
    }
    for (std::size_t t = 0; t < 2; ++t) {
        counts->zrl[t] += zrl[t];
        counts->eob[t] += eob[t];
    }
    for (int c = 0; c < 4; ++c) counts->lastDc[c] = lastDc[c];
    return written;
}

std::size_t KeepRowImpl(const RowToKeep& row, std::int16_t* kept, SymbolCopies* counts, std::uint32_t* values,
                        std::int16_t* dcs) {
    if (counts == nullptr) {
        for (std::size_t b = 0; b < row.count; ++b) PackBlock(row.blocks + 64 * b, kept + 64 * b);
        return 0;
    }
    return values != nullptr ? KeepRowWith<true>(row, kept, counts, values, dcs)
                             : KeepRowWith<false>(row, kept, counts, nullptr, nullptr);
}

// Puts one value keepRow left: its ZRLs (kFlushed: the writer holds fewer
// than 8 bits already), then its symbol with its extra bits.
template <bool kFlushed>
inline void PutKeptValue(BitWriter& writer, std::uint32_t value, const CodeEntry* codes) {
    std::uint32_t zrls = (value >> kKeptValueZrlShift) & 3u;
    if (ZEL_CODER_UNLIKELY(zrls != 0)) {
        // Up to three ZRLs, 48 bits at most, between flushes.
        if constexpr (!kFlushed) writer.Flush();
        do {
            writer.Put(codes[15].bits, codes[15].length);
        } while (--zrls != 0);
        writer.Flush();
    }
    const CodeEntry entry = codes[(value >> kKeptValueEntryShift) & 255u];
    writer.Put(entry.bits | (value & 0xFFFFu), entry.length);
}

void CodeValuesRowImpl(const KeptScanBlocks& in, const std::uint32_t* values, std::uint32_t scan, ScanState& state,
                       const ScanScript& script, const CoderTables& tables) {
    const CodeEntry* dcCodes[4] = {};
    const CodeEntry* acCodes[4] = {};
    std::int32_t lastDc[4] = {};
    for (int j = 0; j < kMaxComponents; ++j) {
        dcCodes[j] = tables.dc[script.dcTableSelector[j][scan] & 1];
        acCodes[j] = tables.ac[script.acTableSelector[j][scan] & 1];
        lastDc[j] = state.lastDc[j];
    }
    BitWriter writer;
    writer.Load(state, scan);
    for (std::uint32_t i = 0; i < in.count; ++i) {
        if (ZEL_CODER_UNLIKELY(!writer.HasRoom())) {
            writer.Store(state, scan);
            ReserveRoom(state, scan, BitWriter::kRoom);
            writer.Load(state, scan);
        }
        const std::uint32_t entry = in.order[i];
        const std::uint32_t j = entry & 3;
        const std::uint64_t mask = in.masks[entry >> 2];
        const std::int32_t u = in.blocks[entry >> 2];
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(u) + static_cast<std::uint32_t>(u >> 31));
        PutDc(writer, static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(lastDc[j]), dcCodes[j]);
        lastDc[j] = v;
        const CodeEntry* codes = acCodes[j];
        // The block has AC values when its mask has bits but the DC one; the
        // last is marked. The first value pairs with the DC symbol.
        if ((mask & ~std::uint64_t{1}) != 0) {
            std::uint32_t value = *values++;
            PutKeptValue<false>(writer, value, codes);
            writer.Flush();
            while ((value & kKeptValueLast) == 0) {
                value = *values++;
                PutKeptValue<true>(writer, value, codes);
                if ((value & kKeptValueLast) != 0) break;
                value = *values++;
                PutKeptValue<false>(writer, value, codes);
                writer.Flush();
            }
        }
        // The block does not end on a value (position 63 is the same in
        // both orders): EOB.
        if ((mask >> 63) == 0) writer.Put(codes[0].bits, codes[0].length);
        writer.Flush();
    }
    writer.Store(state, scan);
    for (int j = 0; j < kMaxComponents; ++j) state.lastDc[j] = lastDc[j];
}

constexpr KeptBlockKernels MakeKeptBlockKernels() {
    return KeptBlockKernels{&KeepRowImpl, &CodeScanRowImpl<KeptScanBlocks>, &CodeValuesRowImpl};
}

}  // namespace
}  // namespace zel
