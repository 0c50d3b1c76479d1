// The optimized encode: a whole image coded with Huffman tables made from
// its own symbol counts, straight from its quantized coefficients. The
// stream is, to the byte, the library's stream of the same records coded
// again by zel::optimize_stream (zel/optimize_stream.hpp), without coding
// and decoding it first.
#pragma once

#include <cstdint>
#include <vector>

#include "ZelJpegEncoder.h"

namespace zel {

// Encodes the whole image (image.lines == image.height) with the handle's
// parameters into `out` (replaced). The handle is read only: its sampling,
// precision, components, quality, progression, size and resolution. EncOk,
// or the result ZelJpegEncoderToStr gives for these records in
// ModeWholeImage where it refuses them. Throws std::bad_alloc.
std::int32_t EncodeOptimized(const SourceImage& image, const JpegHandle& settings,
                             std::vector<std::uint8_t>& out);

}  // namespace zel
