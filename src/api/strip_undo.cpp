#include "api/strip_undo.h"

#include <cstddef>
#include <cstring>

#include "api/pass_call.h"
#include "zel/detail/stream_positions.hpp"

namespace zel {

void TakeUndo(const JpegHandle& h, const HandleState& state, std::uint32_t lines,
              std::uint32_t capacity, FailsUpTo reach, StripUndo& undo) {
    undo = StripUndo{};
    undo.record = h;
    if (state.store != nullptr) {
        const LineStore& store = *state.store;
        const std::uint32_t held = store.image.lines;
        const std::uint64_t upTo = std::uint64_t{held} + lines;
        const bool endsImage = h.linesEncoded + upTo >= h.height;
        // A pass codes the rows held and empties the store, and rows that do
        // not make a whole pass are copied in over them, after which the
        // call's passes are over. So only the file step, after the passes,
        // can fail once they are gone.
        const bool passRuns = upTo >= capacity || endsImage;
        const bool copy = held != 0 && reach == FailsUpTo::fileStep && passRuns;
        undo.hadStore = true;
        undo.storeImage = store.image;
        if (copy) {
            const std::size_t bytes = std::size_t{held} * store.image.rowStride;
            undo.heldRows.Allocate(bytes, false);
            std::memcpy(undo.heldRows.data(), store.rows.data(), bytes);
            undo.rowsCopied = true;
        }
        if (reach == FailsUpTo::fileStep && endsImage) {
            undo.standby = MakeOwned<LineStore>();
            undo.standby->rows.Allocate(store.rows.size(), false);
            undo.standby->capacityRows = store.capacityRows;
        }
    }
    undo.taken = true;
}

void Undo(StripUndo& undo, JpegHandle& h, HandleState& state) {
    if (!undo.taken) return;
    std::uint8_t* const buffer = h.buffer;
    const std::uint32_t bufferSize = h.bufferSize;
    RestoreBeforePass(undo.record, h);
    if (h.buffer != buffer) {
        // The positions point into the stream the undone call's bytes hold.
        const std::size_t held = h.bytesWritten > 0 ? static_cast<std::size_t>(h.bytesWritten) : 0;
        detail::move_stream_positions(h, reinterpret_cast<std::uintptr_t>(undo.record.buffer),
                                      held, buffer, detail::Outside::cleared);
        h.buffer = buffer;
        h.bufferSize = bufferSize;
    }
    state.workspace.reset();
    if (!undo.hadStore) {
        state.store.reset();
        h.lineStore = nullptr;
        return;
    }
    if (state.store == nullptr) state.store = std::move(undo.standby);
    LineStore& store = *state.store;
    store.image = undo.storeImage;
    store.image.pixels = store.rows.data();
    if (undo.rowsCopied) {
        std::memcpy(store.rows.data(), undo.heldRows.data(), undo.heldRows.size());
    }
    store.Publish();
    h.lineStore = &store.published;
}

}  // namespace zel
