// Coding one MCU row of blocks into the scans of a pass: which blocks a scan
// takes, in which order, with the reference coder or the backend's.
#pragma once

#include <cstdint>

#include "encoder/frame.h"
#include "encoder/workspace.h"
#include "simd/coder.h"
#include "stream/scan_state.h"

namespace zel {

struct ScanPlan {
    bool interleaved = false;
    std::int32_t component = 0;  // the component of a single-component scan
    std::uint32_t gridColumns = 0;
    std::uint32_t gridRows = 0;
};

// The blocks scan s takes from the frame's grid.
ScanPlan PlanScan(const Frame& frame, std::uint32_t s);
// The blocks of component j alone (its own grid).
ScanPlan PlanComponent(const Frame& frame, std::int32_t j);

// Visits the blocks of one MCU row that belong to a scan, in scan order:
// visit(index of the block in the row, component).
template <typename Visit>
void ForEachScanBlock(std::uint32_t mcuColumns, std::uint32_t row, const ScanPlan& plan,
                      const ComponentLayout& layout, Visit&& visit) {
    const std::int32_t blocksPerMcu = layout.mcuBlockCount;
    if (plan.interleaved) {
        std::uint32_t index = 0;
        for (std::uint32_t m = 0; m < mcuColumns; ++m) {
            for (std::int32_t j = 0; j < layout.components; ++j) {
                for (std::int32_t n = 0; n < layout.componentBlockCount[j]; ++n) {
                    visit(index++, j);
                }
            }
        }
        return;
    }
    const std::int32_t j = plan.component;
    std::int32_t firstBlock = 0;
    for (std::int32_t c = 0; c < j; ++c) firstBlock += layout.componentBlockCount[c];
    const std::int32_t h = layout.hSampling[j];
    const std::int32_t v = layout.vSampling[j];
    const std::uint32_t mcuRow = row / static_cast<std::uint32_t>(layout.mcuHeight);
    for (std::int32_t k = 0; k < layout.mcuHeight / 8; ++k) {
        if (k >= v) break;
        const std::uint32_t gridRow = mcuRow * static_cast<std::uint32_t>(v) + k;
        if (gridRow >= plan.gridRows) break;
        for (std::uint32_t m = 0; m < mcuColumns; ++m) {
            for (std::int32_t i = 0; i < h; ++i) {
                const std::uint32_t gridColumn = m * static_cast<std::uint32_t>(h) + i;
                if (gridColumn >= plan.gridColumns) continue;
                const auto index = static_cast<std::uint32_t>(blocksPerMcu) * m +
                                   static_cast<std::uint32_t>(firstBlock + k * h + i);
                visit(index, j);
            }
        }
    }
}

// Codes one MCU row of blocks into scan s with the reference coder, room
// made per block.
void CodeMcuRowReference(const Frame& frame, const std::int32_t* rowBlocks,
                         std::uint32_t mcuColumns, std::uint32_t row, const ScanPlan& plan,
                         std::uint32_t s, ScanState& state);

// The block rows of the scan's component that the MCU row whose top is
// image row `row` holds: fewer than a full MCU row's only in the image's
// last MCU row. An interleaved scan's MCU rows are all alike (0).
std::uint32_t ScanBlockRows(std::uint32_t row, const ScanPlan& plan, const ComponentLayout& layout);

// The blocks of one scan in an MCU row, listed for the backend's coder: the
// list is the same in every MCU row with the same ScanBlockRows, so a pass
// makes it once (and once more for a shorter last row).
struct ScanList {
    std::uint32_t* order = nullptr;  // room for an MCU row's blocks
    std::uint32_t count = 0;
    std::uint32_t blockRows = ~0u;   // of the MCU rows listed; none yet
};

// Lists the blocks of scan s in the MCU row whose top is image row `row`
// into `list`, unless it holds those of the same kind of MCU row already.
void ListScanBlocks(const Frame& frame, ScanList& list, std::uint32_t mcuColumns, std::uint32_t row,
                    const ScanPlan& plan);

// Codes one MCU row of blocks into scan s with the backend's coder, in one
// call that keeps the bit state in registers, listing the blocks first when
// `list` holds those of another kind of MCU row.
void CodeMcuRowFast(const Frame& frame, const std::int32_t* rowBlocks,
                    const std::uint64_t* masks, ScanList& list, std::uint32_t mcuColumns,
                    std::uint32_t row, const ScanPlan& plan, std::uint32_t s, ScanState& state,
                    const BlockCoder& coder, const CoderTables& tables);

// Builds the workspace's coder tables when its backend has a coder and they
// are not made yet.
void PrepareCoderTables(Workspace& work);

// Converts, transforms and codes image rows firstRow ... endRow - 1 (whole
// MCU rows of `rows`) into every scan of the frame's script: the backend's
// kernels and coder where it has them and the scan state allows
// (FastCoderFor; the coder tables prepared), else the reference stages.
// `memory` is made on first use. Throws std::bad_alloc.
void CodeMcuRows(const Workspace& work, RowMemory& memory, const PassRows& rows,
                 std::uint32_t firstRow, std::uint32_t endRow, ScanState& state);

// The backend's coder when it can code this pass: point transform 0 only,
// and a carried partial byte whose unused bits are clear (the reference
// ORs into them).
const BlockCoder* FastCoderFor(const Workspace& work, const ScanState& state);

}  // namespace zel
