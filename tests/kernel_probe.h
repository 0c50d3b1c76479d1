// The block kernels' quantizers, reached by the tests through builds of the
// kernels' own headers: kernel_probe.cpp for the build's default
// instruction set and kernel_probe_avx2.cpp for AVX2. The library quantizes
// only inside transformBlock, whose coefficients no test can choose one by
// one; these take any coefficients of up to 16 bits.
#pragma once

#include <cstdint>

namespace zeltest {

struct QuantizerProbe {
    // The name of the library's backend whose kernels are built for the
    // same instruction set.
    const char* name;
    // That set's factors of 64 divisors.
    void (*prepareFactors)(const std::int32_t* divisors, std::int32_t* factors);
    // 64 coefficients through the kernels' row quantizer.
    void (*quantize)(const std::int32_t* in, const std::int32_t* divisors,
                     const std::int32_t* factors, std::int32_t* out);
    // Two blocks of 64 through the two-block quantizer (AVX2), or null
    // where the set has none.
    void (*quantizePair)(const std::int32_t* in0, const std::int32_t* in1,
                         const std::int32_t* factors, std::int32_t* out0, std::int32_t* out1);
};

// The probe of the default instruction set, or null where the compiler has
// no GNU vector extensions.
const QuantizerProbe* BaselineQuantizerProbe();
// The probe built for AVX2, or null where this build has none.
const QuantizerProbe* Avx2QuantizerProbe();

}  // namespace zeltest
