// Optimized Huffman tables: the tables are valid length-limited prefix
// codes; an optimized stream decodes (libjpeg-turbo) to exactly the pixels
// of the default one in every layout and is smaller; threads and strips
// give the bytes of one whole-image call; streams the re-coder cannot take
// are refused, not misread. The optimized encode from the coefficients
// (ZelJpegOptimizeEncode, under the C++ layer here) writes the re-coder's
// bytes on every backend and refuses what ZelJpegEncoderToStr refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/jpeg_decode.h"
#include "test_files.h"
#include "ZelJpegOptimize.h"
#include "zel/jpeg_encoder.hpp"

namespace {

using zel::detail::BuildOptimalTable;
using zel::detail::DeriveCodes;
using zel::detail::HuffmanSpec;
using zel::detail::SymbolCounts;

// What every table must be: at most 16 bits (BITS has no room for more),
// Kraft sum below 1, no code of all 1-bits, each counted symbol once and
// no other, and no symbol with a longer code than a rarer one.
void ExpectValidTable(const HuffmanSpec& spec, const SymbolCounts* counts, const std::string& what) {
    SCOPED_TRACE(what);
    std::uint32_t kraft = 0;  // in units of 2^-16
    int total = 0;
    for (int l = 1; l <= 16; ++l) {
        kraft += std::uint32_t{spec.bits[static_cast<std::size_t>(l)]} << (16 - l);
        total += spec.bits[static_cast<std::size_t>(l)];
    }
    EXPECT_EQ(total, spec.count);
    EXPECT_LT(kraft, 1u << 16);
    const zel::detail::HuffmanCodes codes = DeriveCodes(spec);
    std::vector<int> seen(256, 0);
    for (int i = 0; i < spec.count; ++i) {
        const std::uint8_t v = spec.huffval[static_cast<std::size_t>(i)];
        ++seen[v];
        const int length = codes.length[v];
        ASSERT_GE(length, 1);
        ASSERT_LE(length, 16);
        EXPECT_NE(codes.code[v], (1u << length) - 1) << "symbol " << int(v) << " has an all-ones code";
    }
    for (int v = 0; v < 256; ++v) {
        EXPECT_LE(seen[static_cast<std::size_t>(v)], 1) << "symbol " << v;
        if (counts != nullptr) {
            EXPECT_EQ(seen[static_cast<std::size_t>(v)], (*counts)[static_cast<std::size_t>(v)] != 0 ? 1 : 0)
                << "symbol " << v;
        }
    }
    if (counts == nullptr) return;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            if ((*counts)[static_cast<std::size_t>(a)] > (*counts)[static_cast<std::size_t>(b)] &&
                (*counts)[static_cast<std::size_t>(b)] != 0) {
                EXPECT_LE(codes.length[static_cast<std::size_t>(a)], codes.length[static_cast<std::size_t>(b)])
                    << "symbol " << a << " is more frequent than " << b;
            }
        }
    }
}

TEST(OptimalHuffman, TablesAreValidLengthLimitedCodes) {
    struct Case {
        const char* name;
        SymbolCounts counts;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto fill) {
        Case c{name, {}};
        fill(c.counts);
        cases.push_back(c);
    };
    add("one symbol", [](SymbolCounts& c) { c[0x11] = 5; });
    add("two symbols", [](SymbolCounts& c) { c[0] = 1; c[255] = 1000; });
    add("every symbol alike", [](SymbolCounts& c) { c.fill(7); });
    // Fibonacci counts make a Huffman tree as deep as there are symbols:
    // 30 of them need codes far past 16 bits until the lengths are limited.
    add("Fibonacci counts", [](SymbolCounts& c) {
        std::uint64_t a = 1, b = 1;
        for (int v = 0; v < 30; ++v) {
            c[static_cast<std::size_t>(v * 3)] = a;
            const std::uint64_t next = a + b;
            a = b;
            b = next;
        }
    });
    add("powers of two over 60 symbols", [](SymbolCounts& c) {
        for (int v = 0; v < 60; ++v) c[static_cast<std::size_t>(v + 100)] = std::uint64_t{1} << (v % 40);
    });
    add("AC-like counts", [](SymbolCounts& c) {
        for (int v = 0; v < 256; ++v) {
            if ((v & 15) == 0 && v != 0 && v != 0xF0) continue;  // no such AC symbols
            c[static_cast<std::size_t>(v)] = 1 + (1000000u >> ((v >> 4) + (v & 15)));
        }
    });
    for (const Case& c : cases) {
        const HuffmanSpec spec = BuildOptimalTable(c.counts);
        ExpectValidTable(spec, &c.counts, c.name);
    }
    // Limiting had work to do: the skewed cases use the longest length.
    for (const char* name : {"Fibonacci counts", "powers of two over 60 symbols"}) {
        const auto it = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.name == std::string(name); });
        EXPECT_GT(BuildOptimalTable(it->counts).bits[16], 0) << name;
    }
    // Nothing counted: no table.
    EXPECT_EQ(BuildOptimalTable(SymbolCounts{}).count, 0);
}

// The DHT segments of a stream, each table checked as above.
int CheckStreamTables(const std::vector<std::uint8_t>& s) {
    int tables = 0;
    for (std::size_t at = 2; at + 4 <= s.size() && s[at] == 0xFF;) {
        const int marker = s[at + 1];
        if (marker == 0xD9) break;
        const std::size_t length = std::size_t{s[at + 2]} << 8 | s[at + 3];
        if (marker == 0xC4) {
            for (std::size_t p = at + 4; p < at + 2 + length;) {
                HuffmanSpec spec;
                for (int l = 1; l <= 16; ++l) spec.bits[static_cast<std::size_t>(l)] = s[p + std::size_t(l)];
                for (int l = 1; l <= 16; ++l) spec.count += spec.bits[static_cast<std::size_t>(l)];
                std::copy(s.begin() + std::ptrdiff_t(p + 17), s.begin() + std::ptrdiff_t(p + 17) + spec.count,
                          spec.huffval.begin());
                ExpectValidTable(spec, nullptr, "table in the stream");
                p += 17 + std::size_t(spec.count);
                ++tables;
            }
        }
        at += 2 + length;
        if (marker == 0xDA) {  // past the entropy-coded data to the next marker
            while (at + 1 < s.size() && !(s[at] == 0xFF && s[at + 1] != 0)) ++at;
        }
    }
    return tables;
}

zeltest::RgbImage Crop(const zeltest::RgbImage& from, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                       std::uint32_t h) {
    zeltest::RgbImage out{w, h, {}};
    for (std::uint32_t r = 0; r < h; ++r) {
        const auto* row = from.rgb.data() + (std::size_t{y + r} * from.width + x) * 3;
        out.rgb.insert(out.rgb.end(), row, row + std::size_t{w} * 3);
    }
    return out;
}

zel::ImageView View(const zeltest::RgbImage& p) {
    return zel::ImageView{p.rgb.data(), p.width, p.height, p.width * 3, zel::PixelFormat::rgb};
}

const zeltest::RgbImage& Photo() {
    static const zeltest::RgbImage photo = zeltest::LoadPng(zeltest::CorpusPath("astronaut.png"));
    return photo;
}

// The photograph mirrored into tiles up to w x h.
zeltest::RgbImage Tiled(std::uint32_t w, std::uint32_t h) {
    const zeltest::RgbImage& p = Photo();
    zeltest::RgbImage out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint32_t ty = (y / p.height) % 2 == 0 ? y % p.height : p.height - 1 - y % p.height;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t tx = (x / p.width) % 2 == 0 ? x % p.width : p.width - 1 - x % p.width;
            std::copy_n(p.rgb.data() + (std::size_t{ty} * p.width + tx) * 3, 3, out.rgb.data() + (std::size_t{y} * w + x) * 3);
        }
    }
    return out;
}

TEST(OptimizeCoding, SamePixelsInASmallerFileForEveryLayout) {
    ASSERT_GT(Photo().width, 0u);
    struct Layout {
        const char* name;
        int components;
        zel::Sampling sampling;
    };
    const Layout layouts[] = {{"grey", 1, zel::Sampling::s420},
                              {"4:2:0", 3, zel::Sampling::s420},
                              {"4:4:0", 3, zel::Sampling::s440},
                              {"4:4:4", 3, zel::Sampling::s444}};
    // Odd sizes leave padding blocks in the MCUs and partial block rows.
    const zeltest::RgbImage pictures[] = {Crop(Photo(), 90, 150, 333, 219), Crop(Photo(), 200, 100, 17, 17),
                                          Crop(Photo(), 40, 40, 1, 1)};
    for (const zeltest::RgbImage& picture : pictures) {
        for (const Layout& layout : layouts) {
            for (const bool progressive : {false, true}) {
                for (const int quality : {40, 90}) {
                    SCOPED_TRACE(std::string(layout.name) + (progressive ? " progressive " : " baseline ") +
                                 std::to_string(picture.width) + "x" + std::to_string(picture.height) + " q" +
                                 std::to_string(quality));
                    zel::EncodeOptions options;
                    options.components = layout.components;
                    options.sampling = layout.sampling;
                    options.progressive = progressive;
                    options.quality = quality;
                    auto plain = zel::encode(View(picture), options);
                    options.optimize_coding = true;
                    auto optimized = zel::encode(View(picture), options);
                    ASSERT_TRUE(plain && optimized) << (optimized ? "" : optimized.error().message);
                    EXPECT_LT(optimized.value().size(), plain.value().size());
                    const auto a = zeltest::DecodeJpeg(plain.value().data(), plain.value().size());
                    const auto b = zeltest::DecodeJpeg(optimized.value().data(), optimized.value().size());
                    ASSERT_TRUE(a.ok && b.ok) << b.error;
                    EXPECT_EQ(b.warnings, 0);
                    EXPECT_EQ(b.progressive, progressive);
                    EXPECT_TRUE(a.pixels == b.pixels);
                    EXPECT_GE(CheckStreamTables(optimized.value()), layout.components == 1 ? 2 : 4);
                    // The optimized encode (from the coefficients) is the
                    // re-coding of the default stream, to the byte.
                    std::vector<std::uint8_t> recoded;
                    std::string recodeError;
                    EXPECT_TRUE(zel::optimize_stream(plain.value().data(), plain.value().size(), recoded, &recodeError))
                        << recodeError;
                    EXPECT_TRUE(recoded == optimized.value());

                    // From a file: decoded twice, the input's scans kept.
                    std::FILE* in = std::tmpfile();
                    std::FILE* out = std::tmpfile();
                    ASSERT_TRUE(in != nullptr && out != nullptr);
                    std::fwrite(plain.value().data(), 1, plain.value().size(), in);
                    std::rewind(in);
                    std::string why;
                    EXPECT_TRUE(zel::optimize_stream(in, out, &why)) << why;
                    std::vector<std::uint8_t> fromFile(static_cast<std::size_t>(std::ftell(out)));
                    std::rewind(out);
                    EXPECT_EQ(std::fread(fromFile.data(), 1, fromFile.size(), out), fromFile.size());
                    std::fclose(in);
                    std::fclose(out);
                    EXPECT_LT(fromFile.size(), plain.value().size());
                    if (!progressive) {
                        EXPECT_TRUE(fromFile == optimized.value());
                    }
                    const auto c = zeltest::DecodeJpeg(fromFile.data(), fromFile.size());
                    EXPECT_TRUE(c.ok && c.warnings == 0 && c.pixels == a.pixels);
                    CheckStreamTables(fromFile);
                }
            }
        }
    }
}

// The AC bands cut anew: on a photograph the optimized progressive stream
// is smaller than the optimized baseline one (with the default bands it is
// not), and it keeps the progressive frame: a DC scan first, then AC scans.
TEST(OptimizeCoding, ProgressiveComesOutSmallerThanBaselineOnAPhotograph) {
    zel::EncodeOptions options;
    options.optimize_coding = true;
    auto baseline = zel::encode(View(Photo()), options);
    options.progressive = true;
    auto progressive = zel::encode(View(Photo()), options);
    ASSERT_TRUE(baseline && progressive);
    EXPECT_LT(progressive.value().size(), baseline.value().size());
    const std::vector<std::uint8_t>& s = progressive.value();
    std::vector<std::pair<int, int>> bands;  // Ss, Se of each scan
    for (std::size_t i = 0; i + 9 < s.size(); ++i) {
        if (s[i] == 0xFF && s[i + 1] == 0xDA) {
            const std::size_t at = i + 5 + 2 * std::size_t{s[i + 4]};
            bands.emplace_back(s[at], s[at + 1]);
        }
    }
    ASSERT_GE(bands.size(), 4u);
    EXPECT_EQ(bands.front(), std::make_pair(0, 0));
    for (std::size_t k = 1; k < bands.size(); ++k) EXPECT_GE(bands[k].first, 1);
}

// An image of a megapixel or more, so that passes are cut into bands.
TEST(OptimizeCoding, ThreadsAndStripsGiveTheWholeImageBytes) {
    const zeltest::RgbImage picture = Tiled(1600, 1000);
    const zel::ImageView view = View(picture);
    clitest::ScratchDir dir("optimize_strips");
    for (const bool withComment : {false, true}) {
        SCOPED_TRACE(withComment ? "with a comment" : "without metadata");
        zel::EncodeOptions options;
        options.optimize_coding = true;
        options.threads = 1;
        if (withComment) options.comment = {'h', 'i'};
        auto whole = zel::encode(view, options);
        ASSERT_TRUE(whole);
        for (const std::uint32_t threads : {1u, 4u}) {
            for (const std::uint32_t rows : {16u, 200u, 1000u}) {
                SCOPED_TRACE("threads " + std::to_string(threads) + ", rows " + std::to_string(rows));
                options.threads = threads;
                auto threaded = zel::encode(view, options);
                ASSERT_TRUE(threaded);
                EXPECT_TRUE(threaded.value() == whole.value());

                auto memory = zel::StripEncoder::to_memory(view.width, view.height, view.stride, view.format,
                                                           options, rows);
                ASSERT_TRUE(memory);
                const std::string path = (dir / "strips.jpg").string();
                options.overwrite = true;
                auto file = zel::StripEncoder::to_file(path, view.width, view.height, view.stride, view.format,
                                                       options, rows);
                ASSERT_TRUE(file);
                for (std::uint32_t y = 0; y < view.height; y += rows) {
                    const std::uint32_t n = std::min(rows, view.height - y);
                    const std::uint8_t* at = view.pixels + std::size_t{y} * view.stride;
                    ASSERT_TRUE(memory.value().write(at, n));
                    auto written = file.value().write(at, n);
                    ASSERT_TRUE(written) << written.error().message;
                }
                ASSERT_TRUE(memory.value().finish() && file.value().finish());
                EXPECT_TRUE(memory.value().stream() == whole.value());
                EXPECT_TRUE(clitest::ReadFile(path) == whole.value());
                EXPECT_EQ(dir.Entries(), std::vector<std::string>{"strips.jpg"});  // no staging file left
            }
        }
        auto written = zel::encode_to_file(view, options, (dir / "whole.jpg").string());
        ASSERT_TRUE(written);
        EXPECT_TRUE(clitest::ReadFile(dir / "whole.jpg") == whole.value());
        std::remove((dir / "whole.jpg").string().c_str());
    }
    // Progressive, one pass cut into bands.
    zel::EncodeOptions options;
    options.optimize_coding = true;
    options.progressive = true;
    options.threads = 1;
    auto one = zel::encode(view, options);
    options.threads = 4;
    auto four = zel::encode(view, options);
    ASSERT_TRUE(one && four);
    EXPECT_TRUE(one.value() == four.value());
}

TEST(OptimizeCoding, StripsToAFileLeaveAnExistingFileAlone) {
    const zeltest::RgbImage picture = Crop(Photo(), 100, 100, 64, 48);
    const zel::ImageView view = View(picture);
    clitest::ScratchDir dir("optimize_exists");
    const std::vector<std::uint8_t> before = {'k', 'e', 'e', 'p'};
    clitest::WriteFile(dir / "out.jpg", before);
    zel::EncodeOptions options;
    options.optimize_coding = true;
    options.overwrite = false;
    auto strips = zel::StripEncoder::to_file((dir / "out.jpg").string(), view.width, view.height, view.stride,
                                             view.format, options, 16);
    ASSERT_TRUE(strips);
    zel::Result<void> last;
    for (std::uint32_t y = 0; y < view.height; y += 16) last = strips.value().write(view.pixels + y * view.stride, 16);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().cause, zel::Cause::file_exists);
    EXPECT_TRUE(clitest::ReadFile(dir / "out.jpg") == before);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.jpg"});
}

TEST(OptimizeStream, RefusesStreamsItCannotRecode) {
    zel::EncodeOptions options;
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(40, 24);
    const std::vector<std::uint8_t> good = zel::encode(View(picture), options).value();
    options.progressive = true;
    const std::vector<std::uint8_t> progressive = zel::encode(View(picture), options).value();
    auto find = [](const std::vector<std::uint8_t>& s, std::uint8_t marker, int nth = 0) {
        for (std::size_t i = 0; i + 1 < s.size(); ++i) {
            if (s[i] == 0xFF && s[i + 1] == marker && nth-- == 0) return i;
        }
        return s.size();
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"not a JPEG stream", {'G', 'I', 'F', '8', '9', 'a'}});
    cases.push_back({"cut inside the scan", {good.begin(), good.begin() + std::ptrdiff_t(find(good, 0xDA) + 40)}});
    cases.push_back({"no end marker", {good.begin(), good.end() - 2}});
    {
        std::vector<std::uint8_t> s = good;
        s[find(s, 0xC0) + 1] = 0xC9;  // arithmetic coding
        cases.push_back({"arithmetic frame", s});
    }
    {
        std::vector<std::uint8_t> s = good;
        s[find(s, 0xC0) + 4] = 12;  // 12-bit samples
        cases.push_back({"12-bit frame", s});
    }
    {
        // 65535 x 65535 declared over the data of 40 x 24: refused as soon
        // as the data runs out, not after four billion blocks.
        std::vector<std::uint8_t> s = good;
        std::fill_n(s.begin() + std::ptrdiff_t(find(s, 0xC0) + 5), 4, std::uint8_t{0xFF});
        cases.push_back({"a frame larger than its data", s});
    }
    {
        std::vector<std::uint8_t> s = good;
        const std::uint8_t dri[] = {0xFF, 0xDD, 0, 4, 0, 8};
        s.insert(s.begin() + std::ptrdiff_t(find(s, 0xDA)), dri, dri + 6);
        cases.push_back({"restart interval", s});
    }
    {
        std::vector<std::uint8_t> s = progressive;
        const std::size_t sos = find(s, 0xDA, 1);  // the first AC scan: one component
        s[sos + 2 + 2 + 1 + 2 + 2] = 0x10;         // Ah = 1: a refinement scan
        cases.push_back({"successive approximation", s});
    }
    {
        std::vector<std::uint8_t> s = good;
        const std::size_t dht = find(s, 0xC4);
        s.erase(s.begin() + std::ptrdiff_t(dht), s.begin() + std::ptrdiff_t(dht + 2 + (s[dht + 2] << 8 | s[dht + 3])));
        cases.push_back({"a table the scan uses is missing", s});
    }
    {
        // Five codes of one bit: more codes of a length than it has room
        // for, found out before the decode table is filled (the fast table
        // would be written past its end).
        std::vector<std::uint8_t> s = good;
        std::vector<std::uint8_t> dht = {0xFF, 0xC4, 0, 24, 0x13, 5};
        dht.resize(4 + 1 + 16, 0);
        for (std::uint8_t v = 0; v < 5; ++v) dht.push_back(v);
        s.insert(s.begin() + std::ptrdiff_t(find(s, 0xC4)), dht.begin(), dht.end());
        cases.push_back({"a table with more codes than its lengths hold", s});
    }
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out;
        std::string why;
        EXPECT_FALSE(zel::optimize_stream(c.stream.data(), c.stream.size(), out, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }

    // AC scans with a point transform (Al = 1) and no refinement: the
    // coefficients stay shifted as the input codes them.
    {
        std::vector<std::uint8_t> s = progressive;
        for (int nth = 1; find(s, 0xDA, nth) < s.size(); ++nth) {
            const std::size_t sos = find(s, 0xDA, nth);
            const std::size_t length = s[sos + 2] << 8 | s[sos + 3];
            if (s[sos + 2 + length - 3] != 0) s[sos + 2 + length - 1] = 0x01;  // Ss > 0: Al = 1
        }
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(zel::optimize_stream(s.data(), s.size(), out));
        const auto a = zeltest::DecodeJpeg(s.data(), s.size());
        const auto b = zeltest::DecodeJpeg(out.data(), out.size());
        ASSERT_TRUE(a.ok && b.ok);
        EXPECT_EQ(a.pixels, b.pixels);
    }

    // Damaged entropy-coded data: refused, or re-coded into a stream that
    // decodes as the damaged one does; never read past the input.
    const std::size_t data = find(good, 0xDA) + 2 + (good[find(good, 0xDA) + 2] << 8 | good[find(good, 0xDA) + 3]);
    const std::size_t end = good.size() - 2;
    for (std::size_t at = data; at < end; at += 3) {
        std::vector<std::uint8_t> s = good;
        s[at] = static_cast<std::uint8_t>(s[at] ^ (0x5A + at));
        std::vector<std::uint8_t> out;
        if (!zel::optimize_stream(s.data(), s.size(), out)) continue;
        const auto a = zeltest::DecodeJpeg(s.data(), s.size());
        const auto b = zeltest::DecodeJpeg(out.data(), out.size());
        if (a.ok && a.warnings == 0) {
            EXPECT_TRUE(b.ok && a.pixels == b.pixels) << "byte " << at;
        }
    }
}

TEST(OptimizeCoding, CommandOptionGivesTheSamePixelsSmaller) {
    clitest::ScratchDir dir("optimize_cli");
    const clitest::ImageFile png = clitest::MakePng(Crop(Photo(), 200, 200, 200, 120), 2, 8);
    clitest::WriteFile(dir / "in.png", png.bytes);
    for (const char* option : {"-O", "--optimize"}) {
        for (const std::string strips : {"16", "4096"}) {
            SCOPED_TRACE(std::string(option) + " --strips " + strips);
            const auto plain = clitest::RunZeljpeg({"-f", "--strips", strips, "-o", "plain.jpg", "in.png"}, dir.path());
            const auto optimized =
                clitest::RunZeljpeg({"-f", option, "--strips", strips, "-o", "opt.jpg", "in.png"}, dir.path());
            ASSERT_EQ(plain.status, 0) << plain.err;
            ASSERT_EQ(optimized.status, 0) << optimized.err;
            const auto a = clitest::ReadFile(dir / "plain.jpg");
            const auto b = clitest::ReadFile(dir / "opt.jpg");
            EXPECT_LT(b.size(), a.size());
            EXPECT_TRUE(zeltest::DecodeJpeg(a.data(), a.size()).pixels == zeltest::DecodeJpeg(b.data(), b.size()).pixels);
        }
    }
}

}  // namespace

namespace {

// ZelJpegOptimizeEncode's stream of a picture, or its result code.
struct Encoded {
    std::int32_t result = 0;
    std::vector<std::uint8_t> stream;
};

Encoded EncodeOptimized(SourceImage image, const JpegHandle& handle) {
    Encoded e;
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    e.result = ZelJpegOptimizeEncode(&image, &handle, &out, &size);
    if (e.result == ZelOptimizeOk) {
        e.stream.assign(out, out + size);
        ZelJpegOptimizeFree(out);
    }
    return e;
}

// Puts an environment variable back as it was when the scope ends, so a
// failed assertion inside it leaves no setting behind for the next test.
class RestoredVariable {
public:
    explicit RestoredVariable(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        had_ = value != nullptr;
        if (had_) saved_ = value;
    }
    RestoredVariable(const RestoredVariable&) = delete;
    RestoredVariable& operator=(const RestoredVariable&) = delete;
    ~RestoredVariable() {
        if (had_) {
            setenv(name_, saved_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string saved_;
};

SourceImage SourceOf(const zeltest::RgbImage& p) {
    SourceImage image{};
    image.pixels = p.rgb.data();
    image.samplesPerPixel = 3;
    image.bitsPerSample = 8;
    image.pixelFormat = ZelPixelRgb;
    image.topDown = 1;
    image.width = p.width;
    image.height = p.height;
    image.lines = p.height;
    image.rowStride = p.width * 3;
    return image;
}

// A handle of these parameters that has encoded the whole picture the
// default way, and that stream re-coded with optimized tables: what the
// direct path must give for the same records. No handle when a step failed
// (the failure reported).
struct RecodedDefault {
    std::unique_ptr<JpegHandle, void (*)(JpegHandle*)> handle{nullptr, [](JpegHandle* h) { ZelFreeJpeg(h); }};
    std::vector<std::uint8_t> recoded;
};

RecodedDefault EncodeAndRecode(const zeltest::RgbImage& picture, std::int32_t sampling, std::int32_t components,
                               std::int32_t quality, std::int32_t progression) {
    RecodedDefault r;
    r.handle.reset(ZelMallocJpeg(sampling, 8, components, quality, progression, picture.width, picture.height, 96, 96));
    if (r.handle == nullptr || ZelMallocStream(r.handle.get()) == nullptr) {
        ADD_FAILURE() << "no handle or buffer";
        r.handle.reset();
        return r;
    }
    SourceImage image = SourceOf(picture);
    const std::int32_t result = ZelJpegEncoderToStr(&image, r.handle.get(), ModeWholeImage);
    if (result != EncOk) {
        ADD_FAILURE() << "the default encode gives " << result;
        r.handle.reset();
        return r;
    }
    EXPECT_TRUE(zel::optimize_stream(r.handle->buffer, static_cast<std::size_t>(r.handle->bytesWritten), r.recoded));
    return r;
}

}  // namespace

// Every backend transforms and codes the kept blocks itself: each must give
// the re-coding of the default stream, which is the same on all of them. In
// MCUs of one block (grey), six, eight and three; 203 x 131 leaves blocks
// outside the grids in the last MCU row, 71 x 39 in the last MCU column of
// every row too (an odd count of block columns and rows).
TEST(OptimizeEncode, EveryBackendWritesTheRecodedStream) {
    struct Layout {
        std::int32_t components;
        std::int32_t sampling;
    };
    const Layout layouts[] = {{1, ZelSampling420}, {3, ZelSampling420}, {3, ZelSampling440}, {3, ZelSampling444}};
    const zeltest::RgbImage pictures[] = {Crop(Photo(), 10, 20, 203, 131), Crop(Photo(), 120, 60, 71, 39)};
    const RestoredVariable restore("ZELJPEG_SIMD");
    for (const char* backend : {"reference", "sse2", "vector", "avx2"}) {
        setenv("ZELJPEG_SIMD", backend, 1);
        for (const zeltest::RgbImage& picture : pictures) {
            for (const Layout& layout : layouts) {
                for (const std::int32_t progression : {ZelProgressionBaseline, ZelProgressionSpectral}) {
                    SCOPED_TRACE(std::string(backend) + " " + std::to_string(picture.width) + "x" +
                                 std::to_string(picture.height) + " components " + std::to_string(layout.components) +
                                 " sampling " + std::to_string(layout.sampling) + " progression " +
                                 std::to_string(progression));
                    const RecodedDefault d =
                        EncodeAndRecode(picture, layout.sampling, layout.components, 75, progression);
                    ASSERT_TRUE(d.handle != nullptr);
                    const Encoded fast = EncodeOptimized(SourceOf(picture), *d.handle);
                    EXPECT_EQ(fast.result, ZelOptimizeOk);
                    EXPECT_TRUE(fast.stream == d.recoded);
                }
            }
        }
    }
}

// A large flat picture with a few patches of the photograph: its AC bands
// end in runs of empty blocks longer than one end-of-band run carries
// (32767 blocks), some of them across the bands of MCU rows that are kept
// and counted on threads. The direct path must still give the re-coding of
// the default stream, on one thread and on four.
TEST(OptimizeEncode, LongEndOfBandRunsGiveTheRecodedStreamOnThreads) {
    zeltest::RgbImage picture{2048, 2400, std::vector<std::uint8_t>(std::size_t{2048} * 2400 * 3, 140)};
    const struct {
        std::uint32_t x, y, w, h;
    } patches[] = {{0, 0, 64, 40}, {1003, 517, 40, 70}, {24, 610, 8, 8}, {1990, 2350, 58, 50}};
    for (const auto& patch : patches) {
        const zeltest::RgbImage from = Crop(Photo(), 150, 120, patch.w, patch.h);
        for (std::uint32_t r = 0; r < patch.h; ++r) {
            std::copy_n(from.rgb.data() + std::size_t{r} * patch.w * 3, patch.w * 3,
                        picture.rgb.data() + (std::size_t{patch.y + r} * picture.width + patch.x) * 3);
        }
    }
    const RestoredVariable restore("ZELJPEG_THREADS");
    for (const std::int32_t components : {1, 3}) {
        const RecodedDefault d = EncodeAndRecode(picture, ZelSampling420, components, 75, ZelProgressionSpectral);
        ASSERT_TRUE(d.handle != nullptr);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::to_string(components) + " components, threads " + threads);
            setenv("ZELJPEG_THREADS", threads, 1);
            const Encoded fast = EncodeOptimized(SourceOf(picture), *d.handle);
            EXPECT_EQ(fast.result, ZelOptimizeOk);
            EXPECT_TRUE(fast.stream == d.recoded);
        }
    }
}

// A sequential frame's second coding works from the values its count left,
// kept per band of MCU rows in chunks that grow: a picture whose noisy
// middle leaves far more values a block than its flat rest (so that a band
// outgrows its first chunk), cut into bands on four threads or kept whole,
// must give the re-coding of the default stream on every backend.
TEST(OptimizeEncode, BaselineFromKeptValuesOnThreadsGivesTheRecodedStream) {
    zeltest::RgbImage picture{1000, 1200, std::vector<std::uint8_t>(std::size_t{1000} * 1200 * 3, 90)};
    std::uint32_t state = 12345;
    for (std::size_t i = std::size_t{1000} * 3 * 400; i < std::size_t{1000} * 3 * 900; ++i) {
        state = state * 1103515245u + 12345u;
        picture.rgb[i] = static_cast<std::uint8_t>(state >> 24);
    }
    const RestoredVariable restoreThreads("ZELJPEG_THREADS");
    const RestoredVariable restoreSimd("ZELJPEG_SIMD");
    for (const std::int32_t components : {1, 3}) {
        const RecodedDefault d = EncodeAndRecode(picture, components == 1 ? ZelSampling420 : ZelSampling444,
                                                 components, 90, ZelProgressionBaseline);
        ASSERT_TRUE(d.handle != nullptr);
        for (const char* backend : {"sse2", "avx2", "reference"}) {
            setenv("ZELJPEG_SIMD", backend, 1);
            for (const char* threads : {"1", "4"}) {
                SCOPED_TRACE(std::to_string(components) + " components, " + backend + ", threads " + threads);
                setenv("ZELJPEG_THREADS", threads, 1);
                const Encoded fast = EncodeOptimized(SourceOf(picture), *d.handle);
                EXPECT_EQ(fast.result, ZelOptimizeOk);
                EXPECT_TRUE(fast.stream == d.recoded);
            }
        }
    }
}

// The records ZelJpegEncoderToStr refuses are refused with its result code;
// the output goes to the caller's buffer when it is large enough, and the
// size needed comes back when it is not.
TEST(OptimizeEncode, RefusesWhatTheEncoderRefusesAndHandsOverLikeTheRecoder) {
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(37, 21);
    struct Case {
        const char* name;
        void (*spoil)(SourceImage&, JpegHandle&);
    };
    const Case cases[] = {
        {"no pixels", [](SourceImage& i, JpegHandle&) { i.pixels = nullptr; }},
        {"missing rows", [](SourceImage& i, JpegHandle&) { i.lines = i.height - 1; }},
        {"bad sampling", [](SourceImage&, JpegHandle& h) { h.samplingCode = 0x111111; }},
        {"two components", [](SourceImage&, JpegHandle& h) { h.components = 2; }},
        {"precision 12", [](SourceImage&, JpegHandle& h) { h.precision = 12; }},
        {"progression 2", [](SourceImage&, JpegHandle& h) { h.progression = 2; }},
        {"height mismatch", [](SourceImage&, JpegHandle& h) { h.height += 1; }},
        {"stride too short", [](SourceImage& i, JpegHandle&) { i.rowStride = i.width * 3 - 1; }},
        {"bits per sample 16", [](SourceImage& i, JpegHandle&) { i.bitsPerSample = 16; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegHandle* h = ZelMallocJpeg(ZelSampling420, 8, 3, 75, 0, picture.width, picture.height, 72, 72);
        ASSERT_TRUE(h != nullptr && ZelMallocStream(h) != nullptr);
        SourceImage image = SourceOf(picture);
        c.spoil(image, *h);
        const JpegHandle settings = *h;
        SourceImage forEncoder = image;
        const std::int32_t expected = ZelJpegEncoderToStr(&forEncoder, h, ModeWholeImage);
        EXPECT_NE(expected, EncOk);
        EXPECT_EQ(EncodeOptimized(image, settings).result, expected);
        ZelFreeJpeg(h);
    }

    // Where ZelJpegEncoderToStr has nothing to do there is no stream to
    // hand over: no rows, or a handle without height, is a layout error,
    // and the caller's output is left as it was.
    {
        JpegHandle* full = ZelMallocJpeg(ZelSampling420, 8, 3, 75, 0, picture.width, picture.height, 72, 72);
        JpegHandle* flat = ZelMallocJpeg(ZelSampling420, 8, 3, 75, 0, picture.width, 0, 72, 72);
        ASSERT_TRUE(full != nullptr && flat != nullptr);
        SourceImage noRows = SourceOf(picture);
        noRows.lines = 0;
        const SourceImage allRows = SourceOf(picture);
        std::uint8_t* untouched = nullptr;
        std::size_t untouchedSize = 7;
        EXPECT_EQ(ZelJpegOptimizeEncode(&noRows, full, &untouched, &untouchedSize), EncErrImageLayout);
        EXPECT_EQ(ZelJpegOptimizeEncode(&allRows, flat, &untouched, &untouchedSize), EncErrImageLayout);
        EXPECT_EQ(untouched, nullptr);
        EXPECT_EQ(untouchedSize, 7u);
        ZelFreeJpeg(full);
        ZelFreeJpeg(flat);
    }

    JpegHandle* h = ZelMallocJpeg(ZelSampling420, 8, 3, 75, 0, picture.width, picture.height, 72, 72);
    ASSERT_TRUE(h != nullptr);
    const SourceImage image = SourceOf(picture);
    const Encoded whole = EncodeOptimized(image, *h);
    ASSERT_EQ(whole.result, ZelOptimizeOk);
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(ZelJpegOptimizeEncode(nullptr, h, &out, &size), ZelOptimizeErrArgument);
    EXPECT_EQ(ZelJpegOptimizeEncode(&image, nullptr, &out, &size), ZelOptimizeErrArgument);
    EXPECT_EQ(ZelJpegOptimizeEncode(&image, h, nullptr, &size), ZelOptimizeErrArgument);
    EXPECT_EQ(ZelJpegOptimizeEncode(&image, h, &out, nullptr), ZelOptimizeErrArgument);
    std::vector<std::uint8_t> mine(whole.stream.size(), 0xAA);
    out = mine.data();
    size = mine.size() - 1;
    EXPECT_EQ(ZelJpegOptimizeEncode(&image, h, &out, &size), ZelOptimizeErrBufferSize);
    EXPECT_EQ(size, whole.stream.size());
    EXPECT_EQ(mine.back(), 0xAA);
    size = mine.size();
    EXPECT_EQ(ZelJpegOptimizeEncode(&image, h, &out, &size), ZelOptimizeOk);
    EXPECT_EQ(size, whole.stream.size());
    EXPECT_TRUE(mine == whole.stream);
    // The handle is read, never given a stream (copies: the record is packed).
    const std::uint8_t* const buffer = h->buffer;
    const std::int32_t written = h->bytesWritten;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(written, 0);
    ZelFreeJpeg(h);
}
