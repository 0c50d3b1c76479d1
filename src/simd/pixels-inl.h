// Plain code that the kernels share, one pixel or one sample at a time: the
// tails of the colour kernels' rows, the split of interleaved pixels, and
// the down-sampled samples where no vector form applies. It needs no vector
// extensions, so every build of the kernels takes it as it is.
// Internal linkage, as in kernels-inl.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables/colour_coefficients.h"

namespace zel {
namespace {

inline std::uint8_t ScalarY(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((kYr * r + kYg * g + kYb * b) >> 16);
}
inline std::uint8_t ScalarCb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((kCbR * r + kCbG * g + kCbB * b + kChromaOffset) >> 16);
}
inline std::uint8_t ScalarCr(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<std::uint8_t>((kCrR * r + kCrG * g + kCrB * b + kChromaOffset) >> 16);
}

inline void DeinterleaveImpl(const std::uint8_t* pixels, std::uint32_t step,
                             const std::uint32_t* offset, std::uint32_t n, std::uint8_t* a,
                             std::uint8_t* b, std::uint8_t* c) {
    const std::uint32_t o0 = offset[0], o1 = offset[1], o2 = offset[2];
    if (step == 3 && o0 == 0 && o1 == 1 && o2 == 2) {
        for (std::uint32_t x = 0; x < n; ++x, pixels += 3) {
            a[x] = pixels[0];
            b[x] = pixels[1];
            c[x] = pixels[2];
        }
        return;
    }
    for (std::uint32_t x = 0; x < n; ++x, pixels += step) {
        a[x] = pixels[o0];
        b[x] = pixels[o1];
        c[x] = pixels[o2];
    }
}

// Sample (u, w) of a block down-sampled by fx, fy (1 or 2): the mean of its
// fy x fx samples of the plane, cut, as the reference takes it; not
// level-shifted.
inline std::int32_t DownsampledSample(const std::uint8_t* plane, std::size_t stride, int fx,
                                      int fy, int u, int w) {
    std::int32_t sum = 0;
    for (int a = 0; a < fy; ++a) {
        for (int b = 0; b < fx; ++b) sum += plane[(fy * u + a) * stride + fx * w + b];
    }
    return sum >> (fx + fy - 2);
}

}  // namespace
}  // namespace zel
