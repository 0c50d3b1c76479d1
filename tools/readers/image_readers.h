// Image readers for the command-line tools: PNG (through libpng), PNM, BMP,
// TIFF (libtiff), JPEG (libjpeg-turbo) and WebP (libwebp), decoded into
// rows the encoder takes as they are. A build without libtiff or libwebp
// names those files and says it does not read them.
//
// Every reader works on a byte buffer held by the caller and treats it as
// hostile: it never reads outside [data, data + size), never allocates more
// than the limits allow, keeps no global state, throws nothing out of the
// entry points and never ends the process. A failure comes back as a
// one-line message meant for a user ("truncated file", "unsupported BMP
// depth 16", ...).
//
// What comes back is the image in the form closest to the file that the
// encoder reads natively:
//   PNG  grey 1-bit          -> ZelPixelBilevel (1 = white), packed rows
//        grey 2/4/8/16-bit   -> ZelPixelGrey (expanded, 16-bit cut to 8)
//        RGB 8/16-bit        -> ZelPixelRgb
//        palette             -> ZelPixelRgb, or ZelPixelGrey when every
//                               entry is grey
//        any alpha (or tRNS) -> composited over white, then as above
//   PNM  P4                  -> ZelPixelBilevelInverted (1 = black), packed
//        P5 / P6             -> ZelPixelGrey / ZelPixelRgb, values scaled
//                               to 0..255 when maxval is not 255
//   BMP  1-bit black/white   -> ZelPixelBilevel or ZelPixelBilevelInverted
//                               after the palette order, packed rows
//        8-bit grey palette  -> ZelPixelGrey (identity ramp kept as is)
//        1/8-bit colour      -> ZelPixelBgr through the palette
//        24-bit              -> ZelPixelBgr
//        32-bit              -> ZelPixelBgrx (the fourth byte is ignored)
//        bottom-up files stay bottom-up (topDown = false)
//   TIFF 1-bit grey          -> ZelPixelBilevel (min-is-black) or
//                               ZelPixelBilevelInverted (min-is-white)
//        grey 2/4/8/16-bit   -> ZelPixelGrey (16-bit cut to 8), 8-bit rows
//                               as they are
//        RGB 8/16-bit        -> ZelPixelRgb, 8-bit rows as they are
//        palette             -> ZelPixelRgb, or ZelPixelGrey when every
//                               entry is grey
//        YCbCr               -> ZelPixelRgb (through libtiff)
//        alpha               -> composited over white
//        CMYK, Lab, ...      -> refused, named
//   JPEG grey / colour       -> ZelPixelGrey / ZelPixelRgb; CMYK refused
//   WebP                     -> ZelPixelRgb, alpha over white
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeltools {

// Bounds checked before any pixel memory is allocated. Within them, memory
// for the pixels is taken as rows are decoded (PNG) or after the file is
// found to hold every row the header declares (PNM, BMP), so that a short
// or lying file fails having taken memory in proportion to its real data.
struct ReadLimits {
    std::uint32_t maxWidth = 65535;   // the largest JPEG frame
    std::uint32_t maxHeight = 65535;
    std::uint64_t maxPixels = std::uint64_t{1} << 30;
    // Largest pixel buffer a reader may allocate, whatever the format's
    // working copies (PNG keeps one extra row set at most).
    std::uint64_t maxBytes = std::uint64_t{4} << 30;
    // Largest file ReadImageFile loads.
    std::uint64_t maxFileBytes = std::uint64_t{4} << 30;
    // The setting that raises maxPixels, named in the message of an image
    // refused for its pixel count; none when empty.
    std::string maxPixelsName;
    // Threads a row reader may use to decode the rows of one call: a TIFF
    // file's strips are then decoded side by side, each thread with a
    // libtiff handle of its own (at most 8).
    unsigned decodeThreads = 1;
};

// Metadata a file carries, as the JPEG is to get it; empty parts are
// absent. Each part is taken up to what a JPEG can hold (the limits below,
// the sizes of zel::metadata_segments) and left out when larger: a
// compressed part is inflated up to its limit and no further, so that a
// chunk that inflates to gigabytes costs a few milliseconds. Every part
// left out, for its size or for being one more of a kind the JPEG takes
// once, is named in `dropped`, one line each, with its limit.
struct Metadata {
    std::vector<std::uint8_t> iccProfile;  // PNG iCCP, inflated
    std::vector<std::uint8_t> exif;        // PNG eXIf: the TIFF structure
    std::vector<std::uint8_t> xmp;         // PNG iTXt XML:com.adobe.xmp, inflated
    std::vector<std::string> dropped;      // e.g. "iCCP profile inflates past its limit of ..."
};
constexpr std::size_t kMaxIccProfileBytes = std::size_t{255} * 65519;  // 255 APP2 segments
constexpr std::size_t kMaxExifBytes = 65527 + 6;  // one APP1 segment, with "Exif\0\0" when the data has it
constexpr std::size_t kMaxXmpBytes = 65504;       // one APP1 segment

// The metadata of a PNG file held in memory (its chunks walked to IEND);
// nothing for any other file. Damaged and oversized parts are left out,
// each named in `dropped`.
Metadata ReadPngMetadata(const std::uint8_t* data, std::size_t size);

// A decoded image, ready to describe in a SourceImage.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelFormat = 0;      // ZelPixel... value
    std::uint32_t bitsPerSample = 8;    // 1 for the bilevel formats
    std::uint32_t samplesPerPixel = 1;  // 1, 3 or 4
    std::uint32_t rowStride = 0;        // bytes from one row to the next
    bool topDown = true;                // false: the first row in memory is the bottom row
    std::uint32_t xDpi = 0;             // 0 when the file states no density
    std::uint32_t yDpi = 0;
    std::string description;            // e.g. "PNG 8-bit RGB+alpha"
    Metadata metadata;                  // ICC profile, EXIF, XMP of the file
    std::vector<std::uint8_t> pixels;   // rowStride * height bytes
};

struct ReadResult {
    bool ok = false;
    std::string error;  // set when !ok
    Image image;        // set when ok
};

// Decodes an image held in memory; the format is told from the first bytes.
// `page` counts from 0 and only a TIFF file has more than one.
ReadResult ReadImage(const std::uint8_t* data, std::size_t size, const ReadLimits& limits = {},
                     std::uint32_t page = 0);

// Loads a file (at most limits.maxFileBytes; the path in UTF-8 on Windows)
// and decodes it with ReadImage.
ReadResult ReadImageFile(const std::string& path, const ReadLimits& limits = {}, std::uint32_t page = 0);

// The pages of an image held in memory: those of a TIFF file, 1 for any
// other, 0 for a TIFF file whose pages cannot be read.
std::uint32_t CountPages(const std::uint8_t* data, std::size_t size);

// Reads the whole of standard input (at most maxBytes): an empty string, or
// the message.
std::string ReadStandardInput(std::vector<std::uint8_t>& bytes, std::uint64_t maxBytes);

// "PNG, PNM, BMP, TIFF, JPEG or WebP": the kinds this build reads.
const char* ReadFormats();

// Reads an image a few rows at a time, top-down whatever the file's row
// order, from a buffer that must outlive the reader. Memory stays at the
// decoder's own state (a few rows), except for an interlaced PNG, whose rows
// arrive in passes: it is decoded whole when the reader opens.
class RowReader {
public:
    virtual ~RowReader() = default;
    // The image as ReadImage describes it, but with pixels empty, topDown
    // true and rowStride the bytes of one row that ReadRows writes.
    const Image& info() const { return info_; }
    // Writes the next `count` rows to out (count * info().rowStride bytes).
    // False, with error() set, when the data turns out short or corrupt, or
    // when more rows are asked for than the image has left; nothing more can
    // be read then.
    bool ReadRows(std::uint8_t* out, std::uint32_t count);
    const std::string& error() const { return error_; }
    std::uint32_t rowsRead() const { return next_; }
    // Bytes at the start of the buffer the reader will not look at again
    // (0 when it cannot tell, as for bottom-up rows); a caller that mapped
    // a file may let those pages go.
    virtual std::size_t ConsumedPrefix() const { return 0; }
    // The bytes of the buffer the reader will not look at again, wherever
    // they lie: the rows read so far, at the end of the buffer for bottom-up
    // rows, else the ConsumedPrefix.
    struct ByteRange {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    virtual ByteRange ConsumedRange() const { return {0, ConsumedPrefix()}; }
    // Where the buffer already holds the rows as the encoder takes them,
    // info().rowStride bytes apart (a PNM or BMP raster that needs no
    // conversion): its first stored row, and whether that is the top row
    // (false for a bottom-up BMP). A caller may then encode straight from
    // the buffer instead of calling ReadRows. Null rows when the rows must
    // be converted.
    struct Stored {
        const std::uint8_t* rows = nullptr;
        bool topDown = true;
    };
    virtual Stored StoredRows() const { return {}; }

protected:
    virtual bool Read(std::uint8_t* out, std::uint32_t count) = 0;
    Image info_;
    std::string error_;
    std::uint32_t next_ = 0;
    bool failed_ = false;
};

struct RowReaderResult {
    std::unique_ptr<RowReader> reader;  // null when the header is refused
    std::string error;
};

// Opens an image held in memory (page `page` of a TIFF file) for reading
// by rows; the header checks and messages are those of ReadImage.
RowReaderResult OpenRowReader(const std::uint8_t* data, std::size_t size,
                              const ReadLimits& limits = {}, std::uint32_t page = 0);

// True when the bytes start with the PNG signature.
bool IsPng(const std::uint8_t* data, std::size_t size);

// Reverses the row order in place (bottom-up <-> top-down) and flips topDown.
void FlipRows(Image& image);

}  // namespace zeltools
