// A PNG's metadata, from the file to the JPEG: ReadPngMetadata on good and
// damaged chunks, and zeljpeg carrying iCCP, eXIf and iTXt XMP over into
// APP2, APP1 and APP1 segments (--keep-metadata, the default), or not
// (--strip-metadata), the same bytes whole or by strips.
#include <gtest/gtest.h>

#include <zlib.h>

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

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Deflate(const Bytes& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

Bytes Chunk(const char* type, const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), body.data(),
                            static_cast<uInt>(body.size()));
    Bytes c(12 + body.size());
    for (int i = 0; i < 4; ++i) {
        c[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        c[4 + i] = static_cast<std::uint8_t>(type[i]);
        c[8 + body.size() + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    std::copy(body.begin(), body.end(), c.begin() + 8);
    return c;
}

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

Bytes IccpBody(const Bytes& profile, const std::string& name = "sRGB") {
    return Concat({Text(name), Bytes{0, 0}, Deflate(profile)});
}

Bytes ItxtBody(const Bytes& xmp, bool compressed, const std::string& key = "XML:com.adobe.xmp") {
    return Concat({Text(key), Bytes{0, static_cast<std::uint8_t>(compressed ? 1 : 0), 0},
                   Text("en"), Bytes{0}, Bytes{0}, compressed ? Deflate(xmp) : xmp});
}

// A PNG with chunks put after IHDR (before the image data) and before IEND.
Bytes PngWith(const Bytes& beforeData, const Bytes& afterData, std::uint32_t width = 40,
              std::uint32_t height = 30) {
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(width, height);
    Bytes png = clitest::MakePng(picture, 2 /* RGB */, 8).bytes;
    const std::size_t afterIhdr = 8 + 25;
    const std::size_t iend = png.size() - 12;
    return Concat({Bytes(png.begin(), png.begin() + afterIhdr), beforeData,
                   Bytes(png.begin() + afterIhdr, png.begin() + iend), afterData,
                   Bytes(png.begin() + iend, png.end())});
}

const Bytes kProfile = [] {
    Bytes p(150000);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
    return p;
}();
const Bytes kExif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
const Bytes kXmp = Text("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");

TEST(PngMetadata, ReadsWhatTheChunksHold) {
    struct Case {
        const char* name;
        Bytes before, after;
        Bytes icc, exif, xmp;
    };
    const Bytes corrupt = Concat({Text("sRGB"), Bytes{0, 0, 0x78, 0x9C, 1, 2, 3}});
    const Bytes full = IccpBody(kProfile);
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
         {}, {}, kXmp},
        {"corrupt iCCP data is left out", Chunk("iCCP", corrupt), Chunk("eXIf", kExif), {}, kExif, {}},
        {"an iCCP without a name is left out", Chunk("iCCP", IccpBody(kProfile, "")), {}, {}, {}, {}},
        {"an iCCP cut short is left out", Chunk("iCCP", cut), {}, {}, {}, {}},
        {"compressed XMP with an unknown method is left out", {},
         Chunk("iTXt", Concat({Text("XML:com.adobe.xmp"), Bytes{0, 1, 7}, Bytes{0, 0}, Deflate(kXmp)})),
         {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = PngWith(c.before, c.after);
        const zeltools::Metadata m = zeltools::ReadPngMetadata(png.data(), png.size());
        EXPECT_EQ(m.iccProfile, c.icc);
        EXPECT_EQ(m.exif, c.exif);
        EXPECT_EQ(m.xmp, c.xmp);
        // The whole-image reader and the row reader give the same.
        const zeltools::ReadResult whole = zeltools::ReadImage(png.data(), png.size());
        ASSERT_TRUE(whole.ok) << whole.error;
        EXPECT_EQ(whole.image.metadata.iccProfile, c.icc);
        EXPECT_EQ(whole.image.metadata.xmp, c.xmp);
        const zeltools::RowReaderResult rows = zeltools::OpenRowReader(png.data(), png.size());
        ASSERT_NE(rows.reader, nullptr) << rows.error;
        EXPECT_EQ(rows.reader->info().metadata.exif, c.exif);
    }
}

TEST(PngMetadata, DamagedChunkListsEndTheWalkSafely) {
    const Bytes good = PngWith(Chunk("eXIf", kExif), {});
    struct Damage {
        const char* name;
        std::function<Bytes()> make;
        bool exifFound;
    };
    const Damage damages[] = {
        {"cut inside the eXIf chunk", [&] { return Bytes(good.begin(), good.begin() + 8 + 25 + 10); }, false},
        {"a length past the end",
         [&] {
             Bytes b = good;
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

Markers ReadMarkers(const Bytes& jpeg) {
    Markers found;
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
        for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
            const Bytes data(m->data, m->data + m->data_length);
            if (m->marker == JPEG_APP0 + 2 && data.size() > 14) {
                found.icc.insert(found.icc.end(), data.begin() + 14, data.end());
                ++found.iccChunks;
            } else if (m->marker == JPEG_APP0 + 1 && data.size() > 6 && data[0] == 'E') {
                found.exif.assign(data.begin() + 6, data.end());
            } else if (m->marker == JPEG_APP0 + 1 && data.size() > 29) {
                found.xmp.assign(data.begin() + 29, data.end());
            }
        }
    }
    jpeg_destroy_decompress(&info);
    return found;
}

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
    Bytes carriedBytes, strippedBytes;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args.back());
        const clitest::RunResult run = RunZeljpeg(r.args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes jpeg = ReadFile(dir / r.args.back());
        const Markers m = ReadMarkers(jpeg);
        if (r.carried) {
            EXPECT_EQ(m.icc, kProfile);
            EXPECT_EQ(m.iccChunks, 3);
            EXPECT_EQ(m.exif, kExif);
            EXPECT_EQ(m.xmp, kXmp);
        } else {
            EXPECT_TRUE(m.icc.empty() && m.exif.empty() && m.xmp.empty());
        }
        if (r.args.back() == std::string("progressive.jpg")) continue;
        Bytes& same = r.carried ? carriedBytes : strippedBytes;
        if (same.empty()) same = jpeg;
        EXPECT_EQ(jpeg, same) << "whole and strips differ";
    }
    // The streams differ by the segments alone.
    EXPECT_EQ(carriedBytes.size(), strippedBytes.size() + (kProfile.size() + 3 * 18) +
                                       (kExif.size() + 10) + (kXmp.size() + 33));
    const clitest::RunResult bad = RunZeljpeg({"--strip-metadata=yes", "in.png"}, dir.path());
    EXPECT_EQ(bad.status, 2);
}

TEST(ZeljpegMetadata, PartsTooLargeForAJpegAreLeftOutWithANote) {
    ScratchDir dir("zeljpeg-metadata-large");
    Bytes xmp = Text("<x:xmpmeta>");
    xmp.resize(zel::kXmpMaxBytes + 1, ' ');
    const Bytes png = PngWith(Chunk("eXIf", kExif), Chunk("iTXt", ItxtBody(xmp, true)));
    WriteFile(dir / "in.png", png);
    const clitest::RunResult run = RunZeljpeg({"in.png", "-o", "out.jpg"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE((run.out + run.err).find("XMP of 65505 bytes left out"), std::string::npos) << run.out << run.err;
    const Markers m = ReadMarkers(ReadFile(dir / "out.jpg"));
    EXPECT_EQ(m.exif, kExif);
    EXPECT_TRUE(m.xmp.empty());
}

}  // namespace
