// The fast stage kernels: colour conversion of whole rows, block loads with
// down-sampling and level shift, forward DCT and quantization by reciprocal
// multiplication. Every kernel gives exactly the values of the reference
// stages (ConvertPixel, TransformMcu, ForwardDct, Quantize); a table of them
// is chosen per pass from what the processor offers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// 16-bit reciprocals of the divisors: floor(65536 / d). A quotient taken
// with one is at most one short of the true quotient for every dividend
// below 32768, and one comparison puts it right.
void BuildReciprocals(const std::int32_t* divisors, std::int32_t* reciprocals, int count);

// The reference quotient (c + d/2) / d, truncated toward zero, taken with a
// reciprocal r = floor(65536 / d). Exact while |c + d/2| < 32768.
inline std::int32_t QuantizeByReciprocal(std::int32_t c, std::int32_t d, std::int32_t r) {
    const std::int32_t x = c + (d >> 1);
    const std::int32_t sign = x >> 31;
    const std::int32_t a = (x ^ sign) - sign;
    std::int32_t q = (a * r) >> 16;
    q += (a - q * d) >= d ? 1 : 0;
    return (q ^ sign) - sign;
}

// Each kernel set quantizes with its own factors of the divisors: 256
// values for one table of 64 divisors, made by prepareFactors.
inline constexpr int kFactorCount = 256;

struct FastKernels {
    const char* name;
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
    // One 8 x 8 block of level-shifted samples from a plane: fx, fy = 1 or 2
    // are the down-sampling factors (the mean of fx * fy samples, cut).
    void (*loadBlock)(const std::uint8_t* plane, std::size_t stride, int fx, int fy,
                      std::int32_t* block);
    // Forward DCT of a block in place followed by quantization.
    void (*dctQuantize)(std::int32_t* block, const std::int32_t* divisors,
                        const std::int32_t* factors);
    // loadBlock, then dctQuantize into out, the block kept in registers;
    // returns nonZeroMask of the result.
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
    // Quantization of 64 coefficients (exposed for the tests).
    void (*quantize)(const std::int32_t* in, const std::int32_t* divisors,
                     const std::int32_t* factors, std::int32_t* out);
    // Bit mask of the non-zero values among 64: bit k for value k.
    std::uint64_t (*nonZeroMask)(const std::int32_t* block);
};

// The portable kernels: vector code where the compiler has vectors (SSE2 on
// x86-64), plain code elsewhere.
const FastKernels& PortableKernels();
// The AVX2 kernels, or null when this build has none.
const FastKernels* Avx2Kernels();
// The best kernels this processor runs.
const FastKernels& SelectKernels();

}  // namespace zel
