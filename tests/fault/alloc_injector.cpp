// The counter behind alloc_injector.h: the wrapped malloc, calloc and
// realloc and the replaced operator new all ask it.
#include "fault/alloc_injector.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
}

namespace {

// The allocations counted while armed, the one of them that fails, and
// whether it failed on a thread other than the one that armed it.
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
std::atomic<long> g_failAt{0};
std::atomic<bool> g_failedElsewhere{false};
std::thread::id g_armer;

bool FailsNow() {
    if (!g_armed.load(std::memory_order_acquire)) return false;
    if (g_count.fetch_add(1, std::memory_order_acq_rel) + 1 != g_failAt.load()) return false;
    g_failedElsewhere = std::this_thread::get_id() != g_armer;
    return true;
}

}  // namespace

namespace zeltest {

void Arm(long failAt) {
    g_count = 0;
    g_failAt = failAt;
    g_failedElsewhere = false;
    g_armer = std::this_thread::get_id();
    g_armed.store(true, std::memory_order_release);
}

long Disarm() {
    g_armed.store(false, std::memory_order_release);
    return g_count.load();
}

bool FailedElsewhere() { return g_failedElsewhere.load(); }

}  // namespace zeltest

namespace {

void* NewBlock(std::size_t size) {
    if (FailsNow()) {
        errno = ENOMEM;  // as malloc under operator new leaves it
        throw std::bad_alloc();
    }
    void* p = __real_malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

extern "C" {
void* __wrap_malloc(std::size_t size) {
    if (FailsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
    if (FailsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, std::size_t size) {
    if (FailsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(block, size);
}
}

void* operator new(std::size_t size) { return NewBlock(size); }
void* operator new[](std::size_t size) { return NewBlock(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return NewBlock(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

