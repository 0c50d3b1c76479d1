// The encode call that ends in a file.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"

namespace zel {

std::int32_t EncodeToFile(SourceImage* image, const char* path, JpegHandle* handle,
                          std::int32_t mode);

}  // namespace zel
