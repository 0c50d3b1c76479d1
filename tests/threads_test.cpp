// One image on several threads gives the one-thread stream to the byte, and
// every handle field as one thread leaves it: for thread counts 1 to 9 and
// band splits down to one MCU row a band, every layout and row order, strips
// large enough to split, progressive passes, a buffer that runs out in the
// middle band, and threads that cannot be had.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "api/handle_state.h"
#include "encoder/bands.h"
#include "common/processors.h"
#include "support/encode.h"
#include "support/images.h"
#include "support/sanitizers.h"


namespace {

using zeltest::Bytes;
using zeltest::EncodeParams;
using zeltest::V;

struct Setting {
    const char* name;
    EncodeParams params;
    std::uint32_t strip;  // rows a call (0: the whole image in one call)
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

// What a caller sees after the image: the stream and every field of the
// handle, positions as offsets into the buffer.
struct Outcome {
    std::vector<std::int32_t> results;
    Bytes stream;
    std::vector<std::int64_t> fields;

    bool operator==(const Outcome&) const = default;
};

std::int64_t Offset(const JpegHandle* h, const std::uint8_t* p) {
    return p == nullptr ? -1 : p - h->buffer;
}

void Record(const JpegHandle* h, Outcome& out) {
    const std::int64_t fields[] = {
        V(h->bytesWritten), V(h->scanDataLength), Offset(h, V(h->scanDataStart)),
        Offset(h, V(h->dqtPosition[0])), Offset(h, V(h->dqtPosition[1])),
        Offset(h, V(h->dcTablePosition[0])), Offset(h, V(h->dcTablePosition[1])),
        Offset(h, V(h->acTablePosition[0])), Offset(h, V(h->acTablePosition[1])),
        V(h->carryByte), V(h->carryBitCount), V(h->carryDc[0]), V(h->carryDc[1]),
        V(h->carryDc[2]), V(h->linesEncoded), V(h->storeCapacity), V(h->bufferSize),
        V(h->height), V(h->lineStore) == nullptr ? -1 : V(h->lineStore->lines)};
    out.fields.insert(out.fields.end(), std::begin(fields), std::end(fields));
}

Outcome Encode(const Setting& s, const zeltest::PixelRows& rows, std::uint32_t threads,
               std::uint32_t bufferSize = 0, std::uint32_t bandsPerThread = 1) {
    const std::string count = std::to_string(threads);
    setenv("ZELJPEG_THREADS", count.c_str(), 1);
    Outcome out;
    zeltest::EncodeHooks hooks;
    hooks.prepare = [&](JpegHandle* h) {
        zel::StateOf(*h).minBandPixels = 0;  // bands even for these small images
        zel::StateOf(*h).bandsPerThread = bandsPerThread;
        h->bufferSize = bufferSize;
    };
    hooks.afterCall = [&](JpegHandle* h, std::int32_t result) {
        out.results.push_back(result);
        Record(h, out);
    };
    zeltest::StripPlan plan{{s.strip}, ModeStrips, s.strip};
    plan.goOnAfterFailure = true;
    out.stream = s.strip == 0 ? zeltest::EncodeWhole(s.params, rows, hooks).stream
                              : zeltest::EncodeInStrips(s.params, rows, plan, hooks).stream;
    unsetenv("ZELJPEG_THREADS");
    return out;
}

zeltest::PixelRows RowsOf(const Setting& s) { return zeltest::PictureRows(s.params, 3); }

const Setting kSettings[] = {
    // 4:2:0 with 16-row MCUs: 9 MCU rows, so 2 to 9 threads cut it every way,
    // down to one MCU row a band and a last band of one short row.
    {"Colour420", {ZelSampling420, 3, 0, ZelPixelRgb, 75, 133, 75, true}, 0},
    {"Colour420BottomUp", {ZelSampling420, 3, 0, ZelPixelBgr, 75, 133, 75, false}, 0},
    {"Colour440", {ZelSampling440, 3, 0, ZelPixelRgbx, 61, 77, 75, true}, 0},
    {"Colour444", {ZelSampling444, 3, 0, ZelPixelPlanarRgb, 50, 70, 75, true}, 0},
    {"Grey", {ZelSampling420, 1, 0, ZelPixelGrey, 90, 65, 75, true}, 0},
    {"GreyFromBilevel", {ZelSampling444, 1, 0, ZelPixelBilevel, 33, 41, 75, false}, 0},
    {"NarrowerThanABlock", {ZelSampling420, 3, 0, ZelPixelRgb, 5, 150, 75, true}, 0},
    {"OnePixelWide", {ZelSampling444, 1, 0, ZelPixelGrey, 1, 100, 75, true}, 0},
    {"Progressive420", {ZelSampling420, 3, 1, ZelPixelRgb, 71, 130, 75, true}, 0},
    {"ProgressiveGrey", {ZelSampling444, 1, 1, ZelPixelGrey, 40, 59, 75, false}, 0},
    // Strips of several MCU rows, each pass split in turn; the carry runs
    // from band to band and from strip to strip.
    {"Strips420", {ZelSampling420, 3, 0, ZelPixelRgb, 64, 150, 75, true}, 64},
    {"StripsGrey", {ZelSampling444, 1, 0, ZelPixelGrey, 70, 100, 75, true}, 40},
    {"StripsOfOneMcuRow", {ZelSampling420, 3, 0, ZelPixelRgb, 40, 70, 75, true}, 16},
    // Rows enough for bands of unequal size at three a thread (up to 9
    // threads): the first ones larger, the last ones smaller.
    {"TallColour420", {ZelSampling420, 3, 0, ZelPixelRgb, 48, 877, 75, true}, 0},
    {"TallProgressiveGrey", {ZelSampling444, 1, 1, ZelPixelGrey, 40, 437, 75, true}, 0},
    {"TallStrips", {ZelSampling420, 3, 0, ZelPixelRgb, 48, 1000, 75, true}, 880},
};

class Threads : public ::testing::TestWithParam<Setting> {};

TEST_P(Threads, EveryThreadCountGivesTheOneThreadStreamAndFields) {
    const Setting& s = GetParam();
    const zeltest::PixelRows rows = RowsOf(s);
    const Outcome one = Encode(s, rows, 1);
    ASSERT_FALSE(one.stream.empty());
    for (std::int32_t r : one.results) ASSERT_EQ(r, EncOk);
    // One band a thread gives every split of the MCU rows into 2 ... 9
    // bands; three a thread, the library's own, more bands than threads.
    for (std::uint32_t perThread : {1u, 3u}) {
        for (std::uint32_t threads = 2; threads <= 9; ++threads) {
            const Outcome many = Encode(s, rows, threads, 0, perThread);
            const std::string what =
                std::to_string(threads) + " threads, " + std::to_string(perThread) + " a thread";
            EXPECT_EQ(many.results, one.results) << what;
            EXPECT_EQ(many.fields, one.fields) << what;
            EXPECT_TRUE(many.stream == one.stream) << what;
        }
    }
}

TEST_P(Threads, ABufferThatRunsOutFailsAsWithOneThread) {
    const Setting& s = GetParam();
    const zeltest::PixelRows rows = RowsOf(s);
    const Outcome whole = Encode(s, rows, 1);
    // Room for about half the stream: the data runs out in a middle band.
    const auto size = static_cast<std::uint32_t>(whole.stream.size() / 2);
    const Outcome one = Encode(s, rows, 1, size);
    ASSERT_NE(std::count(one.results.begin(), one.results.end(), EncOk),
              static_cast<std::ptrdiff_t>(one.results.size()));
    for (std::uint32_t threads : {2u, 3u, 5u, 8u}) {
        const Outcome many = Encode(s, rows, threads, size);
        EXPECT_EQ(many.results, one.results) << threads << " threads";
        EXPECT_EQ(many.fields, one.fields) << threads << " threads";
    }
}

// The bands cover the MCU rows once, in order, none empty: as many as
// asked while the rows allow, even with one a thread, the first larger than
// the last with more a thread where the rows allow that.
TEST(BandStarts, CoverTheRowsInOrderTheLastOnesSmallest) {
    struct Case {
        std::uint32_t mcuRows, threads, perThread;
        bool unequal;  // the last band smaller than the first
    };
    const Case cases[] = {
        {1, 2, 3, false},  {9, 2, 1, false},   {9, 4, 3, false},  {9, 9, 1, false},
        {11, 2, 3, false}, {12, 2, 3, true},   {55, 9, 3, true},  {54, 9, 3, true},
        {53, 9, 3, false}, {313, 8, 3, true},  {313, 15, 3, true}, {4000, 15, 3, true},
        {100, 4, 5, true}, {100, 7, 1, false}, {2, 1, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mcuRows) + " rows, " + std::to_string(c.threads) +
                     " threads, " + std::to_string(c.perThread) + " a thread");
        const std::vector<std::uint32_t> starts = zel::BandStarts(c.mcuRows, c.threads, c.perThread);
        const std::uint32_t bands = std::min(c.mcuRows, c.threads * c.perThread);
        ASSERT_EQ(starts.size(), bands + 1u);
        EXPECT_EQ(starts.front(), 0u);
        EXPECT_EQ(starts.back(), c.mcuRows);
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) EXPECT_LT(starts[k], starts[k + 1]);
        const std::uint32_t first = starts[1] - starts[0];
        const std::uint32_t last = starts[bands] - starts[bands - 1];
        if (c.unequal) {
            EXPECT_LT(last, first);
        } else {
            EXPECT_LE(last, first + 1);
            EXPECT_LE(first, last + 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Threads, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& p) {
                             return std::string(p.param.name);
                         });

// ZELJPEG_THREADS is read at every call: the pass is cut into as many bands
// as the value allows (bands a thread 1, 9 MCU rows), and the stream stays
// the one-thread stream. Values that are not a count mean one thread; a
// count above 256 is 256; "auto" is the processors this process may use.
TEST(ThreadCount, TheEnvironmentIsReadAtEveryCallAndOddValuesMeanOne) {
    const Setting s = kSettings[0];
    const zeltest::PixelRows rows = RowsOf(s);
    const Outcome one = Encode(s, rows, 1);
    const std::uint32_t processors = zel::ProcessorCount();
    const std::string tooLong(80, '4');
    struct Value {
        const char* text;  // null: unset
        std::uint32_t bands;
    };
    const Value values[] = {
        {nullptr, 1}, {"1", 1},  {"4", 4}, {"auto", std::min(processors, 9u)},
        {"0", 1},     {"-3", 1}, {"x", 1}, {"", 1},
        {"4x", 1},    {"100000", 9},       {tooLong.c_str(), 1},
    };
    for (const Value& v : values) {
        SCOPED_TRACE(v.text == nullptr ? "unset" : v.text);
        if (v.text == nullptr) {
            unsetenv("ZELJPEG_THREADS");
        } else {
            setenv("ZELJPEG_THREADS", v.text, 1);
        }
        JpegHandle* h = zeltest::NewHandle(s.params);
        zel::StateOf(*h).minBandPixels = 0;
        zel::StateOf(*h).bandsPerThread = 1;
        SourceImage image = zeltest::StripOf(s.params, rows, 0, s.params.height);
        EXPECT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
        EXPECT_EQ(zel::StateOf(*h).lastPassBands, v.bands);
        EXPECT_TRUE(zeltest::StreamOf(h) == one.stream);
        ZelFreeJpeg(h);
    }
    unsetenv("ZELJPEG_THREADS");
}

// Under an address-space limit a thread's stack cannot be had: the call
// codes the bands on the calling thread instead, or, where the bands' own
// memory cannot be had either, fails as a one-thread call would. A call
// that says EncOk has the exact stream. Run in child processes, as the
// sanitizers' shadow memory does not bear the limit.
TEST(ThreadFaults, NoThreadOrNoMemoryFallsBackOrFailsCleanly) {
#if defined(ZEL_TEST_SANITIZED)
    GTEST_SKIP() << "an address-space limit and the sanitizers do not mix";
#else
    const Setting s{"Large", {ZelSampling420, 3, 0, ZelPixelRgb, 600, 400, 75, true}, 0};
    const zeltest::PixelRows rows = RowsOf(s);
    const Outcome one = Encode(s, rows, 1);
    int succeeded = 0, failed = 0;
    for (std::size_t headroom : {std::size_t{1} << 20, std::size_t{3} << 20, std::size_t{6} << 20,
                                 std::size_t{12} << 20, std::size_t{64} << 20}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("ZELJPEG_THREADS", "8", 1);
            JpegHandle* h = zeltest::NewHandle(s.params);
            zel::StateOf(*h).minBandPixels = 0;
            h->bufferSize = static_cast<std::uint32_t>(one.stream.size() + 4096);
            if (ZelMallocStream(h) == nullptr) _exit(3);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            std::size_t pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom;
            setrlimit(RLIMIT_AS, &limit);
            SourceImage image = zeltest::StripOf(s.params, rows, 0, s.params.height);
            const std::int32_t result = ZelJpegEncoderToStr(&image, h, ModeWholeImage);
            if (result == EncOk) {
                const bool same = zeltest::StreamOf(h) == one.stream;
                _exit(same ? 0 : 1);
            }
            _exit(result == EncErrStream && h->linesEncoded == 0 && h->bytesWritten == 0 ? 2 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "headroom " << headroom;
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 2) << "headroom " << headroom << ": exit " << code;
        succeeded += code == 0;
        failed += code == 2;
    }
    // The largest headroom holds the bands and eight threads' stacks (256 KiB each, 8 MiB
    // where the system keeps its default); the smallest not seven of them.
    EXPECT_GT(succeeded, 0);
#endif
}

}  // namespace
