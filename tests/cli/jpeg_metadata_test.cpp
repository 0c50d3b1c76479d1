// Metadata through zel/jpeg_encoder.hpp: ICC profile, EXIF, XMP and a
// comment become segments after APP0, the coded image stays the same bytes,
// libjpeg reads the segments back, and parts too large for their segments
// are refused whatever the call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "support/jpeg_decode.h"
#include "test_files.h"
#include "zel/jpeg_encoder.hpp"

namespace {

namespace fs = std::filesystem;
using clitest::ReadFile;
using clitest::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Neither side is a multiple of 8, so the last block column and block row are only partly covered
// by the picture. 37 rows also divide unevenly into the strips used below: calls of 16 rows give
// 16, 16 and 5.
constexpr std::uint32_t kWidth = 45;
constexpr std::uint32_t kHeight = 37;

// An RGB picture with edges and ramps in every channel.
Bytes Picture(std::uint32_t width, std::uint32_t height) {
    // Widened to size_t before multiplying, so that the product is not computed in 32 bits.
    Bytes rgb(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
            p[0] = static_cast<std::uint8_t>(x * 5);
            // A checkerboard of tiles 4 wide and 3 high: (0, 0) gives an even sum and 40, (4, 0)
            // an odd one and 220.
            p[1] = static_cast<std::uint8_t>(((x / 4 + y / 3) % 2) ? 220 : 40);
            // Wraps past 255: at the last pixel of the 45 x 37 picture, 36 * 7 + 44 = 296 is
            // stored as 40, which adds a hard edge to the ramp.
            p[2] = static_cast<std::uint8_t>(y * 7 + x);
        }
    }
    return rgb;
}

// Repeatable filler from a linear congruential generator: the same size and seed give the same
// bytes on each run, so an expected segment can be compared with what was put in. The arithmetic
// is unsigned and wraps modulo 2^32.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    std::uint32_t v = seed * 2654435761u + 1;
    for (auto& c : b) {
        v = v * 1103515245u + 12345u;
        // Taken from bits 16 to 23, because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<std::uint8_t>(v >> 16);
    }
    return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A small TIFF structure: one IFD holding Orientation = 6.
Bytes Tiff() {
    // Little-endian, as II says, so 0x12, 0x01 is tag 0x0112. An entry takes 12 bytes and a SHORT
    // sits in the first two of its four value bytes. The whole is 8 + 2 + 12 + 4 = 26 bytes,
    // without the Exif header.
    return {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD at 8
            1, 0,                         // one entry
            0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,  // Orientation SHORT 1 = 6
            0, 0, 0, 0};                  // no next IFD
}

// One marker segment as the tests compare it. In the stream it takes four bytes more than its
// payload: two of marker and two of length.
struct Segment {
    std::uint8_t marker;
    Bytes payload;  // after the length
    bool operator==(const Segment& o) const { return marker == o.marker && payload == o.payload; }
};

// Builds an expected payload from the identifier and the content after it. A comment segment has
// no identifier, so its head is empty.
Segment Seg(std::uint8_t marker, const Bytes& head, const Bytes& body) {
    Segment s{marker, head};
    s.payload.insert(s.payload.end(), body.begin(), body.end());
    return s;
}

const Bytes kExifId = {'E', 'x', 'i', 'f', 0, 0};
// The zero byte is part of the identifier and has to be appended by hand, since converting a
// literal to std::string drops its terminator.
const Bytes kXmpId = Text(std::string("http://ns.adobe.com/xap/1.0/") + '\0');

// 14 bytes: the name with its zero byte (12), then the chunk's number, counted from 1, and the
// number of chunks. This leaves 65535 - 2 - 14 = 65519 bytes of profile for one segment.
Bytes IccId(int sequence, int count) {
    Bytes id = Text(std::string("ICC_PROFILE") + '\0');
    id.push_back(static_cast<std::uint8_t>(sequence));
    id.push_back(static_cast<std::uint8_t>(count));
    return id;
}

// The segments between APP0 and the library's first segment of its own.
std::vector<Segment> SegmentsAfterApp0(const Bytes& s, std::size_t count) {
    std::vector<Segment> found;
    // The walk starts where the library says metadata belongs and stops after count segments, so
    // that the encoder's own segments behind them are not collected. A malformed stream gives a
    // shorter list, which then fails the comparison.
    std::size_t at = zel::metadata_position(s.data(), s.size());
    while (found.size() < count && at + 4 <= s.size() && s[at] == 0xFF) {
        // Big-endian, and the length counts its own two bytes but not the marker.
        const std::size_t length = (std::size_t{s[at + 2]} << 8) | s[at + 3];
        // A length below 2 would put the payload's end before its start, and a longer one than the
        // stream would read past it.
        if (length < 2 || at + 2 + length > s.size()) break;
        // For the 17-byte comment at offset 20 the length is 19: the payload is bytes 24 to 40 and
        // the next marker is expected at 41.
        found.push_back({s[at + 1], Bytes(s.begin() + at + 4, s.begin() + at + 2 + length)});
        at += 2 + length;
    }
    return found;
}

// One combination of metadata. The set function touches only metadata fields, so options chosen
// beforehand, such as progressive, survive it; expected lists the segments in stream order.
struct MetadataCase {
    const char* name;
    std::function<void(zel::EncodeOptions&)> set;
    std::function<std::vector<Segment>()> expected;
};

const Bytes kProfile = Pattern(200000, 3);  // four APP2 segments
const Bytes kSmallProfile = Pattern(3000, 4);
const Bytes kXmp = Text("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>");
const Bytes kComment = Text("taken on the roof");

const MetadataCase kCases[] = {
    {"comment", [](zel::EncodeOptions& o) { o.comment = kComment; },
     [] { return std::vector<Segment>{Seg(0xFE, {}, kComment)}; }},
    {"exif", [](zel::EncodeOptions& o) { o.exif = Tiff(); },
     [] { return std::vector<Segment>{Seg(0xE1, kExifId, Tiff())}; }},
    {"exif given with its header",
     [](zel::EncodeOptions& o) {
         // The caller's header must not be doubled: the expected segment is the same as for the
         // bare TIFF structure.
         o.exif = kExifId;
         const Bytes t = Tiff();
         o.exif.insert(o.exif.end(), t.begin(), t.end());
     },
     [] { return std::vector<Segment>{Seg(0xE1, kExifId, Tiff())}; }},
    {"xmp", [](zel::EncodeOptions& o) { o.xmp = kXmp; },
     [] { return std::vector<Segment>{Seg(0xE1, kXmpId, kXmp)}; }},
    {"small icc profile", [](zel::EncodeOptions& o) { o.icc_profile = kSmallProfile; },
     [] { return std::vector<Segment>{Seg(0xE2, IccId(1, 1), kSmallProfile)}; }},
    {"icc profile of 200000 bytes in four chunks", [](zel::EncodeOptions& o) { o.icc_profile = kProfile; },
     [] {
         std::vector<Segment> s;
         for (int i = 0; i < 4; ++i) {
             // 65519 is the most a chunk carries, so three full chunks take 196557 bytes and the
             // fourth the remaining 3443.
             const auto from = kProfile.begin() + i * 65519;
             const auto to = i == 3 ? kProfile.end() : from + 65519;
             s.push_back(Seg(0xE2, IccId(i + 1, 4), Bytes(from, to)));
         }
         return s;
     }},
    {"everything, in order",
     [](zel::EncodeOptions& o) {
         // Set in a different order from the one expected below, which shows that the stream's
         // order does not follow the order of assignment.
         o.comment = kComment;
         o.icc_profile = kSmallProfile;
         o.xmp = kXmp;
         o.exif = Tiff();
     },
     [] {
         return std::vector<Segment>{Seg(0xE1, kExifId, Tiff()), Seg(0xE1, kXmpId, kXmp),
                                     Seg(0xE2, IccId(1, 1), kSmallProfile), Seg(0xFE, {}, kComment)};
     }},
};

// The view points into rgb, which must outlive it. It claims kHeight rows, so a caller with a
// shorter picture has to lower the height before encoding.
zel::ImageView View(const Bytes& rgb) {
    return zel::ImageView{rgb.data(), kWidth, kHeight, 3 * kWidth, zel::PixelFormat::rgb};
}

std::size_t PayloadBytes(const std::vector<Segment>& segments) {
    std::size_t n = 0;
    // The 4 stands for marker and length, so this is the full size in the stream: 21 bytes for the
    // 17-byte comment, 200072 for the large profile in four segments with their 14-byte
    // identifiers.
    for (const Segment& s : segments) n += 4 + s.payload.size();
    return n;
}

// Markers libjpeg saw: APP1, APP2 and COM, in order.
std::vector<Segment> MarkersLibjpegReads(const Bytes& stream) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    // The error manager has to be in place before jpeg_create_decompress, which reports its own
    // failures through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, stream.data(), static_cast<unsigned long>(stream.size()));
    // libjpeg skips the contents of these markers unless asked to save them before the header is
    // read. The limit of 0xFFFF is above the largest payload, 65533 bytes, so none is cut.
    for (int m : {JPEG_APP0 + 1, JPEG_APP0 + 2, JPEG_COM}) jpeg_save_markers(&info, m, 0xFFFF);
    std::vector<Segment> found;
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
            // The marker data belongs to the decompressor and goes with jpeg_destroy_decompress,
            // hence the copy.
            found.push_back({static_cast<std::uint8_t>(m->marker), Bytes(m->data, m->data + m->data_length)});
        }
    }
    jpeg_destroy_decompress(&info);
    return found;
}

TEST(JpegMetadata, SegmentsFollowApp0AndTheImageIsUnchanged) {
    const Bytes rgb = Picture(kWidth, kHeight);
    for (const bool progressive : {false, true}) {
        zel::EncodeOptions plainOptions;
        plainOptions.progressive = progressive;
        auto plain = zel::encode(View(rgb), plainOptions);
        ASSERT_TRUE(plain) << plain.error().message;
        const zeltest::DecodedImage plainPixels = zeltest::DecodeJpeg(plain.value().data(), plain.value().size());
        ASSERT_TRUE(plainPixels.ok);
        // Measured on the stream without metadata and used below as the cut point in the streams
        // with it, so both must have the same bytes up to here.
        const std::size_t at = zel::metadata_position(plain.value().data(), plain.value().size());
        EXPECT_EQ(at, 20u) << "SOI and a 16-byte APP0";

        for (const MetadataCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + (progressive ? ", progressive" : ""));
            // Starting from plainOptions keeps the coding mode the same, so metadata is the only
            // difference between the two streams.
            zel::EncodeOptions o = plainOptions;
            c.set(o);
            auto got = zel::encode(View(rgb), o);
            ASSERT_TRUE(got) << got.error().message;
            const Bytes& s = got.value();
            const std::vector<Segment> expected = c.expected();
            EXPECT_EQ(SegmentsAfterApp0(s, expected.size()), expected);
            // Taken out again, the stream is the one without metadata.
            const std::size_t inserted = PayloadBytes(expected);
            // Fatal on a mismatch, because the iterators below rely on at + inserted lying inside
            // the stream.
            ASSERT_EQ(s.size(), plain.value().size() + inserted);
            Bytes without(s.begin(), s.begin() + at);
            without.insert(without.end(), s.begin() + at + inserted, s.end());
            EXPECT_EQ(without, plain.value());
            // libjpeg reads every segment and the same pixels.
            std::vector<Segment> read = MarkersLibjpegReads(s);
            // Guards the back() and pop_back() below, which need an element.
            ASSERT_FALSE(read.empty());
            ASSERT_EQ(read.back().marker, 0xFE) << "the library's own comment comes last";
            // Only the encoder's own comment is dropped. One given by the caller stands before it
            // and stays in the list to be compared.
            read.pop_back();
            EXPECT_EQ(read, expected);
            const zeltest::DecodedImage pixels = zeltest::DecodeJpeg(s.data(), s.size());
            ASSERT_TRUE(pixels.ok) << pixels.error;
            EXPECT_EQ(pixels.warnings, 0);
            EXPECT_EQ(pixels.pixels, plainPixels.pixels);
        }
    }
}

// Every way to a stream gives the same bytes with metadata: memory, a file,
// strips to a file (the first pass may end the image or not) and strips in
// memory.
TEST(JpegMetadata, FilesAndStripsCarryTheSameSegments) {
    ScratchDir dir("metadata");
    // With 8 rows the image ends in the first pass when a call brings them all; 37 rows need more
    // than one pass of 16.
    for (const std::uint32_t height : {kHeight, 8u}) {
        const Bytes rgb = Picture(kWidth, height);
        zel::ImageView view = View(rgb);
        // View assumes kHeight rows; left so, the encoder would read past the 8-row picture.
        view.height = height;
        for (const MetadataCase& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + ", height " + std::to_string(height));
            zel::EncodeOptions o;
            c.set(o);
            auto expected = zel::encode(view, o);
            ASSERT_TRUE(expected) << expected.error().message;

            const std::string whole = (dir / "whole.jpg").string();
            auto size = zel::encode_to_file(view, o, whole);
            ASSERT_TRUE(size) << size.error().message;
            EXPECT_EQ(size.value(), expected.value().size());
            EXPECT_EQ(ReadFile(whole), expected.value());

            // For 37 rows these give seven calls of 5 and one of 2, then 16, 16 and 5, then a
            // single call. For 8 rows they give 5 and 3, then a single call twice.
            for (const std::uint32_t rows : {5u, 16u, 40u}) {
                const std::string strips = (dir / "strips.jpg").string();
                // The previous round's file would make the existence check below fail at the first
                // strip.
                fs::remove(strips);
                auto e = zel::StripEncoder::to_file(strips, kWidth, height, 3 * kWidth, zel::PixelFormat::rgb, o, rows);
                ASSERT_TRUE(e) << e.error().message;
                for (std::uint32_t y = 0; y < height; y += rows) {
                    const std::uint32_t n = std::min(rows, height - y);
                    ASSERT_TRUE(e.value().write(rgb.data() + std::size_t{y} * 3 * kWidth, n));
                    // The file appears only with the last row.
                    EXPECT_EQ(fs::exists(strips), y + n == height) << "rows " << y + n;
                }
                EXPECT_TRUE(e.value().finish());
                EXPECT_EQ(ReadFile(strips), expected.value()) << rows << " rows a call";
            }
            auto memory = zel::StripEncoder::to_memory(kWidth, height, 3 * kWidth, zel::PixelFormat::rgb, o);
            ASSERT_TRUE(memory);
            ASSERT_TRUE(memory.value().write(rgb.data(), height));
            // Read straight after the last row, without finish(): the stream is already complete
            // then.
            EXPECT_EQ(memory.value().stream(), expected.value());
        }
    }
}

// Buffers far too small for the segments still end in the whole stream:
// a whole image's grows, a strip encoder's is given room for them besides
// the strips.
TEST(JpegMetadata, BuffersTooSmallForTheSegments) {
    ScratchDir dir("metadata-small");
    const Bytes rgb = Picture(kWidth, kHeight);
    zel::EncodeOptions o;
    o.icc_profile = kProfile;
    auto expected = zel::encode(View(rgb), o);
    ASSERT_TRUE(expected);
    // Set only after the expected stream was made, so that one comes from the default buffer. The
    // profile alone is 200 times this size.
    o.buffer_size = 1000;
    EXPECT_EQ(zel::encode(View(rgb), o).value(), expected.value());
    auto size = zel::encode_to_file(View(rgb), o, (dir / "grown.jpg").string());
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(ReadFile(dir / "grown.jpg"), expected.value());

    // Cleared so that the strip encoder is tried with the strip buffer setting alone.
    o.buffer_size = 0;
    o.strip_buffer_size = 60000;  // room for strips, not for 200000 bytes of profile
    auto e = zel::StripEncoder::to_file((dir / "strips.jpg").string(), kWidth, kHeight, 3 * kWidth,
                                        zel::PixelFormat::rgb, o, 16);
    ASSERT_TRUE(e);
    // At least 260000 bytes: the room asked for strips is kept whole and the profile's comes on
    // top.
    EXPECT_GE(e.value().buffer_size(), 60000u + kProfile.size());
    for (std::uint32_t y = 0; y < kHeight; y += 16) {
        ASSERT_TRUE(e.value().write(rgb.data() + std::size_t{y} * 3 * kWidth, std::min(16u, kHeight - y)));
    }
    EXPECT_TRUE(e.value().finish());
    EXPECT_EQ(ReadFile(dir / "strips.jpg"), expected.value());
}

// A file that cannot be written gives the system's reason and leaves
// nothing, with metadata as without.
TEST(JpegMetadata, UnwritableFileLeavesNothing) {
    ScratchDir dir("metadata-unwritable");
    const Bytes rgb = Picture(kWidth, kHeight);
    zel::EncodeOptions o;
    o.comment = kComment;
    // The directory named missing is not created, so opening the file fails with ENOENT.
    const std::string path = (dir / "missing" / "x.jpg").string();
    auto size = zel::encode_to_file(View(rgb), o, path);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().cause, zel::Cause::cannot_write_file);
    EXPECT_EQ(size.error().system_error, ENOENT);
    // The first pass ends a short image: its stream is written from memory.
    auto e = zel::StripEncoder::to_file(path, kWidth, 8, 3 * kWidth, zel::PixelFormat::rgb, o, 16);
    // Creating the encoder succeeds even with this path; the failure is reported by the write that
    // ends the image.
    ASSERT_TRUE(e);
    auto w = e.value().write(rgb.data(), 8);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().cause, zel::Cause::cannot_write_file);
    // A failed write is not forgotten: finishing afterwards fails too.
    EXPECT_FALSE(e.value().finish());
    // Neither a partial file nor the absent directory may have been made along the way.
    EXPECT_TRUE(dir.Entries().empty());
}

// Without overwrite, a file already there stays as it is, with metadata as
// without, whole or by strips; a new name is written.
TEST(JpegMetadata, NoOverwriteKeepsAFileThere) {
    ScratchDir dir("metadata-no-overwrite");
    const Bytes rgb = Picture(kWidth, kHeight);
    zel::EncodeOptions o;
    o.xmp = kXmp;
    o.overwrite = false;
    const Bytes old = Text("a file already there");
    clitest::WriteFile(dir / "there.jpg", old);
    auto whole = zel::encode_to_file(View(rgb), o, (dir / "there.jpg").string());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().cause, zel::Cause::file_exists);
    // The two heights cover a stream finished over several writes and one finished by the first
    // write.
    for (const std::uint32_t height : {kHeight, 8u}) {
        auto e = zel::StripEncoder::to_file((dir / "there.jpg").string(), kWidth, height, 3 * kWidth,
                                            zel::PixelFormat::rgb, o, 16);
        ASSERT_TRUE(e);
        // Holds the first failure of the loop. Which write reports it is left open, so the check
        // comes after the loop.
        zel::Error last;
        for (std::uint32_t y = 0; y < height; y += 16) {
            auto w = e.value().write(rgb.data() + std::size_t{y} * 3 * kWidth, std::min(16u, height - y));
            if (!w) {
                last = w.error();
                break;
            }
        }
        EXPECT_EQ(last.cause, zel::Cause::file_exists) << "height " << height;
    }
    // Compared after all three refused attempts, one whole and two by strips.
    EXPECT_EQ(ReadFile(dir / "there.jpg"), old);
    auto fresh = zel::encode_to_file(View(rgb), o, (dir / "new.jpg").string());
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(ReadFile(dir / "new.jpg"), zel::encode(View(rgb), o).value());
    // An exact listing, so a temporary file left by any of the attempts would show up here.
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"new.jpg", "there.jpg"}));
}

TEST(JpegMetadata, PartsLargerThanTheirSegmentsAreRefused) {
    struct Limit {
        const char* name;
        // The largest accepted size of the content alone, without identifier or segment length.
        std::size_t most;
        std::function<void(zel::EncodeOptions&, std::size_t)> set;
    };
    const Limit kLimits[] = {
        {"exif", zel::kExifMaxBytes, [](zel::EncodeOptions& o, std::size_t n) { o.exif = Pattern(n, 1); }},
        {"exif after its header", zel::kExifMaxBytes,
         [](zel::EncodeOptions& o, std::size_t n) {
             // The header's 6 bytes do not count towards the limit: exactly kExifMaxBytes may
             // follow them. The content is filler and no TIFF structure, so the encoder has to
             // accept it without parsing.
             o.exif = kExifId;
             const Bytes b = Pattern(n, 1);
             o.exif.insert(o.exif.end(), b.begin(), b.end());
         }},
        {"xmp", zel::kXmpMaxBytes, [](zel::EncodeOptions& o, std::size_t n) { o.xmp = Pattern(n, 2); }},
        {"comment", zel::kCommentMaxBytes, [](zel::EncodeOptions& o, std::size_t n) { o.comment = Pattern(n, 3); }},
        {"icc profile", zel::kIccChunkBytes * zel::kIccMaxChunks,
         [](zel::EncodeOptions& o, std::size_t n) { o.icc_profile = Pattern(n, 4); }},
    };
    ScratchDir dir("metadata-limits");
    const Bytes rgb = Picture(16, 16);
    const zel::ImageView view{rgb.data(), 16, 16, 48, zel::PixelFormat::rgb};
    for (const Limit& limit : kLimits) {
        SCOPED_TRACE(limit.name);
        zel::EncodeOptions fits;
        // Both sides of the boundary are tried: the limit itself must encode, one byte more must
        // be refused.
        limit.set(fits, limit.most);
        auto ok = zel::encode(view, fits);
        ASSERT_TRUE(ok) << ok.error().message;
        EXPECT_FALSE(MarkersLibjpegReads(ok.value()).empty());

        zel::EncodeOptions over;
        limit.set(over, limit.most + 1);
        const std::string path = (dir / "over.jpg").string();
        std::vector<zel::Error> errors;
        errors.push_back(zel::encode(view, over).error());
        errors.push_back(zel::encode_to_file(view, over, path).error());
        // The strip encoders refuse when they are created, before any row is handed over.
        errors.push_back(zel::StripEncoder::to_file(path, 16, 16, 48, zel::PixelFormat::rgb, over).error());
        errors.push_back(zel::StripEncoder::to_memory(16, 16, 48, zel::PixelFormat::rgb, over).error());
        for (const zel::Error& e : errors) {
            EXPECT_EQ(e.code, EncErrBadParameter);
            EXPECT_EQ(e.cause, zel::Cause::refused_parameter);
            // The message must name the offending size. For EXIF given with its header that is the
            // size after the header, most + 1 and not most + 7.
            EXPECT_NE(e.message.find(std::to_string(limit.most + 1)), std::string::npos) << e.message;
        }
        // Refusal comes before the output is opened or at least leaves no file under its name, for
        // the whole-image and the strip call alike.
        EXPECT_FALSE(fs::exists(path));
    }
}

}  // namespace
