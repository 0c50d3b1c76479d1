// Tasks run side by side on threads that live only for the call: the
// library never keeps a thread once a call returns (a DLL must not own
// threads when it is unloaded).
#pragma once

#include <cstdint>
#include <functional>

namespace zel {

// The processors this process may run on (1 when the system cannot say).
std::uint32_t ProcessorCount();

// Runs task(0) ... task(count - 1): task 0 on the calling thread, the
// others each on a thread of its own, and returns when all are done. A task
// whose thread cannot be started runs on the calling thread instead. The
// first exception a task throws is thrown again here, after every task has
// ended.
void RunTasks(std::uint32_t count, const std::function<void(std::uint32_t)>& task);

}  // namespace zel
