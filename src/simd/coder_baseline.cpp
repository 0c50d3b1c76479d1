// The fast block coder built for the build's default instruction set.
#include "simd/coder-inl.h"

namespace zel {

const BlockCoder& PortableBlockCoder() {
    static constexpr BlockCoder coder = MakeBlockCoder(
#if defined(__GNUC__) && defined(__x86_64__)
        "x86-64"
#else
        "plain"
#endif
    );
    return coder;
}

}  // namespace zel
