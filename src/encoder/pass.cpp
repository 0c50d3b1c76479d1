#include "encoder/pass.h"

#include <memory>

#include "stages/block_coder.h"
#include "simd/coder.h"
#include "encoder/fast_rows.h"
#include "stream/markers.h"
#include "stages/transform.h"

namespace zel {

namespace {

struct ScanPlan {
    bool interleaved = false;
    std::int32_t component = 0;  // the component of a single-component scan
    std::uint32_t gridColumns = 0;
    std::uint32_t gridRows = 0;
};

std::uint32_t CeilDiv(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>((a + b - 1) / b);
}

ScanPlan PlanScan(const SourceImage& store, const EncodeContext& context, std::uint32_t s) {
    ScanPlan plan;
    int members = 0;
    for (std::int32_t j = 0; j < context.components; ++j) {
        if (context.scanComponents[j][s] == 0) continue;
        if (members++ == 0) plan.component = j;
    }
    plan.interleaved = members > 1;
    const std::int32_t j = plan.component;
    const std::uint32_t x = CeilDiv(std::uint64_t{store.width} * context.hSampling[j] * 8,
                                    static_cast<std::uint32_t>(context.mcuWidth));
    const std::uint32_t y = CeilDiv(std::uint64_t{store.height} * context.vSampling[j] * 8,
                                    static_cast<std::uint32_t>(context.mcuHeight));
    plan.gridColumns = CeilDiv(x, 8);
    plan.gridRows = CeilDiv(y, 8);
    return plan;
}

// Visits the blocks of one MCU row that belong to scan s, in scan order:
// visit(index of the block in the row, component) returns false to stop.
template <typename Visit>
bool ForEachScanBlock(std::uint32_t mcuColumns, std::uint32_t row, const ScanPlan& plan,
                      const EncodeContext& context, Visit&& visit) {
    const std::int32_t blocksPerMcu = context.mcuBlockCount;
    if (plan.interleaved) {
        std::uint32_t index = 0;
        for (std::uint32_t m = 0; m < mcuColumns; ++m) {
            for (std::int32_t j = 0; j < context.components; ++j) {
                for (std::int32_t n = 0; n < context.componentBlockCount[j]; ++n) {
                    if (!visit(index++, j)) return false;
                }
            }
        }
        return true;
    }
    const std::int32_t j = plan.component;
    std::int32_t firstBlock = 0;
    for (std::int32_t c = 0; c < j; ++c) firstBlock += context.componentBlockCount[c];
    const std::int32_t h = context.hSampling[j];
    const std::int32_t v = context.vSampling[j];
    const std::uint32_t mcuRow = row / static_cast<std::uint32_t>(context.mcuHeight);
    for (std::int32_t k = 0; k < context.mcuHeight / 8; ++k) {
        if (k >= v) break;
        const std::uint32_t gridRow = mcuRow * static_cast<std::uint32_t>(v) + k;
        if (gridRow >= plan.gridRows) break;
        for (std::uint32_t m = 0; m < mcuColumns; ++m) {
            for (std::int32_t i = 0; i < h; ++i) {
                const std::uint32_t gridColumn = m * static_cast<std::uint32_t>(h) + i;
                if (gridColumn >= plan.gridColumns) continue;
                const auto index = static_cast<std::uint32_t>(blocksPerMcu) * m +
                                   static_cast<std::uint32_t>(firstBlock + k * h + i);
                if (!visit(index, j)) return false;
            }
        }
    }
    return true;
}

// Codes one MCU row of blocks into scan s with the reference coder, room
// checked per block. False when the scan's buffer cannot grow.
bool CodeMcuRowReference(const std::int32_t* rowBlocks, std::uint32_t mcuColumns,
                         std::uint32_t row, const ScanPlan& plan, std::uint32_t s,
                         EncodeContext& context, const HuffmanTableSet& dc,
                         const HuffmanTableSet& ac) {
    return ForEachScanBlock(mcuColumns, row, plan, context, [&](std::uint32_t index, std::int32_t j) {
        if (!ReserveBlockRoom(context, s)) return false;
        EncodeBlock(rowBlocks + std::size_t{64} * index, j, s, context, dc, ac);
        return true;
    });
}

// The same with the fast coder: the scan's blocks are listed first, then
// coded in one call that keeps the bit state in registers.
bool CodeMcuRowFast(const std::int32_t* rowBlocks, const std::uint64_t* masks,
                    std::uint32_t* order, std::uint32_t mcuColumns, std::uint32_t row,
                    const ScanPlan& plan, std::uint32_t s, EncodeContext& context,
                    const BlockCoder& coder, const CoderTables& tables) {
    std::uint32_t count = 0;
    ForEachScanBlock(mcuColumns, row, plan, context, [&](std::uint32_t index, std::int32_t j) {
        order[count++] = ScanOrderEntry(index, j);
        return true;
    });
    const ScanBlocks blocks{rowBlocks, masks, order, count};
    return coder.codeScanRow(blocks, s, context, tables);
}

// The SOS header of scan s.
void WriteScanHeader(OutputStream& stream, const EncodeContext& context, std::uint32_t s) {
    std::int32_t members = 0;
    for (std::int32_t j = 0; j < context.components; ++j) {
        members += context.scanComponents[j][s] != 0;
    }
    Put(stream, 0xFF);
    Put(stream, 0xDA);
    Put16(stream, static_cast<std::uint32_t>(6 + 2 * members));
    Put(stream, static_cast<std::uint8_t>(members));
    for (std::int32_t j = 0; j < context.components; ++j) {
        if (context.scanComponents[j][s] == 0) continue;
        Put(stream, static_cast<std::uint8_t>(j + 1));
        Put(stream, static_cast<std::uint8_t>(context.dcTableSelector[j][s] * 16 +
                                              context.acTableSelector[j][s]));
    }
    Put(stream, context.scanSs[s]);
    Put(stream, context.scanSe[s]);
    Put(stream, static_cast<std::uint8_t>(context.scanAh[s] * 16 + context.scanAl[s]));
}

// Gives every scan of the pass somewhere to code into. A pass with a single
// scan codes straight into the output buffer after what the stream holds;
// the scans of a progressive pass each get a block (one kept from the
// image's last pass when it is large enough), as they are written out one
// after another. Then the carried partial byte, if any, opens scan 0.
bool StartScanBuffers(const SourceImage& store, EncodeContext& context, PassWorkspace& work,
                      OutputStream& stream) {
    const std::int32_t room = Good(stream) ? stream.capacity - stream.position : 0;
    for (std::uint32_t s = 0; s < context.scanCount; ++s) {
        ScanBuffer& buffer = context.scanBuffer[s];
        if (context.scanCount == 1 && room >= static_cast<std::int32_t>(kMaxBlockBytes)) {
            buffer.Lend(stream.start + stream.position, static_cast<std::size_t>(room));
        } else {
            const std::size_t size = InitialScanBufferSize(context, s, store.lines, store.width);
            if (work.scanBuffers[s].size() >= size) {
                buffer.Adopt(std::move(work.scanBuffers[s]));
            } else if (!buffer.Allocate(size)) {
                return false;
            }
        }
        buffer.data()[0] = 0;
    }
    if (context.scanBitPos[0] != 0) {
        context.scanBuffer[0].data()[0] = context.carryByte;
        context.scanBuffer[0].data()[1] = 0;
    }
    return true;
}

}  // namespace

std::int32_t EncodePass(const SourceImage& store, JpegHandle& handle, OutputStream& stream,
                        EncodeContext& context, PassWorkspace& work,
                        const FastKernels* kernels) {
    const ColorTables& colors = work.colors;
    const QuantTableSet& quant = work.quant;
    const HuffmanTableSet& dc = work.dc;
    const HuffmanTableSet& ac = work.ac;
    const std::uint32_t rowStart = handle.linesEncoded;
    const std::uint64_t passEnd = std::uint64_t{handle.linesEncoded} + handle.storeCapacity;
    const std::uint32_t rowEnd =
        passEnd < handle.height ? static_cast<std::uint32_t>(passEnd) : handle.height;
    const auto mcuWidth = static_cast<std::uint32_t>(context.mcuWidth);
    const auto mcuHeight = static_cast<std::uint32_t>(context.mcuHeight);
    const std::uint32_t mcuColumns = CeilDiv(store.width, mcuWidth);

    ScanPlan plans[kMaxScans];
    for (std::uint32_t s = 0; s < context.scanCount; ++s) plans[s] = PlanScan(store, context, s);

    // The headers go first, so that a single scan can be coded in place
    // after them.
    const bool firstPass = handle.linesEncoded == 0;
    const bool finalPass = rowEnd >= handle.height;
    if (firstPass) {
        WriteFrameHeader(store, handle, stream, context, quant, dc, ac);
        handle.scanDataStart = Good(stream) ? handle.buffer + Tell(stream) + 8 +
                                                  2 * handle.components
                                            : nullptr;
        if (context.scanCount == 1) WriteScanHeader(stream, context, 0);
    }
    if (!StartScanBuffers(store, context, work, stream)) return EncErrStream;

    // The fast coder takes point transform 0 only, and a carried partial
    // byte whose unused bits are clear (the reference ORs into them).
    bool fastCoding = kernels != nullptr;
    for (std::uint32_t s = 0; s < context.scanCount; ++s) {
        if (context.scanAl[s] != 0) fastCoding = false;
        const std::int32_t bits = context.scanBitPos[s];
        if (bits != 0 &&
            (context.scanBuffer[s].data()[context.scanBytePos[s]] & (0xFFu >> bits)) != 0) {
            fastCoding = false;
        }
    }

    // Every block is written before it is read: no need to clear the row
    // (a strip pass would clear it once per 16 rows). The buffers depend on
    // the width and the layout only, which the workspace's key fixes.
    const std::size_t rowBlockCount =
        static_cast<std::size_t>(context.mcuBlockCount) * mcuColumns;
    if (work.rowBlocks == nullptr) work.rowBlocks.reset(new std::int32_t[64 * rowBlockCount]);
    std::int32_t* const rowBlocks = work.rowBlocks.get();
    const BlockCoder* coder = nullptr;
    if (fastCoding) {
        if (work.coderTables == nullptr) {
            auto tables = std::make_unique<CoderTables>();
            BuildCoderTables(dc, ac, *tables);
            work.coderTables = std::move(tables);
        }
        if (work.scanOrder == nullptr) work.scanOrder.reset(new std::uint32_t[rowBlockCount]);
        coder = &SelectBlockCoder();
    }
    if (kernels != nullptr && work.frontEnd == nullptr) {
        work.frontEnd = std::make_unique<FastFrontEnd>(*kernels, store, handle, context, quant);
    }
    FastFrontEnd* const frontEnd = kernels != nullptr ? work.frontEnd.get() : nullptr;
    const CoderTables* const coderTables = work.coderTables.get();
    std::uint32_t* const scanOrder = work.scanOrder.get();
    for (std::uint32_t row = rowStart; row < rowEnd; row += mcuHeight) {
        if (frontEnd != nullptr) {
            frontEnd->TransformMcuRow(store, handle, context, row, rowBlocks);
        } else {
            std::int32_t* blocks = rowBlocks;
            for (std::uint32_t x = 0; x < store.width; x += mcuWidth) {
                FetchMcu(store, handle, context, colors, x, row);
                TransformMcu(blocks, handle, context, quant);
                blocks += std::size_t{64} * context.mcuBlockCount;
            }
        }
        for (std::uint32_t s = 0; s < context.scanCount; ++s) {
            const bool coded =
                coder != nullptr
                    ? CodeMcuRowFast(rowBlocks, frontEnd->Masks(), scanOrder, mcuColumns,
                                     row, plans[s], s, context, *coder, *coderTables)
                    : CodeMcuRowReference(rowBlocks, mcuColumns, row, plans[s], s, context,
                                          dc, ac);
            if (!coded) return EncErrStream;
        }
    }

    for (std::uint32_t s = 0; s < context.scanCount; ++s) {
        if (firstPass && context.scanCount != 1) WriteScanHeader(stream, context, s);
        std::uint8_t* bytes = context.scanBuffer[s].data();
        const std::int32_t complete = context.scanBytePos[s];
        if (context.scanBuffer[s].lent()) {
            Commit(stream, complete);
        } else {
            Write(stream, bytes, complete);
        }
        const std::int32_t bits = context.scanBitPos[s];
        if (bits != 0) {
            std::uint8_t partial = bytes[complete];
            if (finalPass) {
                partial = static_cast<std::uint8_t>(partial | (0xFFu >> bits));
                Put(stream, partial);
                if (partial == 0xFF) Put(stream, 0x00);
            } else {
                Put(stream, partial);
            }
        }
    }

    if (handle.scanDataStart != nullptr && Good(stream)) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(handle.scanDataStart);
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(handle.buffer);
        const auto end = base + static_cast<std::uintptr_t>(Tell(stream));
        if (start >= base && start <= end) {
            handle.scanDataLength = static_cast<std::int32_t>(end - start);
        }
    }

    if (!finalPass) {
        handle.carryBitCount = static_cast<std::uint8_t>(context.scanBitPos[0]);
        if (handle.carryBitCount != 0) {
            handle.carryByte = context.scanBuffer[0].data()[context.scanBytePos[0]];
            if (Good(stream)) Seek(stream, -1);
        } else {
            handle.carryByte = 0;
        }
        for (std::int32_t j = 0; j < context.components; ++j) handle.carryDc[j] = context.lastDc[j];
    } else {
        Put(stream, 0xFF);
        Put(stream, 0xD9);
        handle.carryByte = 0;
        handle.carryBitCount = 0;
        handle.carryDc[0] = handle.carryDc[1] = handle.carryDc[2] = 0;
    }
    handle.bytesWritten = Tell(stream);
    return EncOk;
}

}  // namespace zel
