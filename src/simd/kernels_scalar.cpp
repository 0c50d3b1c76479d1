// The kernel table of a build without the SIMD kernels (ZEL_SIMD off, or a
// compiler without GNU vector extensions): every kernel works one value at
// a time with the reference stages' own functions, so the fast pass gives
// the reference stream here as everywhere.
//
// TODO: once RunPass takes a missing kernel set as the reference path (a
// SelectKernels that can return null), this table can go and the pass
// itself run the reference stages.
#include "simd/kernels.h"
#include "simd/pixels-inl.h"
#include "stages/transform.h"

namespace zel {
namespace {

// The factors are the divisors, at least 1: the quantization divides.
void PrepareFactorsScalar(const std::int32_t* divisors, std::int32_t* factors) {
    for (int i = 0; i < 64; ++i) factors[i] = divisors[i] < 1 ? 1 : divisors[i];
}

void RgbToYccScalar(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                    std::uint32_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
    for (std::uint32_t x = 0; x < n; ++x) {
        y[x] = ScalarY(r[x], g[x], b[x]);
        cb[x] = ScalarCb(r[x], g[x], b[x]);
        cr[x] = ScalarCr(r[x], g[x], b[x]);
    }
}

void RgbToYScalar(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                  std::uint32_t n, std::uint8_t* y) {
    for (std::uint32_t x = 0; x < n; ++x) y[x] = ScalarY(r[x], g[x], b[x]);
}

void InterleavedToYccScalar(const std::uint8_t* pixels, std::uint32_t step,
                            const std::uint32_t* offset, std::uint32_t n, std::uint8_t* y,
                            std::uint8_t* cb, std::uint8_t* cr) {
    for (std::uint32_t x = 0; x < n; ++x, pixels += step) {
        const std::uint8_t r = pixels[offset[0]], g = pixels[offset[1]], b = pixels[offset[2]];
        y[x] = ScalarY(r, g, b);
        if (cb != nullptr) {
            cb[x] = ScalarCb(r, g, b);
            cr[x] = ScalarCr(r, g, b);
        }
    }
}

std::uint64_t TransformBlockScalar(const std::uint8_t* plane, std::size_t stride, int fx, int fy,
                                   const std::int32_t* divisors, const std::int32_t* factors,
                                   std::int32_t* out) {
    (void)divisors;
    for (int u = 0; u < 8; ++u) {
        for (int w = 0; w < 8; ++w) {
            out[8 * u + w] = DownsampledSample(plane, stride, fx, fy, u, w) - 128;
        }
    }
    ForwardDct(out);
    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) {
        out[k] = Quantize(out[k], factors[k]);
        mask |= static_cast<std::uint64_t>(out[k] != 0) << k;
    }
    return mask;
}

void TransformBlockPairScalar(const std::uint8_t* plane0, const std::uint8_t* plane1,
                              std::size_t stride, int fx, int fy, const std::int32_t* divisors,
                              const std::int32_t* factors, std::int32_t* out0, std::int32_t* out1,
                              std::uint64_t* masks) {
    masks[0] = TransformBlockScalar(plane0, stride, fx, fy, divisors, factors, out0);
    masks[1] = TransformBlockScalar(plane1, stride, fx, fy, divisors, factors, out1);
}

}  // namespace

const FastKernels& PortableKernels() {
    static constexpr FastKernels kernels{"scalar",
                                         &PrepareFactorsScalar,
                                         &RgbToYccScalar,
                                         &RgbToYScalar,
                                         &DeinterleaveImpl,
                                         &InterleavedToYccScalar,
                                         &TransformBlockScalar,
                                         &TransformBlockPairScalar};
    return kernels;
}

const FastKernels* Avx2Kernels() { return nullptr; }

const FastKernels& SelectKernels() { return PortableKernels(); }

}  // namespace zel
