#include "stages/transform.h"

namespace zel {

namespace {

// (x * k) >> 8 with an arithmetic shift: rounds toward minus infinity.
inline std::int32_t Mul8(std::int32_t x, std::int32_t k) { return (x * k) >> 8; }

inline void Dct1d(std::int32_t* d, int step) {
    std::int32_t& d0 = d[0];
    std::int32_t& d1 = d[step];
    std::int32_t& d2 = d[2 * step];
    std::int32_t& d3 = d[3 * step];
    std::int32_t& d4 = d[4 * step];
    std::int32_t& d5 = d[5 * step];
    std::int32_t& d6 = d[6 * step];
    std::int32_t& d7 = d[7 * step];

    const std::int32_t tmp0 = d0 + d7, tmp7 = d0 - d7;
    const std::int32_t tmp1 = d1 + d6, tmp6 = d1 - d6;
    const std::int32_t tmp2 = d2 + d5, tmp5 = d2 - d5;
    const std::int32_t tmp3 = d3 + d4, tmp4 = d3 - d4;

    const std::int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const std::int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    d0 = tmp10 + tmp11;
    d4 = tmp10 - tmp11;
    const std::int32_t z1 = Mul8(tmp12 + tmp13, 181);
    d2 = tmp13 + z1;
    d6 = tmp13 - z1;

    const std::int32_t t10 = tmp4 + tmp5, t11 = tmp5 + tmp6, t12 = tmp6 + tmp7;
    const std::int32_t z5 = Mul8(t10 - t12, 98);
    const std::int32_t z2 = Mul8(t10, 139) + z5;
    const std::int32_t z4 = Mul8(t12, 334) + z5;
    const std::int32_t z3 = Mul8(t11, 181);
    const std::int32_t z11 = tmp7 + z3, z13 = tmp7 - z3;
    d5 = z13 + z2;
    d3 = z13 - z2;
    d1 = z11 + z4;
    d7 = z11 - z4;
}

}  // namespace

void ForwardDct(std::int32_t* block) {
    for (int row = 0; row < 8; ++row) Dct1d(block + 8 * row, 1);
    for (int col = 0; col < 8; ++col) Dct1d(block + col, 8);
}

void TransformMcu(std::int32_t* blocks, const ComponentLayout& layout, const McuPixels& mcu,
                  const QuantTableSet& quant) {
    const std::uint8_t* pixels = mcu.data();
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
        const std::int32_t* divisors = &quant.divisors[64 * quant.componentTable[j]];
        for (std::int32_t n = 0; n < layout.componentBlockCount[j]; ++n) {
            ForwardDct(block);
            for (int i = 0; i < 64; ++i) block[i] = Quantize(block[i], divisors[i]);
            block += 64;
        }
    }
}

}  // namespace zel
