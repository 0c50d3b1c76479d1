// zeljpeg's output files under faults: what a replaced file keeps and where
// a link leads, runs ended by a signal or racing for one name, the longest
// names, the reason each kind of failed write is given, and memory that
// follows a file's real data rather than what its header claims.
#include <gtest/gtest.h>

#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/images.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using clitest::ReadFile;
using clitest::RunZeljpeg;
using clitest::ScratchDir;
using clitest::Temporaries;
using clitest::WriteFile;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool Root() { return ::geteuid() == 0; }

// True when the shell command succeeds here (a tool, a privilege).
bool Works(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<std::uint8_t> SmallPgm() { return clitest::MakePnm(zeltest::MakeTestPicture(40, 30), 5).bytes; }

// ---------------------------------------------------------------------------
// What a replaced file keeps

// -f replaces a file keeping its mode, and its owner and group where the
// process may set them; a link is written through and stays; a dangling
// link gets its file made with -f and counts as existing without.
TEST(ReplacedFiles, KeepModeOwnerAndLinks) {
    ScratchDir dir("keep");
    WriteFile(dir / "a.pgm", SmallPgm());
    ASSERT_EQ(RunZeljpeg({"a.pgm", "-o", "ref.jpg"}, dir.path()).status, 0);
    const auto reference = ReadFile(dir / "ref.jpg");
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> args;
        int status;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"mode 600 and owner", [&] {
             WriteFile(dir / "x.jpg", {'o'});
             fs::permissions(dir / "x.jpg", static_cast<fs::perms>(0600));
             if (Root()) {
                 ASSERT_EQ(::chown((dir / "x.jpg").c_str(), 1234, 5678), 0);
             }
         },
         {"-f", "a.pgm", "-o", "x.jpg"}, 0, [&] {
             EXPECT_EQ(ReadFile(dir / "x.jpg"), reference);
             EXPECT_EQ(ModeOf(dir / "x.jpg"), 0600u);
             struct stat st {};
             ASSERT_EQ(::stat((dir / "x.jpg").c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, Root() ? 1234u : ::geteuid());
             if (Root()) {
                 EXPECT_EQ(st.st_gid, 5678u);
             }
         }},
        {"mode 664, strips", [&] {
             WriteFile(dir / "x.jpg", {'o'});
             fs::permissions(dir / "x.jpg", static_cast<fs::perms>(0664));
         },
         {"-f", "--strips", "8", "a.pgm", "-o", "x.jpg"}, 0, [&] {
             EXPECT_EQ(ReadFile(dir / "x.jpg"), reference);
             EXPECT_EQ(ModeOf(dir / "x.jpg"), 0664u);
         }},
        {"link to a file", [&] {
             fs::create_directory(dir / "sub");
             WriteFile(dir / "sub" / "real.jpg", {'o'});
             fs::create_symlink("sub/real.jpg", dir / "l.jpg");
         },
         {"-f", "a.pgm", "-o", "l.jpg"}, 0, [&] {
             EXPECT_TRUE(fs::is_symlink(dir / "l.jpg"));
             EXPECT_EQ(ReadFile(dir / "sub" / "real.jpg"), reference);
         }},
        {"dangling link, -f", [&] { fs::create_symlink("made.jpg", dir / "d.jpg"); },
         {"-f", "--strips", "16", "a.pgm", "-o", "d.jpg"}, 0, [&] {
             EXPECT_TRUE(fs::is_symlink(dir / "d.jpg"));
             EXPECT_EQ(ReadFile(dir / "made.jpg"), reference);
         }},
        {"dangling link, no -f", [&] { fs::create_symlink("made.jpg", dir / "d.jpg"); },
         {"a.pgm", "-o", "d.jpg"}, 1, [&] {
             EXPECT_TRUE(fs::is_symlink(dir / "d.jpg"));
             EXPECT_FALSE(fs::exists(dir / "made.jpg"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name != "a.pgm" && name != "ref.jpg") fs::remove_all(e.path());
        }
        c.setup();
        const auto run = RunZeljpeg(c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        c.check();
        EXPECT_TRUE(Temporaries(dir.path()).empty());
    }
}

// A process that may not give the new file the old one's owner (here: not
// root, in a folder it may write, replacing root's file) still replaces it,
// with the old mode; the refused change of owner is not an error.
TEST(ReplacedFiles, OwnerThatCannotBeKeptIsNoError) {
    if (!Root() || !Works("command -v setpriv")) GTEST_SKIP() << "needs root and setpriv";
    ScratchDir dir("owner");
    WriteFile(dir / "a.pgm", SmallPgm());
    WriteFile(dir / "x.jpg", {'o'});
    fs::permissions(dir / "x.jpg", static_cast<fs::perms>(0640));
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    fs::permissions(dir / "a.pgm", static_cast<fs::perms>(0644));
    const auto run = clitest::RunShell("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                           clitest::Quote(clitest::ZeljpegPath()) + " -f a.pgm -o x.jpg",
                                       dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "x.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_GT(st.st_size, 100);
}

// ---------------------------------------------------------------------------
// Threads the system will not start

// Under a process limit (RLIMIT_NPROC) that leaves an unprivileged user no
// thread beyond the first, -j 4 -t 4 still encodes every file, on the
// calling thread, to the bytes of a run with threads; -v says how many jobs
// ran at once.
TEST(Threads, RefusedThreadsFallBackToTheCallingThread) {
    if (!Root() || !Works("command -v setpriv >/dev/null && command -v prlimit")) {
        GTEST_SKIP() << "needs root (to become a user of no other process), setpriv and prlimit";
    }
    ScratchDir dir("nproc");
    fs::permissions(dir.path(), static_cast<fs::perms>(0777));
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) {
        // The last is large enough for the library to cut it into bands.
        const std::uint32_t width = i == 3 ? 1400 : 60 + 7 * static_cast<std::uint32_t>(i);
        const std::string name = "in" + std::to_string(i) + ".png";
        WriteFile(dir / name, clitest::MakePng(zeltest::MakeTestPicture(width, i == 3 ? 900 : 40), 2, 8).bytes);
        fs::permissions(dir / name, static_cast<fs::perms>(0644));
        inputs.push_back(name);
    }
    std::string names;
    for (const std::string& n : inputs) names += " " + n;
    const std::string zeljpeg = clitest::Quote(clitest::ZeljpegPath());
    const auto free = clitest::RunShell(zeljpeg + " -j 4 -t 4" + names + " -o free/", dir.path());
    ASSERT_EQ(free.status, 0) << free.err;
    // A user id no process has, allowed one: the process itself. (Under
    // AddressSanitizer the leak check needs a thread of its own at exit.)
    const std::string limited = "ASAN_OPTIONS=detect_leaks=0 prlimit --nproc=1 setpriv --reuid=54321 --regid=54321 --clear-groups " + zeljpeg;
    for (const char* verbose : {"", " -v"}) {
        SCOPED_TRACE(verbose);
        fs::remove_all(dir / "limited");
        const auto run = clitest::RunShell(limited + verbose + " -j 4 -t 4" + names + " -o limited/", dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("4 files: 4 encoded, 0 failed"), std::string::npos) << run.out;
        const bool said = run.out.find("-j 4: 1 job(s) at once: no more threads") != std::string::npos;
        EXPECT_EQ(said, *verbose != '\0') << run.out;
        for (int i = 0; i < 4; ++i) {
            const std::string jpeg = "in" + std::to_string(i) + ".jpg";
            EXPECT_EQ(ReadFile(dir / "limited" / jpeg), ReadFile(dir / "free" / jpeg)) << jpeg;
        }
    }
}

// ---------------------------------------------------------------------------
// Runs ended by a signal, runs racing for one name

// True once the child has an open descriptor on the folder (the signal
// handlers' watch: the run is past its start and writing there).
bool WatchesFolder(int pid, const fs::path& dir) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : fs::directory_iterator(fds, ec)) {
        std::error_code link;
        if (fs::read_symlink(e.path(), link) == dir) return true;
    }
    return false;
}

// SIGINT, SIGTERM and SIGHUP in the middle of a run, whole or in strips:
// the run ends by the signal and leaves no temporary, neither the
// library's nor one named like them for this process (planted here, as a
// file system without unnamed files would have it), and no output.
TEST(Interruptions, EndingSignalsLeaveNoTemporary) {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
    ScratchDir dir("signals");
    WriteFile(dir / "big.ppm", clitest::MakePnm(clitest::MakeNoise(2400, 1600, 3), 6).bytes);
    const fs::path folder = fs::canonical(dir.path());
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (const bool strips : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (strips ? " strips" : " whole"));
            std::vector<std::string> args = {"-q", "98", "-s", "444", "big.ppm", "-o", "out.jpg"};
            if (strips) args.insert(args.begin(), {"--strips", "16"});
            clitest::Child child = clitest::StartZeljpeg(args, dir.path());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!WatchesFolder(child.pid, folder) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const std::string planted = ".zt-0badf00d-" + std::to_string(child.pid) + "-0";
            WriteFile(dir / planted, {'t'});
            ASSERT_EQ(::kill(child.pid, signal), 0);
            const auto run = clitest::WaitFor(child);
            EXPECT_EQ(run.status, 128 + signal) << run.err;
            EXPECT_EQ(dir.Entries(), std::vector<std::string>{"big.ppm"});
            for (const auto& name : dir.Entries()) {
                if (name != "big.ppm") fs::remove(dir / name);
            }
        }
    }
}

// Two runs without -f writing the same new file at the same time: exactly
// one writes it, the other says it exists; the file is the winner's whole
// stream, and no temporary is left.
TEST(Races, TwoRunsForOneNewNameOneWins) {
    ScratchDir dir("race");
    WriteFile(dir / "a.ppm", clitest::MakePnm(clitest::MakeNoise(500, 400, 1), 6).bytes);
    WriteFile(dir / "b.ppm", clitest::MakePnm(clitest::MakeNoise(500, 400, 2), 6).bytes);
    ASSERT_EQ(RunZeljpeg({"a.ppm", "-o", "ref-a.jpg"}, dir.path()).status, 0);
    ASSERT_EQ(RunZeljpeg({"--strips", "16", "b.ppm", "-o", "ref-b.jpg"}, dir.path()).status, 0);
    const auto refA = ReadFile(dir / "ref-a.jpg");
    const auto refB = ReadFile(dir / "ref-b.jpg");
    const std::vector<std::string> entries = {"a.ppm", "b.ppm", "out.jpg", "ref-a.jpg", "ref-b.jpg"};
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        clitest::Child a = clitest::StartZeljpeg({"a.ppm", "-o", "out.jpg"}, dir.path());
        clitest::Child b = clitest::StartZeljpeg({"--strips", "16", "b.ppm", "-o", "out.jpg"}, dir.path());
        const auto ra = clitest::WaitFor(a);
        const auto rb = clitest::WaitFor(b);
        ASSERT_EQ((ra.status == 0) + (rb.status == 0), 1) << ra.err << rb.err;
        const auto& loser = ra.status == 0 ? rb : ra;
        EXPECT_EQ(loser.status, 1);
        EXPECT_TRUE(Contains(loser.err, "out.jpg exists (use -f to overwrite)")) << loser.err;
        EXPECT_EQ(ReadFile(dir / "out.jpg"), ra.status == 0 ? refA : refB);
        EXPECT_EQ(dir.Entries(), entries);
        fs::remove(dir / "out.jpg");
    }
}

// ---------------------------------------------------------------------------
// Names and the reasons of failed writes

// A name of 250 bytes, whole or in strips: the temporary's name does not
// push it past what the file system takes.
TEST(Names, LongNamesAreWritten) {
    ScratchDir dir("long-names");
    WriteFile(dir / "a.pgm", SmallPgm());
    const std::string name = std::string(246, 'n') + ".jpg";
    for (const bool strips : {false, true}) {
        std::vector<std::string> args = {"-f", "a.pgm", "-o", name};
        if (strips) args.insert(args.begin(), {"--strips", "8"});
        const auto run = RunZeljpeg(args, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(ReadFile(dir / name).empty());
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"a.pgm", name}));
    }
}

// Each class of failed write in its own words, whole or in strips, and
// nothing left. Cases that need a privilege or a tool the machine lacks are
// skipped.
TEST(Errors, EachFailedWriteSaysItsCause) {
    ScratchDir dir("causes");
    // Noise: a stream larger than the small file system below holds.
    WriteFile(dir / "a.pgm", clitest::MakePnm(clitest::MakeNoise(160, 120, 5), 5).bytes);
    const std::string zeljpeg = clitest::Quote(clitest::ZeljpegPath());
    const bool canMount = Works("unshare -m true");
    const bool canChattr = Root() && Works("touch " + clitest::Quote((dir / "t").string()) + " && chattr +i " +
                                           clitest::Quote((dir / "t").string()) + " && chattr -i " +
                                           clitest::Quote((dir / "t").string()));
    fs::remove(dir / "t");
    std::string deep;
    for (int i = 0; i < 21; ++i) deep += std::string(200, 'd') + "/";
    // Ends a run on a file system mounted for it alone: lists the folder on
    // standard output before the mount goes, then exits with the run's status.
    auto listAfter = [](const std::string& folder) {
        return "; s=$?; ls -A " + folder + "; exit $s";
    };
    struct Case {
        const char* name;
        bool runs;
        std::string setup;    // shell lines before the run
        std::string command;  // the run, with @ for zeljpeg's options
        std::string cleanup;
        const char* reason;
    };
    const Case cases[] = {
        {"name too long", true, "", zeljpeg + " @ -o " + std::string(252, 'n') + ".jpg", "",
         "file name too long"},
        {"path too long", true, "", zeljpeg + " @ -o " + deep + "x.jpg", "", "file name too long"},
        {"missing directory", true, "", zeljpeg + " @ -o nowhere/x.jpg", "", "no such directory nowhere"},
        {"below a file", true, "", zeljpeg + " @ -o a.pgm/x.jpg", "", "a.pgm is not a directory"},
        {"immutable file", canChattr, "touch imm.jpg && chattr +i imm.jpg", zeljpeg + " -f @ -o imm.jpg",
         "chattr -i imm.jpg && rm imm.jpg", "operation not permitted"},
        {"immutable directory", canChattr, "mkdir immd && chattr +i immd", zeljpeg + " @ -o immd/x.jpg",
         "chattr -i immd && rmdir immd", "operation not permitted"},
        {"permission denied", Root() && Works("command -v setpriv"), "chmod 755 . && chmod 644 a.pgm && mkdir -m 555 locked",
         "setpriv --reuid=65534 --regid=65534 --clear-groups " + zeljpeg + " @ -o locked/x.jpg", "rmdir locked",
         "permission denied"},
        {"read-only file system", canMount, "mkdir ro",
         "unshare -m sh -c 'mount -t tmpfs -o ro none ro && " + zeljpeg + " @ -o ro/x.jpg" +
             listAfter("ro") + "'",
         "rmdir ro", "read-only file system"},
        {"no space", canMount, "mkdir full",
         "unshare -m sh -c 'mount -t tmpfs -o size=8k none full && " + zeljpeg +
             " @ -o full/x.jpg" + listAfter("full") + "'",
         "rmdir full", "write failed: No space left on device"},
    };
    for (const Case& c : cases) {
        if (!c.runs) {
            std::printf("  skipped here: %s\n", c.name);
            continue;
        }
        for (const std::string strips : {"", "--strips 8 "}) {
            SCOPED_TRACE(std::string(c.name) + (strips.empty() ? " whole" : " strips"));
            if (!c.setup.empty()) {
                ASSERT_EQ(clitest::RunShell(c.setup, dir.path()).status, 0);
            }
            const std::vector<std::string> before = dir.Entries();
            std::string command = c.command;
            command.replace(command.find('@'), 1, strips + "a.pgm");
            const auto run = clitest::RunShell(command, dir.path());
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_TRUE(Contains(run.err, "zeljpeg: a.pgm: cannot write ")) << run.err;
            EXPECT_TRUE(Contains(run.err, std::string(": ") + c.reason + "\n")) << run.err;
            EXPECT_EQ(dir.Entries(), before);
            // What a mounted file system held, listed before it went.
            std::istringstream listed(run.out);
            for (std::string name; std::getline(listed, name);) {
                EXPECT_FALSE(clitest::IsTemporaryName(name)) << name << " left";
            }
            if (!c.cleanup.empty()) {
                EXPECT_EQ(clitest::RunShell(c.cleanup, dir.path()).status, 0);
            }
        }
    }
}

// A file size limit is a failed write with its reason, not a process killed
// by SIGXFSZ; the temporary goes.
TEST(Errors, FileSizeLimitIsAFailedWrite) {
    ScratchDir dir("fsize");
    WriteFile(dir / "big.ppm", clitest::MakePnm(zeltest::MakeTestPicture(400, 300), 6).bytes);
    for (const std::string strips : {"", "--strips 16 "}) {
        const auto run = clitest::RunShell("ulimit -f 8; " + clitest::Quote(clitest::ZeljpegPath()) + " -q 95 " +
                                               strips + "big.ppm -o big.jpg",
                                           dir.path());
        EXPECT_EQ(run.status, 1) << strips << run.err;
        EXPECT_TRUE(Contains(run.err, std::string("cannot write big.jpg: write failed: ") + std::strerror(EFBIG)))
            << strips << run.err;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"big.ppm"});
    }
}

// ---------------------------------------------------------------------------
// Memory that follows the data

// What the reader says of a 32768 x 32768 RGB PNG: with 4-byte addresses its
// 3 GB cannot be addressed at all, which is said before any row is read.
std::string ReasonOnThisBuild(const std::string& input, const std::string& reason) {
    if (sizeof(void*) == 4 && (input == "plain.png" || input == "a.png")) {
        return "image too large: 32768x32768 exceeds the memory limit";
    }
    return reason;
}

// Files whose headers declare far more than they hold fail with the
// reader's reason, having taken memory for what they hold, not for what
// they claim (a 32768 x 32768 RGB image is 3 GB); whole or in strips.
TEST(Memory, HeadersThatLieCostLittle) {
    ScratchDir dir("lying");
    WriteFile(dir / "plain.png", clitest::MakeLyingPng(32768, 32768, false));
    WriteFile(dir / "interlaced.png", clitest::MakeLyingPng(20000, 20000, true));
    const std::string pgm = "P6\n30000 30000\n255\n";
    std::vector<std::uint8_t> ppm(pgm.begin(), pgm.end());
    ppm.resize(ppm.size() + 4096, 7);
    WriteFile(dir / "short.ppm", ppm);
    auto bmp = clitest::MakeBmp(zeltest::MakeTestPicture(8, 8), 24, false).bytes;
    for (int i = 0; i < 4; ++i) {
        bmp[18 + i] = static_cast<std::uint8_t>(30000u >> (8 * i));
        bmp[22 + i] = static_cast<std::uint8_t>(30000u >> (8 * i));
    }
    WriteFile(dir / "short.bmp", bmp);
    struct Case {
        const char* input;
        const char* reason;
    };
    const Case cases[] = {
        {"plain.png", "bad PNG file: Not enough image data"},
        {"interlaced.png", "bad PNG file: Not enough image data"},
        {"short.ppm", "truncated PNM file"},
        {"short.bmp", "truncated BMP file"},
    };
    // zeljpeg's own pages, its libraries' and (under sanitizers) theirs.
    constexpr long kBoundKb = 160 * 1024;
    for (const Case& c : cases) {
        for (const bool strips : {false, true}) {
            SCOPED_TRACE(std::string(c.input) + (strips ? " strips" : " whole"));
            std::vector<std::string> args = {c.input, "-o", "out.jpg"};
            if (strips) args.insert(args.begin(), {"--strips", "16"});
            clitest::Child child = clitest::StartZeljpeg(args, dir.path());
            long peakKb = 0;
            const auto run = clitest::WaitFor(child, &peakKb);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, std::string("zeljpeg: ") + c.input + ": " + ReasonOnThisBuild(c.input, c.reason) + "\n");
            EXPECT_LT(peakKb, kBoundKb);
            EXPECT_FALSE(fs::exists(dir / "out.jpg"));
        }
    }
}

// --max-pixels refuses a larger declared image at once, in one line; the
// default, 2^30, lets 32768 x 32768 through to the reader and refuses one
// column more.
TEST(Memory, MaxPixelsRefusesLargerHeaders) {
    ScratchDir dir("max-pixels");
    WriteFile(dir / "a.png", clitest::MakeLyingPng(32768, 32768, false));
    WriteFile(dir / "b.png", clitest::MakeLyingPng(32769, 32768, true));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--max-pixels", "1000000", "a.png"},
         "zeljpeg: a.png: image too large: 32768x32768 is 1073741824 pixels, more than the limit of 1000000 "
         "(--max-pixels)\n"},
        {{"--strips", "16", "--max-pixels=1000000", "a.png"},
         "zeljpeg: a.png: image too large: 32768x32768 is 1073741824 pixels, more than the limit of 1000000 "
         "(--max-pixels)\n"},
        {{"b.png"},
         "zeljpeg: b.png: image too large: 32769x32768 is 1073774592 pixels, more than the limit of 1073741824 "
         "(--max-pixels)\n"},
        {{"a.png"},
         "zeljpeg: a.png: " + ReasonOnThisBuild("a.png", "bad PNG file: Not enough image data") + "\n"},
    };
    for (const Case& c : cases) {
        const auto run = RunZeljpeg(c.args, dir.path());
        const std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(run.status, 1) << label;
        EXPECT_EQ(run.err, c.err) << label;
    }
    // A small image under a small limit is encoded.
    WriteFile(dir / "c.pgm", SmallPgm());
    EXPECT_EQ(RunZeljpeg({"--max-pixels", "1200", "c.pgm"}, dir.path()).status, 0);
    EXPECT_EQ(RunZeljpeg({"--max-pixels", "1199", "c.pgm", "-o", "d.jpg"}, dir.path()).status, 1);
}

}  // namespace
