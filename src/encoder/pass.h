// The MCU loop of one encoding pass and the assembly of the stream: frame
// header (first pass), scan headers (first pass), scan data, and EOI or the
// carry of the open bit state to the next strip.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"
#include "stages/colour.h"
#include "simd/kernels.h"
#include "stream/output_stream.h"
#include "stream/scan_state.h"
#include "encoder/workspace.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"

namespace zel {

// Codes the rows the store holds and appends them to the stream. Returns
// EncOk, or EncErrStream when memory for the coded data cannot be had (the
// stream is then left untouched). The tables come from the workspace, which
// also keeps the loop's buffers for the image's next pass; kernels must be
// the workspace's. With kernels the pass takes the fast stages, without
// them the reference stages; the stream is the same.
std::int32_t EncodePass(const SourceImage& store, JpegHandle& handle, OutputStream& stream,
                        EncodeContext& context, PassWorkspace& work,
                        const FastKernels* kernels);

}  // namespace zel
