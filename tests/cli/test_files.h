// Test support for the command and the readers: image files of every kind
// zeljpeg reads, written here from one test picture, each with the samples
// the encoder should be handed for it; a scratch folder; running zeljpeg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/read_file.h"

namespace clitest {

// What an input should turn into: grey (1 channel) or RGB (3 channels),
// top-down, as the encoder sees it after the reader's conversions.
struct Expected {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 3;
    std::vector<std::uint8_t> samples;
    bool bilevel = false;  // only black and white
};

// A file's bytes and what they hold.
struct ImageFile {
    std::vector<std::uint8_t> bytes;
    Expected expected;
};

// PNG of colour type `colorType` (PNG_COLOR_TYPE_...) and bit depth `depth`.
// Palette images use a colour (or grey) palette of 2^depth entries; `alpha`
// adds an alpha channel (or a tRNS chunk for palette and grey images)
// varying across the picture. `ppm` writes a pHYs chunk in pixels per metre.
ImageFile MakePng(const zeltest::RgbImage& picture, int colorType, int depth, bool alpha = false,
                  bool interlaced = false, std::uint32_t ppm = 0);

// PNM: type 4 (PBM), 5 (PGM) or 6 (PPM) with the given maxval (ignored for
// PBM); comments are put in the header.
ImageFile MakePnm(const zeltest::RgbImage& picture, int type, std::uint32_t maxval = 255);

// BMP of 1, 8, 24 or 32 bits. For 1 bit: `paletteKind` 0 black/white, 1
// white/black, 2 two colours; for 8 bits: 0 grey ramp, 1 grey shades not in
// ramp order, 2 colours. `headerSize` 40, 108 or 124 (or 12 for the OS/2
// header); 32-bit with a 40-byte header may name BI_BITFIELDS.
ImageFile MakeBmp(const zeltest::RgbImage& picture, int bits, bool topDown, int paletteKind = 0,
                  std::uint32_t headerSize = 40, bool bitfields = false, std::uint32_t ppm = 0);

// Noise: nearly incompressible at high quality.
zeltest::RgbImage MakeNoise(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
using zeltest::ReadFile;

// A name of the form the library and the C++ layer give their temporary
// files: `.zt-<8 hex digits>-<pid>-<n>`, or `-s<hex tag>` for the C++
// layer's staging file.
bool IsTemporaryName(const std::string& name);

// The names of such files in the folder and every folder below it.
std::vector<std::string> Temporaries(const std::filesystem::path& dir);

// A fresh empty folder under the system's temporary folder, removed when the
// object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> Entries() const;

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;  // exit status
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `zeljpeg ARGS` in folder `cwd` (arguments quoted for the shell).
RunResult RunZeljpeg(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// Runs a shell command line in `cwd`, capturing both streams.
RunResult RunShell(const std::string& command, const std::filesystem::path& cwd);

// zeljpeg started as a child process of the test, its streams going to
// files, so that the test can watch it, signal it and measure it.
struct Child {
    int pid = -1;
    std::filesystem::path out;
    std::filesystem::path err;
};

// Starts `zeljpeg ARGS` in folder `cwd`; standard input is /dev/null.
Child StartZeljpeg(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// Waits for the child: its exit status (128 + the signal when a signal
// ended it) and streams, and, when asked, its peak resident set in KB.
RunResult WaitFor(Child& child, long* peakKb = nullptr);

// A PNG of a valid header declaring width x height 8-bit RGB pixels
// (interlaced or not) followed by a few bytes of image data and the end
// chunk: a file that lies about its size.
std::vector<std::uint8_t> MakeLyingPng(std::uint32_t width, std::uint32_t height, bool interlaced);

std::string Quote(const std::string& arg);

// The zeljpeg program under test.
std::string ZeljpegPath();

// Decodes a JPEG and compares it with the expected samples; gives the PSNR,
// or -1 when the stream does not decode cleanly to the expected size and
// component count.
double CompareWithExpected(const std::vector<std::uint8_t>& jpeg, const Expected& expected,
                           std::string* why = nullptr);

// JFIF density fields of a stream: units, x and y.
struct Density {
    int units = -1;
    int x = -1;
    int y = -1;
};
Density JfifDensity(const std::vector<std::uint8_t>& jpeg);

// The frame header: its marker (0xC0 baseline, 0xC2 progressive), component
// count, and the first component's sampling byte (0x22, 0x12, 0x11...).
struct Frame {
    int marker = 0;
    int components = 0;
    int lumaSampling = 0;
    int chromaSampling = 0;
};
Frame FrameOf(const std::vector<std::uint8_t>& jpeg);

}  // namespace clitest
