// The table of fast kernels for the instruction set of the including file:
// included by kernels_baseline.cpp (the build's default target) and by
// kernels_avx2.cpp (built for AVX2). The bodies live by the stage they
// speed up (stages/colour.cpp, stages/transform.cpp) in
//   colour-inl.h             colour conversion of rows,
//   transform_lanes16-inl.h  the block transform and quantization in 16-bit
//                            lanes (SSE2, AVX2),
//   transform_pairs-inl.h    the same for two blocks side by side (AVX2),
//   transform_quads-inl.h    and for four (AVX-512, 64-bit x86),
//   transform_lanes32-inl.h  the block transform and quantization in 32-bit
//                            lanes (vector extensions without SSE2),
// with what they share in vectors-inl.h and pixels-inl.h and the
// transform's and reciprocal quantizer's bodies in src/common. Everything
// here has internal linkage, so no out-of-line copy built for one
// instruction set can stand in for another; for the same reason these files
// use no library templates.
//
// The arithmetic is the reference stages' own, lane by lane: in 32-bit
// integers, or, for the transform and quantization on x86, in 16-bit lanes
// wherever every value provably fits them. The results are the same to the
// bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd/colour-inl.h"
#include "simd/kernels.h"
#include "simd/pixels-inl.h"
#if defined(__SSE2__)
#include "simd/transform_lanes16-inl.h"
#else
#include "simd/transform_lanes32-inl.h"
#endif
#if defined(__AVX2__)
#include "simd/transform_pairs-inl.h"
#endif
#if defined(__AVX512BW__) && defined(__x86_64__)
#include "simd/transform_quads-inl.h"
#endif

namespace zel {
namespace {

#if !defined(__AVX2__)
// Without registers wide enough for two blocks, one after the other.
inline void TransformBlockPairImpl(const std::uint8_t* plane0, const std::uint8_t* plane1,
                                   std::size_t stride, int fx, int fy,
                                   const std::int32_t* divisors, const std::int32_t* factors,
                                   std::int32_t* out0, std::int32_t* out1, std::uint64_t* masks) {
    masks[0] = TransformBlockImpl(plane0, stride, fx, fy, divisors, factors, out0);
    masks[1] = TransformBlockImpl(plane1, stride, fx, fy, divisors, factors, out1);
}
#endif

constexpr FastKernels MakeKernels() {
    return FastKernels{&PrepareFactorsImpl,
                       &RgbToYccImpl,
                       &RgbToYImpl,
                       &DeinterleaveImpl,
                       &InterleavedToYccImpl,
                       &TransformBlockImpl,
                       &TransformBlockPairImpl,
#if defined(__AVX512BW__) && defined(__x86_64__)
                       &TransformBlockQuadImpl
#else
                       nullptr
#endif
    };
}

}  // namespace
}  // namespace zel
