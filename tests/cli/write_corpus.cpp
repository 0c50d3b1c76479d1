// Writes a corpus of every kind of input zeljpeg reads into a folder, for
// comparing the command of one platform with another's (the Windows
// zeljpeg.exe under Wine with the Linux build, scripts/test-windows-kit.sh):
//
//   zel_write_corpus DIR
//
// PNG of every colour type and bit depth, with alpha or tRNS, interlaced,
// with a density; PNM P4, P5 and P6 of 8 and 16 bits; BMP of 1, 8, 24 and
// 32 bits, both row orders, every header size; a PNG carrying an ICC
// profile, EXIF and XMP; and the bundled photograph.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one PNG chunk: a 4-byte big-endian body length, the 4-letter type, the body, then a
// 4-byte big-endian CRC, which makes 12 bytes of framing. A 26-byte body gives 38 bytes, with the
// body at 8 to 33 and the CRC at 34 to 37. The type must supply at least four characters.
Bytes Chunk(const char* type, const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    // The CRC covers the type and the body but not the length; the first call's result seeds the
    // second, as if the two were one run of bytes.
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

// The PNG with an iCCP and an eXIf chunk after IHDR and an iTXt XMP chunk
// before IEND.
Bytes WithMetadata(const Bytes& png) {
    // 70000 bytes are more than a single JPEG marker segment can hold, so a profile of this size
    // has to be split to be carried into a JPEG whole.
    Bytes profile(70000);
    // The i >> 8 term shifts the pattern by one every 256 bytes: byte 0 is 0 and byte 256 is 1,
    // where i * 31 alone would repeat exactly.
    for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    // packed goes into compress2 as the room available and comes back as the size used, hence the
    // resize to the bound before the call and the trim after it.
    uLongf packed = compressBound(static_cast<uLong>(profile.size()));
    Bytes iccp = {'c', 'o', 'r', 'p', 'u', 's', 0, 0};
    const std::size_t head = iccp.size();
    iccp.resize(head + packed);
    compress2(iccp.data() + head, &packed, profile.data(), static_cast<uLong>(profile.size()), 9);
    iccp.resize(head + packed);
    const Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    const std::string key = "XML:com.adobe.xmp";
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
    Bytes itxt(key.begin(), key.end());
    // After the keyword: its terminator, the compression flag and method (text not compressed),
    // then the terminators of an empty language tag and an empty translated keyword.
    itxt.insert(itxt.end(), {0, 0, 0, 0, 0});
    itxt.insert(itxt.end(), xmp.begin(), xmp.end());
    // The 8-byte signature and the IHDR chunk, 13 bytes of data plus 12 of framing. PNG wants iCCP
    // ahead of the palette and the image data, which this position ensures.
    const std::size_t afterIhdr = 8 + 25;
    Bytes out(png.begin(), png.begin() + afterIhdr);
    for (const Bytes& c : {Chunk("iCCP", iccp), Chunk("eXIf", exif)}) out.insert(out.end(), c.begin(), c.end());
    // The last 12 bytes are IEND, a chunk without a body, so the input must end exactly there with
    // nothing trailing.
    out.insert(out.end(), png.begin() + afterIhdr, png.end() - 12);
    const Bytes x = Chunk("iTXt", itxt);
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), png.end() - 12, png.end());
    return out;
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 when the sample cannot be copied, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR SAMPLE_PNG\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    // Neither side is a multiple of 8, so blocks at the right and bottom edges are partial, and
    // packed rows need padding: 75 pixels at 24 bits take 225 bytes, which BMP pads to 228.
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(75, 53);
    // Seven rows are fewer than one 8x8 block is high.
    const zeltest::RgbImage small = zeltest::MakeTestPicture(19, 7);
    auto put = [&](const std::string& name, const Bytes& bytes) { clitest::WriteFile(dir / name, bytes); };

    struct Png {
        const char* name;
        int colorType;
        int depth;
        bool alpha;
        bool interlaced;
        // Pixels per metre: 3780 is about 96 dpi, 11811 about 300.
        std::uint32_t ppm;
    };
    // Each name becomes a file name, so it must stay unique among the PNGs written here.
    const Png pngs[] = {
        {"grey1", 0, 1, false, false, 0},      {"grey2", 0, 2, false, false, 0},
        {"grey4", 0, 4, false, false, 0},      {"grey8", 0, 8, false, false, 3780},
        {"grey16", 0, 16, false, false, 0},    {"grey8-trns", 0, 8, true, false, 0},
        {"grey1-trns", 0, 1, true, false, 0},  {"grey-alpha8", 4, 8, true, false, 0},
        {"grey-alpha16", 4, 16, true, false, 0}, {"rgb8", 2, 8, false, false, 11811},
        {"rgb16", 2, 16, false, false, 0},     {"rgb8-trns", 2, 8, true, false, 0},
        {"rgba8", 6, 8, true, false, 0},       {"rgba16", 6, 16, true, false, 0},
        {"palette1", 3, 1, false, false, 0},   {"palette2", 3, 2, false, false, 0},
        {"palette4", 3, 4, false, false, 0},   {"palette8", 3, 8, false, false, 0},
        {"palette8-trns", 3, 8, true, false, 0}, {"palette1-trns", 3, 1, true, false, 0},
        {"rgb8-interlaced", 2, 8, false, true, 0}, {"rgba8-interlaced", 6, 8, true, true, 0},
        {"grey1-interlaced", 0, 1, false, true, 0}, {"palette4-interlaced", 3, 4, false, true, 0},
    };
    for (const Png& p : pngs) {
        put(std::string(p.name) + ".png",
            clitest::MakePng(picture, p.colorType, p.depth, p.alpha, p.interlaced, p.ppm).bytes);
    }
    put("rgb8-small.png", clitest::MakePng(small, 2, 8).bytes);
    put("rgb8-metadata.png", WithMetadata(clitest::MakePng(picture, 2, 8).bytes));

    put("pbm.pbm", clitest::MakePnm(picture, 4).bytes);
    put("pgm.pgm", clitest::MakePnm(picture, 5).bytes);
    put("pgm16.pgm", clitest::MakePnm(picture, 5, 65535).bytes);
    // A maxval above 255 takes two bytes a sample, and 1000 does not fill them: 500 is mid-grey,
    // yet its high byte is just 1, so a reader must scale by the maxval.
    put("pgm1000.pgm", clitest::MakePnm(picture, 5, 1000).bytes);
    put("ppm.ppm", clitest::MakePnm(picture, 6).bytes);
    put("ppm16.ppm", clitest::MakePnm(picture, 6, 65535).bytes);

    struct Bmp {
        const char* name;
        int bits;
        bool topDown;
        int palette;
        std::uint32_t header;
        bool bitfields;
    };
    const Bmp bmps[] = {
        {"bmp1-bw", 1, false, 0, 40, false},      {"bmp1-wb", 1, false, 1, 40, false},
        {"bmp1-colour", 1, true, 2, 40, false},   {"bmp8-ramp", 8, false, 0, 40, false},
        {"bmp8-shades", 8, false, 1, 40, false},  {"bmp8-colour", 8, true, 2, 40, false},
        {"bmp24", 24, false, 0, 40, false},       {"bmp24-topdown", 24, true, 0, 40, false},
        {"bmp24-os2", 24, false, 0, 12, false},   {"bmp32", 32, false, 0, 40, false},
        {"bmp32-topdown-v4", 32, true, 0, 108, false}, {"bmp32-v5", 32, false, 0, 124, false},
        {"bmp32-bitfields", 32, false, 0, 40, true},
    };
    for (const Bmp& b : bmps) {
        // 2835 pixels per metre is about 72 dpi; the 12-byte header has no field for it.
        put(std::string(b.name) + ".bmp", clitest::MakeBmp(picture, b.bits, b.topDown, b.palette, b.header,
                                                           b.bitfields, 2835).bytes);
    }
    std::error_code ec;
    // Overwriting lets the program run again into the same folder, and the error code turns a
    // failed copy into a message instead of an exception.
    fs::copy_file(argv[2], dir / "astronaut.png", fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "cannot copy %s: %s\n", argv[2], ec.message().c_str());
        return 1;
    }
    return 0;
}
