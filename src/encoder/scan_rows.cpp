#include "encoder/scan_rows.h"

#include <cstddef>

#include "common/ceil_div.h"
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
    const std::int32_t j = plan.component;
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
        ReserveRoom(state, s);
        EncodeBlock(rowBlocks + std::size_t{64} * index, j, s, state, frame.script, frame.dc,
                    frame.ac);
    });
}

void CodeMcuRowFast(const Frame& frame, const std::int32_t* rowBlocks,
                    const std::uint64_t* masks, std::uint32_t* order, std::uint32_t mcuColumns,
                    std::uint32_t row, const ScanPlan& plan, std::uint32_t s, ScanState& state,
                    const BlockCoder& coder, const CoderTables& tables) {
    std::uint32_t count = 0;
    ForEachScanBlock(mcuColumns, row, plan, frame.layout, [&](std::uint32_t index, std::int32_t j) {
        order[count++] = ScanOrderEntry(index, j);
    });
    const ScanBlocks blocks{rowBlocks, masks, order, count};
    coder.codeScanRow(blocks, s, state, frame.script, tables);
}

// The backend's coder when it can code this pass: point transform 0 only,
// and a carried partial byte whose unused bits are clear (the reference
// ORs into them).
const BlockCoder* FastCoderFor(const Workspace& work, const ScanState& state) {
    if (work.backend->coder == nullptr || work.backend->kernels == nullptr) return nullptr;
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

}  // namespace zel
