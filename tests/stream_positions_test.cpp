// The one walk over a handle's thirteen stream positions: it reaches every
// field once, and a move re-points exactly the positions inside the bytes
// that move (the end included) and clears or keeps the others.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "ZelJpegEncoder.h"
#include "support/encode.h"
#include "zel/detail/stream_positions.hpp"

namespace {

using zel::detail::Outside;

using zeltest::V;

TEST(StreamPositions, WalkVisitsEveryFieldOnce) {
    // Each field holds its own address; the walk sees each once and sets
    // each to what it returns.
    std::uint8_t marks[13] = {};
    JpegHandle h{};
    h.scanDataStart = &marks[0];
    for (int i = 0; i < 4; ++i) {
        h.dqtPosition[i] = &marks[1 + i];
        h.dcTablePosition[i] = &marks[5 + i];
        h.acTablePosition[i] = &marks[9 + i];
    }
    std::set<std::uint8_t*> seen;
    zel::detail::for_each_stream_position(h, [&](std::uint8_t* p, zel::detail::StreamPosition, int) {
        EXPECT_TRUE(seen.insert(p).second);
        return p + 1;
    });
    EXPECT_EQ(seen.size(), 13u);
    EXPECT_EQ(V(h.scanDataStart), &marks[1]);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(V(h.dqtPosition[i]), &marks[2 + i]);
        EXPECT_EQ(V(h.dcTablePosition[i]), &marks[6 + i]);
        EXPECT_EQ(V(h.acTablePosition[i]), &marks[10 + i]);
    }
}

TEST(StreamPositions, MoveRepointsInsideAndClearsOrKeepsOutside) {
    std::uint8_t oldBlock[64] = {};
    std::uint8_t newBlock[64] = {};
    std::uint8_t elsewhere[4] = {};
    // Bytes 8 ... 40 of the old block move to the new block's start.
    const auto from = reinterpret_cast<std::uintptr_t>(oldBlock + 8);
    struct Case {
        const char* what;
        std::uint8_t* position;
        std::uint8_t* cleared;  // after a move that clears the outside
        std::uint8_t* kept;     // after one that keeps it
    };
    const Case cases[] = {
        {"null", nullptr, nullptr, nullptr},
        {"first byte", oldBlock + 8, newBlock, newBlock},
        {"inside", oldBlock + 20, newBlock + 12, newBlock + 12},
        {"just after the bytes", oldBlock + 40, newBlock + 32, newBlock + 32},
        {"past the bytes", oldBlock + 41, nullptr, oldBlock + 41},
        {"before the bytes", oldBlock + 7, nullptr, oldBlock + 7},
        {"another block", elsewhere, nullptr, elsewhere},
    };
    for (const Case& c : cases) {
        for (const Outside outside : {Outside::cleared, Outside::kept}) {
            JpegHandle h{};
            h.scanDataStart = c.position;
            h.dcTablePosition[3] = c.position;
            zel::detail::move_stream_positions(h, from, 32, newBlock, outside);
            std::uint8_t* const want = outside == Outside::cleared ? c.cleared : c.kept;
            EXPECT_EQ(V(h.scanDataStart), want) << c.what;
            EXPECT_EQ(V(h.dcTablePosition[3]), want) << c.what;
        }
    }
    // Without a block to move from nothing points into it.
    JpegHandle h{};
    h.acTablePosition[1] = oldBlock + 8;
    zel::detail::move_stream_positions(h, 0, 64, newBlock, Outside::cleared);
    EXPECT_EQ(V(h.acTablePosition[1]), nullptr);
}

}  // namespace
