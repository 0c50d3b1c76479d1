// What the passes of an image share: the frame with its tables, the
// backend, and the working memory of the encoding loop. A strip-wise image
// runs a pass per call, often one MCU row each; building the tables and
// allocating the row buffers anew every time cost a tenth of the encode.
// The workspace is kept with the handle between passes and between images,
// so that the next image of the same parameters finds its frame, tables and
// memory made; it is made anew when the parameters or the backend change,
// and dropped when a pass fails or the handle is freed.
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

// What the encoding loop converts, transforms and lists blocks in, made
// by the first MCU row that needs it: one for a pass on the calling thread
// (kept with the workspace), one for each thread of a banded pass.
struct RowMemory {
    std::unique_ptr<std::int32_t[]> rowBlocks;
    std::unique_ptr<std::uint32_t[]> order;
    Owned<FastRows> fastRows;
};

struct Workspace {
    Frame frame;
    const Backend* backend = nullptr;

    // The encoding loop's own, made by the first pass that needs them.
    RowMemory rows;
    Owned<CoderTables> coderTables;

    // The blocks of a progressive pass's scans between passes: handed to the
    // pass's scan state and taken back when it ends, so that their pages stay
    // mapped. (A single-scan pass codes into the output buffer and keeps none.)
    std::array<HeapBlock, kMaxScans> scanBuffers;
};

}  // namespace zel
