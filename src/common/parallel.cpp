#include "common/parallel.h"

#include <atomic>
#include <cstddef>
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
__declspec(dllimport) int __stdcall SwitchToThread();
}
#else
#include <pthread.h>
#include <sched.h>
#endif

namespace zel {

namespace {

void Yield() {
#if defined(_WIN32)
    SwitchToThread();
#else
    sched_yield();
#endif
}

#if defined(_WIN32)
using ThreadId = void*;
#else
using ThreadId = pthread_t;
#endif

// What the threads of one RunPhases call share.
struct Team;

// A started thread's part: the team and its number there.
struct Member {
    Team* team = nullptr;
    std::uint32_t index = 0;
};

struct Team {
    std::uint32_t items = 0;
    std::uint32_t phases = 0;
    const std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)>* work = nullptr;
    const std::function<void(std::uint32_t)>* between = nullptr;
    std::vector<std::atomic<std::uint32_t>> next;  // the next item of each phase
    std::vector<std::atomic<std::uint32_t>> done;  // the items of each phase done
    // The phases whose items may be taken: phase p + 1 opens once the step
    // after phase p has run.
    std::atomic<std::uint32_t> opened{1};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // written by the thread that set `failed`

    explicit Team(std::uint32_t phaseCount) : next(phaseCount), done(phaseCount) {}

    void Fail() {
        if (!failed.exchange(true)) error = std::current_exception();
    }

    // Runs the step after phase p and opens the next phase: on the thread
    // that finished the phase's last item.
    void Close(std::uint32_t p) {
        if (!failed.load(std::memory_order_relaxed)) {
            try {
                (*between)(p);
            } catch (...) {
                Fail();
            }
        }
        opened.store(p + 2, std::memory_order_release);
    }

    // The part of one member: items of each phase as long as there are any.
    // No member waits for the others to come, only for the phase to open:
    // on a busy machine a thread the system has set aside would otherwise
    // hold every other one up, phase after phase. A member that finds no
    // item left in the last phase ends.
    void Run(std::uint32_t member) {
        for (std::uint32_t p = 0; p < phases; ++p) {
            while (opened.load(std::memory_order_acquire) <= p) Yield();
            if (items == 0) {
                if (member == 0) Close(p);
                continue;
            }
            for (;;) {
                const std::uint32_t i = next[p].fetch_add(1, std::memory_order_relaxed);
                if (i >= items) break;
                if (!failed.load(std::memory_order_relaxed)) {
                    try {
                        (*work)(p, i, member);
                    } catch (...) {
                        Fail();
                    }
                }
                if (done[p].fetch_add(1, std::memory_order_acq_rel) + 1 == items) Close(p);
            }
        }
    }
};

// The stack of a started thread. The work reaches it with a few kilobytes
// of locals (a macroblock's samples and coefficients; buffers live on the
// heap), so a small stack does, and starting and joining a thread with one
// costs a fifth of the time it costs with the system's 8 MiB. The
// sanitizers' instrumented frames are larger: there the system's default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr std::size_t kStackBytes = 0;
#else
constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif
#else
constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif

#if defined(_WIN32)
// A thread of 32-bit Windows starts on a stack aligned to 4 bytes only; the
// vector code below it spills 32-byte values, so the entry realigns it.
#if defined(__i386__) && defined(__GNUC__)
__attribute__((force_align_arg_pointer))
#endif
unsigned long __stdcall MemberEntry(void* member) {
    const Member& m = *static_cast<Member*>(member);
    m.team->Run(m.index);
    return 0;
}

bool Start(Member& member, ThreadId& thread) {
    // The size is what the thread reserves, not what it commits at start.
    constexpr unsigned long kStackSizeIsReservation = 0x00010000;
    thread = CreateThread(nullptr, kStackBytes, MemberEntry, &member,
                          kStackBytes != 0 ? kStackSizeIsReservation : 0, nullptr);
    return thread != nullptr;
}

void Join(ThreadId thread) {
    WaitForSingleObject(thread, 0xFFFFFFFFu);
    CloseHandle(thread);
}
#else
void* MemberEntry(void* member) {
    const Member& m = *static_cast<Member*>(member);
    m.team->Run(m.index);
    return nullptr;
}

bool Start(Member& member, ThreadId& thread) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    // A system whose least stack is larger keeps its default.
    if (kStackBytes != 0) pthread_attr_setstacksize(&attributes, kStackBytes);
    const bool started = pthread_create(&thread, &attributes, MemberEntry, &member) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void Join(ThreadId thread) { pthread_join(thread, nullptr); }
#endif

}  // namespace

void RunPhases(std::uint32_t threads, std::uint32_t items, std::uint32_t phases,
               const std::function<void(std::uint32_t, std::uint32_t, std::uint32_t)>& work,
               const std::function<void(std::uint32_t)>& between) {
    Team team(phases);
    team.items = items;
    team.phases = phases;
    team.work = &work;
    team.between = &between;
    if (threads > items) threads = items;
    if (threads < 1) threads = 1;
    std::vector<Member> members(threads);
    std::vector<ThreadId> started;
    started.reserve(threads);
    // Each thread goes to work as soon as it runs, while the next ones are
    // started: starting one costs tens of microseconds, and the last of 15
    // would otherwise have the others wait half a millisecond for it.
    for (std::uint32_t t = 1; t < threads; ++t) {
        members[t] = Member{&team, t};
        ThreadId thread{};
        if (!Start(members[t], thread)) break;  // the others take its share
        started.push_back(thread);
    }
    team.Run(0);
    for (ThreadId thread : started) Join(thread);
    if (team.error) std::rethrow_exception(team.error);
}

}  // namespace zel
