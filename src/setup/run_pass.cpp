#include "setup/run_pass.h"

#include <memory>

#include "api/handle_state.h"
#include "entropy/encode_pass.h"
#include "frontend/color_convert.h"
#include "frontend/fast_kernels.h"
#include "setup/encode_context.h"
#include "tables/huffman_tables.h"
#include "tables/quant_tables.h"
#include "tables/zigzag.h"

namespace zel {

bool RefreshComment(JpegHandle& handle) {
    HandleState& state = StateOf(handle);
    HeapBlock comment;
    if (!comment.Allocate(kIdentificationLength, false)) return false;
    for (std::uint32_t i = 0; i < kIdentificationLength; ++i) {
        comment.data()[i] = static_cast<std::uint8_t>(kIdentificationText[i]);
    }
    state.comment = std::move(comment);
    handle.comment = reinterpret_cast<char*>(state.comment.data());
    handle.commentLength = kIdentificationLength;
    return true;
}

namespace {

// Everything a pass builds; released together when the pass ends.
struct PassTables {
    EncodeContext context;
    ColorTables colors;
    QuantTableSet quant;
    HuffmanTableSet dc;
    HuffmanTableSet ac;
};

}  // namespace

std::int32_t RunPass(const SourceImage& store, JpegHandle& handle, OutputStream& stream) {
    if (!RefreshComment(handle)) return EncErrStream;

    // The tables are a few kilobytes: on the heap, not the caller's stack.
    auto pass = std::make_unique<PassTables>();
    EncodeContext& context = pass->context;
    if (!SetComponentLayout(handle.samplingCode, handle.components, context)) {
        return EncErrUnsupported;
    }
    if (!SetScanScript(handle.components, handle.progression, context, pass->quant, pass->dc,
                       pass->ac)) {
        return EncErrBadParameter;
    }
    const float scale = QualityScale(handle.quality);
    context.zigzag = kZigzag;
    BuildColorTables(pass->colors);
    BuildQuantTables(scale, pass->quant);
    BuildHuffmanTables(pass->dc, pass->ac);

    for (std::uint32_t s = 0; s < context.scanCount; ++s) {
        const std::size_t size = InitialScanBufferSize(context, s, store.lines, store.width);
        if (!context.scanBuffer[s].Allocate(size, false)) return EncErrStream;
        context.scanBuffer[s].data()[0] = 0;
    }

    // Strip carry: the partial byte of the previous pass becomes the first,
    // unfinished byte of scan 0, and the DC predictors continue.
    if (handle.storeCapacity < handle.height) {
        if (handle.carryBitCount != 0) {
            context.scanBuffer[0].data()[0] = handle.carryByte;
            context.scanBuffer[0].data()[1] = 0;
            context.scanBitPos[0] = handle.carryBitCount & 7;
            handle.carryByte = 0;
            handle.carryBitCount = 0;
        }
        for (int j = 0; j < kMaxComponents; ++j) context.lastDc[j] = handle.carryDc[j];
    }

    // The reference stages on a handle that asks for them, else the best
    // kernels of this processor.
    const FastKernels* kernels = StateOf(handle).referencePath ? nullptr : &SelectKernels();
    return EncodePass(store, handle, stream, context, pass->colors, pass->quant, pass->dc,
                      pass->ac, kernels);
}

}  // namespace zel
