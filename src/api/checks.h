// The checks of an encode call, in the order they are made: the first that
// applies decides the call's result and nothing after it happens.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"

namespace zel {

// Checks the call. Returns 0 when the call goes on, with `capacity` the rows
// a pass takes; otherwise the call's result. Writes only the clamps of the
// image's height and lines and the handle's height.
std::int32_t Check(SourceImage& image, JpegHandle& h, std::int32_t mode,
                   std::uint32_t& capacity);

}  // namespace zel
