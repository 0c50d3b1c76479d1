// Writes JPEG files with metadata through zel/jpeg_encoder.hpp, for a test
// that reads them back with Pillow (test_metadata_pillow.py):
//
//   zel_metadata_writer DIR
//
// DIR gets plain.jpg (no metadata) and the same image with an ICC profile
// of 300000 bytes (five APP2 segments), EXIF, XMP and a comment, written
// three ways: meta.jpg (in memory), meta-file.jpg (encode_to_file) and
// meta-strips.jpg (a strip encoder to the file); beside them the parts as
// given: icc.bin, exif.bin, xmp.xml, comment.txt.
#include <cstdio>
#include <string>
#include <vector>

#include "zel/jpeg_encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The close is the left operand, so it runs even after a short write and the handle is released
// either way. A close that fails also counts as a failed save, because buffered bytes may reach
// the disk only then. An empty vector gives 0 == 0 and leaves an empty file.
bool Save(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Little-endian TIFF with one IFD: Make "ZelTest", Orientation 6,
// Software "zel_metadata_writer".
Bytes Exif() {
    // Byte order mark, the magic number 42, the offset 8 of the IFD, and then its entry count of
    // 3. That count has to match the number of entry() calls below.
    Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
    // Appends one 12-byte IFD entry, low byte first. The high byte of the type and the upper half
    // of the count are fixed at zero, so count must stay below 65536.
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        const std::uint8_t e[12] = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                                    static_cast<std::uint8_t>(type), 0,
                                    static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8), 0, 0,
                                    static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                    static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        t.insert(t.end(), e, e + 12);
    };
    const std::string make = "ZelTest";
    const std::string software = "zel_metadata_writer";
    // This is 10 + 36 + 4 = 50, where the Make string starts. It takes 8 bytes with its
    // terminator, so Software starts at 58 and the whole block is 78 bytes. Another entry moves
    // both offsets.
    const std::uint32_t data = 10 + 3 * 12 + 4;  // after the IFD and its next-IFD offset
    // Type 2 is ASCII: the count includes the terminating zero, and a string of more than four
    // bytes is stored elsewhere with its offset in the value field. TIFF wants entries in
    // ascending tag order.
    entry(0x010F, 2, static_cast<std::uint32_t>(make.size() + 1), data);
    // A single SHORT fits in the entry itself, so the value field holds 6 and not an offset.
    entry(0x0112, 3, 1, 6);
    entry(0x0131, 2, static_cast<std::uint32_t>(software.size() + 1),
          data + static_cast<std::uint32_t>(make.size() + 1));
    // A next-IFD offset of zero ends the chain.
    t.insert(t.end(), 4, 0);
    t.insert(t.end(), make.begin(), make.end());
    t.push_back(0);
    t.insert(t.end(), software.begin(), software.end());
    t.push_back(0);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // Neither side is a multiple of 8, so the right and bottom edges end in partial blocks.
    constexpr std::uint32_t w = 83, h = 61;
    Bytes rgb(std::size_t{w} * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            // The gradients stay within a byte: red reaches 82 * 3 = 246 and blue 60 * 4 = 240.
            p[0] = static_cast<std::uint8_t>(x * 3);
            p[1] = static_cast<std::uint8_t>(((x / 6 + y / 5) % 2) ? 200 : 50);
            p[2] = static_cast<std::uint8_t>(y * 4);
        }
    }
    const zel::ImageView view{rgb.data(), w, h, 3 * w, zel::PixelFormat::rgb};
    zel::EncodeOptions plain;
    plain.quality = 90;
    zel::EncodeOptions meta = plain;
    // An APP2 segment holds at most 65535 - 2 - 14 = 65519 profile bytes, after its length field
    // and the ICC marker header, so 300000 bytes need five.
    meta.icc_profile.resize(300000);
    std::uint32_t v = 12345;
    // The unsigned state wraps at 32 bits by definition and the seed is fixed, so every run makes
    // the same profile. The shift takes higher bits because the low bits of such a generator
    // repeat quickly.
    for (auto& b : meta.icc_profile) b = static_cast<std::uint8_t>((v = v * 1103515245u + 12345u) >> 16);
    meta.exif = Exif();
    const std::string xmp = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>"
                            "<?xpacket end=\"w\"?>";
    meta.xmp.assign(xmp.begin(), xmp.end());
    const std::string comment = "made by zel_metadata_writer";
    meta.comment.assign(comment.begin(), comment.end());

    auto a = zel::encode(view, plain);
    auto b = zel::encode(view, meta);
    if (!a || !b) {
        std::fprintf(stderr, "encode: %s\n", (!a ? a.error() : b.error()).message.c_str());
        return 1;
    }
    auto c = zel::encode_to_file(view, meta, dir + "/meta-file.jpg");
    if (!c) {
        std::fprintf(stderr, "encode_to_file: %s\n", c.error().message.c_str());
        return 1;
    }
    auto strips = zel::StripEncoder::to_file(dir + "/meta-strips.jpg", w, h, 3 * w, zel::PixelFormat::rgb, meta, 16);
    // The step equals the 16 passed to to_file. The strips start at rows 0, 16, 32 and 48, and the
    // last has 61 - 48 = 13 rows. If opening failed, the condition keeps value() from being
    // called.
    for (std::uint32_t y = 0; strips && y < h; y += 16) {
        if (!strips.value().write(rgb.data() + std::size_t{y} * 3 * w, std::min(16u, h - y))) break;
    }
    if (!strips || !strips.value().finish()) {
        std::fprintf(stderr, "strips to a file failed\n");
        return 1;
    }
    // The chain stops at the first file that cannot be saved; files written before it stay in the
    // directory.
    const bool saved = Save(dir + "/plain.jpg", a.value()) && Save(dir + "/meta.jpg", b.value()) &&
                       Save(dir + "/icc.bin", meta.icc_profile) && Save(dir + "/exif.bin", meta.exif) &&
                       Save(dir + "/xmp.xml", meta.xmp) && Save(dir + "/comment.txt", meta.comment);
    if (!saved) {
        std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
