// The fixed text the library writes into the COM segment of every stream
// and shows the caller as the handle's comment.
#pragma once

#include <cstdint>

namespace zel {

inline constexpr char kIdentificationText[] =
    "ZelJpegEncoder 1.0 - JFIF 8-bit baseline/progressive encoder";
inline constexpr std::uint32_t kIdentificationLength = sizeof kIdentificationText - 1;
static_assert(kIdentificationLength == 60);

}  // namespace zel
