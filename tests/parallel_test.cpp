// The phases of side-by-side work: every item of a phase runs once, the
// step between phases sees all of them done and ends before the next phase
// begins, and an exception ends the work and comes back to the caller
// after every thread has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/parallel.h"

namespace {

TEST(RunPhases, EveryItemOnceAndTheStepBetweenSeesThePhaseDone) {
    for (std::uint32_t threads : {1u, 2u, 5u, 16u}) {
        for (std::uint32_t items : {0u, 1u, 3u, 40u}) {
            constexpr std::uint32_t kPhases = 3;
            std::vector<std::atomic<int>> runs(kPhases * items);
            std::vector<int> seen(kPhases, -1);
            std::atomic<int> done{0};
            zel::RunPhases(
                threads, items, kPhases,
                [&](std::uint32_t phase, std::uint32_t item, std::uint32_t thread) {
                    EXPECT_LT(thread, threads);
                    // The step after the phase before has run already.
                    if (phase > 0) {
                        EXPECT_GE(seen[phase - 1], 0) << threads << " " << items;
                    }
                    runs[phase * items + item].fetch_add(1);
                    done.fetch_add(1);
                },
                [&](std::uint32_t phase) {
                    // A slow step: an item of the next phase begun too soon
                    // would run meanwhile.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    seen[phase] = done.load();
                });
            for (std::uint32_t p = 0; p < kPhases; ++p) {
                EXPECT_EQ(seen[p], static_cast<int>((p + 1) * items)) << threads << " " << items;
                for (std::uint32_t i = 0; i < items; ++i) {
                    EXPECT_EQ(runs[p * items + i].load(), 1) << threads << " " << items;
                }
            }
        }
    }
}

TEST(RunPhases, AnExceptionReachesTheCallerAndLaterPhasesAreSkipped) {
    for (std::uint32_t threads : {1u, 4u}) {
        std::atomic<int> laterPhase{0};
        EXPECT_THROW(zel::RunPhases(
                         threads, 12, 2,
                         [&](std::uint32_t phase, std::uint32_t item, std::uint32_t) {
                             if (phase == 0 && item == 5) throw std::bad_alloc();
                             if (phase == 1) laterPhase.fetch_add(1);
                         },
                         [](std::uint32_t) {}),
                     std::bad_alloc);
        EXPECT_EQ(laterPhase.load(), 0) << threads;
        EXPECT_THROW(zel::RunPhases(
                         threads, 3, 2, [](std::uint32_t, std::uint32_t, std::uint32_t) {},
                         [](std::uint32_t phase) {
                             if (phase == 0) throw std::runtime_error("between");
                         }),
                     std::runtime_error);
    }
}

}  // namespace
