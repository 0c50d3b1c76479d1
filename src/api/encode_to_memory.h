// The encode call: checks, line store, passes and the final shrink.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"
#include "api/strip_undo.h"

namespace zel {

// Codes the call's rows into the handle's buffer. A strip call takes its
// undo after the checks and is undone whole when a pass fails; a file call
// passes `undo` (reach fileStep) to undo its file step with it too.
std::int32_t EncodeToMemory(SourceImage* image, JpegHandle* handle, std::int32_t mode,
                            StripUndo& undo, FailsUpTo reach);
std::int32_t EncodeToMemory(SourceImage* image, JpegHandle* handle, std::int32_t mode);

}  // namespace zel
