// The encode call: checks, line store, passes and the final shrink.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"

namespace zel {

std::int32_t EncodeToMemory(SourceImage* image, JpegHandle* handle, std::int32_t mode);

}  // namespace zel
