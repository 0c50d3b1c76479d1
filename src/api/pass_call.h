// One pass as the encode call runs it: the handle's records translated into
// the encoder's, the pass, and its results written back; and the undo of a
// pass that failed.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"
#include "common/owned.h"
#include "encoder/pass.h"
#include "encoder/workspace.h"

namespace zel {

// The most threads a call may use: ZELJPEG_THREADS, read from the process's
// environment at every call, as a number or "auto" (the processors this
// process may use); unset, empty or not a number is 1.
std::uint32_t ThreadsFromEnvironment();

// The caller's rows as the encoder reads them.
PixelRows PixelRowsOf(const SourceImage& image);

// Makes `workspace` the one for the handle's parameters, the rows' size and
// the backend, keeping it when it is that already. EncOk, or EncErrUnsupported
// or EncErrBadParameter for a layout or script the library does not code.
std::int32_t PrepareWorkspace(const SourceImage& held, const JpegHandle& h, const Backend* backend,
                              Owned<Workspace>& workspace);

// Codes the rows held (a SourceImage over the store's or the caller's rows)
// into the stream. EncOk after a pass (the stream may have run out of room:
// Good(stream) tells); EncErrUnsupported or EncErrBadParameter for a layout
// or script the library does not code (the checks keep these away). Throws
// std::bad_alloc when memory cannot be had.
std::int32_t CodePass(const SourceImage& held, JpegHandle& h, OutputStream& stream);

// Puts the handle back as it was before a pass that failed.
void RestoreBeforePass(const JpegHandle& before, JpegHandle& h);

}  // namespace zel
