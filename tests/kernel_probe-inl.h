// Body of the quantizer probes (kernel_probe.h) for the instruction set of
// the including file, made of the kernels' own row quantizers. Internal
// linkage and no library templates, as in the kernels: the AVX2 build of
// this file must leave nothing that another file could take in its place.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel_probe.h"

#if defined(__SSE2__)
#include "simd/transform_lanes16-inl.h"
#else
#include "simd/transform_lanes32-inl.h"
#endif
#if defined(__AVX2__)
#include "simd/transform_pairs-inl.h"
#endif

namespace zeltest {
namespace {

void QuantizeRows(const std::int32_t* in, const std::int32_t* divisors,
                  const std::int32_t* factors, std::int32_t* out) {
#if defined(__SSE2__)
    (void)divisors;
    for (int u = 0; u < 8; ++u) {
        std::int16_t row[8];
        for (int w = 0; w < 8; ++w) row[w] = static_cast<std::int16_t>(in[8 * u + w]);
        zel::W8 v;
        std::memcpy(&v, row, sizeof v);
        zel::Widen(zel::QuantizeRow16(v, factors, u), out + 8 * u);
    }
#else
    for (int u = 0; u < 8; ++u) {
        zel::StoreV8(out + 8 * u, zel::QuantizeRow(zel::LoadV8(in + 8 * u), divisors, factors, u));
    }
#endif
}

#if defined(__AVX2__)
// Block 0 in the low halves of the registers, block 1 in the high ones.
void QuantizeRowPairs(const std::int32_t* in0, const std::int32_t* in1,
                      const std::int32_t* factors, std::int32_t* out0, std::int32_t* out1) {
    for (int u = 0; u < 8; ++u) {
        std::int16_t row[16];
        for (int w = 0; w < 8; ++w) {
            row[w] = static_cast<std::int16_t>(in0[8 * u + w]);
            row[8 + w] = static_cast<std::int16_t>(in1[8 * u + w]);
        }
        zel::W16 v;
        std::memcpy(&v, row, sizeof v);
        v = zel::QuantizeRowPair(v, factors, u);
        std::memcpy(row, &v, sizeof row);
        for (int w = 0; w < 8; ++w) {
            out0[8 * u + w] = row[w];
            out1[8 * u + w] = row[8 + w];
        }
    }
}
#endif

constexpr QuantizerProbe kProbe = {
#if defined(__AVX2__)
    "avx2", &zel::PrepareFactorsImpl, &QuantizeRows, &QuantizeRowPairs};
#elif defined(__SSE2__)
    "sse2", &zel::PrepareFactorsImpl, &QuantizeRows, nullptr};
#else
    "vector", &zel::PrepareFactorsImpl, &QuantizeRows, nullptr};
#endif

}  // namespace
}  // namespace zeltest
