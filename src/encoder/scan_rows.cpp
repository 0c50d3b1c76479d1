/*
 * Turns the MCU rows of a pass into entropy-coded scans. Each MCU row is transformed once into a
 * shared row of blocks, and every scan then codes its share of it into its own buffer in the scan
 * state. A plan tells which blocks a scan takes; the fast path also lists them in coding order and
 * reuses the list while it stays valid. PrepareCoderTables has to run before CodeMcuRows for the
 * backend's coder to be used; without it the reference coder does the work.
 */
#include "encoder/scan_rows.h"

#include <cstddef>

#include "common/ceil_div.h"
#include "encoder/fast_rows.h"
#include "encoder/reference_rows.h"
#include "stages/block_coder.h"

namespace zel {

ScanPlan PlanScan(const Frame& frame, std::uint32_t s) {
    const ComponentLayout& layout = frame.layout;
    ScanPlan plan;
    int members = 0;
    for (std::int32_t j = 0; j < layout.components; ++j) {
        if (frame.script.scanComponents[j][s] == 0) continue;
        if (members++ == 0) plan.component = j;
    }
    plan.interleaved = members > 1;
    // For an interleaved scan the grid is that of its first component only.
    const ScanPlan grid = PlanComponent(frame, plan.component);
    plan.gridColumns = grid.gridColumns;
    plan.gridRows = grid.gridRows;
    return plan;
}

ScanPlan PlanComponent(const Frame& frame, std::int32_t j) {
    const ComponentLayout& layout = frame.layout;
    ScanPlan plan;
    plan.component = j;
    // Two roundings: first to the component's own samples, then to blocks. A width of 17 with
    // mcuWidth 16 and hSampling 1 gives 9 samples and 2 columns; with hSampling 2 it gives 17
    // samples and 3 columns, one fewer than the 4 blocks its two MCUs hold. The product is 64-bit
    // so that large widths do not overflow.
    const std::uint32_t x = CeilDiv(std::uint64_t{frame.params.width} * layout.hSampling[j] * 8,
                                    static_cast<std::uint32_t>(layout.mcuWidth));
    const std::uint32_t y = CeilDiv(std::uint64_t{frame.params.height} * layout.vSampling[j] * 8,
                                    static_cast<std::uint32_t>(layout.mcuHeight));
    plan.gridColumns = CeilDiv(x, 8);
    plan.gridRows = CeilDiv(y, 8);
    return plan;
}

void CodeMcuRowReference(const Frame& frame, const std::int32_t* rowBlocks,
                         std::uint32_t mcuColumns, std::uint32_t row, const ScanPlan& plan,
                         std::uint32_t s, ScanState& state) {
    ForEachScanBlock(mcuColumns, row, plan, frame.layout, [&](std::uint32_t index, std::int32_t j) {
        // Room is made block by block, before the coder stores anything.
        ReserveRoom(state, s);
        EncodeBlock(rowBlocks + std::size_t{64} * index, j, s, state, frame.script, frame.dc,
                    frame.ac);
    });
}

// The result identifies which list a row needs. An interleaved scan gives the constant 0, so one
// list serves all its rows.
std::uint32_t ScanBlockRows(std::uint32_t row, const ScanPlan& plan,
                            const ComponentLayout& layout) {
    if (plan.interleaved) return 0;
    const auto v = static_cast<std::uint32_t>(layout.vSampling[plan.component]);
    const std::uint32_t top = row / static_cast<std::uint32_t>(layout.mcuHeight) * v;
    // The first test keeps the unsigned subtraction from wrapping. With v 2 and gridRows 5, MCU
    // row 2 has top 4 and gives 1 block row, where the rows above give 2.
    return top >= plan.gridRows ? 0 : plan.gridRows - top < v ? plan.gridRows - top : v;
}

void ListScanBlocks(const Frame& frame, ScanList& list, std::uint32_t mcuColumns, std::uint32_t row,
                    const ScanPlan& plan) {
    const std::uint32_t blockRows = ScanBlockRows(row, plan, frame.layout);
    // Usually only a shorter last row makes a new list. A fresh list must hold a blockRows no row
    // gives, or its first row would be taken as listed.
    if (list.blockRows == blockRows) return;
    std::uint32_t count = 0;
    ForEachScanBlock(mcuColumns, row, plan, frame.layout, [&](std::uint32_t index, std::int32_t j) {
        list.order[count++] = ScanOrderEntry(index, j);
    });
    list.count = count;
    list.blockRows = blockRows;
}

void CodeMcuRowFast(const Frame& frame, const std::int32_t* rowBlocks,
                    const std::uint64_t* masks, ScanList& list, std::uint32_t mcuColumns,
                    std::uint32_t row, const ScanPlan& plan, std::uint32_t s, ScanState& state,
                    const BlockCoder& coder, const CoderTables& tables) {
    ListScanBlocks(frame, list, mcuColumns, row, plan);
    const ScanBlocks blocks{rowBlocks, masks, list.order, list.count};
    coder.codeScanRow(blocks, s, state, frame.script, tables);
}

// The backend's coder when it can code this pass: point transform 0 only,
// and a carried partial byte whose unused bits are clear (the reference
// ORs into them).
const BlockCoder* FastCoderFor(const Workspace& work, const ScanState& state) {
    if (work.backend->coder == nullptr || work.backend->kernels == nullptr) return nullptr;
    // One unsuitable scan sends the whole pass to the reference coder. With 3 bits carried the
    // mask is 0x1F, so the low five bits must be clear.
    for (std::uint32_t s = 0; s < work.frame.script.scanCount; ++s) {
        if (work.frame.script.scanAl[s] != 0) return nullptr;
        const std::int32_t bits = state.scanBitPos[s];
        if (bits != 0 &&
            (state.scanBuffer[s].data()[state.scanBytePos[s]] & (0xFFu >> bits)) != 0) {
            return nullptr;
        }
    }
    return work.backend->coder;
}

void PrepareCoderTables(Workspace& work) {
    // Built once for a workspace, so the frame's Huffman tables must not change afterwards.
    if (work.backend->coder == nullptr || work.coderTables != nullptr) return;
    work.coderTables = MakeOwned<CoderTables>();
    BuildCoderTables(work.frame.dc, work.frame.ac, *work.coderTables);
}

// Scratch buffers go into `memory` and coded bytes into `state`, while the workspace is only read.
// firstRow is an image row at the top of an MCU row.
void CodeMcuRows(const Workspace& work, RowMemory& memory, const PassRows& rows,
                 std::uint32_t firstRow, std::uint32_t endRow, ScanState& state) {
    const Frame& frame = work.frame;
    const ComponentLayout& layout = frame.layout;
    const std::uint32_t scanCount = frame.script.scanCount;
    const auto mcuHeight = static_cast<std::uint32_t>(layout.mcuHeight);
    const std::uint32_t mcuColumns =
        CeilDiv(rows.rows.width, static_cast<std::uint32_t>(layout.mcuWidth));

    // Every block is written before it is read: no need to clear the row
    // (a strip pass would clear it once per 16 rows). The buffers depend on
    // the width and the layout only, which the workspace's frame fixes.
    const std::size_t rowBlockCount = static_cast<std::size_t>(layout.mcuBlockCount) * mcuColumns;
    if (memory.rowBlocks == nullptr) memory.rowBlocks.reset(new std::int32_t[64 * rowBlockCount]);
    const FastKernels* const kernels = work.backend->kernels;
    // Chosen once, before any row is coded, because the carried byte matters only at the start.
    const BlockCoder* const coder = work.coderTables != nullptr ? FastCoderFor(work, state) : nullptr;
    // A list of each scan's blocks, made by the first MCU row that codes it.
    if (coder != nullptr && memory.order == nullptr) {
        // No scan lists more than the row's blocks, so each gets rowBlockCount entries: with 60
        // blocks in a row, scan 2 starts at entry 120.
        memory.order.reset(new std::uint32_t[rowBlockCount * scanCount]);
    }
    if (kernels != nullptr && memory.fastRows == nullptr) {
        memory.fastRows = MakeOwned<FastRows>(*kernels, frame);
    }
    std::int32_t* const rowBlocks = memory.rowBlocks.get();
    ScanPlan plans[kMaxScans];
    ScanList lists[kMaxScans];
    for (std::uint32_t s = 0; s < scanCount; ++s) {
        plans[s] = PlanScan(frame, s);
        if (coder != nullptr) lists[s].order = memory.order.get() + rowBlockCount * s;
    }
    for (std::uint32_t row = firstRow; row < endRow; row += mcuHeight) {
        if (kernels != nullptr) {
            memory.fastRows->TransformMcuRow(rows, layout, row, rowBlocks);
        } else {
            TransformMcuRowReference(frame, rows, row, rowBlocks);
        }
        // All scans read the same transformed row before the next one overwrites it.
        for (std::uint32_t s = 0; s < scanCount; ++s) {
            if (coder != nullptr) {
                // FastCoderFor gives no coder without kernels, so fastRows exists here, and its
                // masks belong to the row just transformed.
                CodeMcuRowFast(frame, rowBlocks, memory.fastRows->Masks(), lists[s],
                               mcuColumns, row, plans[s], s, state, *coder, *work.coderTables);
            } else {
                CodeMcuRowReference(frame, rowBlocks, mcuColumns, row, plans[s], s, state);
            }
        }
    }
}

}  // namespace zel
