// What the passes of one image share: the tables built from the handle's
// parameters and the working memory of the encoding loop. A strip-wise image
// runs a pass per call, often one MCU row each; building the tables and
// allocating the row buffers anew every time cost a tenth of the encode.
// The workspace is kept with the handle while an image is in progress and
// dropped when the image is finished, a pass fails or the handle is freed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/heap_block.h"
#include "simd/coder.h"
#include "stages/colour.h"
#include "encoder/fast_rows.h"
#include "simd/kernels.h"
#include "stream/scan_state.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"

namespace zel {

// Everything the workspace's contents are made from. A pass whose key
// differs (a caller may rewrite the record's parameters between calls)
// builds everything again.
struct PassKey {
    std::int32_t samplingCode = 0;
    std::int32_t components = 0;
    std::int32_t quality = 0;
    std::int32_t progression = 0;
    std::uint32_t width = 0;
    const FastKernels* kernels = nullptr;

    bool operator==(const PassKey&) const = default;
};

struct PassWorkspace {
    PassKey key;
    bool tablesBuilt = false;
    ColorTables colors;
    QuantTableSet quant;
    HuffmanTableSet dc;
    HuffmanTableSet ac;

    // The encoding loop's own, made by the first pass that needs them.
    std::unique_ptr<FastFrontEnd> frontEnd;
    std::unique_ptr<CoderTables> coderTables;
    std::unique_ptr<std::int32_t[]> rowBlocks;
    std::unique_ptr<std::uint32_t[]> scanOrder;

    // The blocks of a progressive pass's scans between passes: handed to the
    // pass's context and taken back when it ends, so that their pages stay
    // mapped. (A single-scan pass codes into the output buffer and keeps none.)
    std::array<HeapBlock, kMaxScans> scanBuffers;
};

}  // namespace zel
