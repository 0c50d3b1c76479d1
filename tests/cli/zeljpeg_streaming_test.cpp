// zeljpeg codes every baseline image strip by strip as it reads it: rows
// straight from the file's mapping, rows converted ahead of the encoder on
// a thread of their own, PNG rows decoded while the rows before are coded,
// strips shared among the library's threads. Whatever the way, the stream
// is the one the library gives for the whole image at once; the threads
// come from -t, ZELJPEG_THREADS or the processors; and a large file costs
// the memory of a few strips, not of the image.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image_readers.h"
#include "support/images.h"
#include "support/sanitizers.h"
#include "test_files.h"
#include "zel/jpeg_encoder.hpp"

namespace {

namespace fs = std::filesystem;
using clitest::ImageFile;
using clitest::ReadFile;
using clitest::RunZeljpeg;
using clitest::ScratchDir;
using clitest::WriteFile;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What a run asks for, as options and as the library's parameters.
struct Setting {
    const char* name;
    std::vector<std::string> args;
    int quality = 75;
    zel::Sampling sampling = zel::Sampling::s420;
    bool grey = false;
};

// The stream of the file's image coded whole, in one call of the library,
// with the parameters zeljpeg takes for it: the reference every strip-wise
// run must give.
std::vector<std::uint8_t> WholeImageStream(const fs::path& file, const Setting& s) {
    const zeltools::ReadResult read = zeltools::ReadImageFile(file.string());
    if (!read.ok) return {};
    const zeltools::Image& image = read.image;
    zel::EncodeOptions options;
    options.quality = s.quality;
    options.sampling = s.sampling;
    const bool greyInput = image.pixelFormat == ZelPixelGrey || image.pixelFormat == ZelPixelBilevel ||
                           image.pixelFormat == ZelPixelBilevelInverted;
    options.components = s.grey || greyInput ? 1 : 3;
    const bool density = image.xDpi != 0 && image.yDpi != 0;
    options.x_dpi = static_cast<std::uint16_t>(density ? image.xDpi : 72);
    options.y_dpi = static_cast<std::uint16_t>(density ? image.yDpi : 72);
    const zel::ImageView view{image.pixels.data(), image.width, image.height, image.rowStride,
                              static_cast<zel::PixelFormat>(image.pixelFormat),
                              image.topDown ? zel::RowOrder::top_down : zel::RowOrder::bottom_up};
    auto jpeg = zel::encode(view, options);
    return jpeg ? jpeg.value() : std::vector<std::uint8_t>{};
}

// 1500 x 1400: 2.1 megapixels, so that strips of 704 rows (a megapixel)
// are cut into bands when there are threads.
zeltest::RgbImage Large() {
    static const zeltest::RgbImage picture = zeltest::MakeTestPicture(1500, 1400);
    return picture;
}

struct Kind {
    const char* name;
    const char* file;
    std::function<ImageFile()> make;
};

// One of each way the rows come: in place (8-bit PPM and PGM, PBM, top-down
// 24-bit BMP), converted ahead (16-bit and odd maxval PNM, bottom-up and
// palette BMP), decoded (PNG of each kind, an interlaced one decoded whole
// when it opens).
const Kind kKinds[] = {
    {"ppm8", "a.ppm", [] { return clitest::MakePnm(Large(), 6); }},
    {"ppm16", "a.ppm", [] { return clitest::MakePnm(Large(), 6, 65535); }},
    {"pgm_maxval1000", "a.pgm", [] { return clitest::MakePnm(Large(), 5, 1000); }},
    {"pbm", "a.pbm", [] { return clitest::MakePnm(Large(), 4); }},
    {"bmp24_bottom_up", "a.bmp", [] { return clitest::MakeBmp(Large(), 24, false); }},
    {"bmp24_top_down", "a.bmp", [] { return clitest::MakeBmp(Large(), 24, true); }},
    {"bmp32_bottom_up", "a.bmp", [] { return clitest::MakeBmp(Large(), 32, false); }},
    {"bmp8_palette_top_down", "a.bmp", [] { return clitest::MakeBmp(Large(), 8, true, 2); }},
    {"bmp1_bottom_up", "a.bmp", [] { return clitest::MakeBmp(Large(), 1, false, 0); }},
    {"png_rgb8", "a.png", [] { return clitest::MakePng(Large(), PNG_COLOR_TYPE_RGB, 8); }},
    {"png_rgba16", "a.png", [] { return clitest::MakePng(Large(), PNG_COLOR_TYPE_RGB, 16, true); }},
    {"png_palette4_trns", "a.png", [] { return clitest::MakePng(Large(), PNG_COLOR_TYPE_PALETTE, 4, true); }},
    {"png_grey1", "a.png", [] { return clitest::MakePng(Large(), PNG_COLOR_TYPE_GRAY, 1); }},
    {"png_grey_alpha", "a.png", [] { return clitest::MakePng(Large(), PNG_COLOR_TYPE_GRAY, 8, true); }},
    {"png_interlaced", "a.png", [] { return clitest::MakePng(Large(), PNG_COLOR_TYPE_RGB, 8, false, true); }},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class DefaultStream : public testing::TestWithParam<Kind> {};

// Every way of reading and every thread count gives the whole image's
// stream, byte for byte: the default, one thread (nothing read ahead),
// several (read ahead, PNG decoded beside the coding, bands), strips of a
// megapixel in bands, strips of a height that is no whole number of MCU
// rows, other samplings and grey.
TEST_P(DefaultStream, IsTheWholeImageStream) {
    const Kind& k = GetParam();
    ScratchDir dir(std::string("stream-") + k.name);
    WriteFile(dir / k.file, k.make().bytes);
    const Setting settings[] = {
        {"default", {}},
        {"one thread", {"-t", "1"}},
        {"four threads", {"-t", "4"}},
        {"bands of megapixel strips", {"-t", "3", "--strips", "704"}},
        {"strips of 100 rows", {"-t", "2", "--strips", "100"}},
        {"strips of 100 rows in turn", {"-t", "1", "--strips", "100"}},
        {"444 q90", {"-t", "8", "-s", "444", "-q", "90"}, 90, zel::Sampling::s444},
        {"440", {"-s", "440"}, 75, zel::Sampling::s440},
        {"grey", {"-t", "2", "-g"}, 75, zel::Sampling::s420, true},
    };
    std::map<std::string, std::vector<std::uint8_t>> references;
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        std::vector<std::string> args = s.args;
        args.insert(args.end(), {"-f", k.file, "-o", "out.jpg"});
        const auto run = RunZeljpeg(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::uint8_t> whole = WholeImageStream(dir / k.file, s);
        ASSERT_FALSE(whole.empty());
        EXPECT_EQ(ReadFile(dir / "out.jpg"), whole);
        // The stream on standard output is the same.
        if (s.args.empty()) {
            const auto piped = clitest::RunShell(clitest::Quote(clitest::ZeljpegPath()) + " " + k.file +
                                                     " -o - >piped.jpg",
                                                 dir.path());
            ASSERT_EQ(piped.status, 0) << piped.err;
            EXPECT_EQ(ReadFile(dir / "piped.jpg"), whole);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DefaultStream, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& param) { return param.param.name; });

// A file that cannot be mapped, such as a pipe, is read into memory and
// coded whole: the same stream, for raw rows and for PNG.
TEST(StreamSources, APipeIsReadWhole) {
    if (!fs::exists("/dev/stdin")) GTEST_SKIP() << "no /dev/stdin";
    ScratchDir dir("stream-pipe");
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(300, 200);
    WriteFile(dir / "a.ppm", clitest::MakePnm(picture, 6).bytes);
    WriteFile(dir / "a.png", clitest::MakePng(picture, PNG_COLOR_TYPE_RGB, 8, true).bytes);
    for (const char* input : {"a.ppm", "a.png"}) {
        SCOPED_TRACE(input);
        const auto run = clitest::RunShell(std::string("cat ") + input + " | " + clitest::Quote(clitest::ZeljpegPath()) +
                                               " -f -v /dev/stdin -o piped.jpg",
                                           dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(Contains(run.out, "strips of")) << run.out;
        EXPECT_EQ(ReadFile(dir / "piped.jpg"), WholeImageStream(dir / input, Setting{"default", {}}));
    }
}

// A PNG whose data ends or turns bad partway is found while its strips are
// coded, on the decoding thread or in turn: one line naming the file and the
// reason, exit status 1, and neither the output nor a temporary left.
TEST(StreamErrors, BadDataFoundMidwayLeavesNothing) {
    ScratchDir dir("stream-errors");
    const auto png = clitest::MakePng(zeltest::MakeTestPicture(600, 800), PNG_COLOR_TYPE_RGB, 8).bytes;
    WriteFile(dir / "cut.png", std::vector<std::uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() * 3 / 5)));
    // A byte of the image data changed: its chunk's check fails.
    auto bad = png;
    bad[bad.size() * 2 / 3] ^= 0x5A;
    WriteFile(dir / "crc.png", bad);
    struct Case {
        const char* input;
        const char* reason;
    };
    const Case cases[] = {
        {"cut.png", "truncated PNG file"},
        {"crc.png", "bad PNG file: "},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "2", "4"}) {
            SCOPED_TRACE(std::string(c.input) + " -t " + threads);
            const std::vector<std::string> before = dir.Entries();
            const auto run = RunZeljpeg({"-t", threads, c.input}, dir.path());
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(Contains(run.err, std::string("zeljpeg: ") + c.input + ": " + c.reason)) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(dir.Entries(), before);
        }
    }
}

// The threads a file may use, as -v tells them: -t wins over
// ZELJPEG_THREADS, which wins over the default, the processors this
// process may run on divided among the jobs.
TEST(Threads, FromTheOptionTheEnvironmentOrTheProcessors) {
    ScratchDir dir("threads");
    WriteFile(dir / "a.pgm", clitest::MakePnm(zeltest::MakeTestPicture(40, 30), 5).bytes);
    WriteFile(dir / "b.pgm", clitest::MakePnm(zeltest::MakeTestPicture(30, 40), 5).bytes);
    const auto counted = clitest::RunShell("nproc", dir.path());
    ASSERT_EQ(counted.status, 0);
    const unsigned processors = static_cast<unsigned>(std::stoul(counted.out));
    auto threads = [](unsigned n) { return std::to_string(n) + (n == 1 ? " thread\n" : " threads\n"); };
    const std::string zeljpeg = clitest::Quote(clitest::ZeljpegPath());
    struct Case {
        std::string environment;  // before the command
        std::string args;
        std::string shown;        // what each file's detail line ends with
    };
    const Case cases[] = {
        {"env -u ZELJPEG_THREADS", "a.pgm", threads(processors)},
        {"env -u ZELJPEG_THREADS", "-j 2 a.pgm b.pgm -o out", threads(std::max(1u, processors / 2))},
        {"env -u ZELJPEG_THREADS", "-j 300 a.pgm b.pgm -o out", ""},  // a usage error
        {"env -u ZELJPEG_THREADS", "-t 3 a.pgm", threads(3)},
        {"env ZELJPEG_THREADS=5", "a.pgm", threads(5)},
        {"env ZELJPEG_THREADS=5", "-j 2 a.pgm b.pgm -o out", threads(5)},
        {"env ZELJPEG_THREADS=5", "--threads=2 a.pgm", threads(2)},
        {"env ZELJPEG_THREADS=auto", "a.pgm", threads(processors)},
        {"env ZELJPEG_THREADS=many", "a.pgm", threads(1)},
        {"env ZELJPEG_THREADS=", "-j 2 a.pgm b.pgm -o out", threads(std::max(1u, processors / 2))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment + " zeljpeg " + c.args);
        const auto run = clitest::RunShell(c.environment + " " + zeljpeg + " -f -v " + c.args, dir.path());
        if (c.shown.empty()) {
            EXPECT_EQ(run.status, 2);
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(Contains(run.out, "dpi, strips of 30 rows, " + c.shown) ||
                    Contains(run.out, "dpi, strips of 40 rows, " + c.shown))
            << run.out;
        // Every file of the run says the same.
        std::size_t lines = 0;
        for (std::size_t at = run.out.find(c.shown); at != std::string::npos; at = run.out.find(c.shown, at + 1)) ++lines;
        EXPECT_EQ(lines, c.args.find("b.pgm") != std::string::npos ? 2u : 1u) << run.out;
    }
}

// Writes a large picture file row by row, so that the test itself never
// holds it: a PPM, or a 24-bit BMP stored bottom-up.
void WriteLargeFile(const fs::path& path, std::uint32_t width, std::uint32_t height, bool bmp) {
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
    if (bmp) {
        std::vector<std::uint8_t> h(54, 0);
        auto le32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        h[0] = 'B';
        h[1] = 'M';
        le32(2, 54 + stride * height);
        le32(10, 54);
        le32(14, 40);
        le32(18, width);
        le32(22, height);
        h[26] = 1;
        h[28] = 24;
        out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
    } else {
        out << "P6\n" << width << " " << height << "\n255\n";
    }
    std::vector<std::uint8_t> row(bmp ? stride : width * 3, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t noise = (x * 2654435761u) ^ (y * 40503u);
            row[3 * x] = static_cast<std::uint8_t>(x / 24 + (noise >> 28));
            row[3 * x + 1] = static_cast<std::uint8_t>(y / 16);
            row[3 * x + 2] = static_cast<std::uint8_t>((x + y) / 40);
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
}

// A 6000 x 4000 file of 72 MB, read with the default options, in turn or
// with threads: the peak resident set of the process stays well under the
// file's size, at most five eighths of it (a whole-image read maps all of it
// and holds the image besides; with many threads the strips are tall and two
// of them are in memory at once, a little more in the 32-bit build), whether the rows come
// straight from the mapping (PPM) or are turned top-down ahead of the
// encoder (bottom-up BMP).
TEST(Memory, LargeRawFilesCostAFewStrips) {
    ScratchDir dir("stream-memory");
    constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
    WriteLargeFile(dir / "big.ppm", kWidth, kHeight, false);
    WriteLargeFile(dir / "big.bmp", kWidth, kHeight, true);
#if defined(ZEL_TEST_ASAN)
    // AddressSanitizer would keep every freed block aside (the library's
    // buffers of each strip): the runs below go without that quarantine.
    const char* given = std::getenv("ASAN_OPTIONS");
    const std::string saved = given != nullptr ? given : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    // Its tables and the unoptimized, instrumented program are tens of
    // megabytes resident before a byte is read: what a run that reads
    // nothing takes comes on top of the bound.
    long startKb = 0;
    {
        clitest::Child child = clitest::StartZeljpeg({"--version"}, dir.path());
        ASSERT_EQ(clitest::WaitFor(child, &startKb).status, 0);
    }
    const long kBoundKb = std::int64_t{kWidth} * kHeight * 3 * 5 / 8 / 1024 + startKb;
#else
    constexpr long kBoundKb = std::int64_t{kWidth} * kHeight * 3 * 5 / 8 / 1024;
#endif
    for (const char* input : {"big.ppm", "big.bmp"}) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"-t", "1"}, {"-t", "4"}}) {
            SCOPED_TRACE(std::string(input) + " " + testing::PrintToString(options));
            std::vector<std::string> args = options;
            args.insert(args.end(), {"-f", input, "-o", "big.jpg"});
            clitest::Child child = clitest::StartZeljpeg(args, dir.path());
            long peakKb = 0;
            const auto run = clitest::WaitFor(child, &peakKb);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_LT(peakKb, kBoundKb) << "bound " << kBoundKb;
            EXPECT_GT(fs::file_size(dir / "big.jpg"), 100000u);
        }
    }
#if defined(ZEL_TEST_ASAN)
    if (given != nullptr) {
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
#endif
}

}  // namespace
