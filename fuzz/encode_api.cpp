// Fuzz target for the encode interface.
//
// The input chooses the handle's parameters, the image description, the
// pixels and a plan of up to 48 calls: encodes of strips or whole images
// in any mode, to memory or to a file, buffer releases and re-allocations,
// writes over the fields the library owns, and freeing the handle half-way.
// Beyond "no crash, no sanitizer report, no leak" it checks:
//   - a refused call changes no byte of either record except the clamps
//     (heights and line counts above 65535 are lowered to 65535);
//   - a plan of accepted strips that completes the image gives exactly the
//     stream a single whole-image call gives for the same rows, in memory
//     and in the file;
//   - the library's plain reference stages give that stream too, byte for
//     byte;
//   - that stream decodes with libjpeg-turbo without a warning, to the
//     image's size and component count;
//   - after the handle is freed, no temporary file is left behind;
//   - once the stream of an image in progress is released or replaced, no
//     later call of the image is accepted;
//   - a caller-set field (quality, sampling, components, progression,
//     precision, buffer size) changed between the strips of an image keeps
//     the plan "clean": an image completed by accepted calls must still give
//     the exact stream, so a changed field must be refused (or put back).
// The fuzzer keeps its own plans within a memory budget (the library must
// be safe with any value; the budget only keeps runs fast and inside the
// fuzzer's malloc limit).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "api/handle_state.h"
#include "fuzz_input.h"
#include "support/jpeg_decode.h"
#include "support/read_file.h"

namespace {

using zelfuzz::FuzzInput;

// Budget of one run: the caller's rows, the line store and the output buffer
// each stay below kBlockCap bytes, the image below kPixelCap pixels (a
// 65535-pixel row still fits, eight times over).
constexpr std::uint64_t kBlockCap = 8u << 20;
constexpr std::uint64_t kPixelCap = 1u << 19;
constexpr std::uint32_t kMaxDimension = 65535;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "encode_api check failed: %s\n", what);
    std::abort();
}

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/zelfuzz-XXXXXX";
        if (mkdtemp(name) == nullptr) Fail("cannot create a temporary directory");
        path = name;
    }
    ~TempDir() { rmdir(path.c_str()); }
};

TempDir& Dir() {
    static TempDir dir;
    return dir;
}

std::string Target() { return Dir().path + "/out.jpg"; }

// Removes the finished target and fails on anything else (a temporary file
// the library did not clean up).
void CheckDirectoryClean() {
    DIR* dir = opendir(Dir().path.c_str());
    if (dir == nullptr) Fail("cannot list the temporary directory");
    bool stray = false;
    std::string strayName;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = Dir().path + "/" + name;
        if (name != "out.jpg") {
            stray = true;
            strayName = name;
        }
        std::remove(full.c_str());
    }
    closedir(dir);
    if (stray) {
        std::fprintf(stderr, "left behind: %s\n", strayName.c_str());
        Fail("a temporary file outlived its handle");
    }
}

using zeltest::ReadFile;

// Natural layout of each format: samples per pixel and bits per sample.
const std::uint32_t kSamples[10] = {1, 1, 1, 3, 3, 3, 3, 4, 4, 3};

std::uint64_t FetchRowBytes(std::uint32_t format, std::uint32_t width) {
    const std::uint64_t w = width;
    if (format <= 1) return (w + 7) / 8;
    if (format == 2) return w;
    if (format == 7 || format == 8) return 4 * w;
    return 3 * w;
}

std::uint32_t Dimension(FuzzInput& in) {
    switch (in.U8() % 8) {
        case 5: return in.Range(1, 600);
        case 6: return in.Range(kMaxDimension - 2, kMaxDimension + 2);
        case 7: return in.U32();
        default: return in.Range(1, 64);
    }
}

// The library's default buffer size, as documented: (components + 1) *
// width * height + 65536, capped at 0xFFFFFFFF.
std::uint64_t DefaultBufferSize(const JpegHandle& h) {
    std::uint64_t size = std::uint64_t{static_cast<std::uint32_t>(h.components)} + 1;
    size *= h.width;
    if (size > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    std::uint32_t height = h.height;
    if (height > kMaxDimension) height = kMaxDimension;
    size *= height;
    if (size > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    size += 65536;
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size;
}

// Keeps the next allocation of the output buffer within the budget: the one
// ZelMallocStream always makes, or the one an encode call makes when the
// handle has no buffer or shows a finished image whose linesEncoded was
// written back (the call starts the next image in a buffer of bufferSize).
void BoundBuffer(JpegHandle* handle, FuzzInput& in, bool mallocStream) {
    const std::uint8_t* buffer = handle->buffer;
    const std::uint32_t size = handle->bufferSize;
    if (!mallocStream && buffer != nullptr && !zel::StateOf(*handle).streamFinished) return;
    const std::uint64_t wanted = size == 0 ? DefaultBufferSize(*handle) : size;
    if (wanted > kBlockCap) handle->bufferSize = in.Range(1, static_cast<std::uint32_t>(kBlockCap));
}

// Keeps the line store of the next call within the budget.
void BoundStore(JpegHandle* handle, const SourceImage& image, std::int32_t mode) {
    const std::uint64_t stride = image.rowStride == 0 ? 1 : image.rowStride;
    const std::uint32_t capacity = handle->storeCapacity;
    if (mode != ModeWholeImage && (std::uint64_t{capacity} + 16) * stride > kBlockCap) {
        handle->storeCapacity = static_cast<std::uint32_t>(kBlockCap / stride / 2);
    }
}

bool IsRefusal(std::int32_t result) {
    return result == EncErrImageLayout || result == EncErrNoPixels || result == EncErrBitDepth ||
           result == EncErrBadParameter || result == EncErrUnsupported;
}

bool ClampedOrSame(std::uint32_t before, std::uint32_t after) {
    return after == before || (before > kMaxDimension && after == kMaxDimension);
}

// A refused call, or one with nothing to do, may only have lowered the
// clamped fields.
void CheckRefusal(const JpegHandle& handleBefore, const JpegHandle& handleAfter,
                  const SourceImage& imageBefore, const SourceImage& imageAfter) {
    JpegHandle h = handleAfter;
    SourceImage image = imageAfter;
    if (!ClampedOrSame(handleBefore.height, h.height)) Fail("refusal changed the handle height");
    if (!ClampedOrSame(imageBefore.height, image.height)) Fail("refusal changed image height");
    if (!ClampedOrSame(imageBefore.lines, image.lines)) Fail("refusal changed image lines");
    h.height = handleBefore.height;
    image.height = imageBefore.height;
    image.lines = imageBefore.lines;
    if (std::memcmp(&h, &handleBefore, sizeof h) != 0) Fail("refusal changed the handle");
    if (std::memcmp(&image, &imageBefore, sizeof image) != 0) Fail("refusal changed the image");
}

struct Creation {
    std::int32_t sampling;
    std::uint32_t precision;
    std::int32_t components;
    std::int32_t quality;
    std::int32_t progression;
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t xResolution;
    std::int32_t yResolution;

    JpegHandle* Make() const {
        return ZelMallocJpeg(sampling, precision, components, quality, progression, width,
                             height, xResolution, yResolution);
    }
};

// A completed stream of an accepted plan: decodes cleanly and equals the
// stream of one whole-image call on the same rows.
void CheckCompleted(const std::vector<std::uint8_t>& stream, const Creation& creation,
                    const SourceImage& layout, const std::uint8_t* pixels, std::uint32_t height) {
    if (stream.empty()) Fail("completed image without a stream");

    JpegHandle* reference = creation.Make();
    if (reference == nullptr) Fail("reference handle");
    reference->bufferSize = static_cast<std::uint32_t>(stream.size() + 65536);
    if (ZelMallocStream(reference) == nullptr) Fail("reference buffer");
    SourceImage whole = layout;
    whole.pixels = pixels;
    whole.lines = height;
    const std::int32_t result = ZelJpegEncoderToStr(&whole, reference, ModeWholeImage);
    if (result != EncOk) {
        std::fprintf(stderr, "whole-image call gave %d\n", static_cast<int>(result));
        Fail("the whole-image call refused what the plan encoded");
    }
    const std::int32_t written = reference->bytesWritten;
    const std::uint8_t* bytes = reference->buffer;
    if (written < 0 || static_cast<std::size_t>(written) != stream.size() ||
        std::memcmp(bytes, stream.data(), stream.size()) != 0) {
        std::fprintf(stderr, "plan %zu bytes, whole image %d bytes\n", stream.size(),
                     static_cast<int>(written));
        Fail("the plan's stream differs from the whole-image stream");
    }
    ZelFreeJpeg(reference);

    // The library's plain reference stages must give the same bytes as the
    // fast kernels it picked for this processor.
    JpegHandle* plain = creation.Make();
    if (plain == nullptr) Fail("reference-stage handle");
    zel::StateOf(*plain).backend = &zel::ReferenceBackend();
    plain->bufferSize = static_cast<std::uint32_t>(stream.size() + 65536);
    if (ZelMallocStream(plain) == nullptr) Fail("reference-stage buffer");
    SourceImage again = layout;
    again.pixels = pixels;
    again.lines = height;
    if (ZelJpegEncoderToStr(&again, plain, ModeWholeImage) != EncOk) {
        Fail("the reference stages refused what the fast kernels encoded");
    }
    const std::int32_t plainWritten = plain->bytesWritten;
    const std::uint8_t* plainBytes = plain->buffer;
    if (plainWritten < 0 || static_cast<std::size_t>(plainWritten) != stream.size() ||
        std::memcmp(plainBytes, stream.data(), stream.size()) != 0) {
        Fail("the reference stages give another stream than the fast kernels");
    }
    ZelFreeJpeg(plain);

    const std::uint64_t samples =
        std::uint64_t{layout.width} * height * (creation.components == 3 ? 3 : 1);
    if (stream.size() < 4 || stream[0] != 0xFF || stream[1] != 0xD8 ||
        stream[stream.size() - 2] != 0xFF || stream[stream.size() - 1] != 0xD9) {
        Fail("the stream is not framed by SOI and EOI");
    }
    // libjpeg-turbo refuses frames wider or taller than 65500 pixels.
    if (samples > (64u << 20) || layout.width > 65500 || height > 65500) return;
    const zeltest::DecodedImage decoded = zeltest::DecodeJpeg(stream.data(), stream.size());
    if (!decoded.ok) {
        std::fprintf(stderr, "libjpeg-turbo: %s\n", decoded.error.c_str());
        Fail("the stream does not decode");
    }
    if (decoded.warnings != 0) Fail("the decoder warned about the stream");
    if (decoded.width != layout.width || decoded.height != height ||
        decoded.components != creation.components) {
        Fail("the decoded frame has the wrong size or component count");
    }
}

void FillPixels(std::vector<std::uint8_t>& pixels, FuzzInput& in) {
    const std::uint32_t seed = in.U32() | 1u;
    const std::uint8_t kind = in.U8() % 4;
    const std::uint8_t* tail = in.rest();
    const std::size_t tailSize = in.restSize();
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        switch (kind) {
            case 0:
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                pixels[i] = static_cast<std::uint8_t>(x);
                break;
            case 1: pixels[i] = static_cast<std::uint8_t>(seed); break;
            case 2: pixels[i] = static_cast<std::uint8_t>(i * (seed & 7) + (i >> 9)); break;
            default:
                pixels[i] = tailSize == 0
                                ? std::uint8_t{0}
                                : static_cast<std::uint8_t>(tail[i % tailSize] + i / tailSize);
        }
    }
}

std::int32_t ChooseMode(FuzzInput& in) {
    const std::uint8_t pick = in.U8();
    if (pick < 90) return ModeWholeImage;
    if (pick < 220) return ModeStrips;
    return static_cast<std::int32_t>(in.U32());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);

    Creation creation{};
    const std::uint32_t samplings[] = {ZelSampling420, ZelSampling440, ZelSampling444};
    creation.sampling = static_cast<std::int32_t>(in.OneOfOrAny(samplings));
    const std::uint32_t precisions[] = {8};
    creation.precision = in.OneOfOrAny(precisions);
    const std::uint32_t componentCounts[] = {1, 3};
    creation.components = static_cast<std::int32_t>(in.OneOfOrAny(componentCounts));
    creation.quality = in.U8() < 200 ? static_cast<std::int32_t>(in.Range(0, 100))
                                      : static_cast<std::int32_t>(in.U32());
    const std::uint32_t progressions[] = {ZelProgressionBaseline, ZelProgressionBaseline,
                                          ZelProgressionSpectral};
    creation.progression = static_cast<std::int32_t>(in.OneOfOrAny(progressions));
    creation.width = Dimension(in);
    creation.height = Dimension(in);
    creation.xResolution = static_cast<std::int32_t>(in.U32());
    creation.yResolution = static_cast<std::int32_t>(in.U32());

    SourceImage layout{};
    const std::uint32_t formats[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    layout.pixelFormat = in.OneOfOrAny(formats);
    const std::uint32_t natural = layout.pixelFormat < 10 ? kSamples[layout.pixelFormat] : 3;
    layout.samplesPerPixel = in.U8() < 230 ? natural : in.U32();
    const std::uint32_t depths[] = {8, 1};
    layout.bitsPerSample =
        in.U8() < 230 ? (layout.pixelFormat <= 1 ? 1u : 8u) : in.OneOfOrAny(depths);
    const std::uint32_t orders[] = {1, 1, 1, 0};
    layout.topDown = in.OneOfOrAny(orders);
    layout.width = in.U8() < 220 ? creation.width : Dimension(in);
    layout.height = in.U8() < 230 ? creation.height : Dimension(in);
    const std::uint64_t minimumStride =
        FetchRowBytes(layout.pixelFormat < 10 ? layout.pixelFormat : 3, layout.width);
    layout.rowStride = in.U8() < 230 ? static_cast<std::uint32_t>(
                                           (minimumStride > 0xFFFFFFF0u ? 0xFFFFFFF0u : minimumStride) +
                                           in.Range(0, 9))
                                     : in.U32();
    layout.xResolution = in.U32();
    layout.yResolution = in.U32();

    // The caller's rows: as many as the image has (plus a few), within the
    // budget.
    const std::uint64_t stride = layout.rowStride == 0 ? 1 : layout.rowStride;
    std::uint64_t rows = std::uint64_t{layout.height} + in.Range(0, 3);
    if (rows * stride > kBlockCap) rows = kBlockCap / stride;
    const std::uint64_t widthForCap = layout.width == 0 ? 1 : layout.width;
    if (rows * widthForCap > kPixelCap) rows = kPixelCap / widthForCap;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rows * stride) + 1);
    FillPixels(pixels, in);
    const std::size_t pixelBytes = pixels.size() - 1;

    JpegHandle* handle = creation.Make();
    if (handle == nullptr) return 0;

    // The plan is "clean" while every accepted call continued the same
    // image from the caller's next row to one destination, with nothing
    // else done to the handle in between.
    bool clean = true;
    bool started = false;
    bool toFile = false;
    bool completed = false;
    bool ended = false;  // the stream of the image in progress was released
    std::uint64_t cursor = 0;  // bytes of the caller's rows passed so far

    for (int step = 0; step < 48 && !in.empty(); ++step) {
        const std::uint8_t action = in.U8() % 16;
        if (action <= 9 || action == 15) {
            const bool file = action >= 8 && action <= 9;
            const std::int32_t mode = ChooseMode(in);
            SourceImage image = layout;
            const std::uint64_t rowBytes = image.rowStride == 0 ? 1 : image.rowStride;
            const std::uint64_t available = cursor <= pixelBytes ? (pixelBytes - cursor) / rowBytes : 0;
            const std::uint8_t pick = in.U8();
            std::uint64_t lines;
            if (pick < 120) lines = in.Range(1, 64);
            else if (pick < 200) lines = available;
            else lines = in.U32();
            if (lines > available) lines = available;
            image.lines = static_cast<std::uint32_t>(lines);
            image.pixels = pick == 255 ? nullptr : pixels.data() + (cursor <= pixelBytes ? cursor : 0);
            std::string path = Target();
            const std::uint8_t pathPick = file ? in.U8() : 0;
            if (pathPick >= 250) path = Dir().path + "/missing/out.jpg";
            const bool nullPath = pathPick == 249;

            BoundBuffer(handle, in, false);
            BoundStore(handle, image, mode);
            const JpegHandle handleBefore = *handle;
            const SourceImage imageBefore = image;
            const std::int32_t result =
                file ? ZelJpegEncoderToFile(&image, nullPath ? nullptr : path.c_str(), handle, mode)
                     : ZelJpegEncoderToStr(&image, handle, mode);
            if (IsRefusal(result)) {
                CheckRefusal(handleBefore, *handle, imageBefore, image);
                continue;
            }
            // Calls with nothing to do are accepted and change nothing
            // either (a file call may still release a finished stream).
            std::uint32_t heightBefore = handleBefore.height;
            if (heightBefore > kMaxDimension) heightBefore = kMaxDimension;
            const bool nothingToDo = imageBefore.lines == 0 || heightBefore == 0 ||
                                     handleBefore.linesEncoded >= heightBefore;
            if (ended && result == EncOk) Fail("a call after the image's stream was released was accepted");
            if (result == EncOk && nothingToDo) {
                if (!file) CheckRefusal(handleBefore, *handle, imageBefore, image);
                continue;
            }
            if (result != EncOk) {
                clean = false;
                continue;
            }
            if (completed) continue;
            if (started && toFile != file) clean = false;
            if (file && (nullPath || pathPick >= 250)) clean = false;
            if (image.pixels != pixels.data() + cursor) clean = false;
            started = true;
            toFile = file;
            cursor += std::uint64_t{image.lines} * rowBytes;
            const std::uint32_t encoded = handle->linesEncoded;
            const std::uint32_t height = handle->height;
            if (encoded < height) continue;
            completed = true;
            if (!clean) continue;
            std::vector<std::uint8_t> stream;
            if (file) {
                stream = ReadFile(Target());
            } else {
                const std::uint8_t* buffer = handle->buffer;
                const std::int32_t written = handle->bytesWritten;
                if (buffer == nullptr || written <= 0) Fail("completed image without a buffer");
                stream.assign(buffer, buffer + written);
            }
            CheckCompleted(stream, creation, layout, pixels.data(), height);
        } else if (action == 10) {
            if (zel::StateOf(*handle).store != nullptr) ended = true;
            ZelFreeStream(handle);
            if (started && !ended) clean = false;
        } else if (action == 11) {
            if (zel::StateOf(*handle).store != nullptr) ended = true;
            const std::uint8_t pick = in.U8();
            handle->bufferSize = pick < 128 ? in.Range(0, 4096)
                                 : pick < 220 ? in.Range(0, 1u << 20)
                                              : in.U32();
            BoundBuffer(handle, in, true);
            if (ZelMallocStream(handle) == nullptr) {
                // Refused (height 0) or out of memory: nothing more to check.
            }
            if (started && !ended) clean = false;
        } else if (action == 12) {
            // The caller writes over a field the library keeps, or changes
            // one the image was started with.
            const std::uint8_t field = in.U8() % 14;
            if (field >= 8) {
                switch (field) {
                    case 8: handle->quality = static_cast<std::int32_t>(in.Range(0, 101)); break;
                    case 9: handle->samplingCode = ZelSampling444; break;
                    case 10: handle->components = static_cast<std::int32_t>(in.Range(1, 4)); break;
                    case 11: handle->progression = static_cast<std::int32_t>(in.Range(0, 2)); break;
                    case 12: handle->precision = in.Range(7, 9); break;
                    default: handle->bufferSize = in.Range(0, 4096); break;
                }
                // Before the image starts this is just another setting; in
                // the middle it must be refused (or put back) for the rule.
                if (!started) clean = false;
                continue;
            }
            switch (field) {
                case 0: handle->bytesWritten = static_cast<std::int32_t>(in.U32()); break;
                case 1: handle->linesEncoded = in.U32(); break;
                case 2: handle->buffer = reinterpret_cast<std::uint8_t*>(std::uintptr_t{in.U32()}); break;
                case 3: handle->storeCapacity = in.U32(); break;
                case 4: handle->height = in.U32(); break;
                case 5: handle->carryBitCount = in.U8(); break;
                case 6: handle->scanDataStart = nullptr; handle->scanDataLength = static_cast<std::int32_t>(in.U32()); break;
                default: handle->lineStore = nullptr; break;
            }
            clean = false;
        } else if (action == 13) {
            // The caller describes its rows differently from here on.
            switch (in.U8() % 4) {
                case 0: layout.pixelFormat = in.Range(0, 10); break;
                case 1: layout.rowStride = in.U8() < 128 ? layout.rowStride + in.Range(0, 4) : in.U32(); break;
                case 2: layout.topDown = in.Range(0, 2); break;
                default: layout.width = in.Range(1, 70000); break;
            }
            if (started) clean = false;
        } else {
            // The handle goes away half-way; a new one starts afresh.
            ZelFreeJpeg(handle);
            handle = creation.Make();
            if (handle == nullptr) break;
            clean = true;
            started = false;
            completed = false;
            ended = false;
            cursor = 0;
        }
    }
    ZelFreeJpeg(handle);
    CheckDirectoryClean();
    return 0;
}
