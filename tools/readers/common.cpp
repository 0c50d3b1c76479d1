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
#include <fcntl.h>
#include <io.h>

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

// The factor 254/10000 is 0.0254 metres per inch, and adding 5000 rounds to the nearest whole
// number. For 11811 per metre: 11811 * 254 + 5000 = 3004994, which divides to 300. Up to 19 per
// metre the result rounds to 0, which already means no density, and anything above 65535 is turned
// into 0 as well rather than clamped.
std::uint32_t DpiFromPerMetre(std::uint64_t perMetre) {
    const std::uint64_t dpi = (perMetre * 254 + 5000) / 10000;
    return dpi == 0 || dpi > 65535 ? 0 : static_cast<std::uint32_t>(dpi);
}

// Reads only width and height of the image, so it can run before any pixels exist. Tests go from
// the sides to the totals, and the first that fails picks the message.
std::string CheckSize(const Image& image, std::uint64_t stride, const ReadLimits& limits) {
    if (image.width == 0 || image.height == 0) return "image has no pixels";
    if (image.width > limits.maxWidth || image.height > limits.maxHeight) {
        return "too large for JPEG: " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " (at most " + std::to_string(limits.maxWidth) +
               "x" + std::to_string(limits.maxHeight) + ")";
    }
    // Widened before multiplying: two 32-bit sides can pass 32 bits. Sides that fit may still fail
    // on the total: 40000x30000 is 1200000000 pixels, above the default 1073741824.
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    const std::uint64_t bytes = stride * image.height;
    if (pixels > limits.maxPixels) {
        return "image too large: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
               " is " + std::to_string(pixels) + " pixels, more than the limit of " +
               std::to_string(limits.maxPixels) +
               (limits.maxPixelsName.empty() ? std::string() : " (" + limits.maxPixelsName + ")");
    }
    // The stride must fit 32 bits because Allocate narrows it into rowStride, and the total must
    // fit size_t because it becomes a vector size, which matters where size_t has 32 bits.
    if (bytes > limits.maxBytes || stride > 0xFFFFFFFFu || bytes > SIZE_MAX) {
        return "image too large: " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " exceeds the memory limit";
    }
    return {};
}

// Width and height must be set beforehand. On success rowStride and pixels agree with each other,
// and the pixels are zero-filled; when the size is refused, the image is left as it was.
std::string Allocate(Image& image, std::uint64_t stride, const ReadLimits& limits) {
    if (std::string e = CheckSize(image, stride, limits); !e.empty()) return e;
    image.rowStride = static_cast<std::uint32_t>(stride);
    const std::uint64_t bytes = stride * image.height;
    // Caught here, where the dimensions are known, so that the message can name them; ReadImage's
    // own handler can only say that memory ran out.
    try {
        image.pixels.assign(static_cast<std::size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        return "out of memory for a " + std::to_string(image.width) + "x" +
               std::to_string(image.height) + " image";
    }
    return {};
}

std::string LeftOutForSize(const char* what, std::size_t size, std::size_t limit) {
    return std::string(what) + " of " + std::to_string(size) + " bytes left out: more than its limit of " +
           std::to_string(limit) + " bytes";
}

// Takes over the reader, which is destroyed on return. Its info() supplies the dimensions, stride
// and metadata, all rows are asked for in one call, and the image is therefore top-down. If that
// call fails, the rows already written are dropped with the local image and only the reader's
// message is returned.
ReadResult ReadAll(RowReaderResult opened) {
    if (opened.reader == nullptr) return Fail(opened.error);
    RowReader& reader = *opened.reader;
    Image image = reader.info();
    if (std::string e = Allocate(image, image.rowStride, ReadLimits{}); !e.empty()) return Fail(e);
    if (!reader.ReadRows(image.pixels.data(), image.height)) return Fail(reader.error());
    ReadResult r;
    r.ok = true;
    r.image = std::move(image);
    return r;
}

// A whole image from a parsed raster: rows kept in the file's order.
ReadResult Decode(Image info, const Raster& raster, const ReadLimits& limits) {
    // info.rowStride is the length of a converted row, as set by the parser; it can differ from
    // raster.inStride, the length of a row in the file.
    if (std::string e = Allocate(info, info.rowStride, limits); !e.empty()) return Fail(e);
    for (std::uint32_t y = 0; y < info.height; ++y) {
        // y counts stored rows, so a bottom-up file stays bottom-up in memory and info.topDown,
        // passed on unchanged, must say so.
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

// The kinds this build reads, as messages name them.
constexpr const char* kReadFormats =
#if defined(ZEL_READ_TIFF) && defined(ZEL_READ_WEBP)
    "PNG, PNM, BMP, TIFF, JPEG or WebP";
#elif defined(ZEL_READ_TIFF)
    "PNG, PNM, BMP, TIFF or JPEG";
#elif defined(ZEL_READ_WEBP)
    "PNG, PNM, BMP, JPEG or WebP";
#else
    "PNG, PNM, BMP or JPEG";
#endif

// Reads the whole of a stream into bytes: an empty string, or the message.
std::string ReadStream(std::FILE* file, std::vector<std::uint8_t>& bytes, std::uint64_t maxBytes) {
    // Read in pieces because a stream such as a pipe has no size to ask for beforehand.
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (n > 0) {
            // Tested before the piece is appended, so bytes never grows past maxBytes through this
            // loop; a stream of exactly maxBytes is accepted. On failure the pieces read earlier
            // stay in bytes.
            if (bytes.size() + n > maxBytes) return "file too large";
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        // fread comes back short only at the end or on an error, and ferror tells the two apart. A
        // stream whose length is an exact multiple of the chunk takes one more round, which reads
        // 0 bytes. An empty stream succeeds with nothing added.
        if (n < sizeof chunk) {
            if (std::ferror(file) != 0) return std::string("cannot read: ") + std::strerror(errno);
            return {};
        }
    }
}

// Rows of a PNM or BMP raster, converted one by one.
class RasterRowReader final : public RowReader {
public:
    // The file's row order has to be saved before info is moved from and before topDown is
    // overwritten: info() promises top-down rows, while Read still needs to know how they are
    // stored. The Raster is copied with its palette, but its data pointer still points into the
    // caller's buffer.
    RasterRowReader(Image info, const Raster& raster) : raster_(raster) {
        bottomUp_ = !info.topDown;
        info_ = std::move(info);
        info_.topDown = true;
    }

private:
    bool Read(std::uint8_t* out, std::uint32_t count) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            // next_ is the first row of this call, since ReadRows advances it only afterwards. In
            // a bottom-up file of 100 rows, output row 0 comes from stored row 99 and output row 1
            // from row 98. ReadRows has already checked count, so the subtraction cannot wrap.
            const std::uint32_t y = next_ + i;
            raster_.Row(info_, bottomUp_ ? info_.height - 1 - y : y,
                        out + std::size_t{i} * info_.rowStride);
        }
        return true;
    }
    std::size_t ConsumedPrefix() const override {
        // Bottom-up rows are used from the end of the raster backwards, so the start of the buffer
        // is still needed until the last of them.
        if (bottomUp_) return 0;
        // Counts the header as well as the rows. With the raster at offset 54 and stored rows of
        // 300 bytes, 10 rows read give 54 + 3000 = 3054.
        return static_cast<std::size_t>((raster_.data - base_) + next_ * raster_.inStride);
    }
    ByteRange ConsumedRange() const override {
        if (!bottomUp_) return {0, ConsumedPrefix()};
        // The last `next_` stored rows.
        const std::size_t rows = static_cast<std::size_t>(next_ * raster_.inStride);
        // End of the raster, not of the buffer, which may hold more bytes after it. With 100 rows
        // of 300 bytes from offset 54, the end is 30054, and after 10 rows the range is offset
        // 27054, length 3000.
        const std::size_t end = static_cast<std::size_t>((raster_.data - base_) + info_.height * raster_.inStride);
        return {end - rows, rows};
    }
    Stored StoredRows() const override {
        // Both tests are needed: Copy means that the bytes need no conversion, and equal strides
        // mean that no padding lies between the rows. The answer gives the order in the file,
        // although info_.topDown is true, and does not depend on how many rows were read.
        if (raster_.map != Raster::Map::Copy || raster_.inStride != info_.rowStride) return {};
        return {raster_.data, !bottomUp_};
    }
    Raster raster_;
    // Start of the whole buffer, against which the consumed offsets are measured. SetBase must be
    // called before those are asked for; OpenReader does so right after construction.
    const std::uint8_t* base_ = nullptr;
    bool bottomUp_ = false;

public:
    void SetBase(const std::uint8_t* base) { base_ = base; }
};

// The kinds of file told by their first bytes.
enum class Kind { png, pnm, bmp, tiff, jpeg, webp, other };

// Each test checks the size before it looks at the bytes, so short input falls through to other.
// Only the signature is looked at; whether the rest of the header is valid is left to the reader
// that is chosen.
Kind KindOf(const std::uint8_t* data, std::size_t size) {
    if (HasPngSignature(data, size)) return Kind::png;
    // P1 to P7 all go to ParsePnm, so a variant it does not take is refused there and not as an
    // unknown kind.
    if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') return Kind::pnm;
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return Kind::bmp;
    if (IsTiff(data, size)) return Kind::tiff;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Kind::jpeg;
    // Bytes 4 to 7 hold the RIFF length, which differs from file to file and is skipped.
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) return Kind::webp;
    return Kind::other;
}

// Why a file that is none of the kinds read is refused: an image of a kind
// not read is named.
std::string Unread(const std::uint8_t* data, std::size_t size) {
    // The length is passed explicitly because several signatures contain zero bytes, where a
    // string function would stop.
    auto starts = [&](std::size_t at, const char* magic, std::size_t n) {
        return size >= at + n && std::memcmp(data + at, magic, n) == 0;
    };
    const char* kind = nullptr;
    // The ftyp names are looked for at offset 4 because the four bytes before them are the length
    // of the box. An ICO signature is mostly zeros, so its image count in bytes 4 and 5 must also
    // be non-zero.
    if (starts(0, "GIF87a", 6) || starts(0, "GIF89a", 6)) kind = "a GIF image";
    else if (starts(4, "ftypavif", 8) || starts(4, "ftypavis", 8)) kind = "an AVIF image";
    else if (starts(4, "ftypheic", 8) || starts(4, "ftypheix", 8) || starts(4, "ftypmif1", 8) ||
             starts(4, "ftyphevc", 8)) kind = "a HEIF image";
    else if (starts(0, "\0\0\0\x0cjP  ", 8) || starts(0, "\xff\x4f\xff\x51", 4)) kind = "a JPEG 2000 image";
    else if (starts(0, "\xff\x0a", 2) || starts(0, "\0\0\0\x0cJXL ", 8)) kind = "a JPEG XL image";
    else if (starts(0, "8BPS", 4)) kind = "a Photoshop (PSD) image";
    else if (starts(0, "qoif", 4)) kind = "a QOI image";
    else if (starts(0, "\x76\x2f\x31\x01", 4)) kind = "an OpenEXR image";
    else if (starts(0, "#?RADIANCE", 10)) kind = "a Radiance HDR image";
    else if (starts(0, "DDS ", 4)) kind = "a DDS texture";
    else if (starts(0, "\0\0\1\0", 4) && size >= 6 && data[4] + data[5] > 0) kind = "an ICO icon";
    else if (starts(0, "%PDF", 4)) kind = "a PDF document";
    if (kind != nullptr) return std::string(kind) + ": not supported (zeljpeg reads " + kReadFormats + ")";
    // A full PNG signature takes 8 bytes, so a shorter file starting with its first byte is
    // reported as cut off. Reading data[0] relies on the caller having refused empty input.
    if (size < 8 && data[0] == 0x89) return "truncated PNG file";
    return std::string("not an image (") + kReadFormats + ")";
}

#if !defined(ZEL_READ_TIFF) || !defined(ZEL_READ_WEBP)
// A file of a kind this build was made without.
std::string NotInThisBuild(const char* kind) {
    return std::string("a ") + kind + " image: this build does not read " + kind;
}
#endif

RowReaderResult OpenReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                           std::uint32_t page) {
    RowReaderResult result;
    if (data == nullptr || size == 0) {
        result.error = "empty file";
        return result;
    }
    const Kind kind = KindOf(data, size);
    // Pages count from 0 in the code and from 1 in messages: page 2 of a PNG gives "no page 3".
    if (page != 0 && kind != Kind::tiff) {
        result.error = "no page " + std::to_string(page + 1) + " (the file has one)";
        return result;
    }
    Image info;
    Raster raster;
    std::string e;
    // The kinds with a reader of their own return from the switch. PNM and BMP only fill info and
    // raster here and share the code after it; for an unknown kind e is never empty, so it ends at
    // the error return.
    switch (kind) {
        case Kind::png: return OpenPngReader(data, size, limits);
        case Kind::tiff:
#if defined(ZEL_READ_TIFF)
            return OpenTiffReader(data, size, limits, page);
#else
            result.error = NotInThisBuild("TIFF");
            return result;
#endif
        case Kind::jpeg: return OpenJpegReader(data, size, limits);
        case Kind::webp:
#if defined(ZEL_READ_WEBP)
            return OpenWebpReader(data, size, limits);
#else
            result.error = NotInThisBuild("WebP");
            return result;
#endif
        case Kind::pnm: e = ParsePnm(data, size, limits, info, raster); break;
        case Kind::bmp: e = ParseBmp(data, size, limits, info, raster); break;
        case Kind::other: e = Unread(data, size); break;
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

// PNG, PNM and BMP have direct whole-image paths, and by these a BMP keeps its bottom-up order,
// which a row reader would turn round. Everything else is opened as a row reader and drained by
// ReadAll; a non-zero page takes that route too, so that OpenReader can refuse it for files with
// one page.
ReadResult Dispatch(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, std::uint32_t page) {
    if (data == nullptr || size == 0) return Fail("empty file");
    if (page == 0) {
        switch (KindOf(data, size)) {
            case Kind::png: return ReadPng(data, size, limits);
            case Kind::pnm: return ReadRaster(ParsePnm, data, size, limits);
            case Kind::bmp: return ReadRaster(ParseBmp, data, size, limits);
            default: break;
        }
    }
    return ReadAll(OpenReader(data, size, limits, page));
}

}  // namespace

// Turns whatever the readers throw into a failed result, so that callers have only ok and error to
// check.
ReadResult ReadImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits, std::uint32_t page) {
    try {
        return Dispatch(data, size, limits, page);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    } catch (...) {
        return Fail("internal error while reading");
    }
}

ReadResult ReadImageFile(const std::string& path, const ReadLimits& limits, std::uint32_t page) {
    try {
#if defined(_WIN32)
        // The path is UTF-8: opened by its wide-character name.
        const std::u8string name(path.begin(), path.end());
        std::FILE* file = _wfopen(std::filesystem::path(name).c_str(), L"rb");
#else
        std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
        if (file == nullptr) {
            // Saved at once, since later library calls may change errno.
            const int error = errno;
            return Fail(error == ENOENT ? "no such file" : std::strerror(error));
        }
        std::vector<std::uint8_t> bytes;
        const std::string e = ReadStream(file, bytes, limits.maxFileBytes);
        // Closed before the result is looked at, so that both outcomes release the file. The
        // message in e was built before this call and cannot be altered by it.
        std::fclose(file);
        if (!e.empty()) return Fail(e);
        // The file's bytes live only until this returns, which suffices because the Image holds
        // its pixels in a vector of its own.
        return ReadImage(bytes.data(), bytes.size(), limits, page);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    } catch (...) {
        return Fail("internal error while reading");
    }
}

bool RowReader::ReadRows(std::uint8_t* out, std::uint32_t count) {
    // A failure is final: every later call returns false and leaves the first message in place.
    if (failed_) return false;
    // Written as a subtraction because next_ + count could wrap; next_ never exceeds the height,
    // so the difference cannot. With 100 rows and 90 read, asking for 20 fails as 20 > 10, and
    // nothing is written, not even the 10 rows left.
    if (count > info_.height - next_) {
        failed_ = true;
        error_ = "asked for rows past the end of the image";
        return false;
    }
    try {
        if (!Read(out, count)) {
            failed_ = true;
            // A message set by the derived reader is more exact and is kept; this one only fills
            // the gap.
            if (error_.empty()) error_ = "cannot read the rows";
            return false;
        }
    } catch (...) {
        failed_ = true;
        error_ = "out of memory";
        return false;
    }
    // Moved on only after success: Read relies on next_ being the first row of the call, and
    // rowsRead() then leaves out a batch that failed midway.
    next_ += count;
    return true;
}

RowReaderResult OpenRowReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                              std::uint32_t page) {
    try {
        return OpenReader(data, size, limits, page);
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

const char* ReadFormats() { return kReadFormats; }

std::uint32_t CountPages(const std::uint8_t* data, std::size_t size) {
#if defined(ZEL_READ_TIFF)
    try {
        // Only the signature is tested before libtiff is involved; other data counts as one page
        // without a check that it is an image at all.
        if (IsTiff(data, size)) return CountTiffPages(data, size);
    } catch (...) {
        return 0;
    }
#else
    (void)data;
    (void)size;
#endif
    return 1;
}

std::string ReadStandardInput(std::vector<std::uint8_t>& bytes, std::uint64_t maxBytes) {
#if defined(_WIN32)
    // In text mode Windows would turn CR LF into LF and take a Ctrl-Z byte for the end of input,
    // which corrupts binary image data.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return ReadStream(stdin, bytes, maxBytes);
}

void FlipRows(Image& image) {
    const std::size_t stride = image.rowStride;
    // With fewer than two rows there is nothing to swap, and height - 1 would wrap for 0. An image
    // whose pixels are absent or too short for its size also gets only its flag changed, so no row
    // outside the buffer is touched.
    if (image.height < 2 || image.pixels.size() < stride * image.height) {
        image.topDown = !image.topDown;
        return;
    }
    std::uint8_t* data = image.pixels.data();
    // Works inwards from both ends, and the middle row of an odd height stays put: with 5 rows, 0
    // swaps with 4 and 1 with 3, then the loop stops at 2. As top stays below bottom, the two
    // ranges never overlap, as swap_ranges requires.
    for (std::uint32_t top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
        std::swap_ranges(data + top * stride, data + (top + 1) * stride, data + bottom * stride);
    }
    image.topDown = !image.topDown;
}

}  // namespace zeltools
