/*
 * Goes along one MCU row from left to right, fetching each MCU's pixels into one scratch buffer
 * that every MCU reuses and writing its coefficients directly behind those of the MCU before.
 */
#include "encoder/reference_rows.h"

#include <cstddef>

#include "stages/colour.h"
#include "stages/transform.h"

namespace zel {

void TransformMcuRowReference(const Frame& frame, const PassRows& rows, std::uint32_t row,
                              std::int32_t* rowBlocks) {
    const ComponentLayout& layout = frame.layout;
    const auto mcuWidth = static_cast<std::uint32_t>(layout.mcuWidth);
    const std::uint32_t lastRow = rows.LastRow();
    McuPixels pixels;
    std::int32_t* blocks = rowBlocks;
    for (std::uint32_t x = 0; x < rows.rows.width; x += mcuWidth) {
        // The fetch takes the row counted from the pass's first row, not the image row.
        FetchMcu(rows.rows, lastRow, layout, frame.colors, x, row - rows.firstRow, pixels);
        TransformMcu(blocks, layout, pixels, frame.quant);
        blocks += std::size_t{64} * static_cast<std::size_t>(layout.mcuBlockCount);
    }
}

}  // namespace zel
