// The undo of a strip call. A strip call that fails anywhere (a pass that
// does not fit, memory a pass or the file step needs, a file write) is
// undone whole: the handle, its line store and its file read as they did
// before the call, so that sending the same strip again gives the stream a
// call that never failed gives.
#pragma once

#include <cstdint>

#include "ZelJpegEncoder.h"
#include "api/handle_state.h"
#include "common/heap_block.h"
#include "common/owned.h"

namespace zel {

// How late a call may fail: in one of its passes, or after them in the file
// step, which needs the rows the passes took and the store the last pass
// releases.
enum class FailsUpTo { passes, fileStep };

// What a strip call may change, taken after its checks.
struct StripUndo {
    bool taken = false;
    JpegHandle record{};
    bool hadStore = false;
    SourceImage storeImage{};
    // The rows the store held, where the call may code them and still fail.
    HeapBlock heldRows;
    bool rowsCopied = false;
    // A store to put back in place of one the call releases when it ends
    // the image; made only for a file call that may end it.
    Owned<LineStore> standby;
};

// Takes what a call bringing `lines` rows, with passes of `capacity` rows,
// may change. Throws std::bad_alloc when memory cannot be had (nothing has
// changed then).
void TakeUndo(const JpegHandle& h, const HandleState& state, std::uint32_t lines,
              std::uint32_t capacity, FailsUpTo reach, StripUndo& undo);

// Puts the handle, its store and its rows back as TakeUndo found them; does
// nothing when none was taken. The output buffer stays as the call left it
// (the stream up to the undone call's bytes is unchanged in it), and so does
// the comment the call made.
void Undo(StripUndo& undo, JpegHandle& h, HandleState& state);

}  // namespace zel
