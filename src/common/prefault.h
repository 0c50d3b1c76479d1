// Memory made ready to be written before it is: the first write to a page
// the system has not yet backed stops the thread while the system finds a
// page and clears it (microseconds a page in a virtual machine). Done for a
// range ahead of time by a thread that has a moment, the writes later find
// the pages there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Has the system back the pages of `bytes` bytes at `begin` (memory the
// caller may write) for writing, their contents left as they are. Only a
// hint: where the system cannot (not Linux, an older kernel, memory that is
// not ordinary) nothing happens.
void PrefaultForWriting(std::uint8_t* begin, std::size_t bytes);

}  // namespace zel
