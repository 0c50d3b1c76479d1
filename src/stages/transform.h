// Down-sampling, level shift, forward DCT and quantization of one MCU.
#pragma once

#include <cstdint>

#include "stages/colour.h"
#include "stream/layout.h"
#include "tables/quant_tables.h"

namespace zel {

// Scaled integer AAN forward DCT with 8-bit fixed-point constants, in place
// on 64 values in natural order: rows first, then columns. The output is
// 8 * s(u) * s(w) times the T.81 coefficient; the scale lives in the
// divisors.
void ForwardDct(std::int32_t* block);

// (c + q/2) / q with truncation toward zero, as the divisors expect.
inline std::int32_t Quantize(std::int32_t coefficient, std::int32_t divisor) {
    return (coefficient + (divisor >> 1)) / divisor;
}

// Turns the MCU's samples into its mcuBlockCount quantized blocks:
// down-sampled where the layout asks, level-shifted, transformed and
// quantized; component after component, each component's blocks in
// row-major order.
void TransformMcu(std::int32_t* blocks, const ComponentLayout& layout, const McuPixels& pixels,
                  const QuantTableSet& quant);

}  // namespace zel
