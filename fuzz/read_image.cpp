// Fuzz target for the image readers of the command-line tool (PNG, PNM,
// BMP, TIFF, JPEG and WebP from memory; a TIFF file's second page too).
//
// Any input must give either a clear error or a valid image, never a crash,
// an overread or an allocation beyond the limits. The fuzzer runs with
// -malloc_limit_mb just above kMaxBytes, so any single allocation past the
// reader's budget fails the run. A valid image is checked for a description
// the encoder accepts: sizes inside the limits, a row stride that holds a
// row of its format, exactly rowStride * height bytes; a small one is then
// encoded and must be accepted whole.
//
// The row reader that `zeljpeg --strips` uses runs on the same bytes, a few
// rows a call: it must fail with a message or deliver rows, and for an
// image the whole-image reader accepts it must deliver exactly that image's
// rows, top-down, and then refuse to read past the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZelJpegEncoder.h"
#include "image_readers.h"

namespace {

constexpr std::uint64_t kMaxBytes = 64u << 20;
constexpr std::uint64_t kMaxPixels = 16u << 20;
constexpr std::uint64_t kEncodePixels = 1u << 16;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "read_image check failed: %s\n", what);
    std::abort();
}

std::uint64_t RowBytes(const zeltools::Image& image) {
    const std::uint64_t w = image.width;
    switch (image.pixelFormat) {
        case ZelPixelBilevel:
        case ZelPixelBilevelInverted: return (w + 7) / 8;
        case ZelPixelGrey: return w;
        case ZelPixelRgbx:
        case ZelPixelBgrx: return 4 * w;
        default: return 3 * w;
    }
}

// Reads the image by rows, `strip` rows a call, and compares them with the
// whole-image result when there is one.
void CheckRowReader(const std::uint8_t* data, std::size_t size, const zeltools::ReadLimits& limits,
                    const zeltools::ReadResult& whole, std::uint32_t strip, std::uint32_t page = 0) {
    zeltools::RowReaderResult opened = zeltools::OpenRowReader(data, size, limits, page);
    if (opened.reader == nullptr) {
        if (opened.error.empty()) Fail("a row reader refused without a message");
        if (whole.ok) Fail("the row reader refused an image the whole-image reader accepts");
        return;
    }
    zeltools::RowReader& reader = *opened.reader;
    const zeltools::Image& info = reader.info();
    if (!info.topDown || !info.pixels.empty()) Fail("a row reader's description is not top-down");
    if (info.rowStride < RowBytes(info)) Fail("a row reader's stride is shorter than a row");
    const zeltools::Image* image = whole.ok ? &whole.image : nullptr;
    if (image != nullptr && (info.width != image->width || info.height != image->height ||
                             info.pixelFormat != image->pixelFormat ||
                             info.rowStride != image->rowStride)) {
        Fail("the row reader describes another image than the whole-image reader");
    }
    std::vector<std::uint8_t> rows(std::size_t{strip} * info.rowStride);
    for (std::uint32_t y = 0; y < info.height; y += strip) {
        const std::uint32_t n = info.height - y < strip ? info.height - y : strip;
        if (!reader.ReadRows(rows.data(), n)) {
            if (reader.error().empty()) Fail("a row read failed without a message");
            if (image != nullptr) Fail("the row reader failed on an image the whole-image reader accepts");
            return;
        }
        if (image == nullptr) continue;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t row = image->topDown ? y + k : image->height - 1 - (y + k);
            if (std::memcmp(rows.data() + std::size_t{k} * info.rowStride,
                            image->pixels.data() + std::size_t{row} * image->rowStride,
                            static_cast<std::size_t>(RowBytes(info))) != 0) {
                Fail("the row reader's rows differ from the whole image's");
            }
        }
    }
    if (reader.rowsRead() != info.height) Fail("the row reader lost count of its rows");
    if (reader.ReadRows(rows.data(), 1)) {
        Fail("the row reader read past the last row");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zeltools::ReadLimits limits;
    limits.maxBytes = kMaxBytes;
    limits.maxPixels = kMaxPixels;
    const zeltools::ReadResult result = zeltools::ReadImage(data, size, limits);
    CheckRowReader(data, size, limits, result, size == 0 ? 1 : 1 + data[size - 1] % 8);
    if (zeltools::CountPages(data, size) > 1) {
        const zeltools::ReadResult second = zeltools::ReadImage(data, size, limits, 1);
        if (!second.ok && second.error.empty()) Fail("an error without a message on page 2");
        CheckRowReader(data, size, limits, second, 3, 1);
    }
    if (!result.ok) {
        if (result.error.empty()) Fail("an error without a message");
        return 0;
    }
    const zeltools::Image& image = result.image;
    if (image.width == 0 || image.height == 0 || image.width > limits.maxWidth ||
        image.height > limits.maxHeight ||
        std::uint64_t{image.width} * image.height > limits.maxPixels) {
        Fail("an image outside the limits");
    }
    if (image.pixelFormat > ZelPixelYcbcr) Fail("an unknown pixel format");
    if (image.rowStride < RowBytes(image)) Fail("a row stride shorter than a row");
    if (image.pixels.size() != std::uint64_t{image.rowStride} * image.height) {
        Fail("pixel bytes differ from rowStride * height");
    }
    if (image.pixels.size() > limits.maxBytes) Fail("more pixel bytes than the limit");

    if (std::uint64_t{image.width} * image.height > kEncodePixels) return 0;
    const bool grey = image.pixelFormat <= ZelPixelGrey;
    JpegHandle* handle = ZelMallocJpeg(ZelSampling420, 8, grey ? 1 : 3, 75,
                                       ZelProgressionBaseline, image.width, image.height, 72, 72);
    if (handle == nullptr) Fail("no handle");
    SourceImage source{};
    source.pixels = image.pixels.data();
    source.samplesPerPixel = image.samplesPerPixel;
    source.bitsPerSample = image.bitsPerSample;
    source.pixelFormat = image.pixelFormat;
    source.topDown = image.topDown ? 1 : 0;
    source.width = image.width;
    source.height = image.height;
    source.lines = image.height;
    source.rowStride = image.rowStride;
    const std::int32_t encoded = ZelJpegEncoderToStr(&source, handle, ModeWholeImage);
    ZelFreeJpeg(handle);
    if (encoded != EncOk) {
        std::fprintf(stderr, "encoder result %d for %s\n", static_cast<int>(encoded),
                     image.description.c_str());
        Fail("the encoder refused a decoded image");
    }
    return 0;
}
