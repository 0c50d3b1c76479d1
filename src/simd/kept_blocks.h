// The kept blocks' kernels of a backend: an optimized encode keeps every
// block of the image as 16-bit coefficients (every magnitude is below 2048)
// and counts the symbols of its sequential scan while it keeps them,
// then codes the kept blocks with the block coder's body, which reads them
// in place; or, for a sequential frame, keeps only each block's DC
// coefficient and its AC values as the coder takes them, and codes from
// those. Built once per instruction set beside the block coder
// (kept_blocks-inl.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/coder.h"

namespace zel {

// Symbol counts of a sequential scan by table number, each table in four
// copies that symbols are added to in turn (so that a count does not wait
// for the one before when two symbols in a row are the same), summed once
// every block is counted: the AC symbols at category * 16 + run (as the
// coder's tables are laid out; the symbol is run << 4 | category), ZRLs and
// EOBs apart, and the DC differences' categories; with the DC value (as
// coded) of each component's last block counted.
struct SymbolCopies {
    std::uint64_t of[2][4][256];
    std::uint64_t zrl[2];
    std::uint64_t eob[2];
    std::uint64_t dc[2][4][16];
    std::int32_t lastDc[4];
};

// One MCU row's blocks to keep: `count` blocks of 64 coefficients in
// natural order with their natural non-zero masks, coded in this order.
// Block b, at a = b % period of its MCU (period: the blocks of an MCU), is
// of component componentOf[a] and uses DC table dcTableOf[a] and AC table
// acTableOf[a].
struct RowToKeep {
    const std::int32_t* blocks;
    const std::uint64_t* masks;
    std::size_t count;
    const std::uint8_t* componentOf;
    const std::uint8_t* dcTableOf;
    const std::uint8_t* acTableOf;
    std::uint32_t period;
};

// The kept blocks of one scan within one MCU row, as ScanBlocks lists them
// (coder.h), the coefficients 16 bits.
struct KeptScanBlocks {
    const std::int16_t* blocks;
    const std::uint64_t* masks;
    const std::uint32_t* order;  // block index << 2 | component
    std::uint32_t count;
};

// What keepRow leaves of each non-zero AC value of a counted block, in
// zig-zag order, the blocks one after the other: the value's extra bits
// (bits 0 ... 15), its entry in the coder's AC table, category * 16 + run
// with the run below 16 (bits 16 ... 23), and the ZRLs in front of it
// (bits 24 and 25), the last value of a block marked (bit 26). A block
// leaves as many values as its mask has AC bits.
inline constexpr std::uint32_t kKeptValueEntryShift = 16;
inline constexpr std::uint32_t kKeptValueZrlShift = 24;
inline constexpr std::uint32_t kKeptValueLast = 1u << 26;
// The most values a block leaves.
inline constexpr std::size_t kKeptValuesPerBlock = 63;

struct KeptBlockKernels {
    // Writes the row's blocks as 16 bits to `kept` (64 a block) and, when
    // `counts` is given, adds the symbols of every block to it: its DC
    // difference to the last block of its component (counts->lastDc, then
    // this block's), its AC values (positions 1 ... 63) and one EOB where
    // the block does not end on a value. With `values` given as well (room
    // for kKeptValuesPerBlock a block) the blocks are not written to `kept`:
    // each counted value goes to `values` as the coder takes it, and each
    // block's DC coefficient to `dcs` (one a block). Returns the values
    // written.
    std::size_t (*keepRow)(const RowToKeep& row, std::int16_t* kept, SymbolCopies* counts,
                           std::uint32_t* values, std::int16_t* dcs);
    // Codes the blocks into scan s as BlockCoder::codeScanRow does.
    void (*codeScanRow)(const KeptScanBlocks& blocks, std::uint32_t scan, ScanState& state,
                        const ScanScript& script, const CoderTables& tables);
    // Codes the blocks of a sequential scan (every block of the row in the
    // row's order, positions 0 ... 63) into scan s from what keepRow left
    // for them: `blocks.blocks` their DC coefficients, one a block, the AC
    // symbols and extra bits as they were worked out while counting.
    void (*codeValuesRow)(const KeptScanBlocks& blocks, const std::uint32_t* values, std::uint32_t scan,
                          ScanState& state, const ScanScript& script, const CoderTables& tables);
};

// The kernels built for the build's default instruction set (SSE2 on x86),
// and for AVX2 (null when this build has none).
const KeptBlockKernels& BaselineKeptBlockKernels();
const KeptBlockKernels* Avx2KeptBlockKernels();

}  // namespace zel
