// The image readers on buffers in memory: the natural form each file kind
// is handed over in, and refusals of short, hostile or oversized input
// without reading out of bounds or allocating past the limits.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "image_readers.h"
#include "support/images.h"
#include "test_files.h"

namespace {

using zeltools::ReadImage;

// A width of 21 makes packing and padding visible: a 1-bit row needs 3 bytes with 3 bits unused,
// and BMP rows of 3, 21 and 63 bytes are padded to 4, 24 and 64.
zeltest::RgbImage Picture() { return zeltest::MakeTestPicture(21, 13); }

// Copies the string's full length, zero bytes included. A plain literal is cut at its first zero
// when it becomes a std::string, so input with inner zeros has to be passed as a std::string with
// an explicit length.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// One encoded file and the layout the reader should report for it; stride is in bytes and includes
// any row padding.
struct FormCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t format;
    std::uint32_t bits;
    std::uint32_t stride;
    bool topDown;
};

// Each kind keeps the layout the encoder reads as it is: packed bilevel
// rows in the right polarity, BGR bottom-up rows with their padding.
TEST(Readers, NaturalFormOfEachKind) {
    const std::uint32_t w = 21;
    // Samples of 16 bits come out as 8, alpha is dropped, and palettes expand to RGB for PNG but
    // to BGR for BMP. Stride tells kept rows from rewritten ones: the 8-bit grey ramp keeps the
    // padded 24 bytes of the file, while the reversed ramp has to be converted and comes out tight
    // at 21.
    const FormCase cases[] = {
        {"png grey 1-bit", clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 1).bytes, ZelPixelBilevel, 1, 3, true},
        {"png grey 8-bit", clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 8).bytes, ZelPixelGrey, 8, w, true},
        {"png grey 16-bit", clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 16).bytes, ZelPixelGrey, 8, w, true},
        {"png rgba", clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8, true).bytes, ZelPixelRgb, 8, 3 * w, true},
        {"png palette", clitest::MakePng(Picture(), PNG_COLOR_TYPE_PALETTE, 8).bytes, ZelPixelRgb, 8, 3 * w, true},
        {"pbm", clitest::MakePnm(Picture(), 4).bytes, ZelPixelBilevelInverted, 1, 3, true},
        {"pgm", clitest::MakePnm(Picture(), 5).bytes, ZelPixelGrey, 8, w, true},
        {"ppm 16-bit", clitest::MakePnm(Picture(), 6, 65535).bytes, ZelPixelRgb, 8, 3 * w, true},
        {"bmp 1-bit black/white", clitest::MakeBmp(Picture(), 1, false, 0).bytes, ZelPixelBilevel, 1, 4, false},
        {"bmp 1-bit white/black", clitest::MakeBmp(Picture(), 1, true, 1).bytes, ZelPixelBilevelInverted, 1, 4, true},
        {"bmp 1-bit colours", clitest::MakeBmp(Picture(), 1, false, 2).bytes, ZelPixelBgr, 8, 3 * w, false},
        {"bmp 8-bit grey ramp", clitest::MakeBmp(Picture(), 8, false, 0).bytes, ZelPixelGrey, 8, 24, false},
        {"bmp 8-bit grey reversed", clitest::MakeBmp(Picture(), 8, false, 1).bytes, ZelPixelGrey, 8, w, false},
        {"bmp 8-bit colours", clitest::MakeBmp(Picture(), 8, true, 2).bytes, ZelPixelBgr, 8, 3 * w, true},
        {"bmp 24-bit", clitest::MakeBmp(Picture(), 24, false).bytes, ZelPixelBgr, 8, 64, false},
        {"bmp 32-bit", clitest::MakeBmp(Picture(), 32, true).bytes, ZelPixelBgrx, 8, 4 * w, true},
    };
    for (const FormCase& c : cases) {
        const zeltools::ReadResult r = ReadImage(c.bytes.data(), c.bytes.size());
        // ASSERT leaves the test here because the fields of a failed result mean nothing; the
        // EXPECT checks below go on, so one run shows every field that differs.
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        const zeltools::Image& image = r.image;
        EXPECT_EQ(image.width, w) << c.name;
        EXPECT_EQ(image.height, 13u) << c.name;
        EXPECT_EQ(image.pixelFormat, c.format) << c.name;
        EXPECT_EQ(image.bitsPerSample, c.bits) << c.name;
        EXPECT_EQ(image.rowStride, c.stride) << c.name;
        EXPECT_EQ(image.topDown, c.topDown) << c.name;
        // The buffer holds exactly the rows and nothing after them, for example 64 * 13 = 832
        // bytes for the 24-bit BMP.
        EXPECT_EQ(image.pixels.size(), std::size_t{c.stride} * 13) << c.name;
        EXPECT_FALSE(image.description.empty()) << c.name;
    }
}

// Bottom-up BMP rows are the file's rows as stored; FlipRows turns them
// top-down, and a second flip restores them.
TEST(Readers, BottomUpRowsAndFlip) {
    const auto file = clitest::MakeBmp(Picture(), 24, false);
    zeltools::ReadResult r = ReadImage(file.bytes.data(), file.bytes.size());
    ASSERT_TRUE(r.ok) << r.error;
    zeltools::Image& image = r.image;
    // The last row in memory is the top row of the picture, as B, G, R.
    const std::uint8_t* top = image.pixels.data() + std::size_t{12} * image.rowStride;
    // The expected samples are top-down RGB, so the first three belong to the top left pixel and
    // are compared in reverse order with the BGR bytes.
    const auto& rgb = file.expected.samples;
    EXPECT_EQ(top[0], rgb[2]);
    EXPECT_EQ(top[1], rgb[1]);
    EXPECT_EQ(top[2], rgb[0]);
    // A copy is needed because FlipRows works on the image in place.
    const auto stored = image.pixels;
    zeltools::FlipRows(image);
    EXPECT_TRUE(image.topDown);
    EXPECT_EQ(image.pixels[0], rgb[2]);
    // Row 12 of the stored order must now be the first row. The comparison covers the full stride
    // of 64 bytes, so the padding byte has to move along with its row.
    EXPECT_EQ(0, std::memcmp(image.pixels.data(), stored.data() + std::size_t{12} * image.rowStride, image.rowStride));
    zeltools::FlipRows(image);
    EXPECT_FALSE(image.topDown);
    EXPECT_EQ(image.pixels, stored);
}

// Every prefix of a valid file is refused with a message, never a crash or
// a read past its end (the sanitizer build watches the reads).
TEST(Readers, EveryTruncationIsRefused) {
    // The files cover different ways to end early: within compressed PNG data, with and without
    // interlacing, within packed or 16-bit PNM samples, and within BMP palettes, headers and rows.
    const std::vector<std::vector<std::uint8_t>> files = {
        clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8, true).bytes,
        clitest::MakePng(Picture(), PNG_COLOR_TYPE_PALETTE, 4, true, true).bytes,
        clitest::MakePnm(Picture(), 4).bytes,
        clitest::MakePnm(Picture(), 6, 65535).bytes,
        clitest::MakeBmp(Picture(), 8, false, 2).bytes,
        clitest::MakeBmp(Picture(), 32, true, 0, 40, true).bytes,
        clitest::MakeBmp(Picture(), 24, false, 0, 12).bytes,
    };
    for (const auto& file : files) {
        // Runs from the empty file to one byte short of the whole.
        for (std::size_t n = 0; n < file.size(); ++n) {
            // A copy of exactly n bytes, so that any read past it is caught.
            std::vector<std::uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(n));
            // The empty prefix is passed as a null pointer with length 0, so the reader must look
            // at the length before it touches the data.
            const zeltools::ReadResult r = ReadImage(prefix.empty() ? nullptr : prefix.data(), n);
            // A PNG missing only its IEND chunk still holds the whole picture;
            // libpng then reports the missing end.
            ASSERT_FALSE(r.ok) << "prefix of " << n << " of " << file.size() << " bytes";
            ASSERT_FALSE(r.error.empty());
        }
        // The uncut file must be accepted; otherwise the refusals above could come from a bad file
        // instead of from the cut.
        EXPECT_TRUE(ReadImage(file.data(), file.size()).ok);
    }
}

// An interlaced PNG, decoded pass by pass, gives the very pixels of the same
// picture stored plainly: every colour type, depth and alpha, and sizes
// whose narrow or short passes are empty; through the row reader too.
TEST(Readers, InterlacedPngMatchesPlain) {
    // The colour type and bit depth of the PNG to write, and whether it carries alpha.
    struct Kind {
        int colorType;
        int depth;
        bool alpha;
    };
    const Kind kinds[] = {
        {PNG_COLOR_TYPE_GRAY, 1, false},  {PNG_COLOR_TYPE_GRAY, 2, false},
        {PNG_COLOR_TYPE_GRAY, 8, false},  {PNG_COLOR_TYPE_GRAY, 16, false},
        {PNG_COLOR_TYPE_GRAY, 8, true},   {PNG_COLOR_TYPE_RGB, 8, false},
        {PNG_COLOR_TYPE_RGB, 16, true},   {PNG_COLOR_TYPE_PALETTE, 4, false},
        {PNG_COLOR_TYPE_PALETTE, 8, true},
    };
    // Adam7 passes start at different columns and rows, so small pictures leave some without
    // pixels. A 1x1 picture uses only the first pass, and a 2x2 picture uses passes 1, 6 and 7.
    // The reader must skip the empty ones without losing its place.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {5, 3}, {17, 11}, {64, 40}};
    for (const Kind& k : kinds) {
        for (const auto& [w, h] : sizes) {
            // Nine kinds in seven sizes make 63 combinations, so each message carries a label such
            // as "2/16+alpha 17x11".
            const std::string label = std::to_string(k.colorType) + "/" + std::to_string(k.depth) +
                                      (k.alpha ? "+alpha " : " ") + std::to_string(w) + "x" + std::to_string(h);
            const zeltest::RgbImage picture = zeltest::MakeTestPicture(w, h);
            // The two files differ only in the last argument, which turns interlacing on. The
            // plain one serves as the reference for everything compared below.
            const auto plain = clitest::MakePng(picture, k.colorType, k.depth, k.alpha, false).bytes;
            const auto interlaced = clitest::MakePng(picture, k.colorType, k.depth, k.alpha, true).bytes;
            const zeltools::ReadResult a = ReadImage(plain.data(), plain.size());
            const zeltools::ReadResult b = ReadImage(interlaced.data(), interlaced.size());
            ASSERT_TRUE(a.ok) << label << ": " << a.error;
            ASSERT_TRUE(b.ok) << label << ": " << b.error;
            EXPECT_EQ(b.image.pixelFormat, a.image.pixelFormat) << label;
            EXPECT_EQ(b.image.rowStride, a.image.rowStride) << label;
            EXPECT_EQ(b.image.pixels, a.image.pixels) << label;
            // The row reader gets the interlaced file too. Its rows are complete only after the
            // last pass, yet it must hand them over in order from the top.
            zeltools::RowReaderResult opened = zeltools::OpenRowReader(interlaced.data(), interlaced.size());
            ASSERT_NE(opened.reader, nullptr) << label << ": " << opened.error;
            std::vector<std::uint8_t> rows(std::size_t{a.image.rowStride} * h);
            // Takes all rows in a single call; the RowReader test further down asks for a few at a
            // time.
            ASSERT_TRUE(opened.reader->ReadRows(rows.data(), h)) << label;
            EXPECT_EQ(rows, a.image.pixels) << label;
        }
    }
}

// Headers that claim more than the limits allow are refused before any
// pixel memory is taken, whatever the file's length.
TEST(Readers, LimitsAreCheckedBeforeAllocating) {
    // The four limits are set so that a case can pass some and break another. 100x30 fits both
    // sides but has 3000 pixels. 60x30 has only 1800 pixels but needs 5400 bytes as RGB, over the
    // 5000 allowed.
    zeltools::ReadLimits tight;
    tight.maxWidth = 100;
    tight.maxHeight = 100;
    tight.maxPixels = 2000;
    tight.maxBytes = 5000;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // Overwrites the width at offset 18 and the height at offset 22, both little-endian, in a
    // valid 4x4 file. The pixel data stays that of 4x4, so the claimed size is far larger than the
    // file.
    auto bmpOf = [](std::uint32_t w, std::uint32_t h) {
        auto b = clitest::MakeBmp(zeltest::MakeTestPicture(4, 4), 24, false).bytes;
        for (int i = 0; i < 4; ++i) {
            b[18 + i] = static_cast<std::uint8_t>(w >> (8 * i));
            b[22 + i] = static_cast<std::uint8_t>(h >> (8 * i));
        }
        return b;
    };
    // The PNM cases are headers without any pixels, so the expected messages also show that limits
    // are checked before the file's length. The 4x5000 BMP breaks the pixel limit as well, and its
    // message shows that the sides are checked first.
    const Case cases[] = {
        {"pgm too wide", Bytes("P5\n101 1\n255\n"), "too large for JPEG"},
        {"pgm too many pixels", Bytes("P5\n100 30\n255\n"), "100x30 is 3000 pixels, more than the limit of 2000"},
        {"ppm too many bytes", Bytes("P6\n60 30\n255\n"), "exceeds the memory limit"},
        {"bmp too tall", bmpOf(4, 5000), "too large for JPEG"},
        {"bmp too many pixels", bmpOf(90, 90), "90x90 is 8100 pixels, more than the limit of 2000"},
        {"png too large", clitest::MakePng(zeltest::MakeTestPicture(101, 2), PNG_COLOR_TYPE_RGB, 8).bytes,
         "too large for JPEG"},
    };
    for (const Case& c : cases) {
        const zeltools::ReadResult r = ReadImage(c.bytes.data(), c.bytes.size(), tight);
        EXPECT_FALSE(r.ok) << c.name;
        // Looks for a part of the message only, so the wording around it may change without
        // breaking the test.
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.name << ": " << r.error;
    }
    // The default limits are the JPEG frame's: 65535 rows and columns.
    const auto wide = Bytes("P5\n65536 1\n255\n");
    // No limits are passed, so the defaults apply. A width of 65536 is one more than a JPEG frame
    // header can hold in its 16-bit field.
    const zeltools::ReadResult r = ReadImage(wide.data(), wide.size());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("too large for JPEG: 65536x1 (at most 65535x65535)"), std::string::npos) << r.error;
}

// Malformed headers and layouts the readers do not take.
TEST(Readers, MalformedAndUnsupportedInput) {
    // A valid file that the BMP cases below start from, so each refusal comes from the bytes that
    // were changed.
    auto bmp = clitest::MakeBmp(Picture(), 24, false).bytes;
    // Takes the vector by value, so the base file stays intact and calls can be nested. The
    // offsets used are those of the BMP header: 14 for the header size, 18 for the width, 28 for
    // the bit depth and 30 for the compression.
    auto withByte = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    auto pixelOffsetPastEnd = bmp;
    // Sets the pixel data offset to 0x7FFFFFFF, the largest positive 32-bit value. Adding the size
    // of the rows to it in signed 32-bit arithmetic would overflow, so the bounds check has to do
    // without that.
    pixelOffsetPastEnd[10] = 0xFF;
    pixelOffsetPastEnd[11] = 0xFF;
    pixelOffsetPastEnd[12] = 0xFF;
    pixelOffsetPastEnd[13] = 0x7F;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // Signatures that hold zero bytes are built with an explicit length, as in the 12 bytes of the
    // HEIF case. Its literal is split after \x18 because the f of "ftyp" is a hex digit and would
    // otherwise become part of the escape.
    const Case cases[] = {
        {"nothing", {}, "empty file"},
        {"text", Bytes("Hello, world"), "not an image (PNG, PNM, BMP"},
        {"gif", Bytes("GIF89a\x01\x00\x01\x00"), "a GIF image: not supported"},
        {"heif", Bytes(std::string("\0\0\0\x18" "ftypheic", 12)), "a HEIF image: not supported"},
        {"jpeg 2000", Bytes(std::string("\0\0\0\x0cjP  \r\n", 10)), "a JPEG 2000 image: not supported"},
        {"psd", Bytes("8BPS\0\1"), "a Photoshop (PSD) image: not supported"},
        {"jpeg cut after its start", {0xFF, 0xD8, 0xFF}, "JPEG file"},
        // A build without libwebp names the kind it does not read.
        {"webp header only", Bytes(std::string("RIFF\x20\0\0\0WEBPVP8 ", 16)),
         std::string(zeltools::ReadFormats()).find("WebP") != std::string::npos ? "WebP file"
                                                                                 : "this build does not read WebP"},
        {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, "truncated PNG file"},
        {"png bad chunk", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'X', 'H', 'D', 'R', 0, 0, 0, 1,
                           0, 0, 0, 1, 8, 2, 0, 0, 0, 0, 0, 0, 0}, "bad PNG file"},
        {"pnm plain text", Bytes("P3\n1 1\n255\n0 0 0\n"), "unsupported PNM type P3"},
        {"pam", Bytes("P7\nWIDTH 1\n"), "unsupported PNM type P7"},
        {"pnm no numbers", Bytes("P5\nwide high\n"), "bad PNM header"},
        {"pnm header cut", Bytes("P6\n# only a comment"), "truncated PNM header"},
        {"pnm zero size", Bytes("P5\n0 5\n255\n"), "image has no pixels"},
        {"pnm maxval 0", Bytes("P5\n1 1\n0\n "), "unsupported PNM maxval 0"},
        {"pnm maxval too big", Bytes("P5\n1 1\n65536\n "), "unsupported PNM maxval 65536"},
        {"pnm number too long", Bytes("P5\n99999999999 1\n255\n"), "bad PNM header"},
        {"bmp header cut", std::vector<std::uint8_t>(bmp.begin(), bmp.begin() + 20), "truncated BMP header"},
        {"bmp odd header size", withByte(bmp, 14, 20), "unsupported BMP header size 20"},
        {"bmp rle", withByte(bmp, 30, 1), "unsupported BMP compression 1"},
        {"bmp 16-bit", withByte(bmp, 28, 16), "unsupported BMP depth 16"},
        {"bmp 4-bit", withByte(bmp, 28, 4), "unsupported BMP depth 4"},
        {"bmp bitfields on 24-bit", withByte(bmp, 30, 3), "unsupported BMP bit-field layout"},
        {"bmp zero width", withByte(withByte(bmp, 18, 0), 19, 0), "image has no pixels"},
        {"bmp pixels past end", pixelOffsetPastEnd, "truncated BMP file"},
    };
    for (const Case& c : cases) {
        // The "nothing" case has no bytes and is passed as null with length 0.
        const zeltools::ReadResult r = ReadImage(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.name << ": " << r.error;
    }
}

// The row reader hands over the rows ReadImage decodes, top-down, a few at a
// time, and tells how much of the buffer it is done with.
TEST(RowReader, SameRowsAsTheWholeImage) {
    // A width of 37 leaves unused bits in 1-bit rows and padding in BMP rows, and 29 rows do not
    // divide evenly into strips of five.
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(37, 29);
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> files = {
        {"png rgb", clitest::MakePng(picture, PNG_COLOR_TYPE_RGB, 8).bytes},
        {"png rgba 16-bit", clitest::MakePng(picture, PNG_COLOR_TYPE_RGB, 16, true).bytes},
        {"png grey alpha", clitest::MakePng(picture, PNG_COLOR_TYPE_GRAY, 8, true).bytes},
        {"png bilevel", clitest::MakePng(picture, PNG_COLOR_TYPE_GRAY, 1).bytes},
        {"png palette interlaced", clitest::MakePng(picture, PNG_COLOR_TYPE_PALETTE, 4, true, true).bytes},
        {"pbm", clitest::MakePnm(picture, 4).bytes},
        {"ppm maxval 1000", clitest::MakePnm(picture, 6, 1000).bytes},
        {"bmp 24 bottom-up", clitest::MakeBmp(picture, 24, false).bytes},
        {"bmp 8 palette top-down", clitest::MakeBmp(picture, 8, true, 2).bytes},
        {"bmp 1 bottom-up", clitest::MakeBmp(picture, 1, false, 1).bytes},
    };
    for (const auto& [name, bytes] : files) {
        zeltools::ReadResult whole = ReadImage(bytes.data(), bytes.size());
        ASSERT_TRUE(whole.ok) << name;
        // ReadImage may leave BMP rows bottom-up, while the row reader delivers them top-down. The
        // flip brings both into the same order before they are compared.
        if (!whole.image.topDown) zeltools::FlipRows(whole.image);
        zeltools::RowReaderResult opened = zeltools::OpenRowReader(bytes.data(), bytes.size());
        ASSERT_NE(opened.reader, nullptr) << name << ": " << opened.error;
        // The reader is owned by opened, so this reference is valid only as long as opened lives.
        zeltools::RowReader& reader = *opened.reader;
        const zeltools::Image& info = reader.info();
        EXPECT_TRUE(info.topDown) << name;
        // info() describes the picture but holds no pixels; the rows come only through ReadRows.
        EXPECT_TRUE(info.pixels.empty()) << name;
        EXPECT_EQ(info.pixelFormat, whole.image.pixelFormat) << name;
        EXPECT_EQ(info.rowStride, whole.image.rowStride) << name;
        EXPECT_EQ(info.description, whole.image.description) << name;
        std::vector<std::uint8_t> rows;
        std::size_t lastConsumed = 0;
        for (std::uint32_t y = 0; y < info.height; y += 5) {
            // The strips start at rows 0, 5, 10, 15, 20 and 25. The last one asks for 29 - 25 = 4
            // rows, because a request past the end fails.
            const std::uint32_t n = std::min(5u, info.height - y);
            // Filled with a marker value so that bytes the reader fails to write show up as
            // differences, where a zeroed buffer could pass for black pixels.
            std::vector<std::uint8_t> strip(std::size_t{n} * info.rowStride, 0xEE);
            ASSERT_TRUE(reader.ReadRows(strip.data(), n)) << name << ": " << reader.error();
            rows.insert(rows.end(), strip.begin(), strip.end());
            // The consumed count may stand still between strips but must not go back, since a
            // caller may already have given up the bytes before it. It must not exceed the file's
            // length either.
            EXPECT_GE(reader.ConsumedPrefix(), lastConsumed) << name;
            EXPECT_LE(reader.ConsumedPrefix(), bytes.size()) << name;
            lastConsumed = reader.ConsumedPrefix();
        }
        EXPECT_EQ(reader.rowsRead(), info.height) << name;
        EXPECT_EQ(rows, whole.image.pixels) << name;
        std::uint8_t extra[64];
        // Once all rows are delivered, a further request must fail and leave a message; it may not
        // repeat the last row or report success.
        EXPECT_FALSE(reader.ReadRows(extra, 1)) << name;
        EXPECT_FALSE(reader.error().empty()) << name;
    }
}

// A file cut anywhere is refused when the reader opens or when a row is read
// (libpng meets a short stream only there); never are all rows delivered.
TEST(RowReader, EveryTruncationFails) {
    const std::vector<std::vector<std::uint8_t>> files = {
        clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8, true).bytes,
        clitest::MakePng(Picture(), PNG_COLOR_TYPE_GRAY, 8, false, true).bytes,
        clitest::MakePnm(Picture(), 5, 65535).bytes,
        clitest::MakeBmp(Picture(), 1, false, 2).bytes,
    };
    for (const auto& file : files) {
        for (std::size_t n = 0; n < file.size(); ++n) {
            // Declared before the reader and so destroyed after it, which matters because the
            // reader goes on taking its input from this buffer after it is opened.
            std::vector<std::uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(n));
            zeltools::RowReaderResult opened =
                zeltools::OpenRowReader(prefix.empty() ? nullptr : prefix.data(), n);
            // A refusal at opening is one of the two accepted outcomes and needs a message. Only
            // prefixes that do open go on to the row loop.
            if (opened.reader == nullptr) {
                ASSERT_FALSE(opened.error.empty());
                continue;
            }
            const zeltools::Image& info = opened.reader->info();
            std::vector<std::uint8_t> rows(std::size_t{info.rowStride} * info.height);
            bool all = true;
            // Reads single rows, so a short file fails at the first row it cannot supply and the
            // loop stops there.
            for (std::uint32_t y = 0; y < info.height && all; ++y) {
                all = opened.reader->ReadRows(rows.data() + std::size_t{y} * info.rowStride, 1);
            }
            // This holds even when only the end of the PNG is cut and its pixel data is complete:
            // at least one row has to be held back or refused.
            ASSERT_FALSE(all) << "prefix of " << n << " of " << file.size() << " bytes";
            // Only PNG prefixes may get this far. A PNM or BMP prefix that opened would fail on
            // this message, so those kinds have to check their length when they are opened.
            EXPECT_EQ(opened.reader->error(), "truncated PNG file");
            // Once failed, it stays failed.
            EXPECT_FALSE(opened.reader->ReadRows(rows.data(), 1));
        }
    }
}

// Densities: pHYs in metres and BMP pixels per metre become dots per inch;
// a file without one says 0.
TEST(Readers, DensityInDotsPerInch) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t dpi;
    };
    // Both formats store pixels per metre, and an inch is 0.0254 m. 11811 * 0.0254 = 299.9994 must
    // give 300, so the result has to be rounded and not cut off. 3780 * 0.0254 = 96.012 gives 96.
    const Case cases[] = {
        {"png 300", clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8, false, false, 11811).bytes, 300},
        {"png none", clitest::MakePng(Picture(), PNG_COLOR_TYPE_RGB, 8).bytes, 0},
        {"bmp 96", clitest::MakeBmp(Picture(), 24, false, 0, 40, false, 3780).bytes, 96},
        {"bmp none", clitest::MakeBmp(Picture(), 24, false).bytes, 0},
        {"pnm", clitest::MakePnm(Picture(), 5).bytes, 0},
    };
    for (const Case& c : cases) {
        const zeltools::ReadResult r = ReadImage(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(r.ok) << c.name;
        // Both axes are compared with the same number, since each case has a single density.
        EXPECT_EQ(r.image.xDpi, c.dpi) << c.name;
        EXPECT_EQ(r.image.yDpi, c.dpi) << c.name;
    }
}

// The file path: a missing file and a file over the size limit.
TEST(Readers, FilePath) {
    const zeltools::ReadResult missing = zeltools::ReadImageFile("/nonexistent/zel/picture.png");
    EXPECT_FALSE(missing.ok);
    // The message is compared in full, so a missing file must be told apart from one that is there
    // but cannot be read as an image.
    EXPECT_EQ(missing.error, "no such file");
    clitest::ScratchDir dir("reader-file");
    const auto bytes = clitest::MakePnm(Picture(), 5).bytes;
    clitest::WriteFile(dir / "a.pgm", bytes);
    zeltools::ReadLimits limits;
    // One byte below the file's size must be refused and the exact size accepted below, so the
    // limit is inclusive.
    limits.maxFileBytes = bytes.size() - 1;
    EXPECT_EQ(zeltools::ReadImageFile((dir / "a.pgm").string(), limits).error, "file too large");
    limits.maxFileBytes = bytes.size();
    EXPECT_TRUE(zeltools::ReadImageFile((dir / "a.pgm").string(), limits).ok);
}

}  // namespace
