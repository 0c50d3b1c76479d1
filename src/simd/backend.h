// The backends: which kernels and which block coder a pass runs. The
// reference backend runs the plain stages; every other one a build of the
// fast kernels and coder for one instruction set. All give the same bytes.
#pragma once

#include <array>
#include <cstddef>

#include "simd/coder.h"
#include "simd/kept_blocks.h"
#include "simd/kernels.h"

namespace zel {

// A backend's one name is the one ZELJPEG_SIMD selects it by: "reference",
// "sse2" (the baseline build on x86), "wasm" (the baseline build in
// WebAssembly SIMD), "vector" (the baseline build on other processors and
// in scalar WebAssembly), "avx2" or "avx512" (the AVX2 coder with the
// kernels built for AVX-512).
struct Backend {
    const char* name;
    const FastKernels* kernels;   // null for the reference stages
    const BlockCoder* coder;      // null for the reference coder
    const KeptBlockKernels* kept; // built with the coder; null with the reference stages
};

// The backends this processor runs, the reference first, then from the
// least to the most it asks of the processor.
struct BackendList {
    std::array<const Backend*, 5> items{};
    std::size_t count = 0;

    const Backend* const* begin() const { return items.data(); }
    const Backend* const* end() const { return items.data() + count; }
};
BackendList RunnableBackends();

const Backend& ReferenceBackend();

// The backend of that name when this processor runs it; otherwise (no name,
// "auto", a name it does not know or cannot run) the best it runs.
const Backend& SelectBackend(const char* name);

}  // namespace zel
