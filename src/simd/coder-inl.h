// Body of the fast block coder, compiled once per instruction set: included
// by coder_baseline.cpp (SSE2 on x86, the build's default target elsewhere)
// and by coder_avx2.cpp (built for AVX2, BMI1, BMI2, POPCNT and, with GCC,
// LZCNT). Everything here has internal linkage, so no out-of-line copy built
// for one instruction set can stand in for another; for the same reason
// this file uses no library templates.
//
// Bit budget. A symbol with its extra bits takes at most 16 + 12 = 28 bits:
// code lengths are cut to 16, an AC value u (|u| < 2048) is coded with the
// magnitude |u| + 1 when negative, so in at most 12 extra bits, and a DC
// difference of two such values, |d| < 4096, in at most 12. The accumulator
// holds fewer than 8 bits after a flush, so two symbols always fit in its 64
// bits (7 + 2 * 28 = 63): the coder flushes once per two symbols.
//
// With 32-bit registers (x86 in 32-bit mode) the 64 bits would be pairs of
// registers, and the 64-bit masks pairs too, with calls into the compiler's
// run-time library for their lowest bits. There the accumulator lives in the
// low 64 bits of a vector register instead (shifts and ORs of 64-bit lanes
// are single instructions from SSE2 on), and each mask is taken as two
// 32-bit halves, positions 0 ... 31 and then 32 ... 63; the bits written are
// the same, only the points where whole bytes go out differ.
//
// The bit packing is in coder_bits-inl.h, the masks in coder_masks-inl.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/coder.h"
#include "simd/coder_bits-inl.h"
#include "simd/coder_masks-inl.h"

namespace zel {
namespace {

// --- block coding -----------------------------------------------------------

// Category and extra bits of every AC value u in -2048 ... 2047, entry
// u & 4095: the extra bits and 16 times the category. A negative u is coded
// as u - 1, so with the magnitude |u| + 1 and the extra bits of u - 2.
// Values outside the range wrap into it: wrong bits, never a read out of
// bounds. With 32-bit registers one 32-bit entry holds both, the extra bits
// in its low half (one load and one register fewer); with 64-bit ones two
// 16-bit fields.
#if ZEL_CODER_HALVES
using AcValueCode = std::uint32_t;

constexpr AcValueCode MakeAcValueCode(std::uint32_t extra, std::uint32_t category16) {
    return extra | category16 << 16;
}
#else
struct AcValueCode {
    std::uint16_t extra;
    std::uint16_t category16;
};

constexpr AcValueCode MakeAcValueCode(std::uint32_t extra, std::uint32_t category16) {
    return AcValueCode{static_cast<std::uint16_t>(extra), static_cast<std::uint16_t>(category16)};
}
#endif

struct AcValueCodes {
    AcValueCode of[4096];
};

constexpr AcValueCodes MakeAcValueCodes() {
    AcValueCodes codes{};
    for (std::int32_t i = 1; i < 4096; ++i) {
        const std::int32_t u = i < 2048 ? i : i - 4096;
        const std::int32_t magnitude = u > 0 ? u : 1 - u;
        std::uint32_t category = 0;
        while ((magnitude >> category) != 0) ++category;
        const auto extra =
            static_cast<std::uint32_t>(u > 0 ? u : u - 2) & ((1u << category) - 1u);
        codes.of[i] = MakeAcValueCode(extra, 16 * category);
    }
    return codes;
}

constexpr AcValueCodes kAcValueCodes = MakeAcValueCodes();

// Puts the symbol of the non-zero AC value at zig-zag position k after a run
// of zeros since position `next`, with its ZRLs, and its extra bits. The AC
// table is laid out by category, then run: entry category * 16 + run. The
// block's coefficients are 32 bits as the transform gives them, or 16 as an
// optimized encode keeps them.
template <bool kFlushed, typename Coefficient>
inline void PutAcValue(BitWriter& writer, const Coefficient* block, const CodeEntry* codes,
                       std::size_t k, std::size_t next) {
    std::size_t run = k - next;
    if (ZEL_CODER_UNLIKELY(run >= 16)) {
        // Up to three ZRLs, 48 bits at most, between flushes (kFlushed: the
        // writer holds fewer than 8 bits already).
        if constexpr (!kFlushed) writer.Flush();
        do {
            writer.Put(codes[15].bits, codes[15].length);
            run -= 16;
        } while (run >= 16);
        writer.Flush();
    }
    const AcValueCode& value =
        kAcValueCodes.of[static_cast<std::uint32_t>(block[kNaturalOf[k]]) & 4095u];
#if ZEL_CODER_HALVES
    const CodeEntry entry = codes[std::size_t{value >> 16} + run];
    writer.Put(entry.bits | (value & 0xFFFFu), entry.length);
#else
    const CodeEntry entry = codes[std::size_t{value.category16} + run];
    writer.Put(entry.bits | value.extra, entry.length);
#endif
}

// The DC difference d of a component: category |d|, extra bits d or d - 1.
inline void PutDc(BitWriter& writer, std::uint32_t diff, const CodeEntry* codes) {
    const std::uint32_t sign = static_cast<std::uint32_t>(static_cast<std::int32_t>(diff) >> 31);
    const std::uint32_t magnitude = (diff ^ sign) - sign;
    const std::uint32_t category = BitWidth(magnitude);
    const CodeEntry entry = codes[category & 15];
    writer.Put(entry.bits | LowBits(diff + sign, category), entry.length);
}

#if ZEL_CODER_HALVES
// The AC values of one block, mask in halves: the low half's values two
// symbols to a flush, then the high half's. The writer holds fewer than 8
// bits at the start of each half (with kDc the first value pairs with the
// DC symbol already put); after the high half at most one symbol is
// pending.
template <bool kDc, typename Coefficient>
inline std::size_t PutAcValues(BitWriter& writer, const Coefficient* block,
                               const CodeEntry* codes, MaskHalves mask, std::size_t next) {
    std::uint32_t word = mask.low;
    if constexpr (kDc) {
        if (word != 0) {
            const std::size_t k = LowestBit32(word);
            word &= word - 1;
            PutAcValue<false>(writer, block, codes, k, next);
            next = k + 1;
            writer.Flush();
        } else if (mask.high != 0) {
            writer.Flush();
        }
    }
    while (word != 0) {
        const std::size_t k = LowestBit32(word);
        word &= word - 1;
        PutAcValue<true>(writer, block, codes, k, next);
        next = k + 1;
        if (word == 0) {
            writer.Flush();
            break;
        }
        const std::size_t k2 = LowestBit32(word);
        word &= word - 1;
        PutAcValue<false>(writer, block, codes, k2, next);
        next = k2 + 1;
        writer.Flush();
    }
    word = mask.high;
    while (word != 0) {
        const std::size_t k = 32 + LowestBit32(word);
        word &= word - 1;
        PutAcValue<true>(writer, block, codes, k, next);
        next = k + 1;
        if (word == 0) break;
        const std::size_t k2 = 32 + LowestBit32(word);
        word &= word - 1;
        PutAcValue<false>(writer, block, codes, k2, next);
        next = k2 + 1;
        writer.Flush();
    }
    return next;
}

// What the blocks of one scan share: their code tables, the components' DC
// predictions and the band.
struct ScanCodes {
    const CodeEntry* dc[4];
    const CodeEntry* ac[4];
    std::int32_t lastDc[4];
    std::uint32_t start, end;
};

// One block of the scan: DC when the band starts at 0 (kDc), the AC values
// of the band with an EOB where it does not end on a value (kAc), then the
// complete bytes written out.
template <bool kDc, bool kAc, typename Coefficient>
inline void CodeBlock(BitWriter& writer, ScanCodes& scan, const Coefficient* block,
                      std::uint32_t j, [[maybe_unused]] MaskHalves mask) {
    if constexpr (kDc) {
        const std::int32_t u = block[0];
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(u) +
                                                 static_cast<std::uint32_t>(u >> 31));
        PutDc(writer, static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(scan.lastDc[j]),
              scan.dc[j]);
        scan.lastDc[j] = v;
    }
    if constexpr (kAc) {
        const CodeEntry* codes = scan.ac[j];
        // First position not yet covered.
        const std::size_t next = PutAcValues<kDc>(writer, block, codes, mask, scan.start);
        if (next <= scan.end) writer.Put(codes[0].bits, codes[0].length);
    }
    writer.Flush();
}

// Codes the blocks of one scan: DC when the band starts at 0 (kDc), AC
// values of the band [max(Ss, 1), Se] when it has any (kAc). The zig-zag
// masks of a run of blocks are made first, in a function of their own, so
// that the coding loop keeps its few registers for the bits and holds no
// vector constants of the masks.
template <bool kDc, bool kAc, typename Blocks>
void CodeScanRowWith(const Blocks& in, std::uint32_t s, ScanState& state,
                     const ScanScript& script, const CoderTables& tables) {
    ScanCodes scan;
    for (int j = 0; j < kMaxComponents; ++j) {
        scan.dc[j] = tables.dc[script.dcTableSelector[j][s] & 1];
        scan.ac[j] = tables.ac[script.acTableSelector[j][s] & 1];
        scan.lastDc[j] = state.lastDc[j];
    }
    scan.start = script.scanSs[s] == 0 ? 1u : script.scanSs[s];
    scan.end = script.scanSe[s];
    const MaskHalves band = BandOf(scan.start, scan.end);

    BitWriter writer;
    writer.Load(state, s);
    constexpr std::uint32_t kRun = 32;
    MaskHalves runMasks[kRun];
    for (std::uint32_t first = 0; first < in.count; first += kRun) {
        const std::uint32_t n = in.count - first < kRun ? in.count - first : kRun;
        if constexpr (kAc) ZigzagMasks(in.masks, in.order + first, n, band, runMasks);
        for (std::uint32_t t = 0; t < n; ++t) {
            if (ZEL_CODER_UNLIKELY(!writer.HasRoom())) {
                writer.Store(state, s);
                ReserveRoom(state, s, BitWriter::kRoom);
                writer.Load(state, s);
            }
            const std::uint32_t entry = in.order[first + t];
            CodeBlock<kDc, kAc>(writer, scan, in.blocks + std::size_t{64} * (entry >> 2),
                                entry & 3, runMasks[t]);
        }
    }
    writer.Store(state, s);
    for (int j = 0; j < kMaxComponents; ++j) state.lastDc[j] = scan.lastDc[j];
}
#else
// Codes the blocks of one scan: DC when the band starts at 0 (kDc), AC
// values of the band [max(Ss, 1), Se] when it has any (kAc).
template <bool kDc, bool kAc, typename Blocks>
void CodeScanRowWith(const Blocks& in, std::uint32_t scan, ScanState& state,
                     const ScanScript& script, const CoderTables& tables) {
    const CodeEntry* dcCodes[4] = {};
    const CodeEntry* acCodes[4] = {};
    std::int32_t lastDc[4] = {};
    for (int j = 0; j < kMaxComponents; ++j) {
        dcCodes[j] = tables.dc[script.dcTableSelector[j][scan] & 1];
        acCodes[j] = tables.ac[script.acTableSelector[j][scan] & 1];
        lastDc[j] = state.lastDc[j];
    }
    const std::uint32_t start = script.scanSs[scan] == 0 ? 1u : script.scanSs[scan];
    const std::uint32_t end = script.scanSe[scan];
    std::uint64_t band = ~std::uint64_t{0} << start;
    if (end < 63) band &= (std::uint64_t{1} << (end + 1)) - 1u;

    BitWriter writer;
    writer.Load(state, scan);
    const std::uint32_t* const order = in.order;
    const std::uint32_t count = in.count;
    const auto* const blocks = in.blocks;
    const std::uint64_t* const masks = in.masks;
    // The zig-zag mask of the next block is made while this one is coded:
    // it heads the longest chain of a block's work.
    std::uint64_t nextMask = 0;
    if (kAc && count != 0) nextMask = ToZigzag(masks[order[0] >> 2]) & band;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (ZEL_CODER_UNLIKELY(!writer.HasRoom())) {
            writer.Store(state, scan);
            ReserveRoom(state, scan, BitWriter::kRoom);
            writer.Load(state, scan);
        }
        const std::uint32_t entry = order[i];
        const std::uint32_t index = entry >> 2;
        const std::uint32_t j = entry & 3;
        const auto* block = blocks + std::size_t{64} * index;
        [[maybe_unused]] std::uint64_t mask = nextMask;
        if constexpr (kAc) {
            const std::uint32_t following = order[i + 1 < count ? i + 1 : i];
            nextMask = ToZigzag(masks[following >> 2]) & band;
        }

        if constexpr (kDc) {
            const std::int32_t u = block[0];
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(u) +
                                                     static_cast<std::uint32_t>(u >> 31));
            PutDc(writer, static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(lastDc[j]),
                  dcCodes[j]);
            lastDc[j] = v;
        }
        if constexpr (kAc) {
            const CodeEntry* codes = acCodes[j];
            std::size_t next = start;  // first position not yet covered
            if constexpr (kDc) {
                // The first value pairs with the DC symbol.
                if (mask != 0) {
                    const std::size_t k = LowestBit(mask);
                    mask &= mask - 1;
                    PutAcValue<false>(writer, block, codes, k, next);
                    next = k + 1;
                    writer.Flush();
                }
            }
            while (mask != 0) {
                const std::size_t k = LowestBit(mask);
                mask &= mask - 1;
                PutAcValue<true>(writer, block, codes, k, next);
                next = k + 1;
                if (mask == 0) break;
                const std::size_t k2 = LowestBit(mask);
                mask &= mask - 1;
                PutAcValue<false>(writer, block, codes, k2, next);
                next = k2 + 1;
                writer.Flush();
            }
            // The band does not end on a value: EOB.
            if (next <= end) writer.Put(codes[0].bits, codes[0].length);
        }
        writer.Flush();
    }
    writer.Store(state, scan);
    for (int j = 0; j < kMaxComponents; ++j) state.lastDc[j] = lastDc[j];
}
#endif

// The blocks as ScanBlocks gives them, or any list of the same members
// (kept_blocks.h: 16-bit blocks).
template <typename Blocks>
void CodeScanRowImpl(const Blocks& in, std::uint32_t scan, ScanState& state,
                     const ScanScript& script, const CoderTables& tables) {
    const bool dc = script.scanSs[scan] == 0;
    const std::uint32_t start = dc ? 1u : script.scanSs[scan];
    const bool ac = script.scanSe[scan] >= start;
    if (dc) {
        if (ac) {
            CodeScanRowWith<true, true>(in, scan, state, script, tables);
        } else {
            CodeScanRowWith<true, false>(in, scan, state, script, tables);
        }
    } else if (ac) {
        CodeScanRowWith<false, true>(in, scan, state, script, tables);
    } else {
        CodeScanRowWith<false, false>(in, scan, state, script, tables);
    }
}

constexpr BlockCoder MakeBlockCoder() {
#if defined(__LZCNT__)
    constexpr bool usesLzcnt = true;
#else
    constexpr bool usesLzcnt = false;
#endif
    return BlockCoder{&CodeScanRowImpl<ScanBlocks>, usesLzcnt};
}

}  // namespace
}  // namespace zel
