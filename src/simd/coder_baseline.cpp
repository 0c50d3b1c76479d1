// The fast block coder built for the build's default instruction set; on x86
// for SSE2 (this file is compiled with -msse2 there, see CMakeLists.txt).
#include "simd/coder-inl.h"

namespace zel {

const BlockCoder& BaselineBlockCoder() {
    static constexpr BlockCoder coder = MakeBlockCoder();
    return coder;
}

}  // namespace zel
