// Work run side by side on threads that live only for the call: the
// library never keeps a thread once a call returns (a DLL must not own
// threads when it is unloaded).
#pragma once

#include <cstdint>
#include <functional>

namespace zel {

// Runs `phases` phases one after the other. In phase p, work(p, i, t) runs
// for every item i below `items`, the items spread over up to `threads`
// threads (the calling thread among them) as each becomes free; t < threads
// names the thread, so that each may keep working memory of its own. When
// all items are done, between(p) runs once, on the thread that finished the
// last of them, before any item of phase p + 1 starts; the threads wait for
// that alone, not for each other.
// A thread that cannot be started leaves its share to the others. The
// first exception thrown is thrown again here once every thread has ended;
// the items not yet begun by then are skipped.
void RunPhases(std::uint32_t threads, std::uint32_t items, std::uint32_t phases,
               const std::function<void(std::uint32_t phase, std::uint32_t item,
                                        std::uint32_t thread)>& work,
               const std::function<void(std::uint32_t phase)>& between);

}  // namespace zel
