// The fast kernels for the build's default instruction set; on x86 for SSE2
// (this file is compiled with -msse2 there, see CMakeLists.txt).
#include "simd/kernels-inl.h"

namespace zel {

const FastKernels& BaselineKernels() {
    static constexpr FastKernels kernels = MakeKernels();
    return kernels;
}

}  // namespace zel
