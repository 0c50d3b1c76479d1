// ZelJpegEncoderToFile: the file ends up holding exactly the stream a
// memory encode gives, it is replaced in one step, it is never touched by a
// refused call or a call with nothing to write, and every failure keeps the
// stream in the handle so that a later call can still write it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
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
#include "support/encode_checks.h"
#include "support/images.h"
#include "support/read_file.h"

namespace fs = std::filesystem;

namespace {

using zeltest::Bytes;
using zeltest::NewHandle;
using zeltest::PictureRows;
using zeltest::ReadFile;
using zeltest::StreamOf;
using zeltest::StripOf;
using zeltest::V;
using zeltest::WholeStream;
using zeltest::EncodeParams;

const EncodeParams kColour{ZelSampling420, 3, 0, ZelPixelRgb, 48, 40};

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const Bytes kOld = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// ---------------------------------------------------------------------------
// File operations that fail once on request, and that can be made to find
// no unnamed files (as on a file system without them).

enum class Op {
    None, OpenUnnamed, Open, Seek, Write, Flush, CopyMetadata, Link, Close, Replace, SyncDirectory
};
Op g_fail = Op::None;
bool g_named = false;  // open_unnamed finds no unnamed files
std::vector<std::string> g_calls;  // "replace", "sync <directory>": the last steps, in order

const char* OpName(Op op) {
    switch (op) {
        case Op::OpenUnnamed: return "OpenUnnamed";
        case Op::Open: return "Open";
        case Op::Seek: return "Seek";
        case Op::Write: return "Write";
        case Op::Flush: return "Flush";
        case Op::CopyMetadata: return "CopyMetadata";
        case Op::Link: return "Link";
        case Op::Close: return "Close";
        case Op::Replace: return "Replace";
        case Op::SyncDirectory: return "SyncDirectory";
        default: return "None";
    }
}

// The errno a failing operation leaves, as its system call would.
int ErrnoOf(Op op) {
    switch (op) {
        case Op::OpenUnnamed:
        case Op::Open: return EACCES;
        case Op::Write: return ENOSPC;
        case Op::CopyMetadata: return EPERM;
        case Op::Link: return EMLINK;
        case Op::Replace: return EXDEV;
        default: return EIO;
    }
}

bool Trip(Op op) {
    if (g_fail != op) return false;
    g_fail = Op::None;
    errno = ErrnoOf(op);
    return true;
}

const zel::FileOps& System() { return zel::SystemFileOps(); }

std::FILE* FailingOpenUnnamed(const char* directory) {
    if (Trip(Op::OpenUnnamed)) return nullptr;
    if (g_named) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    return System().open_unnamed(directory);
}
std::FILE* FailingOpen(const char* path, bool create) {
    if (Trip(Op::Open)) return nullptr;
    return System().open(path, create);
}
bool FailingSeek(std::FILE* file, std::uint64_t offset) {
    return !Trip(Op::Seek) && System().seek(file, offset);
}
std::size_t FailingWrite(const void* bytes, std::size_t size, std::FILE* file) {
    // A short write that leaves half the bytes in the file.
    if (Trip(Op::Write)) {
        const std::size_t written = System().write(bytes, size / 2, file);
        errno = ErrnoOf(Op::Write);
        return written;
    }
    return System().write(bytes, size, file);
}
bool FailingFlush(std::FILE* file) { return !Trip(Op::Flush) && System().flush(file); }
bool FailingCopyMetadata(std::FILE* file, const char* like) {
    return !Trip(Op::CopyMetadata) && System().copy_metadata(file, like);
}
bool FailingLink(std::FILE* file, const char* path) {
    return !Trip(Op::Link) && System().link(file, path);
}
bool FailingClose(std::FILE* file) {
    const bool closed = System().close(file);
    return closed && !Trip(Op::Close);
}
bool FailingReplace(const char* from, const char* to) {
    g_calls.push_back("replace");
    return !Trip(Op::Replace) && System().replace(from, to);
}
bool FailingSyncDirectory(const char* directory) {
    g_calls.push_back(std::string("sync ") + directory);
    return !Trip(Op::SyncDirectory) && System().sync_directory(directory);
}

const zel::FileOps kFailingOps = {
    .resolve = System().resolve,
    .remove_stale = System().remove_stale,
    .open_unnamed = FailingOpenUnnamed,
    .open = FailingOpen,
    .seek = FailingSeek,
    .write = FailingWrite,
    .flush = FailingFlush,
    .truncate = System().truncate,
    .copy_metadata = FailingCopyMetadata,
    .link = FailingLink,
    .close = FailingClose,
    .replace = FailingReplace,
    .sync_directory = FailingSyncDirectory,
    .remove = System().remove,
};

// True when the directory takes files with no name (O_TMPFILE).
bool TakesUnnamedFiles(const fs::path& directory) {
    std::FILE* file = System().open_unnamed(directory.c_str());
    if (file == nullptr) return false;
    System().close(file);
    return true;
}

// The temporaries of a target named `name` in its directory start so.
std::string TemporaryPrefix(const std::string& name) { return ".zt-" + zel::TemporaryKey(name) + "-"; }

// A process number no process has: a child's that has ended.
pid_t EndedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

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
        g_named = false;
        g_calls.clear();
    }
    void TearDown() override {
        g_fail = Op::None;
        g_named = false;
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
            if (n.rfind(".zt-", 0) == 0) names.push_back(n);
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
    const EncodeParams layouts[] = {kColour, {ZelSampling444, 1, 1, ZelPixelGrey, 33, 17}};
    for (const EncodeParams& s : layouts) {
        SCOPED_TRACE(s.components);
        const auto rows = PictureRows(s);
        const Bytes memory = WholeStream(s, rows);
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
    EXPECT_EQ(ReadFile(target), WholeStream(kColour, rows));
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
    const Bytes memory = WholeStream(kColour, rows);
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
    const Bytes memory = WholeStream(kColour, rows);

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
    const Bytes memory = WholeStream(kColour, rows);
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
    const EncodeParams s{ZelSampling444, 3, 0, ZelPixelRgb, 64, 2000, 100};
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
    const Bytes memory = WholeStream(s, rows);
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

// While strips are written the temporary file has no name where the file
// system allows it, else one short name of its own beside the target; a
// handle freed half-way leaves neither.
TEST_F(FileOutput, FreeingAnUnfinishedStripFileRemovesItsTemporaryFile) {
    const bool unnamed = TakesUnnamedFiles(dir);
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "system");
        g_named = named;
        WriteOld();
        const auto rows = PictureRows(kColour);
        JpegHandle* h = NewHandle(kColour);
        zel::StateOf(*h).fileOps = &kFailingOps;
        SourceImage image = StripOf(kColour, rows, 0, 16);
        ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, ModeStrips), EncOk);
        if (named || !unnamed) {
            const std::string expected =
                TemporaryPrefix("out.jpg") + std::to_string(::getpid()) + "-0";
            EXPECT_EQ(TempFiles(), std::vector<std::string>{expected});
        } else {
            EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
        }
        ZelFreeJpeg(h);
        EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
        EXPECT_EQ(ReadFile(target), kOld);
    }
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
    const Bytes memory = WholeStream(kColour, rows);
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

// The call whose file operation fails: the only call of a whole image
// (strip 0), or a call of the image passed in strips of `strip` rows
// through this export; `named` when the file system is made to have no
// unnamed files. Strips of 16 rows are whole MCU rows, each call a pass;
// strips of 10 leave rows waiting in the line store (10 before call 1, 14
// before call 3, the calls that write), which the failed call must give
// back as they were.
struct FailureCase {
    Op op;
    std::uint32_t strip;
    int failingCall;
    bool named = false;
};

std::string NameOf(const FailureCase& c) {
    return std::string(OpName(c.op)) +
           (c.strip == 0 ? std::string("Whole") : "Strip" + std::to_string(c.strip) + "Call") +
           std::to_string(c.failingCall) + (c.named ? "Named" : "");
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << NameOf(c); }

class InjectedFailure : public FileOutput, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InjectedFailure, TargetKeptStreamKeptRetrySucceeds) {
    const FailureCase& c = GetParam();
    if (!c.named && !TakesUnnamedFiles(dir)) GTEST_SKIP() << "no unnamed files in " << dir;
    g_named = c.named;
    const auto rows = PictureRows(kColour);
    const Bytes memory = WholeStream(kColour, rows);
    WriteOld();
    JpegHandle* h = NewHandle(kColour);
    zel::StateOf(*h).fileOps = &kFailingOps;
    // The directory sync fails after the rename: the new file is in place.
    const bool installed = c.op == Op::SyncDirectory;

    const bool whole = c.strip == 0;
    const std::uint32_t strip = whole ? kColour.height : c.strip;
    const int calls = static_cast<int>((kColour.height + strip - 1) / strip);
    const std::int32_t mode = whole ? ModeWholeImage : ModeStrips;
    for (int i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        const auto first = strip * static_cast<std::uint32_t>(i);
        SourceImage image = StripOf(kColour, rows, first, std::min(strip, kColour.height - first));
        if (i != c.failingCall) {
            ASSERT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, mode), EncOk);
            continue;
        }
        JpegHandle before;
        std::memcpy(&before, h, sizeof before);
        const std::uint32_t heldBefore = h->lineStore != nullptr ? V(h->lineStore->lines) : 0;
        g_fail = c.op;
        errno = 0;
        EXPECT_EQ(ZelJpegEncoderToFile(&image, target.c_str(), h, mode), EncErrStream);
        EXPECT_EQ(errno, ErrnoOf(c.op)) << "the failing call's reason is lost";
        ASSERT_EQ(g_fail, Op::None) << "the operation was never called";
        EXPECT_EQ(ReadFile(target), installed ? memory : kOld);
        if (whole) {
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
                EXPECT_EQ(V(h->lineStore->lines), heldBefore);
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
    ::testing::Values(
        FailureCase{Op::OpenUnnamed, 0, 0}, FailureCase{Op::Seek, 0, 0},
        FailureCase{Op::Write, 0, 0}, FailureCase{Op::Flush, 0, 0},
        FailureCase{Op::CopyMetadata, 0, 0}, FailureCase{Op::Link, 0, 0},
        FailureCase{Op::Close, 0, 0}, FailureCase{Op::Replace, 0, 0},
        FailureCase{Op::SyncDirectory, 0, 0}, FailureCase{Op::OpenUnnamed, 16, 0},
        FailureCase{Op::Write, 16, 0}, FailureCase{Op::Write, 16, 1},
        FailureCase{Op::Seek, 16, 1}, FailureCase{Op::Write, 16, 2},
        FailureCase{Op::Flush, 16, 2}, FailureCase{Op::CopyMetadata, 16, 2},
        FailureCase{Op::Link, 16, 2}, FailureCase{Op::Close, 16, 2},
        FailureCase{Op::Replace, 16, 2}, FailureCase{Op::SyncDirectory, 16, 2},
        FailureCase{Op::OpenUnnamed, 10, 1}, FailureCase{Op::Write, 10, 1},
        FailureCase{Op::Seek, 10, 3}, FailureCase{Op::Write, 10, 3},
        FailureCase{Op::Link, 10, 3}, FailureCase{Op::Replace, 10, 3},
        FailureCase{Op::Open, 0, 0, true}, FailureCase{Op::Close, 0, 0, true},
        FailureCase{Op::Replace, 0, 0, true}, FailureCase{Op::Open, 16, 0, true},
        FailureCase{Op::Write, 16, 1, true}, FailureCase{Op::Close, 16, 2, true},
        FailureCase{Op::Replace, 16, 2, true}, FailureCase{Op::SyncDirectory, 16, 2, true},
        FailureCase{Op::Open, 10, 1, true}, FailureCase{Op::Close, 10, 3, true}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return NameOf(p.param); });

// ---------------------------------------------------------------------------
// What the replacement keeps, where it writes, what it leaves

// Encodes the colour picture into path, whole or in three strips; errno
// as the last call left it.
std::int32_t EncodeInto(const fs::path& path, bool whole, const zel::FileOps* ops = nullptr) {
    const auto rows = PictureRows(kColour);
    const std::string file = path.string();
    zeltest::EncodeHooks hooks;
    hooks.path = file.c_str();
    if (ops != nullptr) hooks.prepare = [ops](JpegHandle* h) { zel::StateOf(*h).fileOps = ops; };
    const zeltest::Encoded coded = whole ? zeltest::EncodeWhole(kColour, rows, hooks)
                                         : zeltest::EncodeInStrips(kColour, rows, {{16}}, hooks);
    errno = coded.error;
    return coded.result;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A replaced file keeps its permission bits, and its owner and group where
// the process may set them (as root here); a new file gets 0666 less the
// umask. Whole or in strips, with or without unnamed files.
TEST_F(FileOutput, ReplacementKeepsModeOwnerAndGroup) {
    struct Case {
        const char* name;
        int oldMode;  // -1: no old file
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {
        {"private", 0600, 022, 0600},  {"group", 0640, 022, 0640},
        {"executable", 0755, 022, 0755}, {"read-only", 0444, 022, 0444},
        {"new, umask 022", -1, 022, 0644}, {"new, umask 077", -1, 077, 0600},
        {"new, umask 0", -1, 0, 0666},
    };
    const bool root = ::geteuid() == 0;
    const Bytes memory = WholeStream(kColour, PictureRows(kColour));
    for (const Case& c : cases) {
        for (const bool whole : {true, false}) {
            for (const bool named : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (whole ? " whole" : " strips") +
                             (named ? " named" : ""));
                g_named = named;
                fs::remove(target);
                if (c.oldMode >= 0) {
                    WriteOld();
                    ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.oldMode)), 0);
                    if (root) {
                        ASSERT_EQ(::chown(target.c_str(), 4321, 8765), 0);
                    }
                }
                const mode_t saved = ::umask(c.umask);
                const std::int32_t result = EncodeInto(target, whole, &kFailingOps);
                ::umask(saved);
                ASSERT_EQ(result, EncOk);
                EXPECT_EQ(ReadFile(target), memory);
                EXPECT_EQ(ModeOf(target), c.expected) << std::oct << ModeOf(target);
                struct stat st {};
                ASSERT_EQ(::stat(target.c_str(), &st), 0);
                if (c.oldMode >= 0 && root) {
                    EXPECT_EQ(st.st_uid, 4321u);
                    EXPECT_EQ(st.st_gid, 8765u);
                } else {
                    EXPECT_EQ(st.st_uid, ::geteuid());
                }
                EXPECT_EQ(Entries(), std::vector<std::string>{"out.jpg"});
            }
        }
    }
}

// A symbolic link as the target is written through: the file it leads to
// is replaced (a dangling link's is made) and the link stays; the directory
// synced is the one the file is in. A loop of links fails and makes nothing.
TEST_F(FileOutput, SymbolicLinksAreWrittenThrough) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name -> what it holds
        const char* file;  // where the stream must land, or null: refused
        bool old;          // the file is there before, mode 0640
    };
    const std::string absolute = (dir / "sub" / "real.jpg").string();
    const Case cases[] = {
        {"relative", {{"out.jpg", "real.jpg"}}, "real.jpg", true},
        {"into another directory", {{"out.jpg", "sub/real.jpg"}}, "sub/real.jpg", true},
        {"absolute", {{"out.jpg", absolute}}, "sub/real.jpg", true},
        {"chain", {{"out.jpg", "a.lnk"}, {"a.lnk", "sub/b.lnk"}, {"sub/b.lnk", "real.jpg"}},
         "sub/real.jpg", true},
        {"from a link in a directory", {{"out.jpg", "sub/c.lnk"}, {"sub/c.lnk", "../real.jpg"}},
         "real.jpg", true},
        {"dangling", {{"out.jpg", "sub/new.jpg"}}, "sub/new.jpg", false},
        {"loop", {{"out.jpg", "loop.lnk"}, {"loop.lnk", "out.jpg"}}, nullptr, false},
    };
    const Bytes memory = WholeStream(kColour, PictureRows(kColour));
    for (const Case& c : cases) {
        for (const bool whole : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (whole ? " whole" : " strips"));
            for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
            fs::create_directory(dir / "sub");
            for (const auto& [name, to] : c.links) fs::create_symlink(to, dir / name);
            if (c.old) {
                WriteFile(dir / c.file, "old file");
                fs::permissions(dir / c.file, static_cast<fs::perms>(0640));
            }
            g_calls.clear();
            errno = 0;
            const std::int32_t result = EncodeInto(target, whole, &kFailingOps);
            for (const auto& [name, to] : c.links) {
                ASSERT_TRUE(fs::is_symlink(dir / name)) << name;
                EXPECT_EQ(fs::read_symlink(dir / name).string(), to) << name;
            }
            std::vector<std::string> temps;
            for (const auto& e : fs::recursive_directory_iterator(dir)) {
                if (e.path().filename().string().rfind(".zt-", 0) == 0) temps.push_back(e.path());
            }
            EXPECT_TRUE(temps.empty()) << temps.front();
            if (c.file == nullptr) {
                EXPECT_EQ(result, EncErrStream);
                EXPECT_EQ(errno, ELOOP);
                EXPECT_TRUE(fs::is_empty(dir / "sub"));
                continue;
            }
            ASSERT_EQ(result, EncOk);
            EXPECT_EQ(ReadFile(dir / c.file), memory);
            if (c.old) {
                EXPECT_EQ(ModeOf(dir / c.file), 0640u);
            }
            const std::string folder = fs::path(c.file).parent_path().empty()
                                           ? dir.string()
                                           : (dir / fs::path(c.file).parent_path()).string();
            ASSERT_FALSE(g_calls.empty());
            EXPECT_EQ(fs::canonical(g_calls.back().substr(5)), fs::canonical(folder));
        }
    }
}

// The rename is followed by a sync of the directory, so that the new name
// survives a power loss as well as the file's bytes.
TEST_F(FileOutput, DirectoryIsSyncedAfterTheRename) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "system");
        g_named = named;
        g_calls.clear();
        ASSERT_EQ(EncodeInto(target, true, &kFailingOps), EncOk);
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[0], "replace");
        EXPECT_EQ(g_calls[1], "sync " + dir.string());
    }
}

// A hard link is not written through: the target's name gets the new file,
// the other name keeps the old one.
TEST_F(FileOutput, HardLinkKeepsTheOldFile) {
    WriteOld();
    fs::create_hard_link(target, dir / "other.jpg");
    ASSERT_EQ(EncodeInto(target, true), EncOk);
    EXPECT_EQ(ReadFile(target), WholeStream(kColour, PictureRows(kColour)));
    EXPECT_EQ(ReadFile(dir / "other.jpg"), kOld);
    EXPECT_EQ(fs::hard_link_count(dir / "other.jpg"), 1u);
}

// A name up to the longest the file system takes can be written: the
// temporary's name does not grow with it. One byte more is refused with
// the system's reason and leaves nothing.
TEST_F(FileOutput, LongestFileNamesCanBeWritten) {
    const Bytes memory = WholeStream(kColour, PictureRows(kColour));
    for (const std::size_t length : {250u, 255u, 256u}) {
        for (const bool whole : {true, false}) {
            for (const bool named : {false, true}) {
                SCOPED_TRACE(std::to_string(length) + (whole ? " whole" : " strips") +
                             (named ? " named" : ""));
                g_named = named;
                const std::string name = std::string(length - 4, 'n') + ".jpg";
                errno = 0;
                const std::int32_t result = EncodeInto(dir / name, whole, &kFailingOps);
                if (length > 255) {
                    EXPECT_EQ(result, EncErrStream);
                    EXPECT_EQ(errno, ENAMETOOLONG);
                    EXPECT_TRUE(Entries().empty());
                    continue;
                }
                ASSERT_EQ(result, EncOk);
                EXPECT_EQ(ReadFile(dir / name), memory);
                EXPECT_EQ(Entries(), std::vector<std::string>{name});
                fs::remove(dir / name);
            }
        }
    }
}

// A write to a target first removes the temporaries of that target that
// ended processes left (a staging name of the target counts as one); those
// of running processes, of other targets and names of another form stay.
TEST_F(FileOutput, StaleTemporariesOfTheTargetAreRemoved) {
    const std::string prefix = TemporaryPrefix("out.jpg");
    const std::string ended = std::to_string(EndedProcessId());
    const std::string running = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> removed = {
        prefix + ended + "-0",
        prefix + ended + "-17",
        prefix + ended + "-s7f3a",
    };
    const std::vector<std::string> kept = {
        prefix + running + "-0",                             // its process runs
        prefix + self + "-9",                                // this process's own
        TemporaryPrefix("other.jpg") + ended + "-0",         // another target's
        prefix + ended,                                      // no tag
        prefix + "x" + ended + "-0",                         // no process number
        "out.jpg.zeltmp-" + ended + "-0",                    // not a temporary name
    };
    // A staging name stands for the target it names: its temporaries and
    // the target's share one key.
    const std::string staging = prefix + self + "-sbeef";
    EXPECT_EQ(zel::TemporaryKey(staging), zel::TemporaryKey("out.jpg"));
    EXPECT_NE(zel::TemporaryKey("other.jpg"), zel::TemporaryKey("out.jpg"));
    for (const fs::path& written : {target, dir / staging}) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(written.filename().string() + (named ? " named" : ""));
            g_named = named;
            for (const auto& name : removed) WriteFile(dir / name, "stale");
            for (const auto& name : kept) WriteFile(dir / name, "kept");
            ASSERT_EQ(EncodeInto(written, false, &kFailingOps), EncOk);
            std::vector<std::string> expected = kept;
            expected.push_back(written.filename().string());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(Entries(), expected);
            fs::remove(written);
        }
    }
}

}  // namespace
