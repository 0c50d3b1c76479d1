// What the passes of one image share: the frame with its tables, the
// backend, and the working memory of the encoding loop. A strip-wise image
// runs a pass per call, often one MCU row each; building the tables and
// allocating the row buffers anew every time cost a tenth of the encode.
// The workspace is kept with the handle while an image is in progress and
// dropped when the image is finished, a pass fails or the handle is freed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/heap_block.h"
#include "common/owned.h"
#include "encoder/fast_rows.h"
#include "encoder/frame.h"
#include "simd/backend.h"
#include "simd/coder.h"
#include "stream/layout.h"

namespace zel {

struct Workspace {
    Frame frame;
    const Backend* backend = nullptr;

    // The encoding loop's own, made by the first pass that needs them.
    Owned<FastRows> fastRows;
    Owned<CoderTables> coderTables;
    std::unique_ptr<std::int32_t[]> rowBlocks;
    std::unique_ptr<std::uint32_t[]> scanOrder;

    // The blocks of a progressive pass's scans between passes: handed to the
    // pass's scan state and taken back when it ends, so that their pages stay
    // mapped. (A single-scan pass codes into the output buffer and keeps none.)
    std::array<HeapBlock, kMaxScans> scanBuffers;
};

}  // namespace zel
