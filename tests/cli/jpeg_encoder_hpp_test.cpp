// zel/jpeg_encoder.hpp used as its header says: the same streams as the C
// interface, errors as values with the result code, strip encoders that
// write files whole or not at all, and buffers that grow when too small.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/encode.h"
#include "support/images.h"
#include "support/jpeg_decode.h"
#include "test_files.h"
#include "zel/jpeg_encoder.hpp"


namespace {

namespace fs = std::filesystem;

// The stream the C interface gives for the same rows and parameters; empty
// when the call fails.
std::vector<std::uint8_t> CStream(const zeltest::PixelRows& rows, const zeltest::EncodeParams& p) {
    const zeltest::Encoded coded = zeltest::EncodeWhole(p, rows);
    return coded.result == EncOk ? coded.stream : std::vector<std::uint8_t>{};
}

struct ViewCase {
    zel::PixelFormat format;
    bool topDown;
    zel::Sampling sampling;
    int components;
    bool progressive;
};

TEST(CppInterface, EncodeGivesTheCInterfaceStream) {
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(45, 29);
    const ViewCase cases[] = {
        {zel::PixelFormat::rgb, true, zel::Sampling::s420, 3, false},
        {zel::PixelFormat::bgr, false, zel::Sampling::s444, 3, false},
        {zel::PixelFormat::bgrx, false, zel::Sampling::s440, 3, true},
        {zel::PixelFormat::grey, true, zel::Sampling::s420, 1, false},
        {zel::PixelFormat::bilevel, true, zel::Sampling::s420, 1, true},
        {zel::PixelFormat::bilevel_inverted, false, zel::Sampling::s420, 1, false},
        {zel::PixelFormat::planar_rgb, true, zel::Sampling::s444, 3, false},
        {zel::PixelFormat::ycbcr, true, zel::Sampling::s420, 3, false},
    };
    for (const ViewCase& c : cases) {
        const auto format = static_cast<std::uint32_t>(c.format);
        const zeltest::PixelRows rows = zeltest::MakeRows(picture, format, c.topDown, 3);
        zel::ImageView view{rows.bytes.data(), picture.width, picture.height, rows.rowStride, c.format,
                            c.topDown ? zel::RowOrder::top_down : zel::RowOrder::bottom_up};
        zel::EncodeOptions options;
        options.sampling = c.sampling;
        options.components = c.components;
        options.progressive = c.progressive;
        options.quality = 83;
        const auto jpeg = zel::encode(view, options);
        ASSERT_TRUE(jpeg) << format << ": " << jpeg.error().message;
        const zeltest::EncodeParams p{static_cast<std::int32_t>(c.sampling), c.components,
                                      c.progressive ? 1 : 0, format, picture.width, picture.height,
                                      83, c.topDown};
        EXPECT_EQ(jpeg.value(), CStream(rows, p))
            << "format " << format;
    }
}

// A first buffer far too small is grown until the stream fits; the result is
// the same stream, and the attempts are counted. The default first buffer,
// the library's own size, holds even noise at quality 100 in one attempt.
TEST(CppInterface, SmallBufferGrows) {
    const zeltest::RgbImage noise = clitest::MakeNoise(64, 48, 3);
    zel::ImageView view{noise.rgb.data(), 64, 48, 64 * 3, zel::PixelFormat::rgb};
    zel::EncodeOptions options;
    options.quality = 100;
    options.sampling = zel::Sampling::s444;
    int attempts = 0;
    const auto reference = zel::encode(view, options, &attempts);
    ASSERT_TRUE(reference);
    EXPECT_EQ(attempts, 1);
    options.buffer_size = 100;
    attempts = 0;
    const auto grown = zel::encode(view, options, &attempts);
    ASSERT_TRUE(grown) << grown.error().message;
    EXPECT_GT(attempts, 5);
    EXPECT_EQ(grown.value(), reference.value());

    clitest::ScratchDir dir("hpp-grow");
    attempts = 0;
    const auto written = zel::encode_to_file(view, options, (dir / "n.jpg").string(), &attempts);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_GT(attempts, 5);
    EXPECT_EQ(written.value(), reference.value().size());
    EXPECT_EQ(clitest::ReadFile(dir / "n.jpg"), reference.value());
}

// Refused calls come back as errors with the library's result code and a
// readable message; nothing is thrown and no file is made.
TEST(CppInterface, ErrorsAreValues) {
    clitest::ScratchDir dir("hpp-errors");
    std::vector<std::uint8_t> rgb(16 * 16 * 3, 100);
    zel::EncodeOptions options;
    struct Case {
        const char* name;
        zel::ImageView view;
        zel::EncodeOptions options;
        std::int32_t code;
    };
    zel::EncodeOptions badComponents = options;
    badComponents.components = 2;
    const Case cases[] = {
        {"no pixels", {nullptr, 16, 16, 48, zel::PixelFormat::rgb}, options, EncErrNoPixels},
        {"zero width", {rgb.data(), 0, 16, 48, zel::PixelFormat::rgb}, options, EncErrImageLayout},
        {"stride too short", {rgb.data(), 16, 16, 47, zel::PixelFormat::rgb}, options, EncErrImageLayout},
        {"two components", {rgb.data(), 16, 16, 48, zel::PixelFormat::rgb}, badComponents, EncErrUnsupported},
    };
    for (const Case& c : cases) {
        const auto jpeg = zel::encode(c.view, c.options);
        ASSERT_FALSE(jpeg) << c.name;
        EXPECT_EQ(jpeg.error().code, c.code) << c.name;
        EXPECT_EQ(jpeg.error().message, zel::result_message(c.code)) << c.name;
        const auto file = zel::encode_to_file(c.view, c.options, (dir / "x.jpg").string());
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().code, c.code) << c.name;
    }
    EXPECT_TRUE(dir.Entries().empty());
    // A folder that does not exist: the file call fails, after the encode.
    const auto nowhere = zel::encode_to_file({rgb.data(), 16, 16, 48, zel::PixelFormat::rgb}, options,
                                             (dir / "no" / "x.jpg").string());
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().code, EncErrStream);
    EXPECT_NE(nowhere.error().message.find("cannot write"), std::string::npos) << nowhere.error().message;
    // Every code has its own message.
    std::vector<std::string> seen;
    for (std::int32_t code : std::vector<std::int32_t>{EncOk, EncErrStream, EncErrImageLayout, EncErrNoPixels, EncErrBitDepth,
                              EncErrBadParameter, EncErrUnsupported, 4711}) {
        const std::string m = zel::result_message(code);
        for (const auto& s : seen) EXPECT_NE(m, s);
        seen.push_back(m);
    }
}

// Each result code of the C interface stands for one cause when nothing more
// is known.
TEST(CppInterface, ResultCodesMapToCauses) {
    const std::pair<std::int32_t, zel::Cause> cases[] = {
        {EncOk, zel::Cause::none},
        {EncErrStream, zel::Cause::buffer_too_small},
        {EncErrImageLayout, zel::Cause::layout},
        {EncErrNoPixels, zel::Cause::layout},
        {EncErrBitDepth, zel::Cause::layout},
        {EncErrBadParameter, zel::Cause::refused_parameter},
        {EncErrUnsupported, zel::Cause::refused_parameter},
        {4711, zel::Cause::unknown},
        {0, zel::Cause::unknown},
    };
    for (const auto& [code, cause] : cases) {
        EXPECT_EQ(zel::cause_of(code), cause) << code;
        const zel::Error e = zel::make_error(code, "context");
        EXPECT_EQ(e.cause, cause) << code;
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.message, std::string("context: ") + zel::result_message(code));
        EXPECT_EQ(e.system_error, 0);
    }
}

// Every failure of the wrapper names its cause beside the result code; a
// file that cannot be written carries the error number of the system call
// that failed, and leaves nothing behind.
TEST(CppInterface, ErrorsTellTheirCause) {
    clitest::ScratchDir dir("hpp-causes");
    fs::create_directory(dir / "taken.jpg");  // a folder where the file should go
    std::ofstream(dir / "file") << "x";       // a file where a folder should be
    std::ofstream(dir / "kept.jpg") << "x";   // a file not to be replaced
    const std::vector<std::string> before = dir.Entries();
    const std::vector<std::uint8_t> rgb(64 * 32 * 3, 90);
    const zel::ImageView view{rgb.data(), 64, 32, 64 * 3, zel::PixelFormat::rgb};
    const zel::EncodeOptions options;
    auto with = [&](auto change) {
        zel::EncodeOptions o = options;
        change(o);
        return o;
    };
    // The error of a call that must fail; one that succeeds gives a
    // default Error, whose cause is none.
    auto whole = [&](zel::ImageView v, zel::EncodeOptions o) {
        const auto r = zel::encode(v, o);
        return r ? zel::Error{} : r.error();
    };
    auto toFile = [&](const fs::path& path, zel::EncodeOptions o = {}) {
        const auto r = zel::encode_to_file(view, o, path.string());
        return r ? zel::Error{} : r.error();
    };
    const zel::EncodeOptions keep = with([](auto& o) { o.overwrite = false; });
    auto strips = [&](const fs::path& path, zel::EncodeOptions o, std::uint32_t height) {
        auto created = path.empty() ? zel::StripEncoder::to_memory(64, height, 64 * 3, zel::PixelFormat::rgb, o)
                                    : zel::StripEncoder::to_file(path.string(), 64, height, 64 * 3,
                                                                 zel::PixelFormat::rgb, o, 16);
        if (!created) return created.error();
        const auto r = created.value().write(rgb.data(), 16);
        return r ? zel::Error{} : r.error();
    };
    auto stripsInTurn = [&](int misuse) {
        auto created = zel::StripEncoder::to_memory(64, 32, 64 * 3, zel::PixelFormat::rgb, options);
        if (!created) return created.error();
        zel::StripEncoder& e = created.value();
        if (misuse == 0) {  // rows after the last one
            if (!e.write(rgb.data(), 32)) return zel::Error{};
            const auto r = e.write(rgb.data(), 1);
            return r ? zel::Error{} : r.error();
        }
        if (misuse == 1) {  // finish before the last row
            if (!e.write(rgb.data(), 16)) return zel::Error{};
            const auto r = e.finish();
            return r ? zel::Error{} : r.error();
        }
        return zel::Error{};
    };
    auto finishAfterFailure = [&] {
        auto created = zel::StripEncoder::to_memory(64, 32, 64 * 3, zel::PixelFormat::rgb,
                                                    with([](auto& o) { o.buffer_size = 64; }));
        if (!created || created.value().write(rgb.data(), 16)) return zel::Error{};
        const auto r = created.value().finish();
        return r ? zel::Error{} : r.error();
    };

    struct Case {
        const char* name;
        std::function<zel::Error()> fail;
        zel::Cause cause;
        std::int32_t code;
        int systemError;
    };
    const Case cases[] = {
        {"strip larger than the file's strip buffer",
         [&] { return strips(dir / "s.jpg", with([](auto& o) { o.strip_buffer_size = 64; }), 32); },
         zel::Cause::buffer_too_small, EncErrStream, 0},
        {"strip larger than the memory buffer",
         [&] { return strips({}, with([](auto& o) { o.buffer_size = 64; }), 32); },
         zel::Cause::buffer_too_small, EncErrStream, 0},
        {"whole image in a missing folder", [&] { return toFile(dir / "no" / "x.jpg"); },
         zel::Cause::cannot_write_file, EncErrStream, ENOENT},
        {"whole image below a file", [&] { return toFile(dir / "file" / "x.jpg"); },
         zel::Cause::cannot_write_file, EncErrStream, ENOTDIR},
        {"whole image onto a folder", [&] { return toFile(dir / "taken.jpg"); },
         zel::Cause::cannot_write_file, EncErrStream, EISDIR},
        {"strips in a missing folder", [&] { return strips(dir / "no" / "s.jpg", options, 32); },
         zel::Cause::cannot_write_file, EncErrStream, ENOENT},
        {"whole image onto a file, not overwriting", [&] { return toFile(dir / "kept.jpg", keep); },
         zel::Cause::file_exists, EncErrStream, EEXIST},
        {"strips onto a file, not overwriting", [&] { return strips(dir / "kept.jpg", keep, 16); },
         zel::Cause::file_exists, EncErrStream, EEXIST},
        {"whole image in a missing folder, not overwriting",
         [&] { return toFile(dir / "no" / "x.jpg", keep); }, zel::Cause::cannot_write_file, EncErrStream, ENOENT},
        {"unknown sampling",
         [&] { return whole(view, with([](auto& o) { o.sampling = static_cast<zel::Sampling>(0x123456); })); },
         zel::Cause::refused_parameter, EncErrBadParameter, 0},
        {"two components", [&] { return whole(view, with([](auto& o) { o.components = 2; })); },
         zel::Cause::refused_parameter, EncErrUnsupported, 0},
        {"progressive strips",
         [&] { return strips(dir / "s.jpg", with([](auto& o) { o.progressive = true; }), 32); },
         zel::Cause::refused_parameter, EncErrBadParameter, 0},
        {"stride too short", [&] { return whole({rgb.data(), 64, 32, 64 * 3 - 1, zel::PixelFormat::rgb}, options); },
         zel::Cause::layout, EncErrImageLayout, 0},
        {"no pixels", [&] { return whole({nullptr, 64, 32, 64 * 3, zel::PixelFormat::rgb}, options); },
         zel::Cause::layout, EncErrNoPixels, 0},
        {"whole image without rows", [&] { return whole({rgb.data(), 64, 0, 64 * 3, zel::PixelFormat::rgb}, options); },
         zel::Cause::layout, EncErrImageLayout, 0},
        {"strips without rows", [&] { return strips(dir / "s.jpg", options, 0); },
         zel::Cause::layout, EncErrImageLayout, 0},
        {"rows after the last one", [&] { return stripsInTurn(0); }, zel::Cause::call_order, EncErrImageLayout, 0},
        {"finish before the last row", [&] { return stripsInTurn(1); }, zel::Cause::call_order, EncErrImageLayout, 0},
        {"finish after a failed strip", finishAfterFailure, zel::Cause::call_order, EncErrStream, 0},
    };
    for (const Case& c : cases) {
        const zel::Error e = c.fail();
        EXPECT_EQ(e.cause, c.cause) << c.name << ": " << e.message;
        EXPECT_EQ(e.code, c.code) << c.name;
        EXPECT_EQ(e.system_error, c.systemError) << c.name;
        EXPECT_EQ(e.buffer_full, c.cause == zel::Cause::buffer_too_small) << c.name;
        EXPECT_FALSE(e.message.empty()) << c.name;
        EXPECT_EQ(dir.Entries(), before) << c.name;
    }
}

#if defined(__linux__)
// With the address space capped just above what the process holds, the
// output buffer cannot be had: out of memory, not a buffer too small. Run
// in a child process, whose exit status is the cause.
TEST(CppInterfaceDeathTest, NoMemoryForTheBufferIsOutOfMemory) {
    auto capAndEncode = [](bool strips) {
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        if (pages <= 0) std::_Exit(100);
        const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit cap{used + (rlim_t{1} << 30), used + (rlim_t{1} << 30)};
        if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(101);
        const std::vector<std::uint8_t> rgb(16 * 16 * 3, 50);
        zel::EncodeOptions options;
        options.buffer_size = 0xFFFFFFFFu;  // 4 GB, past the cap
        if (strips) {
            const auto r = zel::StripEncoder::to_memory(16, 16, 48, zel::PixelFormat::rgb, options);
            std::_Exit(r ? 102 : static_cast<int>(r.error().cause));
        }
        const auto r = zel::encode({rgb.data(), 16, 16, 48, zel::PixelFormat::rgb}, options);
        std::_Exit(r ? 102 : static_cast<int>(r.error().cause));
    };
    const int outOfMemory = static_cast<int>(zel::Cause::out_of_memory);
    EXPECT_EXIT(capAndEncode(false), ::testing::ExitedWithCode(outOfMemory), "");
    EXPECT_EXIT(capAndEncode(true), ::testing::ExitedWithCode(outOfMemory), "");
}
#endif

// Strips to a file: the file appears complete after the last row and holds
// the whole-image stream; an encoder dropped half way leaves nothing.
TEST(CppInterface, StripEncoderToFile) {
    clitest::ScratchDir dir("hpp-strips");
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(70, 50);
    zel::ImageView view{picture.rgb.data(), 70, 50, 210, zel::PixelFormat::rgb};
    zel::EncodeOptions options;
    const auto whole = zel::encode(view, options);
    ASSERT_TRUE(whole);
    const std::string path = (dir / "s.jpg").string();
    for (std::uint32_t rows : {1u, 8u, 13u, 50u}) {
        auto created = zel::StripEncoder::to_file(path, 70, 50, 210, zel::PixelFormat::rgb, options, rows);
        ASSERT_TRUE(created) << created.error().message;
        zel::StripEncoder& strips = created.value();
        for (std::uint32_t y = 0; y < 50; y += rows) {
            EXPECT_FALSE(strips.finished());
            const auto r = strips.write(picture.rgb.data() + y * 210, std::min(rows, 50 - y));
            ASSERT_TRUE(r) << r.error().message;
        }
        EXPECT_TRUE(strips.finished());
        EXPECT_TRUE(strips.finish());
        EXPECT_EQ(strips.rows_done(), 50u);
        EXPECT_EQ(clitest::ReadFile(path), whole.value()) << rows << " rows per strip";
        const auto extra = strips.write(picture.rgb.data(), 1);
        EXPECT_FALSE(extra);
        fs::remove(path);
    }
    {
        auto created = zel::StripEncoder::to_file(path, 70, 50, 210, zel::PixelFormat::rgb, options, 16);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created.value().write(picture.rgb.data(), 16));
        ASSERT_TRUE(created.value().write(picture.rgb.data() + 16 * 210, 16));
        const auto early = created.value().finish();
        ASSERT_FALSE(early);
        EXPECT_EQ(early.error().code, EncErrImageLayout);
        EXPECT_NE(early.error().message.find("32 of 50 rows"), std::string::npos) << early.error().message;
    }
    EXPECT_TRUE(dir.Entries().empty());

    // Progressive streams need every row at once.
    zel::EncodeOptions progressive = options;
    progressive.progressive = true;
    const auto refused = zel::StripEncoder::to_file(path, 70, 50, 210, zel::PixelFormat::rgb, progressive);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EncErrBadParameter);

    // A strip buffer too small for a strip: the write fails with
    // EncErrStream and no file is left.
    zel::EncodeOptions tiny = options;
    tiny.strip_buffer_size = 64;
    auto small = zel::StripEncoder::to_file(path, 70, 50, 210, zel::PixelFormat::rgb, tiny, 16);
    ASSERT_TRUE(small);
    EXPECT_EQ(small.value().buffer_size(), 64u);
    const auto r = small.value().write(picture.rgb.data(), 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EncErrStream);
    EXPECT_TRUE(r.error().buffer_full);
    EXPECT_TRUE(small.value().failed());
    EXPECT_FALSE(small.value().finish());
    EXPECT_FALSE(fs::exists(path));
}

// Strip encoders start from the library's default size: for the rows of one
// call and the 16 held back when writing to a file, for the whole image in
// memory; a size the caller gives is kept.
TEST(CppInterface, StripBuffersStartAtTheDefaultSize) {
    clitest::ScratchDir dir("hpp-strip-sizes");
    const std::string path = (dir / "s.jpg").string();
    struct Case {
        int components;
        zel::PixelFormat format;
        std::uint32_t rowsPerCall;
    };
    const Case cases[] = {
        {3, zel::PixelFormat::rgb, 16},
        {1, zel::PixelFormat::grey, 16},
        {3, zel::PixelFormat::rgb, 1},
        {1, zel::PixelFormat::rgb, 0xFFFFFFFFu},  // rows + 16 would wrap: capped
        {3, zel::PixelFormat::rgb, 500},          // more rows than the image has
    };
    for (const Case& c : cases) {
        zel::EncodeOptions options;
        options.components = c.components;
        const std::uint32_t stride = 3 * 300;
        const auto file = zel::StripEncoder::to_file(path, 300, 200, stride, c.format, options, c.rowsPerCall);
        ASSERT_TRUE(file) << file.error().message;
        // The rows of one call and the 16 held back, at most the image's 200.
        const std::uint32_t rows = std::min(c.rowsPerCall == 0xFFFFFFFFu ? 0xFFFFFFFFu : c.rowsPerCall + 16, 200u);
        EXPECT_EQ(file.value().buffer_size(), ZelDefaultBufferSize(c.components, 300, rows)) << c.rowsPerCall;
        const auto memory = zel::StripEncoder::to_memory(300, 200, stride, c.format, options);
        ASSERT_TRUE(memory) << memory.error().message;
        EXPECT_EQ(memory.value().buffer_size(), ZelDefaultBufferSize(c.components, 300, 200));
    }
    zel::EncodeOptions given;
    given.strip_buffer_size = 5000;
    given.buffer_size = 7000;
    const auto file = zel::StripEncoder::to_file(path, 300, 200, 900, zel::PixelFormat::rgb, given);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.value().buffer_size(), 5000u);
    const auto memory = zel::StripEncoder::to_memory(300, 200, 900, zel::PixelFormat::rgb, given);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory.value().buffer_size(), 7000u);
    EXPECT_TRUE(dir.Entries().empty());
}

// Strips in memory give the whole-image stream, for a grey image too.
TEST(CppInterface, StripEncoderToMemory) {
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(33, 40);
    const zeltest::PixelRows rows = zeltest::MakeRows(picture, ZelPixelGrey, true);
    zel::ImageView view{rows.bytes.data(), 33, 40, rows.rowStride, zel::PixelFormat::grey};
    zel::EncodeOptions options;
    options.components = 1;
    const auto whole = zel::encode(view, options);
    ASSERT_TRUE(whole);
    auto created = zel::StripEncoder::to_memory(33, 40, rows.rowStride, zel::PixelFormat::grey, options);
    ASSERT_TRUE(created);
    zel::StripEncoder& strips = created.value();
    EXPECT_TRUE(strips.stream().empty());
    for (std::uint32_t y = 0; y < 40; y += 9) {
        ASSERT_TRUE(strips.write(rows.bytes.data() + y * rows.rowStride, std::min(9u, 40 - y)));
    }
    ASSERT_TRUE(strips.finished());
    EXPECT_EQ(strips.stream(), whole.value());
    const zeltest::DecodedImage d = zeltest::DecodeJpeg(whole.value().data(), whole.value().size());
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.components, 1);
}

// EncodeOptions::threads sets ZELJPEG_THREADS before the call, 0 leaves
// the variable as it is, and the stream never depends on it: a megapixel
// image coded whole or in strips of a megapixel (cut into bands when there
// are threads) gives the C interface's stream for every count.
TEST(CppInterface, ThreadsSetTheVariableAndNotTheStream) {
    constexpr std::uint32_t kWidth = 1100, kHeight = 1000;
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(kWidth, kHeight);
    const zeltest::PixelRows rows = zeltest::MakeRows(picture, ZelPixelRgb, true);
    const zel::ImageView view{rows.bytes.data(), kWidth, kHeight, rows.rowStride, zel::PixelFormat::rgb};
    const auto reference = CStream(rows, {ZelSampling420, 3, 0, ZelPixelRgb, kWidth, kHeight});
    ASSERT_FALSE(reference.empty());
    auto variable = [] {
        const char* v = std::getenv("ZELJPEG_THREADS");
        return v == nullptr ? std::string("(unset)") : std::string(v);
    };
    struct Case {
        const char* before;  // the variable before the call; null: unset
        std::uint32_t threads;
        const char* after;
    };
    const Case cases[] = {
        {nullptr, 0, "(unset)"}, {"2", 0, "2"}, {nullptr, 3, "3"}, {"2", 4, "4"}, {"4", 4, "4"}, {"8", 1, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before ? c.before : "unset") + " -> " + std::to_string(c.threads));
        zel::EncodeOptions options;
        options.threads = c.threads;
        if (c.before == nullptr) {
            ::unsetenv("ZELJPEG_THREADS");
        } else {
            ::setenv("ZELJPEG_THREADS", c.before, 1);
        }
        const auto whole = zel::encode(view, options);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole.value(), reference);
        EXPECT_EQ(variable(), c.after);

        if (c.before == nullptr) {
            ::unsetenv("ZELJPEG_THREADS");
        } else {
            ::setenv("ZELJPEG_THREADS", c.before, 1);
        }
        auto created = zel::StripEncoder::to_memory(kWidth, kHeight, rows.rowStride, zel::PixelFormat::rgb,
                                                    options, 960);
        ASSERT_TRUE(created);
        for (std::uint32_t y = 0; y < kHeight; y += 960) {
            ASSERT_TRUE(created.value().write(rows.bytes.data() + y * rows.rowStride, std::min(960u, kHeight - y)));
        }
        EXPECT_EQ(created.value().stream(), reference);
        EXPECT_EQ(variable(), c.after);
    }
    ::unsetenv("ZELJPEG_THREADS");
    EXPECT_TRUE(zel::set_threads(0));
    EXPECT_EQ(variable(), "(unset)");
    EXPECT_TRUE(zel::set_threads(6));
    EXPECT_EQ(variable(), "6");
    ::unsetenv("ZELJPEG_THREADS");
}

// A strip encoder codes rows_per_call rows a pass, rounded up to whole MCU
// rows (16 for 4:2:0, 8 for grey): rows of a call that do not fill a pass
// wait for the next, and the stream is the whole image's whatever the
// count.
TEST(CppInterface, StripEncoderPassesAreRowsPerCall) {
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(90, 300);
    struct Case {
        std::uint32_t format;
        int components;
        std::uint32_t rowsPerCall;
        std::uint32_t call;  // rows given each call
        // rows done and held after each of the first two calls
        std::uint32_t done1, held1, done2, held2;
    };
    const Case cases[] = {
        {ZelPixelRgb, 3, 16, 16, 16, 0, 32, 0},
        {ZelPixelRgb, 3, 64, 64, 64, 0, 128, 0},
        {ZelPixelRgb, 3, 100, 100, 0, 100, 112, 88},
        {ZelPixelRgb, 3, 64, 40, 0, 40, 64, 16},
        {ZelPixelRgb, 3, 64, 150, 128, 22, 256, 44},
        {ZelPixelGrey, 1, 100, 100, 0, 100, 104, 96},
        {ZelPixelGrey, 1, 300, 300, 300, 0, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + ", rows_per_call " + std::to_string(c.rowsPerCall) +
                     ", calls of " + std::to_string(c.call));
        const zeltest::PixelRows rows = zeltest::MakeRows(picture, c.format, true);
        const zel::PixelFormat format = static_cast<zel::PixelFormat>(c.format);
        zel::EncodeOptions options;
        options.components = c.components;
        const auto whole = zel::encode(zel::ImageView{rows.bytes.data(), 90, 300, rows.rowStride, format}, options);
        ASSERT_TRUE(whole);
        auto created = zel::StripEncoder::to_memory(90, 300, rows.rowStride, format, options, c.rowsPerCall);
        ASSERT_TRUE(created);
        zel::StripEncoder& strips = created.value();
        for (std::uint32_t y = 0, call = 0; y < 300; y += c.call, ++call) {
            ASSERT_TRUE(strips.write(rows.bytes.data() + y * rows.rowStride, std::min(c.call, 300 - y)));
            if (call == 0 && c.call < 300) {
                EXPECT_EQ(strips.rows_done(), c.done1);
                EXPECT_EQ(strips.rows_held(), c.held1);
            }
            if (call == 1 && 2 * c.call < 300) {
                EXPECT_EQ(strips.rows_done(), c.done2);
                EXPECT_EQ(strips.rows_held(), c.held2);
            }
        }
        ASSERT_TRUE(strips.finished());
        EXPECT_EQ(strips.stream(), whole.value());
    }
}

// overwrite = false: a file at the path is left as it is, whether it was
// there before the encode or appeared while it ran (a file, a link, even a
// dangling one); a free path is written as with overwrite. Nothing but the
// files of the case is left in the folder.
TEST(CppInterface, NoOverwriteLeavesAnyFileAtThePath) {
    clitest::ScratchDir dir("hpp-no-overwrite");
    const zeltest::RgbImage picture = zeltest::MakeTestPicture(40, 36);
    const zel::ImageView view{picture.rgb.data(), 40, 36, 120, zel::PixelFormat::rgb};
    zel::EncodeOptions options;
    options.overwrite = false;
    const auto stream = zel::encode(view, options);
    ASSERT_TRUE(stream);
    const std::string path = (dir / "out.jpg").string();
    // What is at the path: nothing, a file, a link to a file, a dangling
    // link; made before the encode or after its first strip.
    enum class There { nothing, file, link, dangling };
    auto place = [&](There what) {
        if (what == There::file) std::ofstream(path) << "other";
        if (what == There::link) {
            std::ofstream(dir / "real.jpg") << "other";
            fs::create_symlink("real.jpg", path);
        }
        if (what == There::dangling) fs::create_symlink("nowhere.jpg", path);
    };
    for (const There what : {There::nothing, There::file, There::link, There::dangling}) {
        for (const int way : {0, 1, 2}) {  // whole; strips, the file there first; appearing midway
            const std::string label = std::to_string(static_cast<int>(what)) + " way " + std::to_string(way);
            for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
            if (way != 2) place(what);
            zel::Error error;
            if (way == 0) {
                const auto r = zel::encode_to_file(view, options, path);
                if (!r) error = r.error();
            } else {
                auto created = zel::StripEncoder::to_file(path, 40, 36, 120, zel::PixelFormat::rgb, options, 16);
                ASSERT_TRUE(created) << label;
                ASSERT_TRUE(created.value().write(picture.rgb.data(), 16)) << label;
                if (way == 2) place(what);
                ASSERT_TRUE(created.value().write(picture.rgb.data() + 16 * 120, 16)) << label;
                const auto last = created.value().write(picture.rgb.data() + 32 * 120, 4);
                if (!last) error = last.error();
                EXPECT_EQ(created.value().finish().ok(), last.ok()) << label;
            }
            if (what == There::nothing) {
                EXPECT_EQ(error.cause, zel::Cause::none) << label << ": " << error.message;
                EXPECT_EQ(clitest::ReadFile(path), stream.value()) << label;
                EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.jpg"}) << label;
                continue;
            }
            EXPECT_EQ(error.cause, zel::Cause::file_exists) << label << ": " << error.message;
            EXPECT_EQ(error.system_error, EEXIST) << label;
            EXPECT_EQ(error.message, path + " exists") << label;
            // The files placed, and no staging file.
            const std::vector<std::string> placed =
                what == There::link ? std::vector<std::string>{"out.jpg", "real.jpg"}
                                    : std::vector<std::string>{"out.jpg"};
            EXPECT_EQ(dir.Entries(), placed) << label;
            if (what != There::dangling) {
                const auto kept = clitest::ReadFile(path);
                EXPECT_EQ(std::string(kept.begin(), kept.end()), "other") << label;
            } else {
                EXPECT_TRUE(fs::is_symlink(path)) << label;
                EXPECT_FALSE(fs::exists(dir / "nowhere.jpg")) << label;
            }
        }
    }
}

// The default replaces, through a link too; the message of a file that
// cannot be written gives the system's reason.
TEST(CppInterface, OverwriteReplacesAndFailuresSayWhy) {
    clitest::ScratchDir dir("hpp-overwrite");
    const std::vector<std::uint8_t> grey(32 * 16, 128);
    const zel::ImageView view{grey.data(), 32, 16, 32, zel::PixelFormat::grey};
    zel::EncodeOptions options;
    options.components = 1;
    std::ofstream(dir / "real.jpg") << "old";
    fs::create_symlink("real.jpg", dir / "out.jpg");
    const auto written = zel::encode_to_file(view, options, (dir / "out.jpg").string());
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(fs::is_symlink(dir / "out.jpg"));
    EXPECT_EQ(clitest::ReadFile(dir / "real.jpg"), zel::encode(view, options).value());
    const std::string missing = (dir / "no" / "x.jpg").string();
    const auto failed = zel::encode_to_file(view, options, missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot write " + missing + ": " + std::strerror(ENOENT));
}

#if defined(__linux__)
// A staging name is of the library's own form for the target, so that a
// later write of the target, replacing or not, clears what an ended process
// left: its staging file, or the library's temporary of either name.
TEST(CppInterface, StagingFilesOfEndedProcessesAreCleared) {
    clitest::ScratchDir dir("hpp-stale");
    const std::vector<std::uint8_t> grey(16 * 16, 10);
    const zel::ImageView view{grey.data(), 16, 16, 16, zel::PixelFormat::grey};
    const std::string path = (dir / "out.jpg").string();
    const std::string self = std::string(1, '-') + std::to_string(::getpid()) + '-';
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string ended = std::string(1, '-') + std::to_string(child) + '-';
    const std::string staging = fs::path(zel::detail::staging_path(path, &grey)).filename().string();
    ASSERT_EQ(staging.rfind(".zt-", 0), 0u) << staging;
    ASSERT_NE(staging.find(self + "s"), std::string::npos) << staging;
    // The staging file and a temporary of the target, as an ended process
    // would have left them.
    std::string staleStaging = staging;
    staleStaging.replace(staging.find(self), self.size(), ended);
    const std::string staleTemporary = staging.substr(0, 12) + ended + "0";
    // The names the leftover checks of the command's tests look for.
    EXPECT_TRUE(clitest::IsTemporaryName(staging)) << staging;
    EXPECT_TRUE(clitest::IsTemporaryName(staleStaging)) << staleStaging;
    EXPECT_TRUE(clitest::IsTemporaryName(staleTemporary)) << staleTemporary;
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite);
        std::ofstream(dir / staleStaging) << "left";
        std::ofstream(dir / staleTemporary) << "left";
        zel::EncodeOptions options;
        options.components = 1;
        options.overwrite = overwrite;
        ASSERT_TRUE(zel::encode_to_file(view, options, path));
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.jpg"});
        fs::remove(path);
    }
}
#endif

}  // namespace
