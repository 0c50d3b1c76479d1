// zeljpeg end to end: files of every kind written here, run through the
// program, decoded by libjpeg-turbo and compared with what they hold.
#include <gtest/gtest.h>

#include <png.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "support/images.h"
#include "support/jpeg_decode.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using clitest::ImageFile;
using clitest::ReadFile;
using clitest::RunZeljpeg;
using clitest::ScratchDir;
using clitest::WriteFile;

zeltest::RgbImage Picture() { return zeltest::MakeTestPicture(67, 45); }

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// No temporary file of the library or the C++ layer left in the folder.
void ExpectNoLeftovers(const ScratchDir& dir) {
    EXPECT_EQ(clitest::Temporaries(dir.path()), std::vector<std::string>{});
}

struct InputCase {
    const char* name;
    const char* file;
    std::function<ImageFile()> make;
    double floorDb;  // PSNR the decoded output must reach at quality 95, 4:4:4
};

const InputCase kInputs[] = {
    {"png_grey8", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 8); }, 40},
    {"png_grey16", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 16); }, 40},
    {"png_grey4", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 4); }, 34},
    {"png_grey2", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 2); }, 30},
    {"png_bilevel", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 1); }, 24},
    {"png_grey_alpha", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 8, true); }, 34},
    {"png_rgb8", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8); }, 36},
    {"png_rgb16", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 16); }, 36},
    {"png_rgba", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8, true); }, 30},
    {"png_rgba16", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 16, true); }, 30},
    {"png_palette8", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_PALETTE, 8); }, 24},
    {"png_palette4_trns", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_PALETTE, 4, true); }, 24},
    {"png_palette1", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_PALETTE, 1); }, 24},
    {"png_interlaced", "a.png", [] { return clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8, false, true); }, 36},
    {"pbm", "a.pbm", [] { return clitest::MakePnm(Picture(), 4); }, 24},
    {"pgm8", "a.pgm", [] { return clitest::MakePnm(Picture(), 5); }, 40},
    {"pgm16", "a.pgm", [] { return clitest::MakePnm(Picture(), 5, 65535); }, 40},
    {"pgm_maxval1000", "a.pgm", [] { return clitest::MakePnm(Picture(), 5, 1000); }, 40},
    {"ppm8", "a.ppm", [] { return clitest::MakePnm(Picture(), 6); }, 36},
    {"ppm16", "a.ppm", [] { return clitest::MakePnm(Picture(), 6, 65535); }, 36},
    {"ppm_maxval15", "a.ppm", [] { return clitest::MakePnm(Picture(), 6, 15); }, 30},
    {"bmp1_black_white", "a.bmp", [] { return clitest::MakeBmp(Picture(), 1, false, 0); }, 24},
    {"bmp1_white_black_topdown", "a.bmp", [] { return clitest::MakeBmp(Picture(), 1, true, 1); }, 24},
    {"bmp1_colours", "a.bmp", [] { return clitest::MakeBmp(Picture(), 1, false, 2); }, 24},
    {"bmp8_grey", "a.bmp", [] { return clitest::MakeBmp(Picture(), 8, false, 0); }, 40},
    {"bmp8_grey_reversed_topdown", "a.bmp", [] { return clitest::MakeBmp(Picture(), 8, true, 1); }, 40},
    {"bmp8_palette", "a.bmp", [] { return clitest::MakeBmp(Picture(), 8, false, 2); }, 32},
    {"bmp24_bottom_up", "a.bmp", [] { return clitest::MakeBmp(Picture(), 24, false); }, 36},
    {"bmp24_top_down", "a.bmp", [] { return clitest::MakeBmp(Picture(), 24, true); }, 36},
    {"bmp24_os2_header", "a.bmp", [] { return clitest::MakeBmp(Picture(), 24, false, 0, 12); }, 36},
    {"bmp32_bottom_up", "a.bmp", [] { return clitest::MakeBmp(Picture(), 32, false); }, 36},
    {"bmp32_top_down_v5", "a.bmp", [] { return clitest::MakeBmp(Picture(), 32, true, 0, 124); }, 36},
    {"bmp32_bitfields", "a.bmp", [] { return clitest::MakeBmp(Picture(), 32, false, 0, 40, true); }, 36},
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class InputKinds : public testing::TestWithParam<InputCase> {};

// Every input kind comes out as the picture it holds: right size, grey or
// colour as the input, rows in the right order, channels in place.
TEST_P(InputKinds, EncodesToTheSourcePicture) {
    const InputCase& c = GetParam();
    ScratchDir dir(std::string("kind-") + c.name);
    const ImageFile file = c.make();
    WriteFile(dir / c.file, file.bytes);
    const auto run = RunZeljpeg({"-q", "95", "-s", "444", c.file, "-o", "out.jpg"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, c.file)) << run.out;
    EXPECT_TRUE(Contains(run.out, "out.jpg")) << run.out;
    EXPECT_TRUE(Contains(run.out, "67x45")) << run.out;
    std::string why;
    const double psnr = clitest::CompareWithExpected(ReadFile(dir / "out.jpg"), file.expected, &why);
    EXPECT_GE(psnr, c.floorDb) << why;
    // Strip-wise encoding of the same file gives the same bytes.
    const auto strips = RunZeljpeg({"-q", "95", "-s", "444", "--strips", "8", c.file, "-o", "strips.jpg"}, dir.path());
    ASSERT_EQ(strips.status, 0) << strips.err;
    EXPECT_EQ(ReadFile(dir / "strips.jpg"), ReadFile(dir / "out.jpg"));
}

INSTANTIATE_TEST_SUITE_P(Files, InputKinds, testing::ValuesIn(kInputs),
                         [](const testing::TestParamInfo<InputCase>& param) { return param.param.name; });

// The bundled sample, at the default settings and as a user runs it: the
// output lands beside the input.
TEST(Sample, DefaultSettingsGiveAFaithfulJpegBesideTheInput) {
    ScratchDir dir("sample");
    fs::copy_file(zeltest::CorpusPath("astronaut.png"), dir / "astronaut.png");
    const auto run = RunZeljpeg({"astronaut.png"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "astronaut.png \u2192 astronaut.jpg")) << run.out;
    EXPECT_TRUE(Contains(run.out, "bpp")) << run.out;
    const auto jpeg = ReadFile(dir / "astronaut.jpg");
    const zeltest::RgbImage source = zeltest::LoadPng(zeltest::CorpusPath("astronaut.png"));
    clitest::Expected expected{source.width, source.height, 3, source.rgb};
    EXPECT_GE(clitest::CompareWithExpected(jpeg, expected), 28.0);
    const clitest::Frame frame = clitest::FrameOf(jpeg);
    EXPECT_EQ(frame.marker, 0xC0);
    EXPECT_EQ(frame.lumaSampling, 0x22);
    EXPECT_EQ(frame.chromaSampling, 0x11);
}

// Images of the shared corpus, when it is beside the source tree: whole and
// strip-wise encodes agree byte for byte and decode to the source.
TEST(Corpus, WholeAndStripsAgreeOnLargePhotos) {
    const fs::path corpus = fs::path(ZEL_SOURCE_DIR) / ".." / "shared" / "corpus";
    if (!fs::exists(corpus / "cups-2560x1600.png")) GTEST_SKIP() << "no corpus at " << corpus;
    ScratchDir dir("corpus");
    for (const char* name : {"cups-2560x1600.png", "camera.png", "bw_text.png"}) {
        const std::string input = (corpus / name).string();
        if (!fs::exists(input)) continue;
        const auto whole = RunZeljpeg({input, "-o", "whole.jpg", "-f"}, dir.path());
        ASSERT_EQ(whole.status, 0) << whole.err;
        const auto strips = RunZeljpeg({input, "-o", "strips.jpg", "-f", "--strips", "64"}, dir.path());
        ASSERT_EQ(strips.status, 0) << strips.err;
        const auto jpeg = ReadFile(dir / "whole.jpg");
        EXPECT_EQ(ReadFile(dir / "strips.jpg"), jpeg) << name;
        const zeltest::RgbImage source = zeltest::LoadPng(input);
        const zeltest::DecodedImage d = zeltest::DecodeJpeg(jpeg.data(), jpeg.size());
        ASSERT_TRUE(d.ok) << name;
        EXPECT_EQ(d.width, source.width);
        EXPECT_EQ(d.height, source.height);
    }
}

// -q: a higher quality keeps more of the picture in a larger file.
TEST(Options, QualityTradesSizeForFidelity) {
    ScratchDir dir("quality");
    const ImageFile file = clitest::MakePnm(Picture(), 6);
    WriteFile(dir / "a.ppm", file.bytes);
    double lastPsnr = 0;
    std::size_t lastSize = 0;
    for (const char* q : {"10", "50", "90", "100"}) {
        const auto run = RunZeljpeg({"-f", "--quality", q, "a.ppm"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const auto jpeg = ReadFile(dir / "a.jpg");
        const double psnr = clitest::CompareWithExpected(jpeg, file.expected);
        EXPECT_GT(psnr, lastPsnr) << "quality " << q;
        EXPECT_GT(jpeg.size(), lastSize) << "quality " << q;
        lastPsnr = psnr;
        lastSize = jpeg.size();
    }
    // The default is 75: the same stream as asking for it.
    ASSERT_EQ(RunZeljpeg({"-f", "a.ppm", "-o", "default.jpg"}, dir.path()).status, 0);
    ASSERT_EQ(RunZeljpeg({"-f", "-q75", "a.ppm", "-o", "q75.jpg"}, dir.path()).status, 0);
    EXPECT_EQ(ReadFile(dir / "default.jpg"), ReadFile(dir / "q75.jpg"));
}

// -s, -g and -p shape the frame.
TEST(Options, SamplingGreyAndProgressionShapeTheFrame) {
    ScratchDir dir("frame");
    const ImageFile file = clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8);
    WriteFile(dir / "a.png", file.bytes);
    struct Case {
        std::vector<std::string> args;
        int marker;
        int components;
        int luma;
        int chroma;
    };
    const Case cases[] = {
        {{}, 0xC0, 3, 0x22, 0x11},
        {{"-s", "420"}, 0xC0, 3, 0x22, 0x11},
        {{"--sampling=440"}, 0xC0, 3, 0x22, 0x21},
        {{"-s", "444"}, 0xC0, 3, 0x11, 0x11},
        {{"-g"}, 0xC0, 1, 0x11, 0},
        {{"--grey", "-s", "420"}, 0xC0, 1, 0x11, 0},
        {{"-p"}, 0xC2, 3, 0x22, 0x11},
        {{"--progressive", "-g"}, 0xC2, 1, 0x11, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "a.png", "-o", "out.jpg"});
        const auto run = RunZeljpeg(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const auto jpeg = ReadFile(dir / "out.jpg");
        const clitest::Frame f = clitest::FrameOf(jpeg);
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(f.marker, c.marker) << label;
        EXPECT_EQ(f.components, c.components) << label;
        EXPECT_EQ(f.lumaSampling, c.luma) << label;
        EXPECT_EQ(f.chromaSampling, c.chroma) << label;
        const zeltest::DecodedImage d = zeltest::DecodeJpeg(jpeg.data(), jpeg.size());
        ASSERT_TRUE(d.ok) << label << d.error;
        EXPECT_EQ(d.warnings, 0) << label;
        EXPECT_EQ(d.progressive, c.marker == 0xC2) << label;
        if (c.components == 3) {
            EXPECT_GE(zeltest::Psnr(d.pixels, file.expected.samples), 28.0) << label;
        } else {
            std::vector<std::uint8_t> grey;
            for (std::size_t i = 0; i < file.expected.samples.size(); i += 3) {
                grey.push_back(zeltest::Luma(file.expected.samples[i], file.expected.samples[i + 1],
                                             file.expected.samples[i + 2]));
            }
            EXPECT_GE(zeltest::Psnr(d.pixels, grey), 30.0) << label;
        }
    }
}

// --dpi overrides the density; without it the input's own density is kept,
// else 72.
TEST(Options, DensityComesFromTheOptionTheInputOr72) {
    ScratchDir dir("dpi");
    WriteFile(dir / "plain.png", clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8).bytes);
    // 11811 pixels per metre is 300 dpi, 3937 is 100.
    WriteFile(dir / "dense.png", clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8, false, false, 11811).bytes);
    WriteFile(dir / "dense.bmp", clitest::MakeBmp(Picture(), 24, false, 0, 40, false, 3937).bytes);
    struct Case {
        std::vector<std::string> args;
        int x;
        int y;
    };
    const Case cases[] = {
        {{"plain.png"}, 72, 72},
        {{"dense.png"}, 300, 300},
        {{"dense.bmp"}, 100, 100},
        {{"--dpi", "150", "dense.png"}, 150, 150},
        {{"--dpi=200,400", "plain.png"}, 200, 400},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "-o", "out.jpg"});
        const auto run = RunZeljpeg(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const clitest::Density d = clitest::JfifDensity(ReadFile(dir / "out.jpg"));
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(d.units, 1) << label;
        EXPECT_EQ(d.x, c.x) << label;
        EXPECT_EQ(d.y, c.y) << label;
    }
}

// -o: a file for one input, a folder for several, '-' for standard output.
TEST(Options, OutputPathsFilesFoldersAndStandardOutput) {
    ScratchDir dir("output");
    WriteFile(dir / "a.ppm", clitest::MakePnm(Picture(), 6).bytes);
    WriteFile(dir / "b.pgm", clitest::MakePnm(Picture(), 5).bytes);

    ASSERT_EQ(RunZeljpeg({"a.ppm"}, dir.path()).status, 0);
    ASSERT_TRUE(fs::exists(dir / "a.jpg"));
    const auto reference = ReadFile(dir / "a.jpg");

    ASSERT_EQ(RunZeljpeg({"a.ppm", "-o", "named.jpeg"}, dir.path()).status, 0);
    EXPECT_EQ(ReadFile(dir / "named.jpeg"), reference);

    // Several inputs into a folder that does not exist yet.
    const auto batch = RunZeljpeg({"a.ppm", "b.pgm", "--output", "out"}, dir.path());
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(ReadFile(dir / "out" / "a.jpg"), reference);
    EXPECT_TRUE(fs::exists(dir / "out" / "b.jpg"));
    EXPECT_TRUE(Contains(batch.out, "2 files: 2 encoded, 0 failed")) << batch.out;

    // One input into a folder named with a trailing slash, made for it.
    ASSERT_EQ(RunZeljpeg({"a.ppm", "-o", "new/"}, dir.path()).status, 0);
    EXPECT_EQ(ReadFile(dir / "new" / "a.jpg"), reference);

    // One input into an existing folder.
    fs::create_directory(dir / "folder");
    ASSERT_EQ(RunZeljpeg({"a.ppm", "-o", "folder"}, dir.path()).status, 0);
    EXPECT_EQ(ReadFile(dir / "folder" / "a.jpg"), reference);

    // Standard output carries the stream alone; the report goes to stderr.
    const auto piped = clitest::RunShell(clitest::Quote(clitest::ZeljpegPath()) + " a.ppm -o - >piped.jpg", dir.path());
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(ReadFile(dir / "piped.jpg"), reference);
    const auto stripsPiped = clitest::RunShell(
        clitest::Quote(clitest::ZeljpegPath()) + " --strips 5 a.ppm -o - >strips.jpg", dir.path());
    ASSERT_EQ(stripsPiped.status, 0) << stripsPiped.err;
    EXPECT_EQ(ReadFile(dir / "strips.jpg"), reference);
    const auto toStdout = RunZeljpeg({"a.ppm", "-o", "-"}, dir.path());
    EXPECT_TRUE(Contains(toStdout.err, "(stdout)")) << toStdout.err;
    EXPECT_EQ(std::vector<std::uint8_t>(toStdout.out.begin(), toStdout.out.end()), reference);

    // '-' takes one image only.
    const auto two = RunZeljpeg({"a.ppm", "b.pgm", "-o", "-"}, dir.path());
    EXPECT_EQ(two.status, 2);
    EXPECT_TRUE(Contains(two.err, "one image")) << two.err;
    ExpectNoLeftovers(dir);
}

// Without -f an existing output is refused and left as it was.
TEST(Options, ExistingOutputNeedsForce) {
    ScratchDir dir("force");
    WriteFile(dir / "a.pgm", clitest::MakePnm(Picture(), 5).bytes);
    WriteFile(dir / "a.jpg", {'o', 'l', 'd'});
    const auto refused = RunZeljpeg({"a.pgm"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Contains(refused.err, "a.jpg exists (use -f to overwrite)")) << refused.err;
    EXPECT_EQ(ReadFile(dir / "a.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    for (const char* force : {"-f", "--force"}) {
        const auto forced = RunZeljpeg({force, "a.pgm"}, dir.path());
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_GE(clitest::CompareWithExpected(ReadFile(dir / "a.jpg"), clitest::MakePnm(Picture(), 5).expected), 30.0);
    }
    ExpectNoLeftovers(dir);
}

// -v adds detail, --quiet leaves only errors, --version and --help print
// and stop, no input prints the usage as an error.
TEST(Options, VerbosityVersionAndHelp) {
    ScratchDir dir("verbosity");
    WriteFile(dir / "a.pgm", clitest::MakePnm(Picture(), 5).bytes);
    const auto verbose = RunZeljpeg({"-v", "a.pgm", "-q", "60", "-o", "v.jpg"}, dir.path());
    ASSERT_EQ(verbose.status, 0);
    EXPECT_TRUE(Contains(verbose.out, "PGM 8-bit grey, quality 60, grey, baseline, 72x72 dpi")) << verbose.out;

    const auto quiet = RunZeljpeg({"--quiet", "a.pgm", "-o", "q.jpg"}, dir.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(fs::exists(dir / "q.jpg"));
    const auto quietError = RunZeljpeg({"--quiet", "missing.png"}, dir.path());
    EXPECT_EQ(quietError.status, 1);
    EXPECT_EQ(quietError.out, "");
    EXPECT_TRUE(Contains(quietError.err, "missing.png: no such file")) << quietError.err;

    const auto version = RunZeljpeg({"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    // The version, then the licence: its copyright line as LICENSE has it, and its name.
    std::string copyright;
    {
        const auto bytes = ReadFile(fs::path(ZEL_SOURCE_DIR) / "LICENSE");
        std::istringstream license(std::string(bytes.begin(), bytes.end()));
        while (std::getline(license, copyright) && copyright.rfind("Copyright ", 0) != 0) {}
    }
    ASSERT_FALSE(copyright.empty());
    EXPECT_EQ(version.out.rfind("zeljpeg " ZEL_PROJECT_VERSION "\n" + copyright + "\nMIT License", 0), 0u)
        << version.out;

    for (const char* help : {"-h", "--help"}) {
        const auto run = RunZeljpeg({help}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(Contains(run.out, "usage: zeljpeg [options] INPUT...")) << run.out;
        EXPECT_TRUE(Contains(run.out, "composited over white")) << run.out;
        EXPECT_TRUE(Contains(run.out, "--strips N")) << run.out;
        EXPECT_TRUE(Contains(run.out, "--max-pixels N")) << run.out;
        EXPECT_TRUE(Contains(run.out, "(default 1073741824 = 2^30)")) << run.out;
        EXPECT_TRUE(Contains(run.out, "This build reads PNG, PNM, BMP")) << run.out;
        // The manual shows the usage text as the command prints it (all but
        // the last line, which names what this build reads).
        const std::vector<std::uint8_t> manual = ReadFile(fs::path(ZEL_SOURCE_DIR) / "docs" / "zeljpeg.md");
        const std::string usage = run.out.substr(0, run.out.rfind("This build reads"));
        EXPECT_TRUE(Contains(std::string(manual.begin(), manual.end()), "```\n" + usage))
            << "docs/zeljpeg.md's options differ from --help";
    }
    const auto bare = RunZeljpeg({}, dir.path());
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(Contains(bare.err, "usage: zeljpeg")) << bare.err;
    EXPECT_EQ(bare.out, "");
}

// Bad options: exit status 2, a message naming the problem, nothing read
// or written.
TEST(Options, BadValuesAreUsageErrors) {
    ScratchDir dir("usage");
    WriteFile(dir / "a.pgm", clitest::MakePnm(Picture(), 5).bytes);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-q", "0"}, "quality must be a number from 1 to 100"},
        {{"-q", "101"}, "quality must be a number from 1 to 100"},
        {{"--quality=abc"}, "quality must be a number from 1 to 100"},
        {{"-s", "422"}, "sampling must be 420 (4:2:0, 2x2), 440 (4:4:0, 1x2) or 444 (4:4:4, 1x1), not '422'"},
        {{"-s", "4:2:2"}, "sampling must be 420"},
        {{"--page", "0"}, "--page needs page numbers from 1 to 65535"},
        {{"--page", "1,,2"}, "--page needs page numbers"},
        {{"--page"}, "--page needs N or N,M"},
        {{"--files-from"}, "--files-from needs a file"},
        {{"--files-from", "no-such-list"}, "--files-from no-such-list: cannot be read"},
        {{"-", "-", "-o", "x.jpg"}, "standard input can be read once only"},
        {{"-", "-o", "out/"}, "standard input (-) needs an output name: -o FILE, or -o - for standard output"},
        {{"--strips", "0"}, "--strips needs a row count"},
        {{"--strips", "-3"}, "--strips needs a row count"},
        {{"--dpi", "0"}, "--dpi needs X or X,Y"},
        {{"--dpi", "70000"}, "--dpi needs X or X,Y"},
        {{"--dpi", "100,"}, "--dpi needs X or X,Y"},
        {{"-j", "0"}, "--jobs needs a number"},
        {{"-t", "0"}, "--threads needs a number from 1 to 256"},
        {{"--threads", "257"}, "--threads needs a number from 1 to 256"},
        {{"--threads=x"}, "--threads needs a number from 1 to 256"},
        {{"-t"}, "--threads needs a number"},
        {{"--max-pixels", "0"}, "--max-pixels needs a number from 1 to 4294836225"},
        {{"--max-pixels", "4294836226"}, "--max-pixels needs a number from 1 to 4294836225"},
        {{"--max-pixels"}, "--max-pixels needs a number"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--grey=yes"}, "--grey takes no value"},
        {{"-o"}, "-o needs a path"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"a.pgm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = RunZeljpeg(args, dir.path());
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 2) << label;
        EXPECT_TRUE(Contains(run.err, c.message)) << label << ": " << run.err;
        EXPECT_FALSE(fs::exists(dir / "a.jpg")) << label;
    }
}

// Each bad input: a one-line error naming the file and the reason, exit
// status 1, and no output or temporary file left.
TEST(Errors, BadInputsAreNamedAndLeaveNothing) {
    ScratchDir dir("errors");
    const auto png = clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8).bytes;
    const auto ppm = clitest::MakePnm(Picture(), 6).bytes;
    const auto bmp = clitest::MakeBmp(Picture(), 24, false).bytes;
    WriteFile(dir / "cut.png", std::vector<std::uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() / 2)));
    WriteFile(dir / "cut.ppm", std::vector<std::uint8_t>(ppm.begin(), ppm.end() - 10));
    WriteFile(dir / "cut.bmp", std::vector<std::uint8_t>(bmp.begin(), bmp.end() - 1));
    WriteFile(dir / "text.png", {'h', 'e', 'l', 'l', 'o', '\n'});
    WriteFile(dir / "empty.bmp", {});
    auto bmp16 = bmp;
    bmp16[28] = 16;  // bits per pixel
    WriteFile(dir / "deep.bmp", bmp16);
    const std::string hugeHeader = "P5\n70000 10\n255\n";
    WriteFile(dir / "huge.pgm", std::vector<std::uint8_t>(hugeHeader.begin(), hugeHeader.end()));
    const std::string plain = "P2\n2 2\n255\n0 1 2 3\n";
    WriteFile(dir / "plain.pgm", std::vector<std::uint8_t>(plain.begin(), plain.end()));
    fs::create_directory(dir / "folder.png");
    struct Case {
        const char* input;
        const char* reason;
    };
    const Case cases[] = {
        {"missing.png", "no such file"},
        {"folder.png", "cannot read"},
        {"cut.png", "truncated PNG file"},
        {"cut.ppm", "truncated PNM file"},
        {"cut.bmp", "truncated BMP file"},
        {"text.png", "not an image"},
        {"empty.bmp", "empty file"},
        {"deep.bmp", "unsupported BMP depth 16"},
        {"huge.pgm", "too large for JPEG"},
        {"plain.pgm", "unsupported PNM type P2"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> before = dir.Entries();
        const auto run = RunZeljpeg({c.input}, dir.path());
        EXPECT_EQ(run.status, 1) << c.input;
        EXPECT_TRUE(Contains(run.err, std::string("zeljpeg: ") + c.input + ": " + c.reason))
            << c.input << ": " << run.err;
        EXPECT_EQ(dir.Entries(), before) << c.input;
    }
}

// With --strips the rows are read as the image is coded: a file that ends
// early is found after strips went to the temporary file, which goes too.
TEST(Errors, TruncationFoundWhileStripsAreWritten) {
    ScratchDir dir("strip-truncated");
    const auto png = clitest::MakePng(zeltest::MakeTestPicture(300, 400), PNG_COLOR_TYPE_RGB, 8).bytes;
    WriteFile(dir / "cut.png", std::vector<std::uint8_t>(png.begin(), png.begin() + static_cast<long>(png.size() * 3 / 5)));
    const std::vector<std::string> before = dir.Entries();
    const auto run = RunZeljpeg({"--strips", "16", "cut.png"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "zeljpeg: cut.png: truncated PNG file")) << run.err;
    EXPECT_EQ(dir.Entries(), before);
}

// A file that cannot be written is reported like a bad input.
TEST(Errors, UnwritableOutputsAreReported) {
    ScratchDir dir("unwritable");
    WriteFile(dir / "a.pgm", clitest::MakePnm(Picture(), 5).bytes);
    WriteFile(dir / "file", {'x'});
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"-o", "nowhere/a.jpg"}, "no such directory"},
        {{"-o", "file/a.jpg"}, "not a directory"},
        {{"--strips", "4", "-o", "nowhere/a.jpg"}, "no such directory"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> before = dir.Entries();
        std::vector<std::string> args = {"a.pgm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = RunZeljpeg(args, dir.path());
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 1) << label;
        EXPECT_TRUE(Contains(run.err, "a.pgm: ")) << label << run.err;
        EXPECT_TRUE(Contains(run.err, c.reason)) << label << ": " << run.err;
        EXPECT_EQ(dir.Entries(), before) << label;
    }
    // A file that cannot grow past a few kilobytes (as on a full disk):
    // whole or in strips, the write fails, the temporary file goes, and the
    // reason is given.
    WriteFile(dir / "big.ppm", clitest::MakePnm(zeltest::MakeTestPicture(400, 300), 6).bytes);
    for (const std::string strips : {"", "--strips 16 "}) {
        const std::vector<std::string> before = dir.Entries();
        const auto run = clitest::RunShell("trap '' XFSZ; ulimit -f 8; " + clitest::Quote(clitest::ZeljpegPath()) +
                                               " -q 95 " + strips + "big.ppm -o big.jpg",
                                           dir.path());
        EXPECT_EQ(run.status, 1) << strips;
        EXPECT_TRUE(Contains(run.err, "big.ppm: cannot write big.jpg: write failed")) << strips << run.err;
        EXPECT_FALSE(Contains(run.err, "restarted")) << run.err;
        EXPECT_EQ(dir.Entries(), before) << strips;
    }
    // A write to a full device fails the same way, when the machine has one.
    if (fs::exists("/dev/full")) {
        const auto full = clitest::RunShell(clitest::Quote(clitest::ZeljpegPath()) + " a.pgm -o - >/dev/full", dir.path());
        EXPECT_EQ(full.status, 1);
        EXPECT_TRUE(Contains(full.err, "cannot write to standard output")) << full.err;
    }
}

// A write that fails for a reason other than the path names the system's
// reason, which the library leaves in errno: here a file size limit
// (EFBIG), whole or in strips.
TEST(Errors, WriteFailuresGiveTheSystemsReason) {
    ScratchDir dir("write-reason");
    WriteFile(dir / "big.ppm", clitest::MakePnm(zeltest::MakeTestPicture(400, 300), 6).bytes);
    const std::string reason = std::string("cannot write big.jpg: write failed: ") + std::strerror(EFBIG);
    for (const std::string strips : {"", "--strips 16 "}) {
        const auto run = clitest::RunShell("trap '' XFSZ; ulimit -f 8; " + clitest::Quote(clitest::ZeljpegPath()) +
                                               " -q 95 " + strips + "big.ppm -o big.jpg",
                                           dir.path());
        EXPECT_EQ(run.status, 1) << strips;
        EXPECT_TRUE(Contains(run.err, reason)) << strips << run.err;
    }
    ExpectNoLeftovers(dir);
}

// Several inputs with one bad: the others go through, the bad one is named,
// the summary and the exit status tell.
TEST(Batch, OneBadInputFailsAloneAndTheStatusSaysSo) {
    ScratchDir dir("batch");
    const ImageFile a = clitest::MakePnm(Picture(), 6);
    const ImageFile c = clitest::MakeBmp(Picture(), 8, false, 0);
    WriteFile(dir / "a.ppm", a.bytes);
    WriteFile(dir / "b.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0});
    WriteFile(dir / "c.bmp", c.bytes);
    for (const char* jobs : {"1", "3"}) {
        const auto run = RunZeljpeg({"-f", "-j", jobs, "a.ppm", "b.png", "c.bmp", "-o", "out"}, dir.path());
        EXPECT_EQ(run.status, 1) << jobs;
        EXPECT_TRUE(Contains(run.err, "zeljpeg: b.png: ")) << run.err;
        EXPECT_TRUE(Contains(run.out, "a.ppm \u2192 out/a.jpg")) << run.out;
        EXPECT_TRUE(Contains(run.out, "c.bmp \u2192 out/c.jpg")) << run.out;
        EXPECT_TRUE(Contains(run.out, "3 files: 2 encoded, 1 failed")) << run.out;
        EXPECT_GE(clitest::CompareWithExpected(ReadFile(dir / "out" / "a.jpg"), a.expected), 28.0);
        EXPECT_GE(clitest::CompareWithExpected(ReadFile(dir / "out" / "c.jpg"), c.expected), 30.0);
        EXPECT_FALSE(fs::exists(dir / "out" / "b.jpg"));
    }
    // Two inputs that would write one output: the second is refused.
    fs::create_directory(dir / "other");
    WriteFile(dir / "other" / "a.ppm", a.bytes);
    const auto clash = RunZeljpeg({"-f", "a.ppm", "other/a.ppm", "-o", "out"}, dir.path());
    EXPECT_EQ(clash.status, 1);
    EXPECT_TRUE(Contains(clash.err, "other/a.ppm: output out/a.jpg is also the output of an earlier input"))
        << clash.err;
}

// -j: many files at once give the same files as one at a time.
TEST(Batch, JobsGiveTheSameFiles) {
    ScratchDir dir("jobs");
    std::vector<std::string> inputs;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "in" + std::to_string(i) + ".ppm";
        WriteFile(dir / name, clitest::MakePnm(zeltest::MakeTestPicture(40 + 9 * static_cast<std::uint32_t>(i), 33), 6).bytes);
        inputs.push_back(name);
    }
    auto args = inputs;
    args.insert(args.end(), {"-o", "serial"});
    ASSERT_EQ(RunZeljpeg(args, dir.path()).status, 0);
    args = inputs;
    args.insert(args.end(), {"-o", "parallel", "--jobs", "4"});
    const auto run = RunZeljpeg(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, "8 files: 8 encoded, 0 failed")) << run.out;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "in" + std::to_string(i) + ".jpg";
        const auto serial = ReadFile(dir / "serial" / name);
        EXPECT_FALSE(serial.empty());
        EXPECT_EQ(ReadFile(dir / "parallel" / name), serial) << name;
    }
}

// --strips gives the whole-image stream for every strip height, sampling and
// row order; with -p the image is coded progressively in one call.
TEST(Strips, SameBytesAsTheWholeImage) {
    ScratchDir dir("strips");
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(123, 77);
    WriteFile(dir / "a.png", clitest::MakePng(picture, PNG_COLOR_TYPE_RGB, 8).bytes);
    WriteFile(dir / "up.bmp", clitest::MakeBmp(picture, 24, false).bytes);
    WriteFile(dir / "g.pgm", clitest::MakePnm(picture, 5).bytes);
    for (const char* input : {"a.png", "up.bmp", "g.pgm"}) {
        for (const char* sampling : {"420", "440", "444"}) {
            ASSERT_EQ(RunZeljpeg({"-f", "-s", sampling, input, "-o", "whole.jpg"}, dir.path()).status, 0);
            const auto whole = ReadFile(dir / "whole.jpg");
            for (const char* rows : {"1", "7", "16", "33", "77", "1000"}) {
                const auto run = RunZeljpeg({"-f", "-s", sampling, "--strips", rows, input, "-o", "s.jpg"}, dir.path());
                ASSERT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(ReadFile(dir / "s.jpg"), whole) << input << " " << sampling << " strips " << rows;
            }
        }
    }
    ASSERT_EQ(RunZeljpeg({"-f", "-p", "a.png", "-o", "p.jpg"}, dir.path()).status, 0);
    const auto progressive = RunZeljpeg({"-f", "-v", "-p", "--strips", "16", "a.png", "-o", "ps.jpg"}, dir.path());
    ASSERT_EQ(progressive.status, 0) << progressive.err;
    EXPECT_TRUE(Contains(progressive.out, "--strips not used")) << progressive.out;
    EXPECT_EQ(ReadFile(dir / "ps.jpg"), ReadFile(dir / "p.jpg"));
    EXPECT_EQ(clitest::FrameOf(ReadFile(dir / "ps.jpg")).marker, 0xC2);
    ExpectNoLeftovers(dir);
}

// Noise at quality 100 and 4:4:4 codes to about 4.14 bytes a pixel, more
// than the library's default buffer of 4 bytes a pixel plus 64 KB once the
// image (or the strip) is large enough: the image is coded again with a
// larger buffer, whole or in strips, and the user gets the complete stream.
TEST(Buffers, TooSmallBufferIsRetried) {
    ScratchDir dir("retry");
    const zeltest::RgbImage noise = clitest::MakeNoise(2000, 2048, 7);
    const ImageFile file = clitest::MakePnm(noise, 6);
    WriteFile(dir / "noise.ppm", file.bytes);
    const auto whole = RunZeljpeg({"-v", "-q", "100", "-s", "444", "noise.ppm", "-o", "whole.jpg"}, dir.path());
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(Contains(whole.out, "output buffer grown")) << whole.out;
    const auto jpeg = ReadFile(dir / "whole.jpg");
    // More than the first buffer: the retry was needed.
    EXPECT_GT(jpeg.size(), ZelDefaultBufferSize(3, 2000, 2048));
    EXPECT_GE(clitest::CompareWithExpected(jpeg, file.expected), 30.0);

    // A strip's buffer holds its 1024 rows and 16 more at 4 bytes a pixel.
    const auto strips = RunZeljpeg({"-v", "-q", "100", "-s", "444", "--strips", "1024", "noise.ppm", "-o", "strips.jpg"},
                                   dir.path());
    ASSERT_EQ(strips.status, 0) << strips.err;
    EXPECT_TRUE(Contains(strips.out, "restarted")) << strips.out;
    EXPECT_EQ(ReadFile(dir / "strips.jpg"), jpeg);

    const auto piped = clitest::RunShell(clitest::Quote(clitest::ZeljpegPath()) +
                                             " -q 100 -s 444 noise.ppm -o - >piped.jpg",
                                         dir.path());
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(ReadFile(dir / "piped.jpg"), jpeg);

    // Strips to standard output collect the stream in memory: that buffer
    // grows the same way.
    const auto pipedStrips = clitest::RunShell(clitest::Quote(clitest::ZeljpegPath()) +
                                                   " -v -q 100 -s 444 --strips 16 noise.ppm -o - >piped-strips.jpg",
                                               dir.path());
    ASSERT_EQ(pipedStrips.status, 0) << pipedStrips.err;
    EXPECT_TRUE(Contains(pipedStrips.err, "restarted")) << pipedStrips.err;
    EXPECT_EQ(ReadFile(dir / "piped-strips.jpg"), jpeg);
    ExpectNoLeftovers(dir);
}

// On a terminal, strip-wise encoding of a large image and batches show a
// progress bar; piped output never carries one.
TEST(Progress, BarOnATerminalOnly) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
    ScratchDir dir("progress");
    WriteFile(dir / "big.ppm", clitest::MakePnm(zeltest::MakeTestPicture(800, 600), 6).bytes);
    const std::string command = clitest::Quote(clitest::ZeljpegPath()) + " --strips 16 big.ppm -o big.jpg";
    const auto tty = clitest::RunShell("script -qefc " + clitest::Quote(command) + " /dev/null", dir.path());
    ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
    EXPECT_TRUE(Contains(tty.out, "100% big.ppm 600/600 rows")) << tty.out;
    EXPECT_TRUE(Contains(tty.out, "[##############################]")) << tty.out;
    EXPECT_TRUE(Contains(tty.out, "big.ppm \u2192 big.jpg")) << tty.out;

    // A stream is never written to a terminal.
    const std::string toTerminal = clitest::Quote(clitest::ZeljpegPath()) + " big.ppm -o -";
    const auto refused = clitest::RunShell("script -qefc " + clitest::Quote(toTerminal) + " /dev/null", dir.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(Contains(refused.out, "would write the JPEG to the terminal")) << refused.out;

    const auto piped = RunZeljpeg({"-f", "--strips", "16", "big.ppm", "-o", "big.jpg"}, dir.path());
    ASSERT_EQ(piped.status, 0);
    EXPECT_FALSE(Contains(piped.err, "rows")) << piped.err;
    EXPECT_FALSE(Contains(piped.out, "\r")) << piped.out;
}

}  // namespace
