#include "encoder/pass.h"

#include <cstddef>
#include <utility>

#include "encoder/bands.h"
#include "encoder/scan_rows.h"
#include "stream/scan_state.h"

namespace zel {

namespace {

// Gives every scan of the pass somewhere to code into. A pass with a single
// scan codes straight into the output buffer after what the stream holds;
// the scans of a progressive pass each get a block (one kept from the
// handle's last pass when it is large enough), as they are written out one
// after another. A later pass's scan 0 then continues the carry.
void StartScanBuffers(const PassRows& rows, const ScanCarry& carry, Workspace& work,
                      OutputStream& stream, ScanState& state) {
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
    if (!rows.First()) ContinueScan(state, carry);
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

ScanCarry RunPass(Workspace& work, const PassRows& rows, const ScanCarry& carry,
                  OutputStream& stream, StreamMarks& marks, const PassThreads& threads,
                  std::uint32_t* bands) {
    const Frame& frame = work.frame;
    const ComponentLayout& layout = frame.layout;
    const std::uint32_t scanCount = frame.script.scanCount;

    // The headers go first, so that a single scan can be coded in place
    // after them.
    const bool firstPass = rows.First();
    const bool finalPass = rows.Final();
    if (firstPass) {
        WriteFrameHeader(stream, frame.header, layout, frame.quant, frame.dc, frame.ac, marks);
        marks.scanDataStart = Good(stream) ? Tell(stream) + 8 + 2 * layout.components : -1;
        if (scanCount == 1) WriteScanHeader(stream, frame.script, layout.components, 0);
    }

    ScanCarry end;
    const std::uint32_t bandThreads =
        BandThreads(frame, rows, threads.threads, threads.minBandPixels);
    std::uint32_t bandCount = 1;
    if (bandThreads > 1) {
        end = CodeBands(work, rows, bandThreads, threads.bandsPerThread, carry, stream, bandCount);
    } else {
        ScanState state;
        StartScanBuffers(rows, carry, work, stream, state);
        PrepareCoderTables(work);
        CodeMcuRows(work, work.rows, rows, rows.firstRow, rows.endRow, state);
        AssembleScans(frame, firstPass, finalPass, state, stream);
        end = CarryAfter(state);
        // The scans' own blocks stay with the workspace for the next pass,
        // or the next image's first.
        for (std::uint32_t s = 0; s < scanCount; ++s) {
            work.scanBuffers[s] = state.scanBuffer[s].TakeBlock();
        }
    }
    marks.scanDataEnd = Tell(stream);
    if (bands != nullptr) *bands = bandCount;

    if (finalPass) {
        Put(stream, 0xFF);
        Put(stream, 0xD9);
        return ScanCarry{};
    }
    // The partial byte goes back out of the stream: the next pass writes it
    // again, completed, as the first byte of its scan 0.
    if (end.bits != 0 && Good(stream)) Seek(stream, -1);
    for (std::int32_t j = layout.components; j < kMaxComponents; ++j) end.dc[j] = 0;
    return end;
}

}  // namespace zel
