// zeljpeg's command line: the options, their checks and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zel/jpeg_encoder.hpp"

namespace zeljpeg {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Settings {
    std::optional<std::string> output;
    int quality = 75;
    zel::Sampling sampling = zel::Sampling::s420;
    bool grey = false;
    bool progressive = false;
    // Huffman tables made for the image (-O): a smaller file, the same pixels.
    bool optimize = false;
    std::uint32_t strips = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dpi;
    unsigned jobs = 1;
    // Threads one file's encode may use (-t); 0 when not given: then
    // ZELJPEG_THREADS as the environment has it, else the processors shared
    // among the jobs.
    unsigned threads = 0;
    // Largest image, in pixels, a header may declare; more is refused
    // before anything is decoded.
    std::uint64_t maxPixels = std::uint64_t{1} << 30;
    bool force = false;
    bool verbose = false;
    bool quiet = false;
    // Carry a PNG's ICC profile, EXIF and XMP over into the JPEG.
    bool keepMetadata = true;
    // --page: the pages to encode, from 1; empty for every page.
    std::vector<std::uint32_t> pages;
    // --files-from: a file of inputs, one a line ("-": standard input).
    std::optional<std::string> filesFrom;
    std::vector<std::string> inputs;
};

// Parses the command line into s. --help, --version and usage errors print
// what they must and give the exit status to end with; nullopt when the
// inputs are to be encoded.
std::optional<int> ParseArguments(int argc, char** argv, Settings& s);

}  // namespace zeljpeg
