// The fast block coder built for the build's default instruction set; on x86
// for SSE2 (this file is compiled with -msse2 there, see CMakeLists.txt).
#include "simd/coder-inl.h"

namespace zel {

const BlockCoder& PortableBlockCoder() {
    static constexpr BlockCoder coder = MakeBlockCoder(
#if defined(__GNUC__) && defined(__x86_64__)
        "x86-64"
#elif defined(__GNUC__) && defined(__i386__) && defined(__SSE2__)
        "i386-sse2"
#else
        "plain"
#endif
    );
    return coder;
}

}  // namespace zel
