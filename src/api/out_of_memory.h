// The result of a call that ran out of memory.
#pragma once

#include <cerrno>
#include <cstdint>

#include "ZelJpegEncoder.h"

namespace zel {

// EncErrStream, with errno ENOMEM on the calling thread: an allocation that
// failed on another of the call's threads set errno there only, and a
// caller tells an exhausted memory from a full buffer by it.
inline std::int32_t OutOfMemory() {
    errno = ENOMEM;
    return EncErrStream;
}

}  // namespace zel
