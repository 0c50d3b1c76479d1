#include "common/parallel.h"

#include <exception>
#include <memory>
#include <vector>

#if defined(_WIN32)
// The few Win32 calls used here, declared as the system documents them.
extern "C" {
__declspec(dllimport) void* __stdcall CreateThread(void* attributes, std::size_t stackSize,
                                                    unsigned long(__stdcall* start)(void*),
                                                    void* parameter, unsigned long flags,
                                                    unsigned long* threadId);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle,
                                                                  unsigned long milliseconds);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) unsigned long __stdcall GetActiveProcessorCount(unsigned short group);
}
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace zel {

namespace {

struct TaskSlot {
    const std::function<void(std::uint32_t)>* task = nullptr;
    std::uint32_t index = 0;
    std::exception_ptr error;
    bool started = false;
#if defined(_WIN32)
    void* thread = nullptr;
#else
    pthread_t thread{};
#endif
};

void RunSlot(TaskSlot& slot) {
    try {
        (*slot.task)(slot.index);
    } catch (...) {
        slot.error = std::current_exception();
    }
}

#if defined(_WIN32)
// A thread of 32-bit Windows starts on a stack aligned to 4 bytes only; the
// vector code below it spills 32-byte values, so the entry realigns it.
#if defined(__i386__) && defined(__GNUC__)
__attribute__((force_align_arg_pointer))
#endif
unsigned long __stdcall SlotEntry(void* slot) {
    RunSlot(*static_cast<TaskSlot*>(slot));
    return 0;
}

bool Start(TaskSlot& slot) {
    slot.thread = CreateThread(nullptr, 0, SlotEntry, &slot, 0, nullptr);
    return slot.thread != nullptr;
}

void Join(TaskSlot& slot) {
    WaitForSingleObject(slot.thread, 0xFFFFFFFFu);
    CloseHandle(slot.thread);
}
#else
void* SlotEntry(void* slot) {
    RunSlot(*static_cast<TaskSlot*>(slot));
    return nullptr;
}

bool Start(TaskSlot& slot) { return pthread_create(&slot.thread, nullptr, SlotEntry, &slot) == 0; }

void Join(TaskSlot& slot) { pthread_join(slot.thread, nullptr); }
#endif

}  // namespace

std::uint32_t ProcessorCount() {
#if defined(_WIN32)
    const unsigned long count = GetActiveProcessorCount(0xFFFF);
#else
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return count > 0 ? static_cast<std::uint32_t>(count) : 1u;
}

void RunTasks(std::uint32_t count, const std::function<void(std::uint32_t)>& task) {
    if (count == 0) return;
    std::vector<TaskSlot> slots(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        slots[i].task = &task;
        slots[i].index = i;
    }
    for (std::uint32_t i = 1; i < count; ++i) slots[i].started = Start(slots[i]);
    RunSlot(slots[0]);
    for (std::uint32_t i = 1; i < count; ++i) {
        if (slots[i].started) {
            Join(slots[i]);
        } else {
            RunSlot(slots[i]);  // no thread could be had for it
        }
    }
    for (const TaskSlot& slot : slots) {
        if (slot.error) std::rethrow_exception(slot.error);
    }
}

}  // namespace zel
