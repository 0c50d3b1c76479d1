// TIFF through libtiff, a page at a time, its rows a strip (or a row of
// tiles) at a time: grey, RGB and palette pages of 1, 2, 4, 8 or 16 bits,
// contiguous or separate planes, any compression libtiff decodes, alpha
// composited over white; bilevel pages stay bilevel rows, and 8-bit grey
// and RGB rows reach the encoder as the file holds them (uncompressed
// strips laid end to end straight from the buffer). Pages libtiff can only
// give as RGBA (YCbCr without JPEG, old-style JPEG) go through its RGBA
// interface. libtiff reports through handlers given to this file alone, so
// no process-wide state is touched.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "ZelJpegEncoder.h"
#include "common.h"

namespace zeltools::detail {

namespace {

// The caller's buffer and libtiff's read position in it, passed to the callbacks below as their
// handle. The bytes are borrowed, so the buffer must outlive the handle. Every TiffFile has one of
// its own, which is why readers on different threads do not move each other's position.
struct TiffMemory {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

// Gives as many bytes as are left, so a read near the end comes back short: at 90 of 100, a
// request for 20 returns 10 and the next one returns 0. libtiff takes the short count as a read
// error.
tmsize_t ReadProc(thandle_t handle, void* out, tmsize_t n) {
    auto* m = static_cast<TiffMemory*>(handle);
    if (n <= 0 || m->at >= m->size) return 0;
    const std::size_t count = std::min(static_cast<std::size_t>(n), m->size - m->at);
    std::memcpy(out, m->data + m->at, count);
    m->at += count;
    return static_cast<tmsize_t>(count);
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }
// A target past the end is reported as asked, but the stored position stops at the size: seeking
// to 500 in a file of 100 returns 500 and leaves the position at 100, so the next read gives 0. A
// sum that would overflow 64 bits returns -1.
toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<TiffMemory*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    const std::uint64_t to = base + offset;
    m->at = to > m->size ? m->size : static_cast<std::size_t>(to);
    return to;
}
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<TiffMemory*>(handle)->size; }
// The buffer is the mapping: libtiff reads raw strips in place.
int MapProc(thandle_t handle, void** base, toff_t* size) {
    // The const is cast away because libtiff's signature wants a plain void pointer; the file is
    // opened with mode "r", for reading.
    auto* m = static_cast<TiffMemory*>(handle);
    *base = const_cast<std::uint8_t*>(m->data);
    *size = m->size;
    return 1;
}
// Nothing to release: the mapping is the caller's own buffer.
void UnmapProc(thandle_t, void*, toff_t) {}

// An open file and the first message libtiff gave.
struct TiffFile {
    TiffMemory memory;
    TIFFOpenOptions* options = nullptr;
    TIFF* tif = nullptr;
    std::string message;

    // libtiff keeps the address of memory as its client handle and the address of this object for
    // its messages, so the object must stay where it was opened. Deleting the copies also leaves
    // the class without implicit moves; it is handed around by unique_ptr.
    TiffFile() = default;
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    // TIFFClose still calls CloseProc with the address of memory. The destructor's body runs
    // before the members are destroyed, so memory is still there. Either pointer may be null after
    // an Open that stopped early.
    ~TiffFile() {
        if (tif != nullptr) TIFFClose(tif);
        if (options != nullptr) TIFFOpenOptionsFree(options);
    }

    // Keeps the first message alone, cut to 199 characters, because later ones often only follow
    // from it. Nothing clears it afterwards, so Failure can attach a message that libtiff gave at
    // an earlier step.
    static int OnError(TIFF*, void* self, const char*, const char* format, va_list args) {
        auto* file = static_cast<TiffFile*>(self);
        if (file->message.empty()) {
            char text[200];
            std::vsnprintf(text, sizeof text, format, args);
            file->message = text;
        }
        // A non-zero result tells libtiff that the message is dealt with, so it does not pass it
        // on to the process-wide handler.
        return 1;
    }
    static int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

    // Opens the buffer; false with message set when libtiff refuses it.
    bool Open(const std::uint8_t* data, std::size_t size, std::uint64_t maxAlloc) {
        // Set before the open call, which already reads the header through the callbacks.
        memory = {data, size, 0};
        options = TIFFOpenOptionsAlloc();
        if (options == nullptr) {
            message = "out of memory";
            return false;
        }
        TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffFile::OnError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffFile::OnWarning, this);
        // The cap keeps the value within a signed 32-bit tmsize_t: a maxAlloc of 4 GiB becomes
        // 2147483647. It bounds each single allocation of libtiff, not their sum.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<std::uint64_t>(maxAlloc, INT32_MAX)));
        tif = TIFFClientOpenExt("TIFF", "r", &memory, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                MapProc, UnmapProc, options);
        if (tif == nullptr && message.empty()) message = "not a readable TIFF file";
        return tif != nullptr;
    }
    std::string Failure(const char* what) const {
        return message.empty() ? std::string(what) : std::string(what) + ": " + message;
    }
};

// The text goes into the description alone; decoding does not depend on it, so an unlisted scheme
// is still tried and is just called "compressed".
const char* CompressionName(std::uint16_t c) {
    switch (c) {
        case COMPRESSION_NONE: return "uncompressed";
        case COMPRESSION_CCITTRLE: return "CCITT RLE";
        case COMPRESSION_CCITTFAX3: return "CCITT G3";
        case COMPRESSION_CCITTFAX4: return "CCITT G4";
        case COMPRESSION_LZW: return "LZW";
        case COMPRESSION_OJPEG:
        case COMPRESSION_JPEG: return "JPEG";
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return "Deflate";
        case COMPRESSION_PACKBITS: return "PackBits";
        default: return "compressed";
    }
}

// Why a photometric interpretation is refused; empty when it is read.
std::string RefusedPhotometric(TIFF* tif, std::uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_PALETTE:
        case PHOTOMETRIC_YCBCR: return {};
        case PHOTOMETRIC_SEPARATED: {
            // A file without the tag counts as CMYK, the default that TIFF gives it.
            std::uint16_t inks = INKSET_CMYK;
            TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
            return inks == INKSET_CMYK ? "a CMYK TIFF: not supported (zeljpeg codes grey and RGB)"
                                       : "a TIFF of separated inks: not supported (zeljpeg codes grey and RGB)";
        }
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB: return "a CIE L*a*b* TIFF: not supported (zeljpeg codes grey and RGB)";
        case PHOTOMETRIC_LOGL:
        case PHOTOMETRIC_LOGLUV: return "a LogLuv TIFF: not supported (zeljpeg codes grey and RGB)";
        case PHOTOMETRIC_MASK: return "a transparency mask TIFF: not supported";
        case PHOTOMETRIC_CFA: return "a raw camera (CFA) TIFF: not supported";
        default:
            return "a TIFF of photometric interpretation " + std::to_string(photometric) + ": not supported";
    }
}

// A block buffer larger than this goes scanline by scanline instead; four
// times this is the largest block read at all.
constexpr std::uint64_t kLargestBlock = std::uint64_t{64} << 20;

// Rows of one page.
class TiffRowReader final : public RowReader {
public:
    explicit TiffRowReader(std::unique_ptr<TiffFile> file) : file_(std::move(file)) {}
    // Runs before file_ is destroyed, so the TIFF handle that rgba_ refers to is still open here.
    // The flag is set only after a successful Begin, and without it there is nothing to end.
    ~TiffRowReader() override {
        if (rgbaStarted_) TIFFRGBAImageEnd(&rgba_);
    }

    // Reads the page's fields; an empty string, or why it is refused.
    std::string Open(std::uint32_t page, std::uint32_t pages, const ReadLimits& limits);
    // Strips decoded side by side by this reader and `helper`, a reader of
    // the same page through a libtiff handle of its own.
    bool TakesHelpers() const { return source_ == Source::strips && stored_ == nullptr && stripsPerPlane_ > 1; }
    // Takes ownership. The helper must have been opened on the same page with the same limits,
    // because ReadSideBySide gives it row ranges worked out from this reader's strip size and
    // writes its rows with this reader's stride.
    void AddHelper(std::unique_ptr<TiffRowReader> helper) { helpers_.push_back(std::move(helper)); }

    Stored StoredRows() const override { return {stored_, true}; }
    std::size_t ConsumedPrefix() const override { return consumed_; }

private:
    // How Load fills the buffers: a whole strip of each plane, one scanline of a contiguous page
    // whose strips are too large to hold, or a row of tiles put together into full rows. The rgba
    // kind goes through LoadRgba and rgbaRows_ instead.
    enum class Source { strips, scanlines, tiles, rgba };

    bool Read(std::uint8_t* out, std::uint32_t count) override;
    bool ReadSideBySide(std::uint8_t* out, std::uint32_t count);
    // Rows [first, end) into out, row `first` first; false with error_ set.
    bool ReadRange(std::uint32_t first, std::uint32_t end, std::uint8_t* out);
    bool Load(std::uint32_t y);
    bool LoadRgba(std::uint32_t y);
    void Convert(std::uint32_t y, std::uint8_t* out) const;
    std::uint32_t Sample(const std::uint8_t* row, std::uint32_t index) const;
    bool Fail(const std::string& what) {
        error_ = file_->Failure(what.c_str());
        return false;
    }

    std::unique_ptr<TiffFile> file_;
    TIFF* tif_ = nullptr;
    Source source_ = Source::strips;
    std::uint16_t bits_ = 8, samples_ = 1, photometric_ = 0;
    std::uint16_t colour_ = 1;       // colour samples a pixel: 1 or 3
    int alpha_ = 0;                  // 0 none, 1 associated, 2 unassociated
    bool separate_ = false;
    bool invert_ = false;            // min-is-white grey of more than one bit
    bool copy_ = false;              // the decoded rows are the image's rows
    // Points into memory that libtiff owns for the current directory, so it holds only while the
    // file is open on this page. Each array has one 16-bit entry for every index, 256 at 8 bits.
    std::uint16_t* map_[3] = {};     // palette
    std::uint32_t rowsPerBlock_ = 0; // rows of a strip or of a row of tiles
    std::uint32_t tileWidth_ = 0;
    std::uint32_t stripsPerPlane_ = 0;
    std::size_t planeRowBytes_ = 0;  // decoded bytes of a row of one plane
    std::uint32_t first_ = UINT32_MAX;  // the first row the buffers hold
    std::vector<std::vector<std::uint8_t>> planes_;  // the block of each plane
    std::vector<std::uint8_t> tile_;
    const std::uint8_t* stored_ = nullptr;
    TIFFRGBAImage rgba_{};
    bool rgbaStarted_ = false;
    std::vector<std::uint32_t> rgbaRows_;
    // Strips: for each plane and strip, the lowest offset of it and the
    // strips after it, and the bytes before every strip not yet read.
    std::vector<std::vector<std::uint64_t>> lowestAfter_;
    std::size_t consumed_ = 0;
    std::vector<std::unique_ptr<TiffRowReader>> helpers_;
};

// Settles the page in a fixed order: fields and refusals first, then the pixel format and size
// check, then metadata, then the source and its buffers. Pages for the RGBA interface return
// early, before planes_ and the strip table are built. Helpers run the same steps on their own
// handles and so reach the same layout.
std::string TiffRowReader::Open(std::uint32_t page, std::uint32_t pages, const ReadLimits& limits) {
    tif_ = file_->tif;
    // A freshly opened file already stands at its first directory, so page 0 needs no move. Pages
    // count from 0 in the code and from 1 in messages.
    if (page != 0 && !TIFFSetDirectory(tif_, static_cast<tdir_t>(page))) {
        return file_->Failure(("cannot read page " + std::to_string(page + 1)).c_str());
    }
    std::uint32_t width = 0, height = 0;
    std::uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    if (!TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height)) {
        return file_->Failure("bad TIFF file: no image size");
    }
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits_);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples_);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric_)) {
        // A file that leaves the tag out is judged by its samples: three or more are read as RGB,
        // fewer as grey with black at 0.
        photometric_ = samples_ >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    if (std::string e = RefusedPhotometric(tif_, photometric_); !e.empty()) return e;
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
        return "a TIFF of " + std::string(format == SAMPLEFORMAT_IEEEFP ? "floating-point" : "signed") +
               " samples: not supported";
    }
    info_.width = width;
    info_.height = height;
    // With one sample a pixel both layouts are the same, so such a page takes the contiguous path,
    // which also lets copy_ and scanline reading apply.
    separate_ = planar == PLANARCONFIG_SEPARATE && samples_ > 1;
    // A palette page counts one colour sample, the index; its three colours come from map_ later.
    colour_ = photometric_ == PHOTOMETRIC_RGB || photometric_ == PHOTOMETRIC_YCBCR ? 3 : 1;
    if (photometric_ == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        // libtiff's JPEG codec turns the samples into RGB.
        TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        // From here on the page is treated as plain RGB, which keeps it off the RGBA interface.
        photometric_ = PHOTOMETRIC_RGB;
    }
    // Convert reads colour_ samples for each pixel; with fewer in the file it would run into the
    // next pixel or past the last plane.
    if (samples_ < colour_) return "bad TIFF file: " + std::to_string(samples_) + " samples a pixel";
    std::uint16_t extras = 0;
    std::uint16_t* extraKinds = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extras, &extraKinds) && extras > 0 &&
        samples_ > colour_) {
        // Only the first extra sample can be alpha, as Convert reads it right after the colours.
        // Extra samples of another kind leave alpha_ at 0 and are stepped over through samples_.
        if (extraKinds[0] == EXTRASAMPLE_ASSOCALPHA) alpha_ = 1;
        if (extraKinds[0] == EXTRASAMPLE_UNASSALPHA) alpha_ = 2;
    }
    // A 1-bit palette page is left out, because its two entries may be any colours; it is expanded
    // through the map instead.
    const bool bilevel = bits_ == 1 && colour_ == 1 && photometric_ != PHOTOMETRIC_PALETTE && samples_ == 1;
    const bool rgbaOnly = photometric_ == PHOTOMETRIC_YCBCR || compression == COMPRESSION_OJPEG;
    // These are the depths Sample can unpack. RGBA pages are exempt because libtiff does their
    // conversion and has its own check below.
    if (!rgbaOnly && bits_ != 1 && bits_ != 2 && bits_ != 4 && bits_ != 8 && bits_ != 16) {
        return "a TIFF of " + std::to_string(bits_) + "-bit samples: not supported (1, 2, 4, 8 or 16)";
    }
    if (photometric_ == PHOTOMETRIC_PALETTE) {
        // The 8-bit limit keeps the map to 256 entries at most and keeps every index Sample
        // returns inside it.
        if (bits_ > 8 || !TIFFGetField(tif_, TIFFTAG_COLORMAP, &map_[0], &map_[1], &map_[2])) {
            return "bad TIFF file: a palette page without a usable colour map";
        }
    }
    // The pixel format.
    bool greyPalette = photometric_ == PHOTOMETRIC_PALETTE;
    // Only high bytes are compared, since they are all Convert uses: an entry of 0x8001, 0x80FF
    // and 0x8000 counts as the grey 128. One coloured entry, even if no pixel uses it, makes the
    // page RGB.
    for (std::uint32_t i = 0; greyPalette && i < (1u << bits_); ++i) {
        greyPalette = map_[0][i] >> 8 == map_[1][i] >> 8 && map_[1][i] >> 8 == map_[2][i] >> 8;
    }
    std::uint64_t stride = 0;
    if (bilevel) {
        info_.pixelFormat = photometric_ == PHOTOMETRIC_MINISWHITE ? ZelPixelBilevelInverted : ZelPixelBilevel;
        info_.bitsPerSample = 1;
        info_.samplesPerPixel = 1;
        stride = (std::uint64_t{width} + 7) / 8;
    } else {
        // RGBA pages are always given as RGB, because Read writes three bytes a pixel for them.
        const bool grey = rgbaOnly ? false : colour_ == 1 && (photometric_ != PHOTOMETRIC_PALETTE || greyPalette);
        info_.pixelFormat = grey ? ZelPixelGrey : ZelPixelRgb;
        info_.samplesPerPixel = grey ? 1 : 3;
        stride = std::uint64_t{width} * info_.samplesPerPixel;
    }
    // Comes before the stride is narrowed to 32 bits and before a buffer is sized from the
    // header's numbers.
    if (std::string e = CheckSize(info_, stride, limits); !e.empty()) return e;
    info_.rowStride = static_cast<std::uint32_t>(stride);
    // Bilevel rows are not flipped: their pixel format already says which way round the bits are.
    invert_ = photometric_ == PHOTOMETRIC_MINISWHITE && !bilevel;

    // Density, metadata and the description.
    float x = 0, y = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Both densities must be present and within 1 to 65536, or both stay as they were. The upper
    // bound also keeps the conversion from float to integer in range.
    if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &y) &&
        (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER) && x >= 1 && y >= 1 && x < 65536 && y < 65536) {
        // Dots per centimetre become dots per inch, rounded to nearest: 118.11 gives 299.9994,
        // stored as 300. A value of 60000 per centimetre would give 152400 and is held at 65535.
        const float scale = unit == RESUNIT_CENTIMETER ? 2.54f : 1.0f;
        info_.xDpi = std::min<std::uint32_t>(65535, static_cast<std::uint32_t>(x * scale + 0.5f));
        info_.yDpi = std::min<std::uint32_t>(65535, static_cast<std::uint32_t>(y * scale + 0.5f));
    }
    // Copies a tag's bytes out, since libtiff owns the array it returns. A block over its limit is
    // left out whole and noted in dropped, because a profile or packet cut short would be of no
    // use; the page itself is still read.
    auto tag = [&](ttag_t t, const char* what, std::size_t most, std::vector<std::uint8_t>& to) {
        std::uint32_t count = 0;
        void* data = nullptr;
        if (!TIFFGetField(tif_, t, &count, &data) || data == nullptr || count == 0) return;
        if (count > most) {
            info_.metadata.dropped.push_back(LeftOutForSize(what, count, most));
            return;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        to.assign(bytes, bytes + count);
    };
    tag(TIFFTAG_ICCPROFILE, "ICC profile (TIFF tag 34675)", kMaxIccProfileBytes, info_.metadata.iccProfile);
    tag(TIFFTAG_XMLPACKET, "XMP packet (TIFF tag 700)", kMaxXmpBytes, info_.metadata.xmp);
    const char* kind = bilevel ? "bilevel"
                       : photometric_ == PHOTOMETRIC_PALETTE ? "palette"
                       : colour_ == 1 ? "grey" : "RGB";
    info_.description = "TIFF " + std::to_string(bits_) + "-bit " + kind + (alpha_ != 0 ? "+alpha" : "") + ", " +
                        CompressionName(compression) + (separate_ ? ", separate planes" : "") +
                        (TIFFIsTiled(tif_) ? ", tiles" : ", strips");
    if (pages > 1) info_.description += ", page " + std::to_string(page + 1) + " of " + std::to_string(pages);

    if (rgbaOnly) {
        char why[1024] = {};
        if (!TIFFRGBAImageOK(tif_, why) || !TIFFRGBAImageBegin(&rgba_, tif_, 1, why)) {
            return "a TIFF libtiff cannot convert: " + std::string(why);
        }
        rgbaStarted_ = true;
        // Rows as the file stores them, as on every other page: libtiff
        // would flip each call's rows on their own, not the page.
        rgba_.orientation = ORIENTATION_TOPLEFT;
        rgba_.req_orientation = ORIENTATION_TOPLEFT;
        source_ = Source::rgba;
        // libtiff converts rows from the start of a strip (row of tiles) or
        // of a row of subsampling blocks: asked for rows from inside one, it
        // takes a subsampled page's samples from the wrong bytes. Rows go
        // through a buffer of one strip (row of tiles), or of whole rows of
        // blocks of a strip too large for one buffer.
        std::uint32_t rows = height;
        if (TIFFIsTiled(tif_)) {
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &rows);
        } else {
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
        }
        // RowsPerStrip defaults to the largest 32-bit number, meaning a single strip, so it is
        // held to the page height; a 0 becomes 1, as it is a divisor later.
        rowsPerBlock_ = std::clamp<std::uint32_t>(rows, 1, height);
        const std::uint64_t rowBytes = std::uint64_t{width} * 4;
        std::uint16_t across = 1, down = 1;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_YCBCRSUBSAMPLING, &across, &down);
        // Example: 10000 pixels take 40000 bytes a row, so a strip of 4000 rows needs 160000000
        // bytes, over the 67108864 of one block. That block holds 1677 such rows, and with two
        // rows to a subsampling block the count is cut to 1676.
        if (rowsPerBlock_ * rowBytes > kLargestBlock && !TIFFIsTiled(tif_) && down != 0 &&
            rowsPerBlock_ % down == 0 && rowBytes * down <= kLargestBlock) {
            rowsPerBlock_ = static_cast<std::uint32_t>(kLargestBlock / rowBytes / down * down);
        }
        const std::uint64_t blockBytes = rowsPerBlock_ * rowBytes;
        if (blockBytes > kLargestBlock * 4 || blockBytes > limits.maxBytes) {
            return "image too large: strips of " + std::to_string(rowsPerBlock_) + " rows exceed the memory limit";
        }
        // One 32-bit element for each pixel, hence a quarter of the bytes.
        rgbaRows_.resize(static_cast<std::size_t>(blockBytes / 4));
        return {};
    }
    // True when a decoded row is byte for byte an output row: no planes to merge, no alpha, no
    // inversion, no extra samples, no map and no depth to scale. It also decides whether rows may
    // come straight from the file.
    copy_ = !separate_ && alpha_ == 0 && !invert_ && samples_ == colour_ &&
            photometric_ != PHOTOMETRIC_PALETTE && (bits_ == 8 || bilevel);
    const std::uint64_t pixelBits = std::uint64_t{separate_ ? 1u : samples_} * bits_;
    // Rows are padded to whole bytes: 5 contiguous RGB pixels of 4 bits are 60 bits, so 8 bytes.
    // With separate planes a row holds one sample a pixel.
    planeRowBytes_ = static_cast<std::size_t>((std::uint64_t{width} * pixelBits + 7) / 8);
    const std::size_t planeCount = separate_ ? samples_ : 1;
    if (TIFFIsTiled(tif_)) {
        std::uint32_t tileHeight = 0;
        TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileWidth_);
        TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tileHeight);
        // TIFF asks for tile widths in multiples of 16. Load relies on it: each tile then starts
        // on a whole byte of the row even at 1 bit a pixel, as column 16 does at byte 2.
        if (tileWidth_ == 0 || tileHeight == 0 || tileWidth_ % 16 != 0) return "bad TIFF file: tile size";
        const tmsize_t tileBytes = TIFFTileSize(tif_);
        // Counts one row of tiles in all planes together, as Load keeps them all at once.
        const std::uint64_t blockBytes = std::uint64_t{tileHeight} * planeRowBytes_ * planeCount;
        if (tileBytes <= 0 || blockBytes > kLargestBlock * 4 || blockBytes > limits.maxBytes) {
            return "image too large: tiles of " + std::to_string(tileWidth_) + "x" + std::to_string(tileHeight) +
                   " exceed the memory limit";
        }
        source_ = Source::tiles;
        rowsPerBlock_ = tileHeight;
        tile_.resize(static_cast<std::size_t>(tileBytes));
    } else {
        std::uint32_t rows = height;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
        rowsPerBlock_ = std::clamp<std::uint32_t>(rows, 1, height);
        // Rounded up, as the last strip may be short: 1000 rows in strips of 64 make 16 strips,
        // the last of 40 rows.
        stripsPerPlane_ = (height + rowsPerBlock_ - 1) / rowsPerBlock_;
        // With separate planes each plane has its own full set of strips. The check keeps the
        // index p * stripsPerPlane_ + strip inside libtiff's arrays below and in Load.
        if (TIFFNumberOfStrips(tif_) < stripsPerPlane_ * planeCount) return "bad TIFF file: strips missing";
        const std::uint64_t blockBytes = std::uint64_t{rowsPerBlock_} * planeRowBytes_;
        if (compression == COMPRESSION_NONE && copy_ && TIFFStripSize(tif_) > 0) {
            // Rows the file holds as they are, strips laid end to end: the
            // encoder takes them from the buffer.
            const std::uint64_t* offsets = nullptr;
            const std::uint64_t* counts = nullptr;
            bool endToEnd = TIFFGetField(tif_, TIFFTAG_STRIPOFFSETS, &offsets) &&
                            TIFFGetField(tif_, TIFFTAG_STRIPBYTECOUNTS, &counts) && offsets != nullptr &&
                            counts != nullptr && stride == planeRowBytes_;
            for (std::uint32_t s = 0; endToEnd && s < stripsPerPlane_; ++s) {
                // Each strip must start exactly where the one before ends: with 64 rows of 100
                // bytes from offset 8, the offsets must be 8, 6408, 12808 and so on. One gap or
                // one strip out of order sends the page through libtiff.
                endToEnd = offsets[s] == offsets[0] + std::uint64_t{s} * blockBytes;
            }
            std::uint16_t fill = FILLORDER_MSB2LSB;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &fill);
            // Reversed bit order needs libtiff to turn the bytes round, so such rows cannot be
            // used in place. The length is compared with what is left after the offset, so a large
            // offset cannot overflow the sum.
            if (endToEnd && fill == FILLORDER_MSB2LSB && offsets[0] <= file_->memory.size &&
                stride * height <= file_->memory.size - offsets[0]) {
                stored_ = file_->memory.data + offsets[0];
            }
        }
        // Scanline reading fills planes_[0] alone, so separate planes stay with whole strips
        // however large they are, up to the limit checked below.
        source_ = blockBytes > kLargestBlock && !separate_ ? Source::scanlines : Source::strips;
        const std::uint64_t* offsets = nullptr;
        if (TIFFGetField(tif_, TIFFTAG_STRIPOFFSETS, &offsets) && offsets != nullptr) {
            // The extra last entry holds the file size, which stands for "no strip left" and
            // starts the running minimum.
            lowestAfter_.assign(planeCount, std::vector<std::uint64_t>(stripsPerPlane_ + 1, file_->memory.size));
            for (std::size_t p = 0; p < planeCount; ++p) {
                // Filled from the last strip back, since strips may lie in any order: offsets 500,
                // 100, 300 in a file of 900 give 100, 100, 300, 900. Finishing strip 0 therefore
                // frees nothing beyond byte 100.
                for (std::uint32_t b = stripsPerPlane_; b-- > 0;) {
                    lowestAfter_[p][b] = std::min(lowestAfter_[p][b + 1], offsets[p * stripsPerPlane_ + b]);
                }
            }
        }
        if (blockBytes > kLargestBlock * 4 || blockBytes > limits.maxBytes) {
            return "image too large: strips of " + std::to_string(rowsPerBlock_) + " rows exceed the memory limit";
        }
    }
    // For tiles and strips the buffers always have room for a full block, even where the last one
    // has fewer rows.
    const std::size_t blockRows = source_ == Source::scanlines ? 1 : rowsPerBlock_;
    planes_.resize(planeCount);
    for (auto& p : planes_) p.resize(blockRows * planeRowBytes_);
    return {};
}

// Makes the buffers hold row y; false with error_ set when it cannot be read.
bool TiffRowReader::Load(std::uint32_t y) {
    // Rows asked for in order hit this test until the block runs out, so each strip or row of
    // tiles is decoded once for all its rows.
    if (first_ != UINT32_MAX && y >= first_ && y < first_ + (source_ == Source::scanlines ? 1 : rowsPerBlock_)) {
        return true;
    }
    const std::uint32_t block = y / rowsPerBlock_;
    const std::uint32_t top = block * rowsPerBlock_;
    const std::uint32_t rows = std::min(rowsPerBlock_, info_.height - top);
    // The table is built for strip pages only; for tiled pages consumed_ stays 0 and no part of
    // the file is reported as done with.
    if (!lowestAfter_.empty()) {
        // The strips before this one are done with; libtiff reads this one
        // (a scanline at a time: from its start) and those after.
        std::uint64_t lowest = file_->memory.size;
        for (const auto& plane : lowestAfter_) lowest = std::min(lowest, plane[block]);
        consumed_ = static_cast<std::size_t>(std::min<std::uint64_t>(lowest, file_->memory.size));
    }
    switch (source_) {
        case Source::scanlines:
            // Plane 0 is enough here, as only contiguous pages use scanlines. Rows should be asked
            // for in rising order: in compressed data, going back makes libtiff start the strip
            // again.
            if (TIFFReadScanline(tif_, planes_[0].data(), y, 0) < 0) {
                return Fail("truncated or corrupt TIFF at row " + std::to_string(y));
            }
            first_ = y;
            return true;
        case Source::strips:
            for (std::size_t p = 0; p < planes_.size(); ++p) {
                // The last block needs only the rows inside the page. A strip that decodes to
                // fewer bytes is refused, since the rest of the buffer would still hold the strip
                // before it.
                const std::size_t need = std::size_t{rows} * planeRowBytes_;
                // Strips are numbered plane after plane: with 16 strips a plane, strip 2 of plane
                // 1 is number 18.
                const auto strip = static_cast<std::uint32_t>(p * stripsPerPlane_ + block);
                const tmsize_t got = TIFFReadEncodedStrip(tif_, strip, planes_[p].data(),
                                                          static_cast<tmsize_t>(planes_[p].size()));
                if (got < 0 || static_cast<std::size_t>(got) < need) {
                    return Fail("truncated or corrupt TIFF in strip " + std::to_string(strip));
                }
            }
            break;
        case Source::tiles:
            for (std::size_t p = 0; p < planes_.size(); ++p) {
                const std::uint64_t pixelBits = std::uint64_t{separate_ ? 1u : samples_} * bits_;
                const std::size_t tileRowBytes = static_cast<std::size_t>((tileWidth_ * pixelBits + 7) / 8);
                for (std::uint32_t x = 0; x < info_.width; x += tileWidth_) {
                    const std::uint32_t tile = TIFFComputeTile(tif_, x, top, 0, static_cast<std::uint16_t>(p));
                    if (TIFFReadEncodedTile(tif_, tile, tile_.data(), static_cast<tmsize_t>(tile_.size())) < 0) {
                        return Fail("truncated or corrupt TIFF in tile " + std::to_string(tile));
                    }
                    const std::size_t at = static_cast<std::size_t>(x * pixelBits / 8);
                    // Tiles at the right edge reach past the page: with 64-byte tile rows and a
                    // page row of 100 bytes, the second tile starts at byte 64 and only 36 of its
                    // bytes are kept.
                    const std::size_t n = std::min(tileRowBytes, planeRowBytes_ - at);
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        // Stops the copy before it would read beyond the size libtiff gave for a
                        // tile.
                        if (std::size_t{r + 1} * tileRowBytes > tile_.size()) break;
                        std::memcpy(planes_[p].data() + std::size_t{r} * planeRowBytes_ + at,
                                    tile_.data() + std::size_t{r} * tileRowBytes, n);
                    }
                }
            }
            break;
        case Source::rgba:
            break;
    }
    first_ = top;
    return true;
}

// Makes the RGBA buffer hold row y, converted with the rest of its block;
// false with error_ set when it cannot be read.
bool TiffRowReader::LoadRgba(std::uint32_t y) {
    if (first_ != UINT32_MAX && y >= first_ && y < first_ + rowsPerBlock_) return true;
    const std::uint32_t top = y / rowsPerBlock_ * rowsPerBlock_;
    const std::uint32_t rows = std::min(rowsPerBlock_, info_.height - top);
    // The buffer is about to be overwritten, so it is marked empty first; a failed conversion then
    // cannot pass for the old block on a later call.
    first_ = UINT32_MAX;
    rgba_.row_offset = static_cast<int>(top);
    rgba_.col_offset = 0;
    if (!TIFFRGBAImageGet(&rgba_, rgbaRows_.data(), info_.width, rows)) {
        return Fail("truncated or corrupt TIFF at row " + std::to_string(top));
    }
    first_ = top;
    return true;
}

// Sample `index` of a decoded row, scaled to 0..255.
std::uint32_t TiffRowReader::Sample(const std::uint8_t* row, std::uint32_t index) const {
    switch (bits_) {
        case 8: return row[index];
        case 16: {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * std::size_t{index}, 2);  // libtiff gives native order
            return v >> 8;
        }
        default: {
            // Samples are packed from the high bit down. At 4 bits, index 3 starts at bit 12, the
            // low half of byte 1; a value of 9 there scales to 9 * 255 / 15 = 153. Palette indices
            // are returned unscaled, as they select an entry of map_.
            const std::size_t bit = std::size_t{index} * bits_;
            const std::uint32_t v = (row[bit >> 3] >> (8 - bits_ - (bit & 7))) & ((1u << bits_) - 1);
            return photometric_ == PHOTOMETRIC_PALETTE ? v : v * 255 / ((1u << bits_) - 1);
        }
    }
}

void TiffRowReader::Convert(std::uint32_t y, std::uint8_t* out) const {
    const std::size_t at = std::size_t{source_ == Source::scanlines ? 0 : y - first_} * planeRowBytes_;
    if (copy_) {
        std::memcpy(out, planes_[0].data() + at, info_.rowStride);
        return;
    }
    // Sample s of pixel x, whichever way the page is laid out: from plane s at x, or from the
    // interleaved row. The alpha of pixel 5 in RGBA, for example, is sample 5 * 4 + 3 = 23.
    auto sample = [&](std::uint32_t x, std::uint32_t s) {
        return separate_ ? Sample(planes_[s].data() + at, x) : Sample(planes_[0].data() + at, x * samples_ + s);
    };
    const bool grey = info_.samplesPerPixel == 1;
    for (std::uint32_t x = 0; x < info_.width; ++x) {
        std::uint32_t c[3] = {};  // grey fills c[0] alone; the alpha step reads all three
        if (photometric_ == PHOTOMETRIC_PALETTE) {
            const std::uint32_t i = sample(x, 0);
            for (int k = 0; k < 3; ++k) c[k] = map_[k][i] >> 8;
        } else {
            for (std::uint32_t k = 0; k < colour_; ++k) c[k] = sample(x, k);
            if (invert_) c[0] = 255 - c[0];
        }
        if (alpha_ != 0) {
            const std::uint32_t a = sample(x, colour_);
            for (std::uint32_t k = 0; k < 3; ++k) {
                // Associated colours are already multiplied by alpha, so only the white share is
                // added: 100 with alpha 128 gives 100 + 255 - 128 = 227. The cap is for files
                // whose colour exceeds its alpha. Unassociated colours still need the
                // multiplication, which OverWhite is given both values for.
                c[k] = alpha_ == 1 ? std::min<std::uint32_t>(255, c[k] + 255 - a)
                                   : OverWhite(c[k], a);
            }
        }
        if (grey) {
            *out++ = static_cast<std::uint8_t>(c[0]);
        } else if (colour_ == 1 && photometric_ != PHOTOMETRIC_PALETTE) {
            out[0] = out[1] = out[2] = static_cast<std::uint8_t>(c[0]);
            out += 3;
        } else {
            for (int k = 0; k < 3; ++k) *out++ = static_cast<std::uint8_t>(c[k]);
        }
    }
}

// Gives the count rows from next_ on, which it does not move itself. Stored rows are copied from
// the file in one piece, RGBA rows are flattened over white here, and the others go through Load
// and Convert, on several threads when helpers exist and more than one block is wanted.
bool TiffRowReader::Read(std::uint8_t* out, std::uint32_t count) {
    if (stored_ != nullptr) {
        std::memcpy(out, stored_ + std::size_t{next_} * info_.rowStride, std::size_t{count} * info_.rowStride);
        return true;
    }
    if (source_ == Source::rgba) {
        for (std::uint32_t y = next_; y < next_ + count; ++y) {
            if (!LoadRgba(y)) return false;
            const std::uint32_t* row = rgbaRows_.data() + std::size_t{y - first_} * info_.width;
            for (std::uint32_t x = 0; x < info_.width; ++x) {
                const std::uint32_t p = row[x];
                const std::uint32_t a = TIFFGetA(p);  // the colours come premultiplied
                *out++ = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetR(p) + 255 - a));
                *out++ = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetG(p) + 255 - a));
                *out++ = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetB(p) + 255 - a));
            }
        }
        return true;
    }
    if (!helpers_.empty() && count > rowsPerBlock_) return ReadSideBySide(out, count);
    return ReadRange(next_, next_ + count, out);
}

// Works from the range it is given, not from next_, so a helper can run it for rows that this
// reader was asked for. It touches only its own reader's buffers and its part of out.
bool TiffRowReader::ReadRange(std::uint32_t first, std::uint32_t end, std::uint8_t* out) {
    for (std::uint32_t y = first; y < end; ++y) {
        if (!Load(y)) return false;
        Convert(y, out + std::size_t{y - first} * info_.rowStride);
    }
    return true;
}

// The strips of the rows asked for, shared in runs of whole strips among
// this reader and its helpers, each on a thread; a thread that cannot be
// started leaves its run to this one.
bool TiffRowReader::ReadSideBySide(std::uint8_t* out, std::uint32_t count) {
    // Needs a count of at least 1, which Read's test against rowsPerBlock_ ensures. Example: 500
    // rows from row 100, in strips of 64, touch strips 1 to 9, so blocks is 9.
    const std::uint32_t end = next_ + count;
    const std::uint32_t firstBlock = next_ / rowsPerBlock_;
    const std::uint32_t blocks = (end - 1) / rowsPerBlock_ - firstBlock + 1;
    const auto workers = static_cast<std::uint32_t>(std::min<std::size_t>(helpers_.size() + 1, blocks));
    struct Run {
        TiffRowReader* reader;
        std::uint32_t first, end;
        bool ok = true;
    };
    std::vector<Run> runs;
    for (std::uint32_t w = 0; w < workers; ++w) {
        // Splits the blocks as evenly as whole strips allow; as workers never exceeds blocks, no
        // run is empty. Nine blocks from strip 1 among four workers give strips 1-2, 3-4, 5-6 and
        // 7-9; for rows 100 to 599 the runs begin at rows 100, 192, 320 and 448.
        const std::uint32_t a = firstBlock + blocks * w / workers;
        const std::uint32_t b = firstBlock + blocks * (w + 1) / workers;
        runs.push_back({w == 0 ? this : helpers_[w - 1].get(), std::max(next_, a * rowsPerBlock_),
                        std::min(end, b * rowsPerBlock_)});
    }
    // No lock is needed: each run has its own reader and libtiff handle, and the runs write
    // separate stretches of out.
    auto work = [&](Run& r) { r.ok = r.reader->ReadRange(r.first, r.end, out + std::size_t{r.first - next_} * info_.rowStride); };
    std::vector<std::thread> threads;
    // Pointers and references to elements are taken only now, when runs is complete; a later
    // push_back could move them.
    std::vector<Run*> here{&runs[0]};
    for (std::uint32_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work, std::ref(runs[w]));
        } catch (const std::system_error&) {
            here.push_back(&runs[w]);
        }
    }
    // Runs without a thread are done here one after another, each still with its own reader.
    for (Run* r : here) work(*r);
    // All threads must end before their results are looked at, and before runs and work, which
    // they refer to, go out of scope.
    for (auto& t : threads) t.join();
    for (const Run& r : runs) {
        if (!r.ok) {
            // The message is copied from the helper because callers ask this reader for it. Runs
            // are checked in row order, so the failure nearest the top is the one reported.
            error_ = r.reader->error_;
            return false;
        }
    }
    // Replaces the value this reader's own Load left, which knows only its own run. A strip that
    // end falls inside still counts as unread, since the next call may have to decode it again
    // with another reader.
    if (!lowestAfter_.empty() && end < info_.height) {
        std::uint64_t lowest = file_->memory.size;
        for (const auto& plane : lowestAfter_) lowest = std::min(lowest, plane[end / rowsPerBlock_]);
        consumed_ = static_cast<std::size_t>(lowest);
    }
    return true;
}

// Opens the file; its page count in pages.
std::unique_ptr<TiffFile> OpenFile(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                                   std::string& error) {
    auto file = std::make_unique<TiffFile>();
    // A quarter of the memory limit, but at least 64 MiB, for any one allocation by libtiff: a
    // limit of 1 GiB allows 256 MiB.
    if (!file->Open(data, size, std::max<std::uint64_t>(limits.maxBytes / 4, 64u << 20))) {
        error = file->Failure("bad TIFF file");
        return nullptr;
    }
    return file;
}

}  // namespace

// Opens the file with the default limits just to count its directories; 0 means it could not be
// opened, and the reason is dropped.
std::uint32_t CountTiffPages(const std::uint8_t* data, std::size_t size) {
    std::string error;
    ReadLimits limits;
    const std::unique_ptr<TiffFile> file = OpenFile(data, size, limits, error);
    return file == nullptr ? 0 : static_cast<std::uint32_t>(TIFFNumberOfDirectories(file->tif));
}

RowReaderResult OpenTiffReader(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                               std::uint32_t page) {
    RowReaderResult result;
    std::unique_ptr<TiffFile> file = OpenFile(data, size, limits, result.error);
    if (file == nullptr) return result;
    const auto pages = static_cast<std::uint32_t>(TIFFNumberOfDirectories(file->tif));
    if (page >= pages) {
        result.error = "no page " + std::to_string(page + 1) + " (the file has " + std::to_string(pages) + ")";
        return result;
    }
    auto reader = std::make_unique<TiffRowReader>(std::move(file));
    if (std::string e = reader->Open(page, pages, limits); !e.empty()) {
        result.error = e;
        return result;
    }
    // The thread count includes the calling one, so the loop starts at 1: 4 threads make 3
    // helpers, and there are never more than 7. A count of 0 or 1 makes none.
    const unsigned helpers = std::min(limits.decodeThreads, 8u);
    for (unsigned i = 1; i < helpers && reader->TakesHelpers(); ++i) {
        // A helper that cannot be opened is no error for the page: the loop stops and the rows are
        // read with the helpers gathered so far, or by this reader alone.
        std::string ignored;
        std::unique_ptr<TiffFile> again = OpenFile(data, size, limits, ignored);
        if (again == nullptr) break;
        auto helper = std::make_unique<TiffRowReader>(std::move(again));
        if (!helper->Open(page, pages, limits).empty()) break;
        reader->AddHelper(std::move(helper));
    }
    result.reader = std::move(reader);
    return result;
}

}  // namespace zeltools::detail
