// ZelJpegEncoderToFile: the file ends up holding exactly the stream a
// memory encode gives, it is replaced in one step, it is never touched by a
// refused call or a call with nothing to write, and every failure keeps the
// stream in the handle so that a later call can still write it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "api/file_sink.h"
#include "api/handle_state.h"
#include "support/images.h"

namespace fs = std::filesystem;

namespace {

// The records are packed: gtest takes its arguments by reference, so a
// field is copied out first rather than bound where it may be misaligned.
template <typename T>
T V(T value) {
    return value;
}

using Bytes = std::vector<std::uint8_t>;

struct Layout {
    std::int32_t sampling;
    std::int32_t components;
    std::int32_t progression;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t quality = 75;
};

const Layout kColour{ZelSampling420, 3, 0, ZelPixelRgb, 48, 40};

JpegHandle* NewHandle(const Layout& s) {
    return ZelMallocJpeg(s.sampling, 8, s.components, s.quality, s.progression, s.width, s.height,
                         72, 72);
}

zeltest::PixelRows PictureRows(const Layout& s) {
    return zeltest::MakeRows(zeltest::MakeTestPicture(s.width, s.height), s.format, true);
}

SourceImage StripOf(const Layout& s, const zeltest::PixelRows& rows, std::uint32_t first,
                    std::uint32_t lines) {
    SourceImage image = zeltest::WholeImage(rows, s.format, s.width, s.height, true);
    image.pixels = rows.bytes.data() + std::size_t{first} * rows.rowStride;
    image.lines = lines;
    return image;
}

Bytes StreamOf(const JpegHandle* h) {
    if (h->buffer == nullptr || h->bytesWritten <= 0) return {};
    return Bytes(h->buffer, h->buffer + h->bytesWritten);
}

Bytes MemoryStream(const Layout& s, const zeltest::PixelRows& rows) {
    JpegHandle* h = NewHandle(s);
    SourceImage image = StripOf(s, rows, 0, s.height);
    EXPECT_EQ(ZelJpegEncoderToStr(&image, h, ModeWholeImage), EncOk);
    Bytes out = StreamOf(h);
    ZelFreeJpeg(h);
    return out;
}

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const Bytes kOld = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// ---------------------------------------------------------------------------
// File operations that fail once on request.

enum class Op { None, Open, Seek, Write, Flush, Close, Replace };
Op g_fail = Op::None;

const char* OpName(Op op) {
    switch (op) {
        case Op::Open: return "Open";
        case Op::Seek: return "Seek";
        case Op::Write: return "Write";
        case Op::Flush: return "Flush";
        case Op::Close: return "Close";
        case Op::Replace: return "Replace";
        default: return "None";
    }
}

bool Trip(Op op) {
    if (g_fail != op) return false;
    g_fail = Op::None;
    return true;
}

std::FILE* FailingOpen(const char* path, bool create) {
    if (Trip(Op::Open)) {
        errno = EACCES;
        return nullptr;
    }
    return zel::SystemFileOps().open(path, create);
}
bool FailingSeek(std::FILE* file, std::uint64_t offset) {
    return !Trip(Op::Seek) && zel::SystemFileOps().seek(file, offset);
}
std::size_t FailingWrite(const void* bytes, std::size_t size, std::FILE* file) {
    // A short write that leaves half the bytes in the file.
    if (Trip(Op::Write)) return zel::SystemFileOps().write(bytes, size / 2, file);
    return zel::SystemFileOps().write(bytes, size, file);
}
bool FailingFlush(std::FILE* file) { return !Trip(Op::Flush) && zel::SystemFileOps().flush(file); }
bool FailingClose(std::FILE* file) {
    const bool closed = zel::SystemFileOps().close(file);
    return !Trip(Op::Close) && closed;
}
bool FailingReplace(const char* from, const char* to) {
    return !Trip(Op::Replace) && zel::SystemFileOps().replace(from, to);
}
void PlainRemove(const char* path) { zel::SystemFileOps().remove(path); }
bool PlainTruncate(std::FILE* file, std::uint64_t length) {
    return zel::SystemFileOps().truncate(file, length);
}

const zel::FileOps kFailingOps = {FailingOpen,   FailingSeek,  FailingWrite,
                                  FailingFlush,  PlainTruncate, FailingClose,
                                  FailingReplace, PlainRemove};

// ---------------------------------------------------------------------------

// Every test gets a directory of its own.
class FileOutput : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("zel_file_") + std::to_string(::getpid()) + "_" +
                           info->test_suite_name() + "_" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = fs::temp_directory_path() / name;
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directories(dir));
        target = dir / "out.jpg";
        g_fail = Op::None;
    }
    void TearDown() override {
        g_fail = Op::None;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> names;
        for (const std::string& n : Entries()) {
            if (n.find(".zeltmp-") != std::string::npos) names.push_back(n);
        }
        return names;
    }
    void WriteOld() const { WriteFile(target, std::string(kOld.begin(), kOld.end())); }

    fs::path dir;
    fs::path target;
};

// ---------------------------------------------------------------------------
// Whole images

TEST_F(FileOutput, WholeImageFileHoldsTheMemoryStream) {
    const Layout layouts[] = {kColour, {ZelSampling444, 1, 1, ZelPixelGrey, 33, 17}};
    for (const Layout& s : layouts) {
        SCOPED_TRACE(s.components);
        const auto rows = PictureRows(s);
        const Bytes memory = MemoryStream(s, rows);
        JpegHandle* h = NewHandle(s);
        SourceImage image = StripOf(s, rows, 0, s.height);
        ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeWholeImage), EncOk);
        EXPECT_EQ(ReadFile(target), memory);
        EXPECT_EQ(V(h->buffer), nullptr);
        EXPECT_EQ(V(h->bufferSize), 0u);
        EXPECT_EQ(V(h->bytesWritten), 0);
        EXPECT_EQ(V(h->scanDataStart), nullptr);
        EXPECT_EQ(V(h->linesEncoded), s.height);
        EXPECT_EQ(V(h->lineStore), nullptr);
        EXPECT_TRUE(TempFiles().empty());
        ZelFreeJpeg(h);
    }
}

TEST_F(FileOutput, ReplacesAnExistingFile) {
    WriteFile(target, std::string(100000, 'x'));  // longer than the stream
    const auto rows = PictureRows(kColour);
    JpegHandle* h = NewHandle(kColour);
    SourceImage image = StripOf(kColour, rows, 0, kColour.height);
    ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeWholeImage), EncOk);
    EXPECT_EQ(ReadFile(target), MemoryStream(kColour, rows));
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
    ZelFreeJpeg(h);
}

// A path that cannot be written keeps the stream in the handle; a second
// call with a good path writes it without encoding again.
class UnusablePath : public FileOutput, public ::testing::WithParamInterface<bool> {};

TEST_P(UnusablePath, KeepsTheStreamForALaterCall) {
    const bool nullPath = GetParam();
    const fs::path missing = dir / "no such folder" / "out.jpg";
    const auto rows = PictureRows(kColour);
    const Bytes memory = MemoryStream(kColour, rows);
    JpegHandle* h = NewHandle(kColour);
    SourceImage image = StripOf(kColour, rows, 0, kColour.height);

    EXPECT_EQ(ZelJpegEncoderToFile(&image, nullPath ? nullptr : missing.c_str(), h,
                                   ModeWholeImage),
              EncErrStream);
    EXPECT_EQ(V(h->linesEncoded), kColour.height);
    EXPECT_EQ(StreamOf(h), memory);
    EXPECT_EQ(V(h->bufferSize), memory.size());
    EXPECT_TRUE(Entries().empty());

    ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeWholeImage), EncOk);
    EXPECT_EQ(ReadFile(target), memory);
    EXPECT_EQ(V(h->buffer), nullptr);
    EXPECT_EQ(V(h->bufferSize), 0u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(Paths, UnusablePath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("NullPath")
                                            : std::string("MissingDirectory");
                         });

// A refused call returns its code and does nothing else: no file is made or
// changed, and the handle keeps the buffer it had.
TEST_F(FileOutput, RefusedCallTouchesNoFile) {
    struct Case {
        const char* name;
        void (*breakIt)(SourceImage&, JpegHandle&);
        std::int32_t mode;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"NullPixels", [](SourceImage& i, JpegHandle&) { i.pixels = nullptr; }, ModeWholeImage,
         EncErrNoPixels},
        {"HeightMismatch", [](SourceImage& i, JpegHandle&) { i.height -= 1; }, ModeWholeImage,
         EncErrImageLayout},
        {"ProgressiveStrips", [](SourceImage&, JpegHandle& h) { h.progression = 1; }, ModeStrips,
         EncErrBadParameter},
        {"BadPrecision", [](SourceImage&, JpegHandle& h) { h.precision = 12; }, ModeWholeImage,
         EncErrUnsupported},
    };
    const auto rows = PictureRows(kColour);
    for (const Case& c : cases) {
        for (const bool existing : {true, false}) {
            for (const bool withBuffer : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (existing ? " existing" : " new") +
                             (withBuffer ? " with buffer" : ""));
                fs::remove(target);
                if (existing) WriteOld();
                JpegHandle* h = NewHandle(kColour);
                if (withBuffer) {
                    h->bufferSize = 5000;
                    ASSERT_EQ(ZelMallocStream(h), h);
                }
                SourceImage image = StripOf(kColour, rows, 0, kColour.height);
                c.breakIt(image, *h);
                JpegHandle before;
                std::memcpy(&before, h, sizeof before);
                EXPECT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, c.mode), c.expected);
                EXPECT_EQ(std::memcmp(h, &before, sizeof before), 0);
                if (existing) {
                    EXPECT_EQ(ReadFile(target), kOld);
                    EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
                } else {
                    EXPECT_TRUE(Entries().empty());
                }
                ZelFreeJpeg(h);
            }
        }
    }
}

// A call with nothing to write returns EncOk and touches no file.
TEST_F(FileOutput, NothingToWriteTouchesNoFile) {
    const auto rows = PictureRows(kColour);
    const Bytes memory = MemoryStream(kColour, rows);

    // A second call after a successful one: the file is not rewritten (the
    // marker written in between survives).
    {
        JpegHandle* h = NewHandle(kColour);
        SourceImage image = StripOf(kColour, rows, 0, kColour.height);
        ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeWholeImage), EncOk);
        ASSERT_EQ(ReadFile(target), memory);
        WriteOld();
        EXPECT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeWholeImage), EncOk);
        EXPECT_EQ(ReadFile(target), kOld);
        EXPECT_EQ(V(h->buffer), nullptr);
        EXPECT_EQ(V(h->bufferSize), 0u);
        EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
        ZelFreeJpeg(h);
        fs::remove(target);
    }
    // lines 0, and a handle of height 0.
    for (const bool zeroHeight : {false, true}) {
        SCOPED_TRACE(zeroHeight ? "handle height 0" : "lines 0");
        JpegHandle* h = NewHandle(kColour);
        SourceImage image = StripOf(kColour, rows, 0, kColour.height);
        if (zeroHeight) {
            h->height = 0;
        } else {
            image.lines = 0;
        }
        EXPECT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeWholeImage), EncOk);
        EXPECT_TRUE(Entries().empty());
        EXPECT_EQ(V(h->buffer), nullptr);
        ZelFreeJpeg(h);
    }
    // A first strip that only fills the store: no file yet, and the image
    // still comes out whole afterwards.
    {
        JpegHandle* h = NewHandle(kColour);
        SourceImage image = StripOf(kColour, rows, 0, 10);
        EXPECT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips), EncOk);
        EXPECT_TRUE(Entries().empty());
        EXPECT_EQ(V(h->lineStore->lines), 10u);
        EXPECT_NE(V(h->buffer), nullptr);
        image = StripOf(kColour, rows, 10, kColour.height - 10);
        ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips), EncOk);
        EXPECT_EQ(ReadFile(target), memory);
        EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
        ZelFreeJpeg(h);
    }
}

// ---------------------------------------------------------------------------
// Strip-wise files

// Which export each strip of 16 rows goes through: F the file, S memory.
class StripPlan : public FileOutput, public ::testing::WithParamInterface<const char*> {};

TEST_P(StripPlan, FileHoldsTheWholeImageStream) {
    const std::string plan = GetParam();
    const auto rows = PictureRows(kColour);
    const Bytes memory = MemoryStream(kColour, rows);
    ASSERT_EQ(plan.size(), 3u);  // 40 rows: 16, 16, 8
    WriteOld();
    JpegHandle* h = NewHandle(kColour);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(i);
        const auto first = static_cast<std::uint32_t>(16 * i);
        SourceImage image = StripOf(kColour, rows, first, std::min(16u, kColour.height - first));
        const std::int32_t result =
            plan[i] == 'F' ? ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips)
                           : ZelJpegEncoderToStr(&image, h, ModeStrips);
        ASSERT_EQ(result, EncOk);
        if (i + 1 < plan.size()) {
            EXPECT_EQ(ReadFile(target), kOld);  // replaced only at the end
        }
    }
    EXPECT_EQ(ReadFile(target), memory);
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
    EXPECT_EQ(V(h->buffer), nullptr);
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(Plans, StripPlan, ::testing::Values("FFF", "SSF", "FSF", "SFF"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

// Strips written to the file as they come: the buffer the caller sized is
// reused for every strip and never grows, however long the stream gets.
TEST_F(FileOutput, StripWiseFileKeepsMemoryBounded) {
    const Layout s{ZelSampling444, 3, 0, ZelPixelRgb, 64, 2000, 100};
    zeltest::PixelRows rows;
    rows.rowStride = s.width * 3;
    rows.samplesPerPixel = 3;
    rows.bitsPerSample = 8;
    rows.bytes.resize(std::size_t{rows.rowStride} * s.height);
    std::uint32_t x = 7;
    for (auto& b : rows.bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    const Bytes memory = MemoryStream(s, rows);
    constexpr std::uint32_t kBuffer = 64 * 1024;
    ASSERT_GT(memory.size(), 4 * kBuffer);

    JpegHandle* h = NewHandle(s);
    h->bufferSize = kBuffer;
    ASSERT_EQ(ZelMallocStream(h), h);
    const std::uint8_t* buffer = h->buffer;
    for (std::uint32_t first = 0; first < s.height; first += 16) {
        SourceImage image = StripOf(s, rows, first, std::min(16u, s.height - first));
        ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips), EncOk)
            << "rows from " << first;
        if (h->linesEncoded == s.height) break;
        ASSERT_EQ(V(h->buffer), buffer);
        ASSERT_EQ(V(h->bufferSize), kBuffer);
        ASSERT_EQ(zel::StateOf(*h).buffer.size(), kBuffer);
        ASSERT_EQ(V(h->bytesWritten), 0);  // the strip went to the file
        ASSERT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(ReadFile(target), memory);
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
    EXPECT_EQ(V(h->buffer), nullptr);
    ZelFreeJpeg(h);
}

TEST_F(FileOutput, FreeingAnUnfinishedStripFileRemovesItsTemporaryFile) {
    WriteOld();
    const auto rows = PictureRows(kColour);
    JpegHandle* h = NewHandle(kColour);
    SourceImage image = StripOf(kColour, rows, 0, 16);
    ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips), EncOk);
    const auto temps = TempFiles();
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(temps[0].rfind("out.jpg.zeltmp-", 0), 0u);
    ZelFreeJpeg(h);
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
    EXPECT_EQ(ReadFile(target), kOld);
}

// An interruption in the middle of a strip-wise file: the call fails or is
// refused and changes nothing, and the file still comes out whole when the
// same strip is sent again and the strips go on.
struct Interruption {
    const char* name;
    std::int32_t expected;
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class StripFileInterruption : public FileOutput,
                              public ::testing::WithParamInterface<Interruption> {};

TEST_P(StripFileInterruption, FileStillHoldsTheWholeStream) {
    const Interruption& c = GetParam();
    const fs::path other = dir / "other.jpg";
    const auto rows = PictureRows(kColour);
    const Bytes memory = MemoryStream(kColour, rows);
    WriteOld();
    JpegHandle* h = NewHandle(kColour);
    SourceImage image = StripOf(kColour, rows, 0, 16);
    ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips), EncOk);

    image = StripOf(kColour, rows, 16, 16);
    const std::string name = c.name;
    if (name == "OtherPath") {
        EXPECT_EQ(ZelJpegEncoderToFile(&image, other.c_str(), h, ModeStrips), c.expected);
    } else if (name == "NullPath") {
        EXPECT_EQ(ZelJpegEncoderToFile(&image, nullptr, h, ModeStrips), c.expected);
    } else {
        SourceImage changed = image;
        changed.rowStride += 3;
        EXPECT_EQ(ZelJpegEncoderToFile(&changed, target.c_str(), h, ModeStrips), c.expected);
    }
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(ReadFile(target), kOld);
    EXPECT_EQ(V(h->linesEncoded), 16u);
    EXPECT_EQ(V(h->bytesWritten), 0);
    ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips), EncOk);

    image = StripOf(kColour, rows, 32, 8);
    ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips), EncOk);
    EXPECT_EQ(ReadFile(target), memory);
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, StripFileInterruption,
    ::testing::Values(Interruption{"OtherPath", EncErrStream},
                      Interruption{"NullPath", EncErrStream},
                      Interruption{"LayoutChange", EncErrImageLayout}),
    [](const ::testing::TestParamInfo<Interruption>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// File operations that fail

// The call whose file operation fails: the only call of a whole image, or
// call 0, 1 or 2 of an image passed in three strips through this export.
struct FailureCase {
    Op op;
    bool whole;
    int failingCall;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << OpName(c.op) << (c.whole ? " whole" : " strip ") << c.failingCall;
}

class InjectedFailure : public FileOutput, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InjectedFailure, TargetKeptStreamKeptRetrySucceeds) {
    const FailureCase& c = GetParam();
    const auto rows = PictureRows(kColour);
    const Bytes memory = MemoryStream(kColour, rows);
    WriteOld();
    JpegHandle* h = NewHandle(kColour);
    zel::StateOf(*h).fileOps = &kFailingOps;

    const int calls = c.whole ? 1 : 3;
    const std::int32_t mode = c.whole ? ModeWholeImage : ModeStrips;
    for (int i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        const auto first = static_cast<std::uint32_t>(16 * i);
        SourceImage image = c.whole ? StripOf(kColour, rows, 0, kColour.height)
                                    : StripOf(kColour, rows, first, std::min(16u, 40u - first));
        if (i != c.failingCall) {
            ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, mode), EncOk);
            continue;
        }
        JpegHandle before;
        std::memcpy(&before, h, sizeof before);
        g_fail = c.op;
        EXPECT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, mode), EncErrStream);
        ASSERT_EQ(g_fail, Op::None) << "the operation was never called";
        EXPECT_EQ(ReadFile(target), kOld);
        if (c.whole) {
            // The image is complete in memory: the retry only writes the file.
            EXPECT_GT(V(h->bytesWritten), 0);
            EXPECT_EQ(StreamOf(h), memory);
            EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
        } else {
            // The strip call is undone whole: the handle reads as before it
            // (but for the comment block, made anew by every pass), and the
            // natural retry, the same strip again, continues exactly.
            EXPECT_EQ(V(h->linesEncoded), V(before.linesEncoded));
            EXPECT_EQ(V(h->bytesWritten), V(before.bytesWritten));
            EXPECT_EQ(V(h->carryBitCount), V(before.carryBitCount));
            EXPECT_EQ(V(h->carryByte), V(before.carryByte));
            EXPECT_EQ(V(h->carryDc[0]), V(before.carryDc[0]));
            EXPECT_EQ(V(h->carryDc[2]), V(before.carryDc[2]));
            EXPECT_EQ(V(h->scanDataStart), V(before.scanDataStart));
            EXPECT_EQ(V(h->lineStore) == nullptr, V(before.lineStore) == nullptr);
            if (h->lineStore != nullptr) {
                EXPECT_EQ(V(h->lineStore->lines), 0u);
            }
        }
        ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, mode), EncOk);
    }
    EXPECT_EQ(ReadFile(target), memory);
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
    EXPECT_EQ(V(h->buffer), nullptr);
    ZelFreeJpeg(h);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, InjectedFailure,
    ::testing::Values(FailureCase{Op::Open, true, 0}, FailureCase{Op::Seek, true, 0},
                      FailureCase{Op::Write, true, 0}, FailureCase{Op::Flush, true, 0},
                      FailureCase{Op::Close, true, 0}, FailureCase{Op::Replace, true, 0},
                      FailureCase{Op::Open, false, 0}, FailureCase{Op::Write, false, 0},
                      FailureCase{Op::Write, false, 1}, FailureCase{Op::Seek, false, 1},
                      FailureCase{Op::Write, false, 2}, FailureCase{Op::Flush, false, 2},
                      FailureCase{Op::Close, false, 2}, FailureCase{Op::Replace, false, 2}),
    [](const ::testing::TestParamInfo<FailureCase>& p) {
        return std::string(OpName(p.param.op)) + (p.param.whole ? "Whole" : "Strip") +
               std::to_string(p.param.failingCall);
    });

}  // namespace
