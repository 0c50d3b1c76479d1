// The fast stage kernels: colour conversion of whole rows, and blocks taken
// from a plane with down-sampling and level shift through the forward DCT
// and quantization. Every kernel gives exactly the values of the reference
// stages (ConvertPixel, TransformMcu, ForwardDct, Quantize); a table of them
// is chosen per pass from what the processor offers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Each kernel set quantizes with its own factors of the divisors: 256
// values for one table of 64 divisors, made by prepareFactors.
inline constexpr int kFactorCount = 256;

// A backend's kernels (simd/backend.h names the backend).
struct FastKernels {
    // The factors of 64 divisors (each 1 ... 4096).
    void (*prepareFactors)(const std::int32_t* divisors, std::int32_t* factors);
    // Y, Cb, Cr of n pixels given as three planes of R, G and B.
    void (*rgbToYcc)(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                     std::uint32_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr);
    // Y alone of n pixels.
    void (*rgbToY)(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                   std::uint32_t n, std::uint8_t* y);
    // Splits n pixels of `step` bytes each into three planes, channel k
    // taken from byte offset[k] of the pixel.
    void (*deinterleave)(const std::uint8_t* pixels, std::uint32_t step,
                         const std::uint32_t* offset, std::uint32_t n, std::uint8_t* a,
                         std::uint8_t* b, std::uint8_t* c);
    // Y, Cb, Cr (Y alone when cb is null) of n pixels of `step` bytes, the
    // channels R, G, B at byte offset[0], offset[1], offset[2] of a pixel.
    void (*interleavedToYcc)(const std::uint8_t* pixels, std::uint32_t step,
                             const std::uint32_t* offset, std::uint32_t n, std::uint8_t* y,
                             std::uint8_t* cb, std::uint8_t* cr);
    // One 8 x 8 block of the plane, down-sampled by fx, fy = 1 or 2 (the
    // mean of fx * fy samples, cut) and level-shifted, through the forward
    // DCT and quantization into out in natural order, the block kept in
    // registers; returns the bit mask of its non-zero values, bit k for
    // value k.
    std::uint64_t (*transformBlock)(const std::uint8_t* plane, std::size_t stride, int fx,
                                    int fy, const std::int32_t* divisors,
                                    const std::int32_t* factors, std::int32_t* out);
    // transformBlock of two blocks with the same down-sampling and divisors,
    // from plane0 into out0 and from plane1 into out1, their masks in
    // masks[0] and masks[1]. With AVX2 the two go through the transform side
    // by side.
    void (*transformBlockPair)(const std::uint8_t* plane0, const std::uint8_t* plane1,
                               std::size_t stride, int fx, int fy,
                               const std::int32_t* divisors, const std::int32_t* factors,
                               std::int32_t* out0, std::int32_t* out1, std::uint64_t* masks);
    // transformBlock of four blocks with the same down-sampling and
    // divisors, from plane + k * step into out + k * outStep with its mask
    // in masks[k] (k = 0 ... 3); null in the sets without it. With AVX-512
    // the four go through the transform side by side.
    void (*transformBlockQuad)(const std::uint8_t* plane, std::size_t step, std::size_t stride,
                               int fx, int fy, const std::int32_t* divisors,
                               const std::int32_t* factors, std::int32_t* out,
                               std::size_t outStep, std::uint64_t* masks);
};

// The baseline kernels: SSE2 on x86 (32-bit x86 included, whatever the
// build's default target; the processor must have it), vector code of
// 32-bit lanes on other targets of GCC and clang (simd/backend.cpp chooses
// among the builds).
const FastKernels& BaselineKernels();
// The AVX2 kernels, or null when this build has none.
const FastKernels* Avx2Kernels();
// The AVX2 kernels built for AVX-512 F, BW, VL and VBMI and BMI2 as well,
// with the 64-pixel colour conversion and the four-block transform, or null
// when this build has none (32-bit builds have none).
const FastKernels* Avx512Kernels();

}  // namespace zel
