// One encoding pass: builds the context from the handle (the tables once per
// image, kept with the handle until the image ends), restores the strip
// carry and runs the encoding loop.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"
#include "stream/output_stream.h"

namespace zel {

// The fixed 60-byte text written into the COM segment.
inline constexpr char kIdentificationText[] =
    "ZelJpegEncoder 1.0 - JFIF 8-bit baseline/progressive encoder";
inline constexpr std::uint32_t kIdentificationLength = sizeof kIdentificationText - 1;
static_assert(kIdentificationLength == 60);

// Replaces the handle's comment by a fresh copy of the identification text.
// False when memory cannot be had (the old comment then stays).
bool RefreshComment(JpegHandle& handle);

// Codes the rows the store holds into the stream. EncOk after a pass;
// EncErrUnsupported or EncErrBadParameter for a layout or script the
// library does not code (the encode call's checks keep these away);
// EncErrStream when memory cannot be had.
std::int32_t RunPass(const SourceImage& store, JpegHandle& handle, OutputStream& stream);

}  // namespace zel
