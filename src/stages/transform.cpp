/*
 * Takes the sample planes of one MCU to quantized coefficient blocks in two passes over the same
 * output array. The first pass writes level-shifted samples block by block, averaging where a
 * component is sampled below full resolution. The second runs ForwardDct and Quantize in place,
 * relying on the blocks lying in component order.
 */
#include "stages/transform.h"

#include "common/aan_dct-inl.h"

namespace zel {

void ForwardDct(std::int32_t* block) {
    for (int row = 0; row < 8; ++row) Dct1d(block + 8 * row, 1);
    for (int col = 0; col < 8; ++col) Dct1d(block + col, 8);
}

void TransformMcu(std::int32_t* blocks, const ComponentLayout& layout, const McuPixels& mcu,
                  const QuantTableSet& quant) {
    const std::uint8_t* pixels = mcu.data();
    // An 8-wide MCU has one block per component, so each plane is already a block in natural order
    // and a single run over all samples suffices.
    if (layout.mcuWidth == 8) {
        for (std::int32_t i = 0; i < 64 * layout.mcuBlockCount; ++i) {
            blocks[i] = static_cast<std::int32_t>(pixels[i]) - 128;
        }
    } else {
        const int s = layout.mcuWidth;
        std::int32_t* out = blocks;
        for (std::int32_t j = 0; j < layout.components; ++j) {
            const std::uint8_t* plane = pixels + j * s * s;
            const int fx = 2 / layout.hSampling[j];
            const int fy = 2 / layout.vSampling[j];
            // This is the base-2 logarithm of fx * fy for factors of 1 and 2: 2 x 2 gives 2, 1 x 2
            // gives 1, 1 x 1 gives 0. The shift rounds down, so samples 10, 11, 11, 11 sum to 43
            // and average 10.
            const int shift = fx + fy - 2;
            for (int by = 0; by < layout.vSampling[j]; ++by) {
                for (int bx = 0; bx < layout.hSampling[j]; ++bx) {
                    const int top = 8 * by * fy;
                    const int left = 8 * bx * fx;
                    for (int u = 0; u < 8; ++u) {
                        for (int w = 0; w < 8; ++w) {
                            std::int32_t sum = 0;
                            for (int a = 0; a < fy; ++a) {
                                for (int b = 0; b < fx; ++b) {
                                    sum += plane[(top + fy * u + a) * s + (left + fx * w + b)];
                                }
                            }
                            out[8 * u + w] = (sum >> shift) - 128;
                        }
                    }
                    out += 64;
                }
            }
        }
    }

    std::int32_t* block = blocks;
    for (std::int32_t j = 0; j < layout.components; ++j) {
        // Components may share a table; componentTable picks the group of 64 divisors. None of
        // them may be zero, since Quantize divides by them.
        const std::int32_t* divisors = &quant.divisors[64 * quant.componentTable[j]];
        for (std::int32_t n = 0; n < layout.componentBlockCount[j]; ++n) {
            ForwardDct(block);
            for (int i = 0; i < 64; ++i) block[i] = Quantize(block[i], divisors[i]);
            block += 64;
        }
    }
}

}  // namespace zel
