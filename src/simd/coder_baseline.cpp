// The fast block coder built for the build's default instruction set; on x86
// for SSE2 (this file is compiled with -msse2 there, see CMakeLists.txt);
// beside it the kept blocks' kernels, built the same way.
#include "simd/coder-inl.h"
#include "simd/kept_blocks-inl.h"

namespace zel {

const BlockCoder& BaselineBlockCoder() {
    static constexpr BlockCoder coder = MakeBlockCoder();
    return coder;
}

const KeptBlockKernels& BaselineKeptBlockKernels() {
    static constexpr KeptBlockKernels kernels = MakeKeptBlockKernels();
    return kernels;
}

}  // namespace zel
