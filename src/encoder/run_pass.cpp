/*
 * Sets up one pass over the rows in the store and hands it to EncodePass. The context is built
 * afresh on every call, while the tables and scan buffers live in a workspace on the handle that
 * is reused as long as its key matches. The strip carry is moved from the handle into the context
 * before coding, so the passes of an image must run in order.
 */
#include "encoder/run_pass.h"

#include <memory>

#include "api/handle_state.h"
#include "encoder/pass.h"
#include "stages/colour.h"
#include "simd/kernels.h"
#include "stream/scan_state.h"
#include "encoder/workspace.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"
#include "tables/zigzag.h"

namespace zel {

bool RefreshComment(JpegHandle& handle) {
    HandleState& state = StateOf(handle);
    HeapBlock comment;
    // Allocating into a local block first leaves the old comment untouched on failure.
    if (!comment.Allocate(kIdentificationLength, false)) return false;
    for (std::uint32_t i = 0; i < kIdentificationLength; ++i) {
        comment.data()[i] = static_cast<std::uint8_t>(kIdentificationText[i]);
    }
    state.comment = std::move(comment);
    // The pointer is taken after the move, from the block the handle state now owns. The text is
    // copied without its terminating zero, so commentLength has to go with it.
    handle.comment = reinterpret_cast<char*>(state.comment.data());
    handle.commentLength = kIdentificationLength;
    return true;
}

std::int32_t RunPass(const SourceImage& store, JpegHandle& handle, OutputStream& stream) {
    if (!RefreshComment(handle)) return EncErrStream;
    HandleState& state = StateOf(handle);

    // The reference stages on a handle that asks for them, else the best
    // kernels of this processor.
    const FastKernels* kernels = state.referencePath ? nullptr : &SelectKernels();
    // The kernels are part of the key, so a handle switched to or from the reference path gets a
    // new workspace.
    const PassKey key{handle.samplingCode, handle.components, handle.quality,
                      handle.progression,  store.width,       kernels};
    if (state.workspace == nullptr || !(state.workspace->key == key)) {
        // The tables are a few kilobytes: on the heap, not the caller's stack.
        state.workspace = std::make_unique<PassWorkspace>();
        state.workspace->key = key;
    }
    PassWorkspace& work = *state.workspace;

    EncodeContext context;
    if (!SetComponentLayout(handle.samplingCode, handle.components, context)) {
        state.workspace.reset();
        return EncErrUnsupported;
    }
    if (!SetScanScript(handle.components, handle.progression, context, work.quant, work.dc,
                       work.ac)) {
        state.workspace.reset();
        return EncErrBadParameter;
    }
    context.zigzag = kZigzag;
    if (!work.tablesBuilt) {
        BuildColorTables(work.colors);
        BuildQuantTables(QualityScale(handle.quality), work.quant);
        BuildHuffmanTables(work.dc, work.ac);
        work.tablesBuilt = true;
    }

    // Strip carry: the partial byte of the previous pass becomes the first,
    // unfinished byte of scan 0, and the DC predictors continue.
    if (handle.storeCapacity < handle.height) {
        // A store that holds the whole image has no earlier strip to continue, so the carry is not
        // read.
        if (handle.carryBitCount != 0) {
            context.carryByte = handle.carryByte;
            context.scanBitPos[0] = handle.carryBitCount & 7;
            handle.carryByte = 0;
            handle.carryBitCount = 0;
        }
        for (int j = 0; j < kMaxComponents; ++j) context.lastDc[j] = handle.carryDc[j];
    }

    // The 64-bit sum cannot wrap. With height 40 and a store of 16 rows, 32 lines encoded give 48,
    // which makes this the last pass.
    const bool lastPass =
        std::uint64_t{handle.linesEncoded} + handle.storeCapacity >= handle.height;
    const std::int32_t result = EncodePass(store, handle, stream, context, work, kernels);
    if (result != EncOk || lastPass) {
        state.workspace.reset();
    } else {
        // The context ends with this call, so its scan blocks move to the workspace for the next
        // strip.
        for (std::uint32_t s = 0; s < context.scanCount; ++s) {
            work.scanBuffers[s] = context.scanBuffer[s].TakeBlock();
        }
    }
    return result;
}

}  // namespace zel
