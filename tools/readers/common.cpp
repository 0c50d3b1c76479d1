// The readers' entry points: the format told from the first bytes, whole
// images and readers by rows, files loaded into memory, and the parts of the
// PNM and BMP readers that turn a raster into rows.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <filesystem>
#endif

#include "common.h"

namespace zeltools {

namespace detail {

ReadResult Fail(std::string message) {
    ReadResult r;
    r.error = std::move(message);
    return r;
}

std::uint32_t DpiFromPerMetre(std::uint64_t perMetre) {
    const std::uint64_t dpi = (perMetre * 254 + 5000) / 10000;
    return dpi == 0 || dpi > 65535 ? 0 : static_cast<std::uint32_t>(dpi);
}

std::string CheckSize(const Image& image, std::uint64_t stride, const ReadLimits& limits) {
    if (image.width == 0 || image.height == 0) return "image has no pixels";
    if (image.width > limits.maxWidth || image.height > limits.maxHeight) {
        return "too large for JPEG: " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " (at most " + std::to_string(limits.maxWidth) +
               "x" + std::to_string(limits.maxHeight) + ")";
    }
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    const std::uint64_t bytes = stride * image.height;
    if (pixels > limits.maxPixels) {
        return "image too large: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
               " is " + std::to_string(pixels) + " pixels, more than the limit of " +
               std::to_string(limits.maxPixels) +
               (limits.maxPixelsName.empty() ? std::string() : " (" + limits.maxPixelsName + ")");
    }
    if (bytes > limits.maxBytes || stride > 0xFFFFFFFFu || bytes > SIZE_MAX) {
        return "image too large: " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " exceeds the memory limit";
    }
    return {};
}

std::string Allocate(Image& image, std::uint64_t stride, const ReadLimits& limits) {
    if (std::string e = CheckSize(image, stride, limits); !e.empty()) return e;
    image.rowStride = static_cast<std::uint32_t>(stride);
    const std::uint64_t bytes = stride * image.height;
    try {
        image.pixels.assign(static_cast<std::size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        return "out of memory for a " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " image";
    }
    return {};
}

// A whole image from a parsed raster: rows kept in the file's order.
ReadResult Decode(Image info, const Raster& raster, const ReadLimits& limits) {
    if (std::string e = Allocate(info, info.rowStride, limits); !e.empty()) return Fail(e);
    for (std::uint32_t y = 0; y < info.height; ++y) {
        raster.Row(info, y, info.pixels.data() + std::size_t{y} * info.rowStride);
    }
    ReadResult r;
    r.ok = true;
    r.image = std::move(info);
    return r;
}

}  // namespace detail

using namespace detail;

namespace {

// Rows of a PNM or BMP raster, converted one by one.
class RasterRowReader final : public RowReader {
public:
    RasterRowReader(Image info, const Raster& raster) : raster_(raster) {
        bottomUp_ = !info.topDown;
        info_ = std::move(info);
        info_.topDown = true;
    }

private:
    bool Read(std::uint8_t* out, std::uint32_t count) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t y = next_ + i;
            raster_.Row(info_, bottomUp_ ? info_.height - 1 - y : y,
                        out + std::size_t{i} * info_.rowStride);
        }
        return true;
    }
    std::size_t ConsumedPrefix() const override {
        if (bottomUp_) return 0;
        return static_cast<std::size_t>((raster_.data - base_) + next_ * raster_.inStride);
    }
    ByteRange ConsumedRange() const override {
        if (!bottomUp_) return {0, ConsumedPrefix()};
        // The last `next_` stored rows.
        const std::size_t rows = static_cast<std::size_t>(next_ * raster_.inStride);
        const std::size_t end = static_cast<std::size_t>((raster_.data - base_) + info_.height * raster_.inStride);
        return {end - rows, rows};
    }
    Stored StoredRows() const override {
        if (raster_.map != Raster::Map::Copy || raster_.inStride != info_.rowStride) return {};
        return {raster_.data, !bottomUp_};
    }
    Raster raster_;
    const std::uint8_t* base_ = nullptr;
    bool bottomUp_ = false;

public:
    void SetBase(const std::uint8_t* base) { base_ = base; }
};

RowReaderResult OpenReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    RowReaderResult result;
    if (data == nullptr || size == 0) {
        result.error = "empty file";
        return result;
    }
    if (HasPngSignature(data, size)) return OpenPngReader(data, size, limits);
    Image info;
    Raster raster;
    std::string e;
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') {
        e = ParsePnm(data, size, limits, info, raster);
    } else if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        e = ParseBmp(data, size, limits, info, raster);
    } else {
        e = size < 8 && data[0] == 0x89 ? "truncated PNG file" : "not an image (PNG, PNM or BMP)";
    }
    if (!e.empty()) {
        result.error = e;
        return result;
    }
    auto reader = std::make_unique<RasterRowReader>(std::move(info), raster);
    reader->SetBase(data);
    result.reader = std::move(reader);
    return result;
}

// A PNM or BMP image read whole: its header, then every row.
template <class Parse>
ReadResult ReadRaster(Parse parse, const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    Image info;
    Raster raster;
    if (std::string e = parse(data, size, limits, info, raster); !e.empty()) return Fail(e);
    return Decode(std::move(info), raster, limits);
}

ReadResult Dispatch(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    if (data == nullptr || size == 0) return Fail("empty file");
    if (HasPngSignature(data, size)) return ReadPng(data, size, limits);
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') {
        return ReadRaster(ParsePnm, data, size, limits);
    }
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return ReadRaster(ParseBmp, data, size, limits);
    if (size < 8 && data[0] == 0x89) return Fail("truncated PNG file");
    return Fail("not an image (PNG, PNM or BMP)");
}

}  // namespace

ReadResult ReadImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    try {
        return Dispatch(data, size, limits);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    } catch (...) {
        return Fail("internal error while reading");
    }
}

ReadResult ReadImageFile(const std::string& path, const ReadLimits& limits) {
    try {
#if defined(_WIN32)
        // The path is UTF-8: opened by its wide-character name.
        const std::u8string name(path.begin(), path.end());
        std::FILE* file = _wfopen(std::filesystem::path(name).c_str(), L"rb");
#else
        std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
        if (file == nullptr) {
            const int error = errno;
            return Fail(error == ENOENT ? "no such file" : std::strerror(error));
        }
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[1 << 16];
        bool readError = false;
        for (;;) {
            const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
            if (n > 0) {
                if (bytes.size() + n > limits.maxFileBytes) {
                    std::fclose(file);
                    return Fail("file too large");
                }
                bytes.insert(bytes.end(), chunk, chunk + n);
            }
            if (n < sizeof chunk) {
                readError = std::ferror(file) != 0;
                break;
            }
        }
        const int error = errno;
        std::fclose(file);
        if (readError) return Fail(std::string("cannot read: ") + std::strerror(error));
        return ReadImage(bytes.data(), bytes.size(), limits);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    } catch (...) {
        return Fail("internal error while reading");
    }
}

bool RowReader::ReadRows(std::uint8_t* out, std::uint32_t count) {
    if (failed_) return false;
    if (count > info_.height - next_) {
        failed_ = true;
        error_ = "asked for rows past the end of the image";
        return false;
    }
    try {
        if (!Read(out, count)) {
            failed_ = true;
            if (error_.empty()) error_ = "cannot read the rows";
            return false;
        }
    } catch (...) {
        failed_ = true;
        error_ = "out of memory";
        return false;
    }
    next_ += count;
    return true;
}

RowReaderResult OpenRowReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits) {
    try {
        return OpenReader(data, size, limits);
    } catch (const std::bad_alloc&) {
        RowReaderResult r;
        r.error = "out of memory";
        return r;
    } catch (...) {
        RowReaderResult r;
        r.error = "internal error while reading";
        return r;
    }
}

bool IsPng(const std::uint8_t* data, std::size_t size) { return HasPngSignature(data, size); }

void FlipRows(Image& image) {
    const std::size_t stride = image.rowStride;
    if (image.height < 2 || image.pixels.size() < stride * image.height) {
        image.topDown = !image.topDown;
        return;
    }
    std::uint8_t* data = image.pixels.data();
    for (std::uint32_t top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
        std::swap_ranges(data + top * stride, data + (top + 1) * stride, data + bottom * stride);
    }
    image.topDown = !image.topDown;
}

}  // namespace zeltools
