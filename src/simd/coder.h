// The fast block coder: finds the non-zero coefficients of a block through a
// bit mask, codes a Huffman symbol and its extra bits with one table entry
// and packs bits through a 64-bit accumulator that is emptied of its whole
// bytes without a branch, a zero stuffed after every 0xFF byte. It writes the
// same bits into the same scan buffers as EncodeBlock and PutBits.
//
// The coder is compiled once per instruction set (see coder-inl.h); a
// BlockCoder is one build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/layout.h"
#include "stream/scan_state.h"
#include "tables/huffman_tables.h"

namespace zel {

// A symbol's code moved up past the extra bits that follow it, and the
// length of both together. Code lengths are cut to 16 bits and codes to
// their length, as the reference coder writes them.
struct CodeEntry {
    std::uint32_t bits;    // code << category
    std::uint32_t length;  // code length + category
};

// The codes of a pass, for both tables of each set.
struct CoderTables {
    // [table][category * 16 + run] of the symbol run << 4 | category: EOB
    // (0x00) at 0, ZRL (0xF0) at 15.
    CodeEntry ac[2][256];
    // [table][category] of a DC difference.
    CodeEntry dc[2][16];
};

void BuildCoderTables(const HuffmanTableSet& dc, const HuffmanTableSet& ac, CoderTables& tables);

// The blocks of one scan within one MCU row, in the order the scan codes
// them. The blocks are quantized coefficients in natural order as the
// transform gives them (every magnitude below 2048); mask k has bit i set
// for a non-zero blocks[64 * k + i].
struct ScanBlocks {
    const std::int32_t* blocks;
    const std::uint64_t* masks;
    const std::uint32_t* order;  // block index << 2 | component
    std::uint32_t count;
};

inline constexpr std::uint32_t ScanOrderEntry(std::uint32_t block, std::int32_t component) {
    return block << 2 | static_cast<std::uint32_t>(component);
}

// A backend's block coder (simd/backend.h names the backend).
struct BlockCoder {
    // Codes the blocks into scan s (point transform 0) as EncodeBlock does
    // one block after the other: the scan's bit state, byte position and
    // the components' DC predictions are taken from the state and given
    // back to it. Throws std::bad_alloc when the scan's buffer cannot grow.
    void (*codeScanRow)(const ScanBlocks& blocks, std::uint32_t scan, ScanState& state,
                        const ScanScript& script, const CoderTables& tables);
    // Built with LZCNT, so the processor must have it too.
    bool usesLzcnt;
};

// The coder built for the build's default instruction set, or for SSE2 on
// x86 (the processor must have it on 32-bit x86: simd/backend.cpp asks).
const BlockCoder& BaselineBlockCoder();
// The coder built for AVX2 (with BMI1, BMI2, POPCNT and, with GCC, LZCNT),
// or null when this build has none.
const BlockCoder* Avx2BlockCoder();

}  // namespace zel
