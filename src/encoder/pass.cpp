#include "encoder/pass.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "common/ceil_div.h"
#include "encoder/bands.h"
#include "encoder/reference_rows.h"
#include "encoder/scan_rows.h"
#include "stream/scan_state.h"

namespace zel {

namespace {

// Gives every scan of the pass somewhere to code into. A pass with a single
// scan codes straight into the output buffer after what the stream holds;
// the scans of a progressive pass each get a block (one kept from the
// image's last pass when it is large enough), as they are written out one
// after another. Then the carried partial byte, if any, opens scan 0.
void StartScanBuffers(const PassRows& rows, Workspace& work, OutputStream& stream,
                      ScanState& state) {
    const Frame& frame = work.frame;
    const std::uint32_t scanCount = frame.script.scanCount;
    const std::int32_t room = Good(stream) ? stream.capacity - stream.position : 0;
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        ScanBuffer& buffer = state.scanBuffer[s];
        if (scanCount == 1 && room >= static_cast<std::int32_t>(kMaxBlockBytes)) {
            buffer.Lend(stream.start + stream.position, static_cast<std::size_t>(room));
        } else {
            const std::size_t size = InitialScanBufferSize(frame.script, frame.layout.components,
                                                           s, rows.rows.lines, rows.rows.width);
            if (work.scanBuffers[s].size() >= size) {
                buffer.Adopt(std::move(work.scanBuffers[s]));
            } else {
                buffer.Allocate(size);
            }
        }
        buffer.data()[0] = 0;
    }
    if (state.scanBitPos[0] != 0) {
        state.scanBuffer[0].data()[0] = state.carryByte;
        state.scanBuffer[0].data()[1] = 0;
    }
}

// Appends every scan's bytes (and the SOS headers of a progressive first
// pass) to the stream; the partial byte of a final pass is padded with ones.
void AssembleScans(const Frame& frame, bool firstPass, bool finalPass, ScanState& state,
                   OutputStream& stream) {
    const std::uint32_t scanCount = frame.script.scanCount;
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        if (firstPass && scanCount != 1) {
            WriteScanHeader(stream, frame.script, frame.layout.components, s);
        }
        std::uint8_t* bytes = state.scanBuffer[s].data();
        const std::int32_t complete = state.scanBytePos[s];
        if (state.scanBuffer[s].lent()) {
            Commit(stream, complete);
        } else {
            Write(stream, bytes, complete);
        }
        const std::int32_t bits = state.scanBitPos[s];
        if (bits != 0) PutPartialByte(stream, bytes[complete], bits, finalPass);
    }
}

}  // namespace

void RunPass(Workspace& work, const PassRows& rows, bool continues, StripCarry& carry,
             OutputStream& stream, StreamMarks& marks, const PassThreads& threads) {
    const Frame& frame = work.frame;
    const ComponentLayout& layout = frame.layout;
    const std::uint32_t scanCount = frame.script.scanCount;
    const auto mcuWidth = static_cast<std::uint32_t>(layout.mcuWidth);
    const auto mcuHeight = static_cast<std::uint32_t>(layout.mcuHeight);
    const std::uint32_t mcuColumns = CeilDiv(rows.rows.width, mcuWidth);

    // Strip carry: the partial byte of the previous pass becomes the first,
    // unfinished byte of scan 0, and the DC predictors continue.
    ScanState state;
    if (continues) {
        if (carry.bitCount != 0) {
            state.carryByte = carry.byte;
            state.scanBitPos[0] = carry.bitCount & 7;
        }
        for (int j = 0; j < kMaxComponents; ++j) state.lastDc[j] = carry.dc[j];
    }

    ScanPlan plans[kMaxScans];
    for (std::uint32_t s = 0; s < scanCount; ++s) plans[s] = PlanScan(frame, s);

    // The headers go first, so that a single scan can be coded in place
    // after them.
    const bool firstPass = rows.firstRow == 0;
    const bool finalPass = rows.endRow >= rows.imageHeight;
    if (firstPass) {
        WriteFrameHeader(stream, frame.header, layout, frame.quant, frame.dc, frame.ac, marks);
        marks.scanDataStart = Good(stream) ? Tell(stream) + 8 + 2 * layout.components : -1;
        if (scanCount == 1) WriteScanHeader(stream, frame.script, layout.components, 0);
    }

    const std::uint32_t bandThreads =
        BandThreads(frame, rows, threads.threads, threads.minBandPixels);
    if (bandThreads > 1) {
        BandedEnd end;
        CodeBands(work, rows, bandThreads, threads.bandsPerThread, state.carryByte, state.scanBitPos[0], state.lastDc.data(),
                  firstPass, finalPass, stream, end);
        marks.scanDataEnd = Tell(stream);
        if (!finalPass) {
            carry.bitCount = static_cast<std::uint8_t>(end.partialBits);
            carry.byte = end.partial;
            if (carry.bitCount != 0 && Good(stream)) Seek(stream, -1);
            for (std::int32_t j = 0; j < layout.components; ++j) carry.dc[j] = end.lastDc[j];
        } else {
            Put(stream, 0xFF);
            Put(stream, 0xD9);
            carry = StripCarry{};
        }
        return;
    }

    StartScanBuffers(rows, work, stream, state);

    // Every block is written before it is read: no need to clear the row
    // (a strip pass would clear it once per 16 rows). The buffers depend on
    // the width and the layout only, which the workspace's frame fixes.
    const std::size_t rowBlockCount = static_cast<std::size_t>(layout.mcuBlockCount) * mcuColumns;
    if (work.rowBlocks == nullptr) work.rowBlocks.reset(new std::int32_t[64 * rowBlockCount]);
    std::int32_t* const rowBlocks = work.rowBlocks.get();
    const FastKernels* const kernels = work.backend->kernels;
    const BlockCoder* const coder = FastCoderFor(work, state);
    if (coder != nullptr) {
        if (work.coderTables == nullptr) {
            work.coderTables = MakeOwned<CoderTables>();
            BuildCoderTables(frame.dc, frame.ac, *work.coderTables);
        }
        if (work.scanOrder == nullptr) work.scanOrder.reset(new std::uint32_t[rowBlockCount]);
    }
    if (kernels != nullptr && work.fastRows == nullptr) {
        work.fastRows = MakeOwned<FastRows>(*kernels, frame);
    }
    FastRows* const fastRows = kernels != nullptr ? work.fastRows.get() : nullptr;
    for (std::uint32_t row = rows.firstRow; row < rows.endRow; row += mcuHeight) {
        if (fastRows != nullptr) {
            fastRows->TransformMcuRow(rows, layout, row, rowBlocks);
        } else {
            TransformMcuRowReference(frame, rows, row, rowBlocks);
        }
        for (std::uint32_t s = 0; s < scanCount; ++s) {
            if (coder != nullptr) {
                CodeMcuRowFast(frame, rowBlocks, fastRows->Masks(), work.scanOrder.get(),
                               mcuColumns, row, plans[s], s, state, *coder, *work.coderTables);
            } else {
                CodeMcuRowReference(frame, rowBlocks, mcuColumns, row, plans[s], s, state);
            }
        }
    }

    AssembleScans(frame, firstPass, finalPass, state, stream);
    marks.scanDataEnd = Tell(stream);

    if (!finalPass) {
        carry.bitCount = static_cast<std::uint8_t>(state.scanBitPos[0]);
        if (carry.bitCount != 0) {
            carry.byte = state.scanBuffer[0].data()[state.scanBytePos[0]];
            if (Good(stream)) Seek(stream, -1);
        } else {
            carry.byte = 0;
        }
        for (std::int32_t j = 0; j < layout.components; ++j) carry.dc[j] = state.lastDc[j];
        // The scans' own blocks stay with the workspace for the next pass.
        for (std::uint32_t s = 0; s < scanCount; ++s) {
            work.scanBuffers[s] = state.scanBuffer[s].TakeBlock();
        }
    } else {
        Put(stream, 0xFF);
        Put(stream, 0xD9);
        carry = StripCarry{};
    }
}

}  // namespace zel
