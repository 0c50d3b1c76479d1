// A PNG's metadata, from the file to the JPEG: ReadPngMetadata on good and
// damaged chunks, and zeljpeg carrying iCCP, eXIf and iTXt XMP over into
// APP2, APP1 and APP1 segments (--keep-metadata, the default), or not
// (--strip-metadata), the same bytes whole or by strips.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "image_readers.h"
#include "support/images.h"
#include "test_files.h"
#include "zel/jpeg_encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using clitest::ReadFile;
using clitest::RunZeljpeg;
using clitest::ScratchDir;
using clitest::WriteFile;

// Copies by length rather than up to a NUL, so a string built with an embedded zero byte keeps it.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// compress2 takes the room available in size and gives back the length used. The buffer therefore
// starts at compressBound, the worst case for this input, and is cut down afterwards.
Bytes Deflate(const Bytes& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// Frames a body as a PNG chunk: length, type, body, CRC. The length counts the body alone, while
// the CRC runs over type and body, so a damaged body passed in still gets a matching length and
// CRC, and only its contents are wrong to a reader.
Bytes Chunk(const char* type, const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), body.data(),
                            static_cast<uInt>(body.size()));
    // The 12 extra bytes are the length, the type and the CRC, four each. The 14 bytes of kExif
    // thus make a chunk of 26.
    Bytes c(12 + body.size());
    for (int i = 0; i < 4; ++i) {
        // PNG numbers are stored high byte first: a length of 14 is written as 0, 0, 0, 14.
        c[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        c[4 + i] = static_cast<std::uint8_t>(type[i]);
        c[8 + body.size() + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    std::copy(body.begin(), body.end(), c.begin() + 8);
    return c;
}

// Sums the sizes first, so the joined buffer is allocated once however many parts there are.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    std::size_t size = 0;
    for (const Bytes& p : parts) size += p.size();
    out.reserve(size);
    for (const Bytes& p : parts) {
        if (!p.empty()) out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// An iCCP body is the profile name, a zero that ends it, a zero for the deflate method, and the
// zlib stream. An empty name leaves the terminator as the first byte, which makes the chunk
// invalid; a case below relies on that.
Bytes IccpBody(const Bytes& profile, const std::string& name = "sRGB") {
    return Concat({Text(name), Bytes{0, 0}, Deflate(profile)});
}

// After the key come its terminator, the compression flag and method 0. Then follow the language
// "en" with its terminator, an empty translated keyword that is a terminator alone, and the text.
// The flag and the form of the text must agree, so both hang on compressed.
Bytes ItxtBody(const Bytes& xmp, bool compressed, const std::string& key = "XML:com.adobe.xmp") {
    return Concat({Text(key), Bytes{0, static_cast<std::uint8_t>(compressed ? 1 : 0), 0},
                   Text("en"), Bytes{0}, Bytes{0}, compressed ? Deflate(xmp) : xmp});
}

// A PNG with chunks put after IHDR (before the image data) and before IEND.
Bytes PngWith(const Bytes& beforeData, const Bytes& afterData, std::uint32_t width = 40,
              std::uint32_t height = 30) {
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(width, height);
    Bytes png = clitest::MakePng(picture, 2 /* RGB */, 8).bytes;
    // The signature takes 8 bytes and the IHDR chunk 25, which is 12 of framing and 13 of data. A
    // chunk inserted here starts at offset 33.
    const std::size_t afterIhdr = 8 + 25;
    // IEND has no data, so it is the last 12 bytes of the file.
    const std::size_t iend = png.size() - 12;
    return Concat({Bytes(png.begin(), png.begin() + afterIhdr), beforeData,
                   Bytes(png.begin() + afterIhdr, png.begin() + iend), afterData,
                   Bytes(png.begin() + iend, png.end())});
}

// Long enough to need three APP2 segments. A segment holds at most 65535 - 2 - 14 = 65519 profile
// bytes, so 150000 splits into 65519, 65519 and 18962. The shift by 9 changes the pattern every
// 512 bytes, so segments joined in the wrong order would not compare equal.
const Bytes kProfile = [] {
    Bytes p(150000);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    return p;
}();
// The smallest well-formed Exif block: a big-endian TIFF header whose offset 8 points just past
// itself, to a directory of no entries and no successor.
const Bytes kExif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
const Bytes kXmp = Text("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");

// Each case places chunks before or after the image data and lists what must come out of
// ReadPngMetadata. The same file then goes through ReadImage and OpenRowReader, which must succeed
// even when a metadata chunk is damaged.
TEST(PngMetadata, ReadsWhatTheChunksHold) {
    struct Case {
        const char* name;
        Bytes before, after;
        Bytes icc, exif, xmp;
        const char* dropped = "";  // a line the reader gives for what it left out
    };
    // The name, the method and the two zlib header bytes are well formed. The three bytes after
    // them open a stored block and end within its length fields, so inflating runs out of input.
    const Bytes corrupt = Concat({Text("sRGB"), Bytes{0, 0, 0x78, 0x9C, 1, 2, 3}});
    const Bytes full = IccpBody(kProfile);
    // Loses the end of the zlib stream only. Chunk gives the shortened body its own length and
    // CRC, so the chunk list itself stays intact.
    const Bytes cut(full.begin(), full.end() - 40);
    const Case cases[] = {
        {"none", {}, {}, {}, {}, {}},
        {"all three before the data",
         Concat({Chunk("iCCP", IccpBody(kProfile)), Chunk("eXIf", kExif), Chunk("iTXt", ItxtBody(kXmp, false))}),
         {}, kProfile, kExif, kXmp},
        {"exif and compressed xmp after the data", Chunk("iCCP", IccpBody(kProfile)),
         Concat({Chunk("eXIf", kExif), Chunk("iTXt", ItxtBody(kXmp, true))}), kProfile, kExif, kXmp},
        {"an iTXt of another key is no XMP", {}, Chunk("iTXt", ItxtBody(kXmp, false, "Comment")), {}, {}, {}},
        {"the first XMP counts", {},
         Concat({Chunk("iTXt", ItxtBody(kXmp, false)), Chunk("iTXt", ItxtBody(Text("<other/>"), false))}),
         {}, {}, kXmp, "1 more iTXt XMP packet(s) left out: a JPEG takes the first only"},
        {"the first iCCP and eXIf count",
         Concat({Chunk("iCCP", IccpBody(kProfile)), Chunk("iCCP", IccpBody(kXmp)), Chunk("eXIf", kExif)}),
         Chunk("eXIf", Bytes(20, 1)), kProfile, kExif, {}, "1 more eXIf chunk(s) left out"},
        {"corrupt iCCP data is left out", Chunk("iCCP", corrupt), Chunk("eXIf", kExif), {}, kExif, {},
         "iCCP profile left out: its compressed data is corrupt or cut short"},
        {"an iCCP without a name is left out", Chunk("iCCP", IccpBody(kProfile, "")), {}, {}, {}, {},
         "iCCP profile left out: a damaged chunk"},
        {"an iCCP cut short is left out", Chunk("iCCP", cut), {}, {}, {}, {}, "corrupt or cut short"},
        {"compressed XMP with an unknown method is left out", {},
         Chunk("iTXt", Concat({Text("XML:com.adobe.xmp"), Bytes{0, 1, 7}, Bytes{0, 0}, Deflate(kXmp)})),
         {}, {}, {}, "iTXt XMP packet left out: a damaged chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = PngWith(c.before, c.after);
        const zeltools::Metadata m = zeltools::ReadPngMetadata(png.data(), png.size());
        EXPECT_EQ(m.iccProfile, c.icc);
        EXPECT_EQ(m.exif, c.exif);
        EXPECT_EQ(m.xmp, c.xmp);
        std::string dropped;
        // All lines are joined, so the search below finds the expected text in whichever line
        // carries it.
        for (const std::string& line : m.dropped) dropped += line + "\n";
        // An empty expectation is strict and demands no line at all. A filled one is a substring
        // test and lets other lines pass.
        if (*c.dropped == '\0') {
            EXPECT_EQ(dropped, "");
        } else {
            EXPECT_NE(dropped.find(c.dropped), std::string::npos) << dropped;
        }
        // The whole-image reader and the row reader give the same.
        const zeltools::ReadResult whole = zeltools::ReadImage(png.data(), png.size());
        // A stop here, not just a failure, since the image is of no use if reading failed; the
        // same goes for the null check on the row reader below.
        ASSERT_TRUE(whole.ok) << whole.error;
        EXPECT_EQ(whole.image.metadata.iccProfile, c.icc);
        EXPECT_EQ(whole.image.metadata.xmp, c.xmp);
        const zeltools::RowReaderResult rows = zeltools::OpenRowReader(png.data(), png.size());
        ASSERT_NE(rows.reader, nullptr) << rows.error;
        EXPECT_EQ(rows.reader->info().metadata.exif, c.exif);
    }
}

// In good the eXIf chunk starts at offset 33 and ends at 59. The first case keeps 43 bytes, so it
// has the length, the type and two bytes of the body; the last keeps 64, so the chunk is whole and
// only its successor is cut. Only a chunk that is complete may yield Exif data.
TEST(PngMetadata, DamagedChunkListsEndTheWalkSafely) {
    const Bytes good = PngWith(Chunk("eXIf", kExif), {});
    struct Damage {
        const char* name;
        // Called inside the loop. The lambdas hold good by reference, so it must outlive the
        // table.
        std::function<Bytes()> make;
        bool exifFound;
    };
    const Damage damages[] = {
        {"cut inside the eXIf chunk", [&] { return Bytes(good.begin(), good.begin() + 8 + 25 + 10); }, false},
        {"a length past the end",
         [&] {
             Bytes b = good;
             // The length becomes 0x7F00000E, far past the end of the file but still within the 31
             // bits PNG allows, so it has to be caught by comparing it with the bytes left.
             b[8 + 25] = 0x7F;  // the eXIf length's top byte
             return b;
         },
         false},
        {"no signature", [&] { return Bytes(good.begin() + 8, good.end()); }, false},
        {"signature alone", [&] { return Bytes(good.begin(), good.begin() + 8); }, false},
        {"nothing", [] { return Bytes{}; }, false},
        {"cut after the eXIf chunk", [&] { return Bytes(good.begin(), good.begin() + 8 + 25 + 12 + 14 + 5); },
         true},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        const Bytes b = d.make();
        const zeltools::Metadata m = zeltools::ReadPngMetadata(b.data(), b.size());
        EXPECT_EQ(!m.exif.empty(), d.exifFound);
        EXPECT_TRUE(m.iccProfile.empty() && m.xmp.empty());
    }
}

// The APP1, APP2 and COM segments libjpeg reads from a JPEG file.
struct Markers {
    Bytes icc;  // the APP2 chunks joined
    int iccChunks = 0;
    Bytes exif;
    Bytes xmp;
};

// Parses the header only, with no pixels decoded, and sorts the saved segments by marker and first
// byte. Errors go to libjpeg's standard handler, which ends the process on a fatal one, so a
// stream without a readable header stops the whole test program.
Markers ReadMarkers(const Bytes& jpeg) {
    Markers found;
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    // Must come before jpeg_read_header, since libjpeg otherwise skips these segments unsaved.
    // 0xFFFF is the largest length a segment can have, so none is truncated.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
            const Bytes data(m->data, m->data + m->data_length);
            // The 14 bytes are a 12-byte identifier, the segment's number and the count. Segments
            // are joined in file order without a look at the numbers.
            if (m->marker == JPEG_APP0 + 2 && data.size() > 14) {
                found.icc.insert(found.icc.end(), data.begin() + 14, data.end());
                ++found.iccChunks;
            } else if (m->marker == JPEG_APP0 + 1 && data.size() > 6 && data[0] == 'E') {
                // Skips the 6-byte Exif identifier. Its first letter E tells it from XMP, which
                // shares APP1 and has a 29-byte identifier, dropped in the next branch.
                found.exif.assign(data.begin() + 6, data.end());
            } else if (m->marker == JPEG_APP0 + 1 && data.size() > 29) {
                found.xmp.assign(data.begin() + 29, data.end());
            }
        }
    }
    // Frees the marker list too, which is why the data was copied out above.
    jpeg_destroy_decompress(&info);
    return found;
}

// Runs the program over one PNG with all three kinds of metadata, then compares the segments and,
// for the baseline runs, the whole streams.
TEST(ZeljpegMetadata, CarriedOverUnlessStripped) {
    ScratchDir dir("zeljpeg-metadata");
    const Bytes png = PngWith(Concat({Chunk("iCCP", IccpBody(kProfile)), Chunk("eXIf", kExif)}),
                              Chunk("iTXt", ItxtBody(kXmp, true)), 70, 50);
    WriteFile(dir / "in.png", png);
    struct Run {
        std::vector<std::string> args;
        bool carried;
    };
    const Run runs[] = {
        {{"in.png", "-o", "default.jpg"}, true},
        {{"--keep-metadata", "in.png", "-o", "keep.jpg"}, true},
        {{"--strips", "16", "in.png", "-o", "strips.jpg"}, true},
        {{"--strips", "16", "-p", "in.png", "-o", "progressive.jpg"}, true},
        {{"--strip-metadata", "in.png", "-o", "stripped.jpg"}, false},
        {{"--strip-metadata", "--strips", "8", "in.png", "-o", "stripped-strips.jpg"}, false},
    };
    // One reference stream for each outcome, compared in size after the loop. Marker and length
    // take 4 bytes a segment; with the identifiers that makes 18 for each of the three APP2
    // segments, 10 for Exif and 33 for XMP.
    Bytes carriedBytes, strippedBytes;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args.back());
        const clitest::RunResult run = RunZeljpeg(r.args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes jpeg = ReadFile(dir / r.args.back());
        const Markers m = ReadMarkers(jpeg);
        if (r.carried) {
            EXPECT_EQ(m.icc, kProfile);
            // 150000 bytes at up to 65519 a segment.
            EXPECT_EQ(m.iccChunks, 3);
            EXPECT_EQ(m.exif, kExif);
            EXPECT_EQ(m.xmp, kXmp);
        } else {
            EXPECT_TRUE(m.icc.empty() && m.exif.empty() && m.xmp.empty());
        }
        // Progressive coding gives a different stream for the same picture, so only its metadata
        // is checked.
        if (r.args.back() == std::string("progressive.jpg")) continue;
        Bytes& same = r.carried ? carriedBytes : strippedBytes;
        // The first run of a kind sets the reference and compares equal to itself; later ones are
        // held against it.
        if (same.empty()) same = jpeg;
        EXPECT_EQ(jpeg, same) << "whole and strips differ";
    }
    // The streams differ by the segments alone.
    EXPECT_EQ(carriedBytes.size(), strippedBytes.size() + (kProfile.size() + 3 * 18) +
                                       (kExif.size() + 10) + (kXmp.size() + 33));
    const clitest::RunResult bad = RunZeljpeg({"--strip-metadata=yes", "in.png"}, dir.path());
    // The option takes no value, so giving it one must be refused as a usage error.
    EXPECT_EQ(bad.status, 2);
}

// A zlib stream of `size` zero bytes (a multiple of 1 MiB), made without
// compressing them: after a full flush the coder starts afresh, so every
// further megabyte codes to the same bytes, repeated here.
Bytes ZeroBomb(std::uint64_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    const Bytes zeros(1 << 20);
    // Feeds one block of zeros, or nothing when finishing, and returns just the bytes that came
    // out. The result is checked against Z_STREAM_ERROR alone because a finishing call returns
    // Z_STREAM_END, not Z_OK.
    auto code = [&](int flush, std::size_t n) {
        Bytes out(n + 1024);
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(flush == Z_FINISH ? 0 : zeros.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    // This first piece also carries the zlib header, so it cannot be repeated; the second starts
    // right after a full flush and can.
    Bytes stream = code(Z_FULL_FLUSH, zeros.size());
    const Bytes megabyte = code(Z_FULL_FLUSH, zeros.size());
    Bytes end = code(Z_FINISH, 0);
    deflateEnd(&z);
    for (std::uint64_t done = 2 << 20; done < size; done += 1 << 20) {
        stream.insert(stream.end(), megabyte.begin(), megabyte.end());
    }
    // The checksum of the whole: Adler-32 of n zeros is (n mod 65521) << 16 | 1.
    const std::uint32_t adler = static_cast<std::uint32_t>((size % 65521) << 16 | 1);
    // deflate closed the stream with the checksum of what it was fed itself, so those last four
    // bytes are overwritten, high byte first.
    for (int i = 0; i < 4; ++i) end[end.size() - 4 + i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
    stream.insert(stream.end(), end.begin(), end.end());
    return stream;
}

// Metadata the JPEG cannot take, huge or many, is left out with a warning
// line that names the part and its limit, and costs little time: inflating
// stops at the limit, and only the first packet of a kind is inflated.
TEST(ZeljpegMetadata, EveryPartLeftOutIsNamedWithItsLimitQuickly) {
    ScratchDir dir("zeljpeg-metadata-large");
    // The operand is 64 bits wide because 4 << 30 does not fit an int. Two cases below share the
    // result.
    const Bytes zerosOf4GiB = ZeroBomb(std::uint64_t{4} << 30);
    // The five bytes are the key's terminator, the compressed flag, method 0, and the terminators
    // of an empty language and an empty translated keyword.
    const Bytes xmpBomb = Concat({Text("XML:com.adobe.xmp"), Bytes{0, 1, 0, 0, 0}, ZeroBomb(64 << 20)});
    Bytes manyBombs;
    const Bytes bombChunk = Chunk("iTXt", xmpBomb);
    for (int i = 0; i < 300; ++i) manyBombs.insert(manyBombs.end(), bombChunk.begin(), bombChunk.end());
    Bytes justTooLargeXmp = Text("<x:xmpmeta>");
    // One byte over the limit, the smallest size to be refused. Spaces compress well, so the
    // excess shows only on inflating.
    justTooLargeXmp.resize(zel::kXmpMaxBytes + 1, ' ');
    struct Case {
        const char* name;
        Bytes chunks;
        // In the order they must appear, without the program's prefix, which is added before
        // comparing.
        std::vector<std::string> warnings;
        bool exifKept;
    };
    // The limits follow from the segments. A profile has at most 255 segments of 65519 bytes,
    // 16707345 in all, as its segment number is a single byte. XMP must fit one segment: 65535 - 2
    // - 29 = 65504.
    const Case cases[] = {
        {"an iCCP inflating to 4 GiB",
         Concat({Chunk("iCCP", Concat({Text("bomb"), Bytes{0, 0}, zerosOf4GiB})), Chunk("eXIf", kExif)}),
         {"in.png: iCCP profile left out: it inflates past its limit of 16707345 bytes"}, true},
        {"an XMP iTXt inflating to 4 GiB",
         Chunk("iTXt", Concat({Text("XML:com.adobe.xmp"), Bytes{0, 1, 0, 0, 0}, zerosOf4GiB})),
         {"in.png: iTXt XMP packet left out: it inflates past its limit of 65504 bytes"}, false},
        {"300 XMP bombs", manyBombs,
         {"in.png: iTXt XMP packet left out: it inflates past its limit of 65504 bytes",
          "in.png: 299 more iTXt XMP packet(s) left out: a JPEG takes the first only"}, false},
        {"an XMP one byte too large", Chunk("iTXt", ItxtBody(justTooLargeXmp, true)),
         {"in.png: iTXt XMP packet left out: it inflates past its limit of 65504 bytes"}, false},
        {"a 5 MB eXIf", Chunk("eXIf", Bytes(5 << 20, 7)),
         {"in.png: eXIf data of 5242880 bytes left out: more than its limit of 65533 bytes"}, false},
        {"a 3 MB eXIf beside a good XMP", Concat({Chunk("eXIf", Bytes(3 << 20, 7)), Chunk("iTXt", ItxtBody(kXmp, true))}),
         {"in.png: eXIf data of 3145728 bytes left out: more than its limit of 65533 bytes"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tEXt chunk is there in every case and must cause no warning, since stderr is
        // compared as a whole. The explicit length 10 keeps the zero between the keyword and its
        // text.
        WriteFile(dir / "in.png", PngWith(c.chunks, Chunk("tEXt", Text(std::string("Software\0x", 10)))));
        for (const char* strips : {"0", "16"}) {
            // A steady clock, so that a change of the system time cannot upset the limit. The span
            // includes starting the shell and the program.
            const auto start = std::chrono::steady_clock::now();
            const std::vector<std::string> args =
                std::string(strips) == "0" ? std::vector<std::string>{"-f", "in.png", "-o", "out.jpg"}
                                           : std::vector<std::string>{"-f", "--strips", strips, "in.png", "-o", "out.jpg"};
            const clitest::RunResult run = RunZeljpeg(args, dir.path());
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_LT(seconds, 1.0);
            std::string expected;
            for (const std::string& w : c.warnings) expected += "zeljpeg: warning: " + w + "\n";
            // Equality, not a search: a missing, extra or reordered line fails.
            EXPECT_EQ(run.err, expected);
            const Markers m = ReadMarkers(ReadFile(dir / "out.jpg"));
            EXPECT_TRUE(m.icc.empty());
            EXPECT_EQ(m.exif, c.exifKept ? kExif : Bytes{});
            // The expectation hangs on the case's name, so renaming the case with "good XMP" in it
            // changes what is checked.
            EXPECT_EQ(m.xmp, std::string(c.name).find("good XMP") != std::string::npos ? kXmp : Bytes{});
        }
        // Nothing is said when no metadata is wanted.
        const clitest::RunResult stripped = RunZeljpeg({"-f", "--strip-metadata", "in.png", "-o", "out.jpg"}, dir.path());
        EXPECT_EQ(stripped.status, 0);
        EXPECT_EQ(stripped.err, "");
    }
    // The limits are in the usage text.
    const clitest::RunResult help = RunZeljpeg({"--help"}, dir.path());
    // Spelled out here as in the warnings above, so a changed limit has to be changed in both
    // places.
    for (const char* limit : {"16707345", "65533", "65504"}) EXPECT_NE(help.out.find(limit), std::string::npos) << limit;
}

}  // namespace
