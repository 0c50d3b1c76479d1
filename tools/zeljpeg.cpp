// zeljpeg: encodes PNG, PNM and BMP images to JPEG files with ZelJpegEncoder,
// through its C++ interface.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_readers.h"
#include "zel/jpeg_encoder.hpp"

#ifndef ZELJPEG_VERSION
// Turns the command line into a list of input and output pairs and encodes them on one or more
// threads. ParseArguments fills Settings, PlanTasks fixes every output name before a thread
// starts, and the workers in main then claim tasks through an atomic index. They share one Runner,
// which only reads the settings and keeps the state of a task in local variables, so it needs no
// lock of its own. Runner encodes either a fully decoded image or strips read from a MappedFile.
// Messages and the progress bar of the workers meet in Console, whose mutex guards the bar's
// state.
#define ZELJPEG_VERSION "0"
#endif

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Printed to standard output for --help and to standard error when no input is given. The ranges
// and defaults named here are repeated by hand from Settings and ParseArguments, so change them
// together.
const char kUsage[] =
    "usage: zeljpeg [options] INPUT...\n"
    "Encodes PNG, PNM (P4, P5, P6) and BMP images to baseline or progressive JPEG.\n"
    "\n"
    "  -o, --output PATH    output file for one input, directory for several\n"
    "                       or ending in '/' (made if missing); an existing\n"
    "                       directory takes one input too (default: the\n"
    "                       input's name with .jpg, beside it);\n"
    "                       '-' writes the JPEG to standard output (one input)\n"
    "  -q, --quality N      quality 1..100 (default 75)\n"
    "  -s, --sampling S     chroma sampling 420, 440 or 444 (default 420)\n"
    "  -g, --grey           one grey component (grey and bilevel inputs are\n"
    "                       always coded grey)\n"
    "  -p, --progressive    progressive JPEG (spectral selection)\n"
    "      --strips N       read N rows at a time from the file and encode them\n"
    "                       straight to the output, so that memory stays at a few\n"
    "                       strips whatever the image's size (an interlaced PNG\n"
    "                       is decoded whole first). Same bytes as a whole-image\n"
    "                       encode. Bottom-up BMP rows are read from the bottom\n"
    "                       of the file up; with --progressive the image is coded\n"
    "                       in one call, as a progressive stream needs every row\n"
    "      --dpi X[,Y]      density in dots per inch (default: the input's, else 72)\n"
    "  -j, --jobs N         encode N files at once (default 1)\n"
    "  -f, --force          overwrite existing output files\n"
    "  -v, --verbose        more detail per file\n"
    "      --quiet          print errors only\n"
    "      --version        print the version\n"
    "  -h, --help           this text\n"
    "\n"
    "Inputs: PNG grey, grey+alpha, RGB, RGBA, palette, 1/2/4/8/16-bit; PNM P4,\n"
    "P5, P6 with 8 or 16 bits; BMP 1-bit, 8-bit grey or palette, 24-bit, 32-bit,\n"
    "bottom-up or top-down. Alpha is composited over white; 16-bit samples are cut\n"
    "to 8 bits; the fourth byte of 32-bit BMP is ignored.\n"
    "Exit status: 0 all files encoded, 1 some file failed, 2 bad usage.\n";

// Written by ParseArguments alone and only read once the workers run. A strips value of 0 means
// whole-image encoding, and an unset dpi lets the input's own density count. A repeated option
// overwrites the earlier value, while inputs add up in order.
struct Settings {
    std::optional<std::string> output;
    int quality = 75;
    zel::Sampling sampling = zel::Sampling::s420;
    bool grey = false;
    bool progressive = false;
    std::uint32_t strips = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dpi;
    unsigned jobs = 1;
    bool force = false;
    bool verbose = false;
    bool quiet = false;
    std::vector<std::string> inputs;
};

struct Task {
    std::string input;
    std::string output;  // "-" for standard output
    std::string refusal; // set when the task is refused before reading
};

// Takes decimal digits only, so "+5", "-5" and " 5" all fail. The limit of 10 characters keeps the
// sum at 9,999,999,999 at most, which cannot overflow 64 bits; leading zeros count towards it.
// With max 100, "90" gives 90 and "101" fails. On failure `value` is left as it was.
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return false;
    value = v;
    return true;
}

// Parses the command line; on a usage error prints it and returns the exit
// status to end with.
std::optional<int> ParseArguments(int argc, char** argv, Settings& s) {
    auto usageError = [](const std::string& message) {
        std::fprintf(stderr, "zeljpeg: %s\nTry 'zeljpeg --help'.\n", message.c_str());
        return kExitUsage;
    };
    bool onlyInputs = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" and an empty argument count as inputs, not options. After "--" everything
        // does, so that a file named "-x.png" can be given.
        if (onlyInputs || arg == "-" || arg.empty() || arg[0] != '-') {
            s.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyInputs = true;
            continue;
        }
        std::string value;
        bool hasInlineValue = false;
        // Splits off a value written in the same argument: "--quality=90" becomes "--quality" and
        // "90", "-q90" becomes "-q" and "90". Short options do not split at '=', and they cannot
        // be bundled: "-gp" is read as -g with the value "p", which flag() then refuses.
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasInlineValue = true;
            }
        } else if (arg.size() > 2) {
            // -q90 style
            value = arg.substr(2);
            arg = arg.substr(0, 2);
            hasInlineValue = true;
        }
        // An inline value wins; otherwise the next argument is consumed by moving i, even if it
        // starts with a dash, which is what lets "-o -" work. An inline value may be empty, as in
        // "--output=", so callers that need text must test for that themselves.
        auto takeValue = [&](std::string& out) {
            if (hasInlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        auto flag = [&](bool& target) {
            if (hasInlineValue) return false;
            target = true;
            return true;
        };
        std::string v;
        std::uint64_t n = 0;
        // Help and version end the run where they are met. A faulty option before them still gives
        // a usage error, and one after them is not looked at.
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--version") {
            std::printf("zeljpeg %s\n", ZELJPEG_VERSION);
            return kExitOk;
        } else if (arg == "-o" || arg == "--output") {
            if (!takeValue(v) || v.empty()) return usageError(arg + " needs a path");
            s.output = v;
        } else if (arg == "-q" || arg == "--quality") {
            // ParseUnsigned checks the upper bound only, so the lower bound is tested on n
            // afterwards. The order matters, as n holds the parsed number only once ParseUnsigned
            // has returned true.
            if (!takeValue(v) || !ParseUnsigned(v, 100, n) || n < 1) {
                return usageError("quality must be a number from 1 to 100");
            }
            s.quality = static_cast<int>(n);
        } else if (arg == "-s" || arg == "--sampling") {
            if (!takeValue(v)) return usageError(arg + " needs 420, 440 or 444");
            if (v == "420") {
                s.sampling = zel::Sampling::s420;
            } else if (v == "440") {
                s.sampling = zel::Sampling::s440;
            } else if (v == "444") {
                s.sampling = zel::Sampling::s444;
            } else {
                return usageError("sampling must be 420, 440 or 444, not '" + v + "'");
            }
        } else if (arg == "-g" || arg == "--grey" || arg == "--gray") {
            if (!flag(s.grey)) return usageError(arg + " takes no value");
        } else if (arg == "-p" || arg == "--progressive") {
            if (!flag(s.progressive)) return usageError(arg + " takes no value");
        } else if (arg == "--strips") {
            if (!takeValue(v) || !ParseUnsigned(v, 65535, n) || n < 1) {
                return usageError("--strips needs a row count from 1 to 65535");
            }
            s.strips = static_cast<std::uint32_t>(n);
        } else if (arg == "--dpi") {
            if (!takeValue(v)) return usageError("--dpi needs X or X,Y");
            const auto comma = v.find(',');
            std::uint64_t x = 0, y = 0;
            // Without a comma the comma operator copies x to y and yields true, so "300" gives 300
            // by 300. "300,600" is split at the first comma. "300," fails on the empty second
            // part, and "1,2,3" fails because "2,3" is not all digits.
            const bool good = comma == std::string::npos
                                  ? ParseUnsigned(v, 65535, x) && (y = x, true)
                                  : ParseUnsigned(v.substr(0, comma), 65535, x) &&
                                        ParseUnsigned(v.substr(comma + 1), 65535, y);
            if (!good || x == 0 || y == 0) {
                return usageError("--dpi needs X or X,Y with values from 1 to 65535");
            }
            s.dpi = std::make_pair(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        } else if (arg == "-j" || arg == "--jobs") {
            if (!takeValue(v) || !ParseUnsigned(v, 256, n) || n < 1) {
                return usageError("--jobs needs a number from 1 to 256");
            }
            s.jobs = static_cast<unsigned>(n);
        } else if (arg == "-f" || arg == "--force") {
            if (!flag(s.force)) return usageError(arg + " takes no value");
        } else if (arg == "-v" || arg == "--verbose") {
            if (!flag(s.verbose)) return usageError(arg + " takes no value");
        } else if (arg == "--quiet") {
            if (!flag(s.quiet)) return usageError(arg + " takes no value");
        } else {
            // Quotes argv[i] because `arg` may have lost its value by now. No branch that consumes
            // a following argument leads here, so i still points at the option itself.
            return usageError("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (s.inputs.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (s.quiet && s.verbose) s.verbose = false;
    return std::nullopt;
}

// Only the last extension is replaced: "a/photo.png" gives "a/photo.jpg", "x.tar.png" gives
// "x.tar.jpg", and a name without an extension such as "scan" gives "scan.jpg". The folder is
// kept; PlanTasks strips it when an output directory is set.
std::string JpegNameFor(const std::string& input) {
    fs::path p(input);
    p.replace_extension(".jpg");
    return p.string();
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as no directory.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the link itself, so even a symbolic link with no target counts as existing and
// needs --force before it is replaced.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Plans every input's output; usage errors end the run before any file is
// read.
std::optional<int> PlanTasks(const Settings& s, std::vector<Task>& tasks) {
    const bool several = s.inputs.size() > 1;
    if (s.output && *s.output == "-" && several) {
        std::fprintf(stderr, "zeljpeg: -o - writes one image; %zu inputs given\n", s.inputs.size());
        return kExitUsage;
    }
    if (s.output && *s.output == "-" && ::isatty(STDOUT_FILENO) != 0) {
        std::fprintf(stderr, "zeljpeg: -o - would write the JPEG to the terminal; redirect it\n");
        return kExitUsage;
    }
    // Stays empty unless outputs go into a folder, and the loop below tests just that. One input
    // with an --output path that is no directory and has no trailing slash leaves it empty, and
    // the path is then used as the file name.
    std::string directory;
    if (s.output && *s.output != "-") {
        // A trailing slash names a folder even for one input.
        if (several || s.output->back() == '/') {
            directory = *s.output;
            if (!IsDirectory(directory)) {
                // mkdir makes one level only, so a missing parent folder is an error here. This
                // ends with the status for failure, not for bad usage, as the command line itself
                // was well formed.
                if (::mkdir(directory.c_str(), 0777) != 0) {
                    std::fprintf(stderr, "zeljpeg: cannot create output directory %s: %s\n",
                                 directory.c_str(), std::strerror(errno));
                    return kExitFailed;
                }
            }
        } else if (IsDirectory(*s.output)) {
            directory = *s.output;
        }
    }
    std::set<std::string> taken;
    for (const std::string& input : s.inputs) {
        Task t;
        t.input = input;
        if (s.output && *s.output == "-") {
            t.output.assign(1, '-');  // not = "-": GCC 12 warns falsely (-Wrestrict)
        } else if (!directory.empty()) {
            // Only the file name is joined to the directory, so inputs "a/x.png" and "b/x.png"
            // both lead to "x.jpg" in it. The check on `taken` below catches such a pair.
            t.output = (fs::path(directory) / fs::path(JpegNameFor(input)).filename()).string();
        } else if (s.output) {
            t.output = *s.output;
        } else {
            t.output = JpegNameFor(input);
        }
        if (t.output != "-") {
            std::error_code ec;
            // The canonical form makes "out/x.jpg" and "./out/x.jpg" the same key; if it cannot be
            // formed, the plain text is compared. A clash is stored as a refusal rather than
            // ending the run, so the first input and all others are still encoded. Settling this
            // before the threads start keeps two workers from being given the same output.
            const std::string key = fs::weakly_canonical(t.output, ec).string();
            if (!taken.insert(ec ? t.output : key).second) {
                t.refusal = "output " + t.output + " is also the output of an earlier input";
            }
        }
        tasks.push_back(std::move(t));
    }
    return std::nullopt;
}

// Why a file could not be written at path, as far as can be told afterwards.
std::string WriteFailureReason(const std::string& path) {
    // The checks go from the particular to the general, and each relies on the one before: write
    // access to the parent says something only once the parent is known to be a directory. A bare
    // file name has an empty parent, which stands for the current folder. The last line is what
    // remains when nothing else explains the failure.
    if (IsDirectory(path)) return "is a directory";
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) parent = ".";
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return "no such directory " + parent.string();
    if (!S_ISDIR(st.st_mode)) return parent.string() + " is not a directory";
    if (::access(parent.c_str(), W_OK) != 0) return "permission denied";
    return "write failed (disk full?)";
}

// Uses steps of 1024 with one decimal from KiB on: 1023 gives "1023 B", 1536 gives "1.5 KiB". MiB
// is the largest unit, so a gibibyte prints as "1024.0 MiB".
std::string HumanSize(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

// Everything printed goes through here, so that lines and the progress bar
// of several workers never interleave.
class Console {
public:
    // When the JPEG goes to standard output, information lines move to standard error so that no
    // text gets into the image data. The bar is drawn on standard error, so that stream must be a
    // terminal. The three members set here do not change later, which is why they may be read
    // without the lock.
    Console(bool quiet, bool jpegOnStdout)
        : quiet_(quiet),
          info_(jpegOnStdout ? stderr : stdout),
          bar_(!quiet && ::isatty(STDERR_FILENO) != 0) {}

    // The bar occupies the current terminal line, so it is wiped, the text is printed in its
    // place, and the bar is drawn again below. Error does the same but ignores quiet_.
    void Info(const std::string& line) {
        if (quiet_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ClearBar();
        std::fprintf(info_, "%s\n", line.c_str());
        std::fflush(info_);
        DrawBar();
    }

    void Error(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        ClearBar();
        std::fprintf(stderr, "zeljpeg: %s\n", line.c_str());
        std::fflush(stderr);
        DrawBar();
    }

    bool ShowsProgress() const { return bar_; }

    // Sets the bar's fraction and label; drawn only on a terminal.
    void Progress(double fraction, const std::string& label) {
        if (!bar_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        // The clamp matters to DrawBar: a fraction above 1 would make its count of '-' characters
        // negative, which turns into a huge string length.
        fraction_ = std::clamp(fraction, 0.0, 1.0);
        label_ = label;
        barShown_ = true;
        DrawBar();
    }

    // The bar is wiped before barShown_ is cleared, as ClearBar does nothing once the flag is off.
    // Later Info and Error calls then leave the bar away until Progress is called again.
    void EndProgress() {
        if (!bar_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ClearBar();
        barShown_ = false;
    }

private:
    // Goes back to the start of the line and erases to its end. ClearBar and DrawBar expect the
    // caller to hold mutex_; they must not lock it themselves, because a std::mutex cannot be
    // locked twice by one thread.
    void ClearBar() {
        if (bar_ && barShown_) std::fputs("\r\033[K", stderr);
    }
    void DrawBar() {
        if (!bar_ || !barShown_) return;
        constexpr int kWidth = 30;
        // Rounds to the nearest cell: a fraction of 0.25 gives 7.5 + 0.5, so 8 of the 30 cells are
        // filled and the percentage reads 25.
        const int filled = static_cast<int>(fraction_ * kWidth + 0.5);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(kWidth - filled), '-');
        // The bar stays on one line: a label wider than the terminal is
        // cut from the left, where long paths differ least.
        std::string label = label_;
        winsize size{};
        // The width is asked for at each draw, so a resized terminal is followed; 80 is used when
        // it is unknown. The bar, brackets, percentage and spaces are allowed 40 columns. On 80
        // columns a label of 50 characters is thus cut to "..." and its last 37. With room for 3
        // or fewer, a label that does not fit is dropped.
        const std::size_t columns =
            ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
        const std::size_t room = columns > kWidth + 10 ? columns - (kWidth + 10) : 0;
        if (label.size() > room) label = room > 3 ? "..." + label.substr(label.size() - (room - 3)) : "";
        std::fprintf(stderr, "\r\033[K[%s] %3d%% %s", bar.c_str(),
                     static_cast<int>(fraction_ * 100 + 0.5), label.c_str());
        std::fflush(stderr);
    }

    std::mutex mutex_;
    bool quiet_;
    std::FILE* info_;
    bool bar_;
    bool barShown_ = false;
    double fraction_ = 0;
    std::string label_;
};

// A file mapped read-only into memory; the pages are the file's own, read
// as they are touched and dropped under memory pressure.
class MappedFile {
public:
    // Starts with no mapping, which the destructor recognises by the null pointer. Copying is
    // deleted because two objects would unmap the same pages.
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }

    // Maps path; an empty string, or the reason it cannot be read.
    std::string Open(const std::string& path) {
        // Call this once per object, as the new mapping is stored over data_ and size_. The
        // descriptor is needed only to set the mapping up; closing it afterwards leaves the pages
        // readable until the destructor unmaps them.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
        struct stat st {};
        // Only regular files pass, as the mapping's length is taken from the file size. If fstat
        // itself fails, `st` is still zeroed and the message is "not a regular file".
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            const bool directory = S_ISDIR(st.st_mode);
            ::close(fd);
            return directory ? std::string("cannot read: ") + std::strerror(EISDIR) : "not a regular file";
        }
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file counts as opened with a null pointer and
        // size 0. It is then up to the row reader to report it.
        if (size_ > 0) {
            void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                // errno is saved first because close may change it. Resetting size_ keeps the pair
                // consistent: without a mapping the pointer is null and the size is 0.
                const int error = errno;
                ::close(fd);
                size_ = 0;
                return std::string("cannot read: ") + std::strerror(error);
            }
            data_ = static_cast<std::uint8_t*>(p);
            ::madvise(p, size_, MADV_SEQUENTIAL);
        }
        ::close(fd);
        return {};
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Lets the pages of the first `bytes` go: they are read again from the
    // file should they be touched.
    void Release(std::size_t bytes) const {
        // Rounds down to whole pages, so that a page still partly needed stays. With 4096 byte
        // pages, 10000 bytes release 8192. A count beyond the file is held to the file's own whole
        // pages. The mapping stays in place, which is why this can be const.
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t whole = bytes < size_ ? bytes / page * page : size_ / page * page;
        if (data_ != nullptr && whole > 0) ::madvise(data_, whole, MADV_DONTNEED);
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Starts as a failure, so that each early return in Run, and an exception caught in main, count as
// failed with no bytes added.
struct Outcome {
    bool ok = false;
    std::uint64_t bytes = 0;
};

const char* SamplingName(zel::Sampling s) {
    switch (s) {
        case zel::Sampling::s420: return "4:2:0";
        case zel::Sampling::s440: return "4:4:0";
        default: return "4:4:4";
    }
}

// Holds only references, so the settings and the console must outlive it. One object serves all
// workers at once; anything that changes during a task belongs in a local variable or a parameter,
// not in a member.
class Runner {
public:
    Runner(const Settings& s, Console& console) : s_(s), console_(console) {}

    // Does the cheap checks first: the planned refusal, an existing output, then the output
    // folder. Only after them is the input opened. Each failure prints its own message here, so
    // the caller just counts the result.
    Outcome Run(const Task& task) {
        Outcome outcome;
        if (!task.refusal.empty()) {
            console_.Error(task.input + ": " + task.refusal);
            return outcome;
        }
        const auto start = std::chrono::steady_clock::now();
        if (task.output != "-" && !s_.force && Exists(task.output)) {
            console_.Error(task.input + ": " + task.output + " exists (use -f to overwrite)");
            return outcome;
        }
        if (task.output != "-") {
            // A folder that cannot take the file is found before any work.
            fs::path parent = fs::path(task.output).parent_path();
            if (parent.empty()) parent = ".";
            if (!IsDirectory(parent.string())) {
                console_.Error(task.input + ": cannot write " + task.output + ": " +
                               WriteFailureReason(task.output));
                return outcome;
            }
        }
        // Strip-wise encoding reads the file by rows from a read-only
        // mapping, so that neither the file nor the decoded image is held
        // in memory; a whole-image encode decodes the image first.
        const bool useStrips = s_.strips != 0 && !s_.progressive;
        if (s_.strips != 0 && s_.progressive && s_.verbose) {
            console_.Info(task.input + ": progressive: coded in one call, --strips not used");
        }
        zeltools::ReadResult read;
        // Declared before `reader` and kept for the whole of Run, as the row reader works on these
        // mapped bytes and EncodeStrips opens new readers on them after a restart.
        MappedFile mapped;
        std::unique_ptr<zeltools::RowReader> reader;
        if (useStrips) {
            if (std::string e = mapped.Open(task.input); !e.empty()) {
                console_.Error(task.input + ": " + e);
                return outcome;
            }
            zeltools::RowReaderResult opened = zeltools::OpenRowReader(mapped.data(), mapped.size());
            if (opened.reader == nullptr) {
                console_.Error(task.input + ": " + opened.error);
                return outcome;
            }
            reader = std::move(opened.reader);
            // Stores the reader's description in `read`, so that `image` below refers to the same
            // object in both modes. It must not refer into the reader, which EncodeStrips destroys
            // before a restart. The pixels are not taken from here in strip mode.
            read.image = reader->info();
        } else {
            read = zeltools::ReadImageFile(task.input);
            if (!read.ok) {
                console_.Error(task.input + ": " + read.error);
                return outcome;
            }
        }
        const zeltools::Image& image = read.image;

        zel::EncodeOptions options;
        options.quality = s_.quality;
        options.sampling = s_.sampling;
        // Grey and both bilevel formats give one component whatever the options say, and --grey
        // forces the same for colour input. Everything else is coded with three.
        const bool greyInput = image.pixelFormat == ZelPixelGrey ||
                               image.pixelFormat == ZelPixelBilevel ||
                               image.pixelFormat == ZelPixelBilevelInverted;
        options.components = s_.grey || greyInput ? 1 : 3;
        options.progressive = s_.progressive;
        std::uint32_t xDpi = 72, yDpi = 72;
        // The command line wins, then the input's density if both directions are set, then 72. An
        // input with 300 by 0 thus gets 72 by 72. ParseArguments holds its values to 65535, so the
        // 16-bit cast below leaves them unchanged.
        if (s_.dpi) {
            xDpi = s_.dpi->first;
            yDpi = s_.dpi->second;
        } else if (image.xDpi != 0 && image.yDpi != 0) {
            xDpi = image.xDpi;
            yDpi = image.yDpi;
        }
        options.x_dpi = static_cast<std::uint16_t>(xDpi);
        options.y_dpi = static_cast<std::uint16_t>(yDpi);

        // Serves two purposes: after a failure it is the reason, after a success an optional note
        // such as a grown buffer, which only the verbose text shows.
        std::string detail;
        const bool ok = useStrips ? EncodeStrips(task, mapped, std::move(reader), image, options,
                                                 outcome.bytes, detail)
                                  : EncodeWhole(task, image, options, outcome.bytes, detail);
        if (!ok) {
            console_.Error(task.input + ": " + detail);
            return outcome;
        }
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        // Bits of the finished file for each pixel: 100,000 bytes for 1000 x 800 give 800,000 /
        // 800,000, so 1.00 bpp. Multiplying as double avoids an overflow of the 32-bit sides.
        const double bpp = static_cast<double>(outcome.bytes) * 8.0 /
                           (static_cast<double>(image.width) * image.height);
        char line[512];
        std::snprintf(line, sizeof line, "%s \u2192 %s  %ux%u  %s  %.2f bpp  %.0f ms",
                      task.input.c_str(), task.output == "-" ? "(stdout)" : task.output.c_str(),
                      image.width, image.height, HumanSize(outcome.bytes).c_str(), bpp, ms);
        std::string text = line;
        if (s_.verbose) {
            char more[256];
            std::snprintf(more, sizeof more, "\n    %s, quality %d, %s, %s%s, %ux%u dpi%s",
                          image.description.c_str(), s_.quality,
                          options.components == 1 ? "grey" : SamplingName(s_.sampling),
                          options.progressive ? "progressive" : "baseline",
                          useStrips ? (", strips of " + std::to_string(s_.strips) + " rows").c_str() : "",
                          xDpi, yDpi, detail.empty() ? "" : ("\n    " + detail).c_str());
            text += more;
        }
        console_.Info(text);
        outcome.ok = true;
        return outcome;
    }

private:
    // The view only points at the image's pixels, so the image must stay alive and unchanged while
    // it is used. The cast relies on both pixel format enumerations having equal values.
    static zel::ImageView ViewOf(const zeltools::Image& image) {
        return zel::ImageView{image.pixels.data(), image.width, image.height, image.rowStride,
                              static_cast<zel::PixelFormat>(image.pixelFormat),
                              image.topDown ? zel::RowOrder::top_down : zel::RowOrder::bottom_up};
    }

    bool EncodeWhole(const Task& task, const zeltools::Image& image,
                     const zel::EncodeOptions& options, std::uint64_t& bytes, std::string& detail) {
        const zel::ImageView view = ViewOf(image);
        int attempts = 0;
        if (task.output == "-") {
            auto jpeg = zel::encode(view, options, &attempts);
            if (!jpeg) {
                detail = "cannot encode: " + jpeg.error().message;
                return false;
            }
            const std::vector<std::uint8_t>& data = jpeg.value();
            // The flush is part of the check: fwrite may only fill the stdio buffer, and a full
            // disk or closed pipe then shows up when the buffer is written out.
            if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() ||
                std::fflush(stdout) != 0) {
                detail = std::string("cannot write to standard output: ") + std::strerror(errno);
                return false;
            }
            bytes = data.size();
        } else {
            auto written = zel::encode_to_file(view, options, task.output, &attempts);
            if (!written) {
                const zel::Error& e = written.error();
                // Tells a write failure from an encoding failure by the start of the library's
                // message, so this test depends on that wording. For a write failure the path is
                // examined afterwards to find a more useful reason.
                detail = e.message.rfind("cannot write", 0) == 0
                             ? "cannot write " + task.output + ": " + WriteFailureReason(task.output)
                             : "cannot encode: " + e.message;
                return false;
            }
            bytes = written.value();
        }
        // The first attempt is not a growth, so 3 attempts are reported as "grown 2 time(s)".
        if (attempts > 1) {
            detail = "output buffer grown " + std::to_string(attempts - 1) + " time(s)";
        }
        return true;
    }

    // Rows come from `reader` a strip at a time; a restart reads the file
    // again from its mapping.
    bool EncodeStrips(const Task& task, const MappedFile& mapped,
                      std::unique_ptr<zeltools::RowReader> reader, const zeltools::Image& image,
                      zel::EncodeOptions options, std::uint64_t& bytes, std::string& detail) {
        const bool toStdout = task.output == "-";
        const std::uint32_t rows = s_.strips;
        // Rows are shown only for a single input. With several, main uses the same bar to count
        // finished files, and the two would overwrite each other.
        const bool progress = console_.ShowsProgress() && s_.inputs.size() == 1;
        int restarts = 0;
        // Standard output: the stream collects in memory, from the same
        // first guess as a whole-image encode.
        if (toStdout && options.buffer_size == 0) {
            options.buffer_size =
                zel::detail::estimated_stream_size(image.width, image.height, options.components);
        }
        std::vector<std::uint8_t> strip;
        // The strip is allocated once and reused by every restart. Catching the failure here names
        // the row count in the message; otherwise main would report just the exception's text.
        try {
            strip.resize(std::size_t{rows} * image.rowStride);
        } catch (const std::bad_alloc&) {
            detail = "out of memory for a strip of " + std::to_string(rows) + " rows";
            return false;
        }
        // Each turn is one full attempt at the image. The first uses the reader Run has opened;
        // later turns find it null and open a new one at the first row. The loop ends by
        // returning, either on success or on an error that a larger buffer cannot cure.
        for (;;) {
            if (reader == nullptr) {
                zeltools::RowReaderResult opened = zeltools::OpenRowReader(mapped.data(), mapped.size());
                if (opened.reader == nullptr) {
                    detail = opened.error;
                    return false;
                }
                reader = std::move(opened.reader);
            }
            auto created = toStdout
                               ? zel::StripEncoder::to_memory(image.width, image.height,
                                                              image.rowStride,
                                                              static_cast<zel::PixelFormat>(image.pixelFormat),
                                                              options)
                               : zel::StripEncoder::to_file(task.output, image.width, image.height,
                                                            image.rowStride,
                                                            static_cast<zel::PixelFormat>(image.pixelFormat),
                                                            options, rows);
            if (!created) {
                detail = "cannot encode: " + created.error().message;
                return false;
            }
            zel::StripEncoder& strips = created.value();
            bool stripFailed = false;
            zel::Error failure;
            // The last strip may be shorter: 100 rows in strips of 16 give six full strips and one
            // of 4. The count n, and not `rows`, must therefore go to both the reader and the
            // encoder.
            for (std::uint32_t y = 0; y < image.height; y += rows) {
                const std::uint32_t n = std::min(rows, image.height - y);
                if (!reader->ReadRows(strip.data(), n)) {
                    // The encoder goes with its temporary file.
                    if (progress) console_.EndProgress();
                    detail = reader->error();
                    return false;
                }
                // The rows have been copied into `strip`, so the file pages behind them can go
                // before the encoder runs. This is what keeps a large file from staying resident,
                // and a restart simply reads the pages in again.
                mapped.Release(reader->ConsumedPrefix());
                auto r = strips.write(strip.data(), n);
                if (!r) {
                    // Leaves the loop instead of returning, because only the code below can tell
                    // whether a larger buffer is worth another attempt. The error is copied out
                    // for that purpose. A reader failure above returns at once, as repeating it
                    // would not help.
                    stripFailed = true;
                    failure = r.error();
                    break;
                }
                if (progress) {
                    console_.Progress(static_cast<double>(y + n) / image.height,
                                      fs::path(task.input).filename().string() + " " +
                                          std::to_string(y + n) + "/" +
                                          std::to_string(image.height) + " rows");
                }
            }
            if (progress) console_.EndProgress();
            if (!stripFailed) {
                // The output is complete only after finish, so the size and the stream are read
                // after it. A failure here is final and does not lead to a restart.
                if (const auto finished = strips.finish(); !finished) {
                    detail = "cannot encode: " + finished.error().message;
                    return false;
                }
                if (toStdout) {
                    const std::vector<std::uint8_t> data = strips.stream();
                    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() ||
                        std::fflush(stdout) != 0) {
                        detail = std::string("cannot write to standard output: ") + std::strerror(errno);
                        return false;
                    }
                    bytes = data.size();
                } else {
                    std::error_code ec;
                    bytes = fs::file_size(task.output, ec);
                }
                if (restarts > 0) {
                    detail = "restarted " + std::to_string(restarts) +
                             " time(s) with a larger strip buffer";
                }
                return true;
            }
            // A strip whose coded data does not fit cannot be resumed: the
            // bits of the strips before it are already in the file (or, for
            // standard output, the buffer holds the whole stream). Start the
            // image again with twice the buffer, while a larger buffer can
            // still be the answer.
            if (failure.code == EncErrStream && !failure.buffer_full) {
                detail = "cannot write " + task.output + ": " + WriteFailureReason(task.output);
                return false;
            }
            // The upper limit for growth. In memory the buffer holds the whole stream, so the full
            // height counts; for a file it is based on one strip plus 16 rows. Once the current
            // size reaches this bound, or the error is of another kind, the attempt is not
            // repeated, so the doubling cannot go on for ever.
            const std::uint64_t worst = zel::detail::worst_stream_size(
                image.width, toStdout ? image.height : std::uint64_t{rows} + 16);
            const std::uint64_t current = strips.buffer_size();
            if (failure.code != EncErrStream || current >= worst) {
                detail = "cannot encode: " + failure.message;
                return false;
            }
            // Doubles in 64 bits and then caps, as the option is 32 bits wide: 3,000,000,000
            // becomes 4,294,967,295 instead of wrapping to a smaller number. `options` is this
            // function's own copy, so the next file starts with the usual size.
            const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(current * 2, 0xFFFFFFFFu));
            (toStdout ? options.buffer_size : options.strip_buffer_size) = next;
            ++restarts;
            // Dropping the reader is what makes the next turn start again at the first row;
            // keeping it would continue in the middle of the image.
            reader.reset();
        }
    }

    const Settings& s_;
    Console& console_;
};

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    // The test asks whether a status is present, not whether it is non-zero, so --help ends the
    // run here with status 0.
    if (auto status = ParseArguments(argc, argv, settings)) return *status;
    std::vector<Task> tasks;
    if (auto status = PlanTasks(settings, tasks)) return *status;

    Console console(settings.quiet, settings.output && *settings.output == "-");
    Runner runner(settings, console);
    const auto start = std::chrono::steady_clock::now();

    // The workers share these without a lock. `next` hands out tasks, the others only gather
    // totals, and all of them must outlive the threads, as the lambda holds them by reference.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::uint64_t> totalBytes{0};
    const bool batchProgress = tasks.size() > 1;
    auto work = [&] {
        for (;;) {
            // fetch_add gives each index to exactly one worker, so no task runs twice. Indexes
            // past the end just tell a worker to stop. Tasks start in input order but may finish
            // in any order.
            const std::size_t i = next.fetch_add(1);
            if (i >= tasks.size()) return;
            Outcome o;
            // An exception that left a thread's function would end the whole program. Caught here,
            // it costs one file: `o` keeps its default, which counts as failed, and the worker
            // goes on to the next task.
            try {
                o = runner.Run(tasks[i]);
            } catch (const std::exception& e) {
                console.Error(tasks[i].input + ": " + e.what());
            }
            if (!o.ok) {
                ++failed;
                // No partial output: the library writes through a temporary
                // file, and an output refused before encoding is not touched.
            }
            totalBytes += o.bytes;
            // Keeps the result of its own increment, since reading `done` again for the label
            // could give a number another worker has already raised.
            const std::size_t finished = ++done;
            if (batchProgress) {
                console.Progress(static_cast<double>(finished) / static_cast<double>(tasks.size()),
                                 std::to_string(finished) + "/" + std::to_string(tasks.size()) +
                                     " files");
            }
        }
    };
    // No more workers than tasks: -j 8 with 3 files gives 3. The main thread is one of them, so
    // the loop starts at 1 and creates two threads, and -j 1 creates none.
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(settings.jobs, tasks.size()));
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    // All threads must have ended before the totals are read and before the locals they refer to
    // go out of scope. The bar is removed only then, so that no worker draws it again under the
    // summary.
    for (auto& t : threads) t.join();
    if (batchProgress) console.EndProgress();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (tasks.size() > 1) {
        char line[160];
        std::snprintf(line, sizeof line, "%zu file%s: %zu encoded, %zu failed; %s in %.2f s",
                      tasks.size(), tasks.size() == 1 ? "" : "s", tasks.size() - failed.load(),
                      failed.load(), HumanSize(totalBytes).c_str(), seconds);
        console.Info(line);
    }
    // One failed file is enough for status 1, even if all the others were encoded.
    return failed > 0 ? kExitFailed : kExitOk;
}
