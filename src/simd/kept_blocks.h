// The kept blocks' kernels of a backend: an optimized encode keeps every
// block of the image as 16-bit coefficients (every magnitude is below 2048)
// and counts the AC symbols of its sequential scan while it keeps them,
// then codes the kept blocks with the block coder's body, which reads them
// in place. Built once per instruction set beside the block coder
// (kept_blocks-inl.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/coder.h"

namespace zel {

// AC symbol counts by table number, at category * 16 + run (as the coder's
// tables are laid out; the symbol is run << 4 | category), each table in four
// copies that a block's symbols are added to in turn (so that a count does
// not wait for the one before when two symbols in a row are the same),
// summed once every block is counted; ZRLs and EOBs apart.
struct AcSymbolCopies {
    std::uint64_t of[2][4][256];
    std::uint64_t zrl[2];
    std::uint64_t eob[2];
};

// One MCU row's blocks to keep: `count` blocks of 64 coefficients in
// natural order with their natural non-zero masks. Block b uses AC table
// tableOf[b % period] (period: the blocks of an MCU).
struct RowToKeep {
    const std::int32_t* blocks;
    const std::uint64_t* masks;
    std::size_t count;
    const std::uint8_t* tableOf;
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

struct KeptBlockKernels {
    // Writes the row's blocks as 16 bits to `kept` (64 a block) and, when
    // `counts` is given, adds the AC symbols of every block (positions
    // 1 ... 63, one EOB a block that does not end on a value) to it.
    void (*keepRow)(const RowToKeep& row, std::int16_t* kept, AcSymbolCopies* counts);
    // Codes the blocks into scan s as BlockCoder::codeScanRow does.
    void (*codeScanRow)(const KeptScanBlocks& blocks, std::uint32_t scan, ScanState& state,
                        const ScanScript& script, const CoderTables& tables);
};

// The kernels built for the build's default instruction set (SSE2 on x86),
// and for AVX2 (null when this build has none).
const KeptBlockKernels& BaselineKeptBlockKernels();
const KeptBlockKernels* Avx2KeptBlockKernels();

}  // namespace zel
