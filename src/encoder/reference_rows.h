// The reference row driver: the plain stages, one MCU after the other.
#pragma once

#include <cstdint>

#include "encoder/frame.h"

namespace zel {

// Fills rowBlocks (one MCU after the other, mcuBlockCount blocks each) for
// the MCU row whose top is image row `row`, with FetchMcu and TransformMcu.
void TransformMcuRowReference(const Frame& frame, const PassRows& rows, std::uint32_t row,
                              std::int32_t* rowBlocks);

}  // namespace zel
