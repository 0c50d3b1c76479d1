// Stress program: many thousands of random encodes in one process.
//
//   zel_stress [--iterations N] [--seed S] [--dir DIR] [--max-growth-kb K]
//
// Every iteration builds a random valid case, then runs one plan on a fresh
// handle: the whole image or strips of random sizes (mode 2 or a mode with
// the caller's own store capacity), to memory or to a file, with the
// default buffer or one of a random size; about one case in four first
// makes a call the library must refuse (one parameter made invalid) and
// then goes on with the same handle. Every stream must equal the stream of
// one whole-image call and decode with libjpeg-turbo; a refusal must give
// the expected code; a buffer that is large enough must not be reported
// full. The resident set is sampled at the start, after a warm-up and at
// the end, and the descriptors open at the start and the end; the run
// fails when the set grew by more than --max-growth-kb after the warm-up,
// when a descriptor stayed open or a file was left in DIR.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "encode_cases.h"
#include "process_stats.h"
#include "support/jpeg_decode.h"
#include "support/read_file.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_STRESS_ASAN 1
#endif
#endif

namespace {

using zelstress::EncodeCase;

// AddressSanitizer keeps freed blocks in quarantine (up to 256 MB), so the
// resident set says nothing about what the library retains; there the
// leak checker judges instead.
#if defined(ZEL_STRESS_ASAN)
constexpr bool kResidentSetMeaningful = false;
#else
constexpr bool kResidentSetMeaningful = true;
#endif

struct Counters {
    std::uint64_t encodes = 0;        // plans run
    std::uint64_t calls = 0;          // encode calls made
    std::uint64_t strips = 0;         // plans in strips
    std::uint64_t files = 0;          // plans to a file
    std::uint64_t refusals = 0;       // refused calls (all with the right code)
    std::uint64_t bufferFull = 0;     // plans stopped by a small caller buffer
    std::uint64_t failures = 0;
    std::map<std::string, std::uint64_t> failureKinds;
};

void Failure(Counters& counters, const std::string& what, std::uint64_t iteration) {
    if (counters.failureKinds[what]++ < 3) {
        std::fprintf(stderr, "iteration %llu: %s\n", static_cast<unsigned long long>(iteration),
                     what.c_str());
    }
    counters.failures++;
}

// One parameter made invalid, and the code the library must give for it.
struct Spoil {
    const char* name;
    std::int32_t expected;
};

const Spoil kSpoils[] = {
    {"null pixels", EncErrNoPixels},
    {"bits per sample 4", EncErrBitDepth},
    {"row stride one short", EncErrImageLayout},
    {"pixel format 10", EncErrImageLayout},
    {"width 0", EncErrImageLayout},
    {"top-down 2", EncErrImageLayout},
    {"sampling code 0x112233", EncErrBadParameter},
    {"precision 12", EncErrUnsupported},
    {"two components", EncErrUnsupported},
    {"progression 2", EncErrUnsupported},
    {"progression -1", EncErrBadParameter},
    {"image height differs", EncErrImageLayout},
    {"whole image short of rows", EncErrImageLayout},
};

// Makes the refused call on handle; true when the library gave the
// expected code and left the handle fit for the real calls.
bool RefusedCall(const EncodeCase& c, JpegHandle* handle, const Spoil& spoil, bool toFile,
                 const std::string& path) {
    SourceImage image = zeltest::StripOf(c.params, c.rows, 0, c.params.height);
    const std::string name = spoil.name;
    const JpegHandle saved = *handle;
    if (name == "null pixels") image.pixels = nullptr;
    else if (name == "bits per sample 4") image.bitsPerSample = 4;
    else if (name == "row stride one short") image.rowStride = image.rowStride - 1 - c.padding;
    else if (name == "pixel format 10") image.pixelFormat = 10;
    else if (name == "width 0") image.width = 0;
    else if (name == "top-down 2") image.topDown = 2;
    else if (name == "sampling code 0x112233") handle->samplingCode = 0x112233;
    else if (name == "precision 12") handle->precision = 12;
    else if (name == "two components") handle->components = 2;
    else if (name == "progression 2") handle->progression = 2;
    else if (name == "progression -1") handle->progression = -1;
    else if (name == "image height differs") image.height = c.params.height + 1;
    else if (name == "whole image short of rows") image.lines = c.params.height - 1;
    const std::int32_t result = toFile
                                    ? ZelJpegEncoderToFile(&image, path.c_str(), handle, ModeWholeImage)
                                    : ZelJpegEncoderToStr(&image, handle, ModeWholeImage);
    // The caller puts its parameter right again.
    handle->samplingCode = saved.samplingCode;
    handle->precision = saved.precision;
    handle->components = saved.components;
    handle->progression = saved.progression;
    return result == spoil.expected;
}

std::uint32_t Pick(std::mt19937_64& rng, std::uint32_t lo, std::uint32_t hi) {
    return static_cast<std::uint32_t>(lo + rng() % (std::uint64_t{hi} - lo + 1));
}

bool DirectoryEmpty(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (const dirent* entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            std::fprintf(stderr, "left in %s: %s\n", dir.c_str(), entry->d_name);
            empty = false;
        }
    }
    closedir(d);
    return empty;
}

void RunOne(std::mt19937_64& rng, const std::string& dir, std::uint64_t iteration,
            Counters& counters) {
    const EncodeCase c = zelstress::RandomCase(rng, 160);
    const std::vector<std::uint8_t> reference = zelstress::WholeStream(c);
    if (reference.empty()) {
        Failure(counters, "a valid whole-image call failed", iteration);
        return;
    }

    const bool toFile = Pick(rng, 0, 2) == 0;
    const bool canStrip = c.params.progression == ZelProgressionBaseline && c.params.topDown;
    const bool strips = canStrip && Pick(rng, 0, 2) != 0;
    const bool ownCapacity = strips && Pick(rng, 0, 1) == 0;
    const std::string path = dir + "/stress-" + std::to_string(iteration % 8) + ".jpg";
    counters.encodes++;
    if (strips) counters.strips++;
    if (toFile) counters.files++;

    JpegHandle* handle = zeltest::NewHandle(c.params);
    if (handle == nullptr) {
        Failure(counters, "no handle", iteration);
        return;
    }
    std::uint32_t customBuffer = 0;
    if (Pick(rng, 0, 3) == 0) {
        customBuffer = Pick(rng, 64, static_cast<std::uint32_t>(reference.size() * 2));
        handle->bufferSize = customBuffer;
        if (ZelMallocStream(handle) == nullptr) Failure(counters, "ZelMallocStream failed", iteration);
    }
    if (Pick(rng, 0, 3) == 0) {
        std::size_t which = Pick(rng, 0, sizeof kSpoils / sizeof kSpoils[0] - 1);
        // With one row, "short of rows" would pass no row at all (accepted).
        if (c.params.height < 2 &&
            std::strcmp(kSpoils[which].name, "whole image short of rows") == 0) {
            which = 0;
        }
        const Spoil& spoil = kSpoils[which];
        counters.calls++;
        if (RefusedCall(c, handle, spoil, toFile, path)) {
            counters.refusals++;
        } else {
            Failure(counters, std::string("wrong result for ") + spoil.name, iteration);
        }
    }

    std::int32_t mode = ModeWholeImage;
    if (strips) {
        mode = ModeStrips;
        if (ownCapacity) {
            mode = static_cast<std::int32_t>(Pick(rng, 3, 1000));
            handle->storeCapacity = Pick(rng, 1, 64);
        }
    }
    std::int32_t result = EncOk;
    std::uint32_t row = 0;
    while (row < c.params.height && result == EncOk) {
        std::uint32_t lines = c.params.height - row;
        if (strips) lines = std::min(lines, Pick(rng, 1, 48));
        SourceImage image = zeltest::StripOf(c.params, c.rows, row, lines);
        counters.calls++;
        result = toFile ? ZelJpegEncoderToFile(&image, path.c_str(), handle, mode)
                        : ZelJpegEncoderToStr(&image, handle, mode);
        row += lines;
    }
    std::vector<std::uint8_t> stream;
    if (result == EncOk) {
        stream = toFile ? zeltest::ReadFile(path) : zeltest::StreamOf(handle);
    }
    ZelFreeJpeg(handle);
    if (toFile) std::remove(path.c_str());

    if (result == EncErrStream && customBuffer != 0) {
        // A memory plan needs the whole stream in the buffer; a file plan
        // needs a pass's bytes at most. Either way a buffer holding the
        // whole stream is enough.
        if (customBuffer >= reference.size() + 16) {
            Failure(counters, "a buffer larger than the stream was reported full", iteration);
        } else {
            counters.bufferFull++;
        }
        return;
    }
    if (result != EncOk) {
        Failure(counters, "a valid plan failed with " + std::to_string(result), iteration);
        return;
    }
    if (stream != reference) {
        Failure(counters, strips ? "strip stream differs from the whole-image stream"
                                 : "stream differs from the whole-image stream",
                iteration);
        return;
    }
    const zeltest::DecodedImage decoded = zeltest::DecodeJpeg(stream.data(), stream.size());
    if (!decoded.ok || decoded.warnings != 0 || decoded.width != c.params.width ||
        decoded.height != c.params.height) {
        Failure(counters, "the stream does not decode cleanly: " + decoded.error, iteration);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t iterations = 5000;
    std::uint64_t seed = 1;
    std::uint64_t maxGrowthKb = 8192;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--iterations") iterations = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--dir") dir = argv[i + 1];
        else if (flag == "--max-growth-kb") maxGrowthKb = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    bool ownDir = false;
    if (dir.empty()) {
        char name[] = "/tmp/zel-stress-XXXXXX";
        if (mkdtemp(name) == nullptr) return 2;
        dir = name;
        ownDir = true;
    }

    std::mt19937_64 rng(seed);
    Counters counters;
    const int fdStart = zelstress::OpenDescriptors();
    const std::uint64_t rssStart = zelstress::RssKb();
    const std::uint64_t warmUp = iterations / 20 > 0 ? iterations / 20 : 1;
    std::uint64_t rssWarm = rssStart;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        if (i == warmUp) rssWarm = zelstress::RssKb();
        RunOne(rng, dir, i, counters);
    }
    const std::uint64_t rssEnd = zelstress::RssKb();
    const int fdEnd = zelstress::OpenDescriptors();
    const bool empty = DirectoryEmpty(dir);
    if (ownDir) rmdir(dir.c_str());

    std::printf("plans %llu (strips %llu, to file %llu), encode calls %llu\n",
                static_cast<unsigned long long>(counters.encodes),
                static_cast<unsigned long long>(counters.strips),
                static_cast<unsigned long long>(counters.files),
                static_cast<unsigned long long>(counters.calls));
    std::printf("refused as expected %llu, stopped by a small buffer %llu, failures %llu\n",
                static_cast<unsigned long long>(counters.refusals),
                static_cast<unsigned long long>(counters.bufferFull),
                static_cast<unsigned long long>(counters.failures));
    std::printf("RSS start %llu kB, after warm-up (%llu plans) %llu kB, end %llu kB, peak %llu kB\n",
                static_cast<unsigned long long>(rssStart), static_cast<unsigned long long>(warmUp),
                static_cast<unsigned long long>(rssWarm), static_cast<unsigned long long>(rssEnd),
                static_cast<unsigned long long>(zelstress::PeakRssKb()));
    std::printf("open descriptors start %d, end %d\n", fdStart, fdEnd);

    bool ok = counters.failures == 0 && empty && fdEnd == fdStart;
    if (!kResidentSetMeaningful) {
        std::printf("AddressSanitizer build: resident-set growth not judged\n");
    } else if (rssEnd > rssWarm + maxGrowthKb) {
        std::fprintf(stderr, "resident set grew by %llu kB after the warm-up\n",
                     static_cast<unsigned long long>(rssEnd - rssWarm));
        ok = false;
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
