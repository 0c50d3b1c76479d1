// End-to-end run of the library as a foreign caller uses it: the library is
// loaded at run time (LoadLibrary/GetProcAddress on Windows, dlopen on
// Linux) and driven through the records declared in zel_abi.h.
//
//   zel_e2e LIBRARY STREAM_DIR SCRATCH_DIR [CASE_DIR]
//
// Every case's stream is written to STREAM_DIR under a name that says the
// case, so that the streams of two builds (the Windows DLL under Wine and a
// Linux build) can be compared byte for byte. SCRATCH_DIR is where the file
// output cases write; on Windows it is a Windows path. The pictures are made
// here from integer arithmetic only, so both sides encode the same bytes.
//
// With CASE_DIR, the cases are also written out for the bindings' tests,
// which encode the same rows through their own layers and must get the same
// bytes: for each case NAME.rows (the rows as the library was given them)
// and NAME.jpg (the stream they gave), and one line of CASE_DIR/cases.txt
// that says how the rows are laid out and how they were passed.
//
// Exit status 0 when every case passed.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "zel_abi.h"
#include "support/read_file.h"

#if defined(_WIN32)
// The few system calls needed, declared here rather than taken from the
// platform's headers.
extern "C" {
// On 32-bit Windows these functions take the __stdcall convention, where the called function
// clears the stack, so the keyword has to stay in these declarations; a mismatch would corrupt the
// stack at the first call. Modules and procedure addresses are plain void* here, so that both
// platforms fill the same Library::module_.
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* fileName);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* procName);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
}
#else
#include <dlfcn.h>
#endif

namespace {

using namespace zelabi;
namespace fs = std::filesystem;

#if defined(_WIN32)
// Paths are joined by hand with this character, since the same strings go to fopen, to
// std::filesystem and to the library under test.
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// ---------------------------------------------------------------- results

int g_passed = 0;
// Both counters count cases, not checks: the destructor of Outcome adds one to one of them. The
// exception is main, which adds a failure itself when the case list cannot be closed.
int g_failed = 0;

// One case's outcome: failures are printed as they are found.
class Outcome {
public:
    explicit Outcome(std::string name) : name_(std::move(name)) {}
    // A copy would run the destructor a second time and count the same case twice.
    Outcome(const Outcome&) = delete;
    Outcome& operator=(const Outcome&) = delete;
    // The case is counted when its Outcome goes out of scope, so an early return or a `continue`
    // still counts it. An Outcome therefore has to live for exactly one case, which is why the
    // loops declare it inside their bodies.
    ~Outcome() { ++(ok_ ? g_passed : g_failed); }

    // Returns the condition, so that a caller can stop where later checks would rest on this one.
    // The attribute counts the implicit `this` as argument 1, which puts the format at 3 and its
    // values at 4.
    bool Check(bool condition, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        if (condition) return true;
        // One failed check settles the case: nothing sets ok_ back to true, and checks that pass
        // later leave it as it is.
        ok_ = false;
        std::va_list args;
        va_start(args, format);
        std::fprintf(stdout, "FAIL %s: ", name_.c_str());
        std::vfprintf(stdout, format, args);
        std::fputc('\n', stdout);
        va_end(args);
        return false;
    }

    bool ok() const { return ok_; }

private:
    std::string name_;
    bool ok_ = true;
};

// ---------------------------------------------------------------- loading

class Library {
public:
    explicit Library(const char* path) {
#if defined(_WIN32)
        module_ = LoadLibraryA(path);
        if (module_ == nullptr) {
            std::fprintf(stdout, "cannot load %s (error %lu)\n", path, GetLastError());
        }
#else
        // RTLD_NOW resolves the library's undefined functions here, so a missing dependency shows
        // up as a load error rather than in the middle of a case. RTLD_LOCAL keeps its symbols out
        // of the lookup of libraries loaded later.
        module_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) std::fprintf(stdout, "cannot load %s: %s\n", path, dlerror());
#endif
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Function pointers obtained through Bind point into the module and dangle once it is
    // unloaded, so the Library has to outlive the Api filled from it. In main it is declared
    // before the Api and lives until the end of the run.
    ~Library() {
        if (module_ == nullptr) return;
#if defined(_WIN32)
        FreeLibrary(module_);
#else
        dlclose(module_);
#endif
    }

    bool loaded() const { return module_ != nullptr; }

    void* Find(const char* name) const {
        if (module_ == nullptr) return nullptr;
#if defined(_WIN32)
        return GetProcAddress(module_, name);
#else
        return dlsym(module_, name);
#endif
    }

    // Looks the export up and stores its address in the slot as a function pointer of the slot's
    // type. Nothing checks that this type matches the export: the declarations in zel_abi.h have
    // to agree with the library. A missing export is printed and leaves the slot null.
    template <typename Fn>
    bool Bind(Fn& slot, const char* name) const {
        void* address = Find(name);
        if (address == nullptr) std::fprintf(stdout, "export %s not found\n", name);
        slot = reinterpret_cast<Fn>(address);
        return address != nullptr;
    }

private:
    void* module_ = nullptr;
};

// ---------------------------------------------------------------- pictures

struct Rgb {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> bytes;  // R, G, B, top-down
};

// Ramps, a checker of hard edges and a diagonal band: every channel
// differs, so a swapped channel, a flipped row or a lost column changes the
// stream.
Rgb MakePicture(std::uint32_t width, std::uint32_t height) {
    Rgb picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &picture.bytes[(std::size_t{y} * width + x) * 3];
            // Cells 5 wide and 4 high alternate in green: 143 to 200 in one kind, 30 to 79 in the
            // other, so neighbouring cells differ by at least 64. In blue, a band 4 pixels wide
            // repeats every 23 columns and moves 2 columns to the left with each row: columns 0 to
            // 3 in row 0, columns 0 and 1 in row 1.
            const bool checker = ((x / 5) + (y / 4)) % 2 == 0;
            const bool band = (x + 2 * y) % 23 < 4;
            // The ramp reaches both ends of the range: at width 37, x = 36 gives 36 * 255 / 36 =
            // 255. A width of 1 divides by 1 instead of 0 and gives 0; the blue ramp treats a
            // height of 1 the same way.
            p[0] = static_cast<std::uint8_t>((x * 255) / (width > 1 ? width - 1 : 1));
            p[1] = static_cast<std::uint8_t>(checker ? 200 - (y * 3) % 60 : 30 + (x * y) % 50);
            p[2] = static_cast<std::uint8_t>(band ? 250 : (y * 255) / (height > 1 ? height - 1 : 1));
        }
    }
    return picture;
}

// Pixel rows as the library is given them, with the layout fields that WholeImage copies into the
// image record. rowStride counts the padding at the end of a row too.
struct Rows {
    std::vector<std::uint8_t> bytes;
    std::uint32_t rowStride = 0;
    std::uint32_t samplesPerPixel = 0;
    std::uint32_t bitsPerSample = 0;
};

// The weights add up to 256, so the shift by 8 keeps the result within a byte: white gives 255 *
// 256 >> 8 = 255, and pure red gives 77 * 255 >> 8 = 76. Integers keep the result the same on
// every platform.
std::uint8_t Grey(const std::uint8_t* p) {
    return static_cast<std::uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
}

// The picture in pixel format `format`, each row padded by 3 bytes of junk,
// rows in memory from the top or from the bottom.
Rows MakeRows(const Rgb& picture, std::uint32_t format, bool topDown) {
    const std::uint32_t w = picture.width;
    Rows rows;
    // The formats that take the default branch below (3 to 6, and 9) hold three bytes a pixel,
    // interleaved or as three planes within the row.
    std::uint32_t rowBytes = 3 * w;
    switch (format) {
        case 0:
        case 1:
            rows.samplesPerPixel = 1;
            rows.bitsPerSample = 1;
            // Eight pixels share a byte and a partial byte is rounded up: 37 pixels take (37 + 7)
            // / 8 = 5 bytes, with 3 bits of the last one unused.
            rowBytes = (w + 7) / 8;
            break;
        case 2:
            rows.samplesPerPixel = 1;
            rows.bitsPerSample = 8;
            rowBytes = w;
            break;
        case 7:
        case 8:
            rows.samplesPerPixel = 4;
            rows.bitsPerSample = 8;
            rowBytes = 4 * w;
            break;
        default:
            rows.samplesPerPixel = 3;
            rows.bitsPerSample = 8;
            break;
    }
    rows.rowStride = rowBytes + 3;
    // The fill stays visible in the padding, so an encoder that steps by the row's width instead
    // of its stride, or reads past the row's end, takes in 0xA7 bytes. At width 37 an RGB row has
    // 111 bytes and a stride of 114.
    rows.bytes.assign(std::size_t{rows.rowStride} * picture.height, 0xA7);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        // Picture row y goes to the mirrored place for bottom-up images: with 29 rows, row 0 lands
        // in memory row 28. Both orders describe the same picture.
        const std::uint32_t memoryRow = topDown ? y : picture.height - 1 - y;
        std::uint8_t* row = &rows.bytes[std::size_t{memoryRow} * rows.rowStride];
        // The bits below are only ever set, never cleared, so the row has to start from zero;
        // otherwise the bits of the 0xA7 fill would show up as pixels. The padding after rowBytes
        // keeps the fill.
        if (format <= 1) std::memset(row, 0, rowBytes);
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &picture.bytes[(std::size_t{y} * w + x) * 3];
            switch (format) {
                case 0:
                case 1: {
                    const bool white = Grey(p) >= 128;
                    // Formats 0 and 1 are each other's inverse: format 0 sets the bit of a light
                    // pixel, format 1 that of a dark one. The limit is a grey of 128.
                    if (white == (format == 0)) {
                        // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x80 >> 2
                        // = 0x20 in byte 1.
                        row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80u >> (x % 8)));
                    }
                    break;
                }
                case 2: row[x] = Grey(p); break;
                case 3: std::memcpy(row + 3 * x, p, 3); break;
                case 4:
                    row[3 * x] = p[2];
                    row[3 * x + 1] = p[1];
                    row[3 * x + 2] = p[0];
                    break;
                case 5:
                    // The row holds three planes of w bytes one after the other, not whole planes
                    // for the picture: at w = 37, pixel 2 has its samples at bytes 2, 39 and 76.
                    // Format 6 has the same layout with the blue plane first.
                    row[x] = p[0];
                    row[w + x] = p[1];
                    row[2 * w + x] = p[2];
                    break;
                case 6:
                    row[x] = p[2];
                    row[w + x] = p[1];
                    row[2 * w + x] = p[0];
                    break;
                case 7:
                    std::memcpy(row + 4 * x, p, 3);
                    // The fourth byte changes from column to column (modulo 256), so a reader that
                    // takes it for a colour sample, or lets it blend into one, gives another
                    // stream.
                    row[4 * x + 3] = static_cast<std::uint8_t>(x * 37);
                    break;
                case 8:
                    row[4 * x] = p[2];
                    row[4 * x + 1] = p[1];
                    row[4 * x + 2] = p[0];
                    row[4 * x + 3] = static_cast<std::uint8_t>(x * 37);
                    break;
                default:  // taken as Y, Cb, Cr
                    // Luma is the grey value, while blue and red are stored as the chroma samples
                    // without conversion. The colours are not those of the picture, which does not
                    // matter here: the comparisons need the same varied bytes on both sides.
                    row[3 * x] = Grey(p);
                    row[3 * x + 1] = p[2];
                    row[3 * x + 2] = p[0];
                    break;
            }
        }
    }
    return rows;
}

// The record borrows the pixels: `rows` has to stay alive and unchanged while the image is in use.
// EncodeStrips starts from the same record and then moves `pixels` and `lines` to the strip it
// passes.
Image WholeImage(const Rows& rows, std::uint32_t format, std::uint32_t width,
                 std::uint32_t height, bool topDown) {
    Image image{};
    image.pixels = rows.bytes.data();
    image.samplesPerPixel = rows.samplesPerPixel;
    image.bitsPerSample = rows.bitsPerSample;
    image.pixelFormat = format;
    image.topDown = topDown ? 1 : 0;
    image.width = width;
    image.height = height;
    image.lines = height;
    image.rowStride = rows.rowStride;
    // Both values are 96 here, while NewHandle passes 96 and 72; the pair written to cases.txt is
    // the handle's.
    image.xResolution = 96;
    image.yResolution = 96;
    return image;
}

// ---------------------------------------------------------------- streams

struct Setup {
    std::uint32_t format;
    std::int32_t components;
    std::int32_t sampling;
    std::int32_t progression;
    bool topDown;
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t quality;
};

// The name doubles as a file name, so it carries every field of the setup to keep cases apart. The
// sampling code is in hexadecimal, the rest in decimal: format 3, three components, sequential,
// top-down, 19 by 13 at quality -5 gives f3_c3_s, six digits, then _p0_td_19x13_q-5.
std::string NameOf(const Setup& s) {
    char name[96];
    std::snprintf(name, sizeof name, "f%u_c%d_s%06x_p%d_%s_%ux%u_q%d", s.format, s.components,
                  static_cast<unsigned>(s.sampling), s.progression, s.topDown ? "td" : "bu",
                  s.width, s.height, s.quality);
    return name;
}

// The caller releases the result with api.freeJpeg. The 8 is the sample precision, which
// CheckStructure looks for again in the frame header.
Handle* NewHandle(const Api& api, const Setup& s) {
    return api.mallocJpeg(s.sampling, 8, s.components, s.quality, s.progression, s.width,
                          s.height, 96, 72);
}

// Copies the bytes out, so the result outlives api.freeJpeg. The count is signed in the record, so
// zero and negative values are turned away before it is used as a length.
std::vector<std::uint8_t> StreamOf(const Handle* handle) {
    // The record is packed: its fields are copied out, never referenced.
    std::uint8_t* const buffer = handle->buffer;
    const std::int32_t length = handle->bytesWritten;
    if (buffer == nullptr || length <= 0) return {};
    return std::vector<std::uint8_t>(buffer, buffer + length);
}

// Reads `at` and the byte after it without a range check; the caller makes sure that both are
// there.
std::uint32_t Be16(const std::vector<std::uint8_t>& s, std::size_t at) {
    return (std::uint32_t{s[at]} << 8) | s[at + 1];
}

// Checks the frame of a stream against the setup: SOI first, EOI last, a
// SOF0 or SOF2 header with the setup's size and component count, and the
// number of scans the progression makes.
void CheckStructure(Outcome& out, const std::vector<std::uint8_t>& s, const Setup& setup) {
    const std::size_t n = s.size();
    // The checks below index from both ends of the stream, so a stream this short ends the
    // function here.
    if (!out.Check(n > 20, "stream of %u bytes", static_cast<unsigned>(n))) return;
    out.Check(s[0] == 0xFF && s[1] == 0xD8, "no SOI at the start");
    out.Check(s[n - 2] == 0xFF && s[n - 1] == 0xD9, "no EOI at the end");
    // Marker segments up to the first scan.
    bool frameSeen = false;
    std::size_t at = 2;
    // Starts behind the two bytes of SOI and hops from one segment header to the next. It ends at
    // the first SOS (FF DA), at a byte that is not FF, or when fewer than four bytes are left for
    // a marker and its length.
    while (at + 4 <= n && s[at] == 0xFF && s[at + 1] != 0xDA) {
        const std::uint8_t marker = s[at + 1];
        const std::uint32_t length = Be16(s, at + 2);
        // The length counts its own two bytes but not the marker, hence the step of 2 + length. A
        // length below 2 or one that runs past the stream ends the walk, since no later position
        // could be relied on.
        if (!out.Check(length >= 2 && at + 2 + length <= n, "segment %02X overruns", marker)) {
            return;
        }
        if (marker == 0xC0 || marker == 0xC2) {
            frameSeen = true;
            out.Check(marker == (setup.progression == 0 ? 0xC0 : 0xC2), "frame marker %02X",
                      marker);
            // The frame header follows its length field: precision at offset 4 from the marker,
            // height at 5, width at 7 and the component count at 9. A three-component header has
            // length 8 + 3 * 3 = 17, so the next segment starts 19 bytes on.
            out.Check(s[at + 4] == 8, "precision %u", s[at + 4]);
            out.Check(Be16(s, at + 5) == setup.height, "frame height %u", Be16(s, at + 5));
            out.Check(Be16(s, at + 7) == setup.width, "frame width %u", Be16(s, at + 7));
            out.Check(s[at + 9] == setup.components, "frame components %u", s[at + 9]);
        }
        at += 2 + length;
    }
    out.Check(frameSeen, "no SOF0/SOF2 before the first scan");
    // FF DA never occurs inside entropy-coded data (an FF there is stuffed).
    int scans = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) scans += s[i] == 0xFF && s[i + 1] == 0xDA;
    // A sequential stream holds its one or three components in a single scan. The progressive
    // script splits one component into 3 scans and three components into 7, so a change to the
    // library's script has to be followed here.
    const int expected = setup.progression == 0 ? 1 : (setup.components == 1 ? 3 : 7);
    out.Check(scans == expected, "%d scans, expected %d", scans, expected);
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed after a short write too. Its result counts
    // because buffered bytes may reach the disk only now, and a full disk then shows up here.
    return std::fclose(file) == 0 && written;
}

using zeltest::ReadFile;

// Encodes a setup in one call; empty when the call failed (reported).
std::vector<std::uint8_t> EncodeWhole(const Api& api, const Setup& s, Outcome& out) {
    const Rgb picture = MakePicture(s.width, s.height);
    const Rows rows = MakeRows(picture, s.format, s.topDown);
    Image image = WholeImage(rows, s.format, s.width, s.height, s.topDown);
    Handle* handle = NewHandle(api, s);
    if (!out.Check(handle != nullptr, "ZelMallocJpeg gave null")) return {};
    const std::int32_t result = api.toStr(&image, handle, kModeWholeImage);
    // What is needed from the handle is copied before freeJpeg, which comes ahead of the result
    // check so that a refused call frees its handle as well. The two pointers taken below are
    // compared afterwards but not read through.
    const std::uint32_t linesEncoded = handle->linesEncoded;
    std::vector<std::uint8_t> stream = StreamOf(handle);
    std::uint8_t* const buffer = handle->buffer;
    std::uint8_t* const scanStart = handle->scanDataStart;
    api.freeJpeg(handle);
    if (!out.Check(result == kOk, "result %d", result)) return {};
    // A failure from here on still returns the stream, so callers ask out.ok() rather than whether
    // the result is empty.
    out.Check(linesEncoded == s.height, "linesEncoded %u of %u", linesEncoded, s.height);
    out.Check(scanStart > buffer && scanStart < buffer + stream.size(),
              "scanDataStart outside the stream");
    return stream;
}

// ---------------------------------------------------------------- case list

// The open cases.txt of CASE_DIR; null when no case list is asked for.
std::FILE* g_caseList = nullptr;
// Set by OpenCaseList; RecordCase puts it in front of the names of the files it writes.
std::string g_caseDir;

// The folder has to exist already, which main sees to. An older cases.txt is emptied. The file
// stays open for RecordCase through the run, and main closes it and counts a failure to do so.
bool OpenCaseList(const std::string& dir) {
    g_caseDir = dir;
    g_caseList = std::fopen((dir + kSep + "cases.txt").c_str(), "w");
    if (g_caseList == nullptr) return false;
    // The columns are in the order in which RecordCase prints its values, so the two have to be
    // changed together.
    std::fprintf(g_caseList,
                 "# name format samplesPerPixel bitsPerSample topDown width height rowStride "
                 "components sampling progression quality xDpi yDpi rowsPerCall\n");
    return true;
}

// Writes the case's rows and stream and its line; rowsPerCall 0 stands for
// one whole-image call, any other count for calls of ModeStrips.
void RecordCase(Outcome& out, const std::string& name, const Setup& s, std::uint32_t rowsPerCall,
                const std::vector<std::uint8_t>& stream) {
    if (g_caseList == nullptr) return;
    // The rows are made again instead of being handed in: MakePicture and MakeRows depend on
    // nothing but their arguments, so these are the bytes that were encoded.
    const Rgb picture = MakePicture(s.width, s.height);
    const Rows rows = MakeRows(picture, s.format, s.topDown);
    const std::string base = g_caseDir + kSep + name;
    out.Check(WriteFile(base + ".rows", rows.bytes) && WriteFile(base + ".jpg", stream),
              "cannot write the case files");
    // The case of format 0 with one component at 37 by 29, sequential and top-down at quality 75,
    // gives, after its name, 0 1 1 1 37 29 8 1, the sampling code, then 0 75 96 72 0. The stride
    // of 8 is 5 bytes of pixels and 3 of padding; the sampling is decimal here, unlike in the
    // name.
    out.Check(std::fprintf(g_caseList, "%s %u %u %u %d %u %u %u %d %d %d %d 96 72 %u\n",
                           name.c_str(), s.format, rows.samplesPerPixel, rows.bitsPerSample,
                           s.topDown ? 1 : 0, s.width, s.height, rows.rowStride, s.components,
                           static_cast<int>(s.sampling), s.progression, s.quality,
                           rowsPerCall) > 0,
              "cannot write the case list");
}

// ---------------------------------------------------------------- cases

const std::int32_t kSamplings[] = {kSampling420, kSampling440, kSampling444};
const std::int32_t kQualities[] = {75, 0, 100, 33, 90, 5};

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};
// A width of 37 leaves unused bits in a 1-bit row, a single pixel is the smallest image there is,
// and 17 is one column more than a 16-pixel MCU, so the last MCU has a single real column to be
// filled up from.
const Size kSizes[] = {{37, 29}, {1, 1}, {17, 45}};

// Every format, component count, sampling, progression and row order, at
// sizes that are no multiple of the MCU.
void RunEveryCombination(const Api& api, const std::string& streamDir) {
    int index = 0;
    for (const Size size : kSizes) {
        for (std::uint32_t format = 0; format <= 9; ++format) {
            for (const std::int32_t components : {1, 3}) {
                for (const std::int32_t sampling : kSamplings) {
                    for (const std::int32_t progression : {0, 1}) {
                        for (const bool topDown : {true, false}) {
                            // The qualities are dealt out in turn instead of multiplying the 720
                            // cases by six. A format and component count spans 12 cases, two
                            // rounds of the six values, so each pair meets every quality twice and
                            // starts again at 75. Reordering the loops or the table changes the
                            // qualities and with them the names of the streams.
                            const std::int32_t quality =
                                kQualities[index++ % (sizeof kQualities / sizeof *kQualities)];
                            const Setup s{format,  components,  sampling,    progression,
                                          topDown, size.width, size.height, quality};
                            const std::string name = NameOf(s);
                            Outcome out(name);
                            const std::vector<std::uint8_t> stream = EncodeWhole(api, s, out);
                            if (!out.ok()) continue;
                            CheckStructure(out, stream, s);
                            out.Check(WriteFile(streamDir + kSep + name + ".jpg", stream),
                                      "cannot write the stream");
                            // Reached even when the structure checks failed, so the recorded case
                            // shows what the library gave, not that the case passed.
                            RecordCase(out, name, s, 0, stream);
                        }
                    }
                }
            }
        }
    }
}

// Every quality from below the table's range to above it: the quantizer
// tables come from floating-point scaling, which must give the same bytes
// on every platform.
void RunQualities(const Api& api, const std::string& streamDir) {
    for (std::int32_t quality = -5; quality <= 105; ++quality) {
        const Setup s{3, 3, kSampling420, 0, true, 19, 13, quality};
        const std::string name = NameOf(s);
        Outcome out(name);
        const std::vector<std::uint8_t> stream = EncodeWhole(api, s, out);
        if (!out.ok()) continue;
        CheckStructure(out, stream, s);
        // The prefix keeps these files apart from those of RunEveryCombination, which share the
        // folder and the naming.
        out.Check(WriteFile(streamDir + kSep + "quality_" + name + ".jpg", stream),
                  "cannot write the stream");
        RecordCase(out, "quality_" + name, s, 0, stream);
    }
}

// Sets the most threads the library's calls may use (it reads the variable
// at every call).
void SetThreads(const char* count) {
#if defined(_WIN32)
    std::string setting = std::string("ZELJPEG_THREADS=") + count;
    _putenv(setting.c_str());
#else
    // The last argument allows overwriting: without it the change from "1" to "4" would have no
    // effect and RunThreaded would compare two runs of the same setting.
    setenv("ZELJPEG_THREADS", count, 1);
#endif
}

// Pictures large enough to be cut into bands, coded on one thread and on
// four: the streams must be the same, and are written out to be compared
// with the other builds'.
void RunThreaded(const Api& api, const std::string& streamDir) {
    const Setup setups[] = {
        // Formats by number: 3 RGB, 4 BGR, 2 grey.
        {3, 3, kSampling420, 0, true, 1283, 1031, 75},
        {4, 3, kSampling444, 0, false, 1031, 1030, 90},
        {2, 1, kSampling420, 0, true, 1500, 801, 50},
        {3, 3, kSampling420, 1, true, 1100, 1000, 75},
    };
    for (const Setup& s : setups) {
        const std::string name = "threads_" + NameOf(s);
        Outcome out(name);
        SetThreads("1");
        const std::vector<std::uint8_t> one = EncodeWhole(api, s, out);
        SetThreads("4");
        const std::vector<std::uint8_t> four = EncodeWhole(api, s, out);
        // The setting stays at one thread for the groups that main runs after this one; the groups
        // before it take whatever the environment holds.
        SetThreads("1");
        if (!out.ok()) continue;
        out.Check(one == four, "four threads gave another stream than one (%lu, %lu bytes)",
                  static_cast<unsigned long>(one.size()), static_cast<unsigned long>(four.size()));
        CheckStructure(out, four, s);
        out.Check(WriteFile(streamDir + kSep + name + ".jpg", four), "cannot write the stream");
    }
}

// A strip plan: the mode of every call, the capacity written before the
// first call (0 leaves the default) and the rows of each call.
struct Plan {
    const char* name;
    std::int32_t mode;
    std::uint32_t capacity;
    std::uint32_t rowsPerCall;
};
// RunFileOutput picks plans by position, 1 (calls of 7 rows) and 3 (capacity 8, calls of 9), so a
// new plan belongs at the end. The row counts mostly do not divide the image: 53 rows in calls of
// 7 make seven full calls and one of 4.
const Plan kPlans[] = {
    {"strips of 16", kModeStrips, 0, 16},
    {"calls of 7 rows", kModeStrips, 0, 7},
    {"single rows", kModeStrips, 0, 1},
    {"mode 3 capacity 8, calls of 9", 3, 8, 9},
    {"mode 3 capacity 24, calls of 13", 3, 24, 13},
};

// Feeds the rows in strips; to a file when path is given. Returns the
// stream left in the handle (empty for a file).
std::vector<std::uint8_t> EncodeStrips(const Api& api, const Setup& s, const Plan& plan,
                                       const char* path, Outcome& out) {
    const Rgb picture = MakePicture(s.width, s.height);
    const Rows rows = MakeRows(picture, s.format, true);
    Handle* handle = NewHandle(api, s);
    if (!out.Check(handle != nullptr, "ZelMallocJpeg gave null")) return {};
    // Written straight into the record, between the handle's creation and the first encoding call.
    handle->storeCapacity = plan.capacity;
    std::uint32_t row = 0;
    int calls = 0;
    // Progress is measured by the library's own count, which may lag behind the rows passed while
    // it holds some back. The limit on calls ends the loop if the library keeps reporting success
    // without moving on.
    while (handle->linesEncoded < s.height && calls < 10000) {
        ++calls;
        const std::uint32_t lines = std::min(plan.rowsPerCall, s.height - row);
        Image image = WholeImage(rows, s.format, s.width, s.height, true);
        // The strip is the whole image's record with the first row and the row count moved; width,
        // height and stride stay those of the full picture. At width 35 in RGB the stride is 108,
        // so row 7 starts at byte 756.
        image.pixels = rows.bytes.data() + std::size_t{row} * rows.rowStride;
        image.lines = lines;
        const std::int32_t result = path == nullptr ? api.toStr(&image, handle, plan.mode)
                                                    : api.toFile(&image, path, handle, plan.mode);
        if (!out.Check(result == kOk, "call %d: result %d", calls, result)) break;
        row += lines;
    }
    const std::uint32_t linesEncoded = handle->linesEncoded;
    // Taken before the handle is freed and only compared with null: the line store has to be gone
    // as soon as the last row is coded, not just when the handle is released.
    const Image* const store = handle->lineStore;
    std::vector<std::uint8_t> stream = StreamOf(handle);
    api.freeJpeg(handle);
    out.Check(linesEncoded == s.height, "linesEncoded %u of %u", linesEncoded, s.height);
    out.Check(store == nullptr, "line store still held after the last row");
    return stream;
}

// Strips of a sequential top-down image give the whole image's stream.
void RunStripPlans(const Api& api) {
    for (std::uint32_t format = 0; format <= 9; ++format) {
        for (const std::int32_t components : {1, 3}) {
            for (const std::int32_t sampling : kSamplings) {
                // Sequential and top-down are fixed because strips of progressive or bottom-up
                // images are refused, as RunResultCodes checks.
                const Setup s{format, components, sampling, 0, true, 35, 53, 80};
                Outcome whole("whole " + NameOf(s));
                const std::vector<std::uint8_t> expected = EncodeWhole(api, s, whole);
                // Without a reference stream there is nothing to compare with, so the plans of
                // this setup are skipped; the failure is already counted under the whole-image
                // case.
                if (!whole.ok()) continue;
                for (const Plan& plan : kPlans) {
                    Outcome out(std::string("strips (") + plan.name + ") " + NameOf(s));
                    const std::vector<std::uint8_t> got = EncodeStrips(api, s, plan, nullptr, out);
                    out.Check(got == expected, "%u bytes, the whole image gives %u (or differs)",
                              static_cast<unsigned>(got.size()),
                              static_cast<unsigned>(expected.size()));
                    // Plans in mode 3 stay out of the list, as cases.txt has no column for their
                    // capacity. The stream written is the whole image's, the one that strips have
                    // to reproduce.
                    if (plan.mode == kModeStrips) {
                        RecordCase(out, "strips" + std::to_string(plan.rowsPerCall) + "_" + NameOf(s),
                                   s, plan.rowsPerCall, expected);
                    }
                }
            }
        }
    }
}

// Refused calls and the code each one gives.
void RunResultCodes(const Api& api) {
    struct Refusal {
        const char* name;
        std::int32_t expected;
        // Changes one valid call into the refused one. It works on the finished handle, so the
        // refusal tested is that of the encoding call and not of ZelMallocJpeg.
        void (*spoil)(Image& image, Handle& handle, std::int32_t& mode);
    };
    // The first entry spoils nothing and has to succeed, which shows that the other refusals come
    // from their one change and not from the common setup.
    static const Refusal kRefusals[] = {
        {"accepted as given", kOk, [](Image&, Handle&, std::int32_t&) {}},
        {"no pixels", kErrNoPixels, [](Image& i, Handle&, std::int32_t&) { i.pixels = nullptr; }},
        {"4 bits per sample", kErrBitDepth,
         [](Image& i, Handle&, std::int32_t&) { i.bitsPerSample = 4; }},
        {"row stride below the row", kErrImageLayout,
         [](Image& i, Handle&, std::int32_t&) { i.rowStride = 3 * i.width - 1; }},
        {"topDown 2", kErrImageLayout, [](Image& i, Handle&, std::int32_t&) { i.topDown = 2; }},
        {"width 0", kErrImageLayout, [](Image& i, Handle&, std::int32_t&) { i.width = 0; }},
        {"pixel format 10", kErrImageLayout,
         [](Image& i, Handle&, std::int32_t&) { i.pixelFormat = 10; }},
        {"image height differs from the handle's", kErrImageLayout,
         [](Image& i, Handle&, std::int32_t&) { i.height += 1; }},
        {"whole image with rows missing", kErrImageLayout,
         [](Image& i, Handle&, std::int32_t&) { i.lines -= 1; }},
        {"sampling 0x111111", kErrBadParameter,
         [](Image&, Handle& h, std::int32_t&) { h.samplingCode = 0x111111; }},
        {"handle width 0", kErrBadParameter, [](Image&, Handle& h, std::int32_t&) { h.width = 0; }},
        {"progression -1", kErrBadParameter,
         [](Image&, Handle& h, std::int32_t&) { h.progression = -1; }},
        {"progression 2", kErrUnsupported,
         [](Image&, Handle& h, std::int32_t&) { h.progression = 2; }},
        {"precision 12", kErrUnsupported, [](Image&, Handle& h, std::int32_t&) { h.precision = 12; }},
        {"2 components", kErrUnsupported,
         [](Image&, Handle& h, std::int32_t&) { h.components = 2; }},
        {"strips of a progressive image", kErrBadParameter,
         [](Image&, Handle& h, std::int32_t& m) {
             h.progression = 1;
             m = kModeStrips;
         }},
        {"strips of bottom-up rows", kErrBadParameter,
         [](Image& i, Handle&, std::int32_t& m) {
             i.topDown = 0;
             m = kModeStrips;
         }},
        {"mode 3 without a capacity", kErrBadParameter,
         [](Image&, Handle&, std::int32_t& m) { m = 3; }},
    };
    // The row stride entry relies on this being a format of three bytes a pixel: 3 * 21 - 1 = 62
    // is one byte less than a row.
    const Setup s{3, 3, kSampling420, 0, true, 21, 19, 75};
    const Rgb picture = MakePicture(s.width, s.height);
    const Rows rows = MakeRows(picture, s.format, true);
    for (const Refusal& refusal : kRefusals) {
        Outcome out(std::string("result code: ") + refusal.name);
        // Handle, image and mode are made anew for each entry, so that no spoiled field carries
        // over to the next.
        Handle* handle = NewHandle(api, s);
        if (!out.Check(handle != nullptr, "ZelMallocJpeg gave null")) continue;
        Image image = WholeImage(rows, s.format, s.width, s.height, true);
        std::int32_t mode = kModeWholeImage;
        refusal.spoil(image, *handle, mode);
        const std::int32_t result = api.toStr(&image, handle, mode);
        out.Check(result == refusal.expected, "result %d, expected %d", result, refusal.expected);
        api.freeJpeg(handle);
    }
    {
        Outcome out("result code: null image and null handle");
        Handle* handle = NewHandle(api, s);
        Image image = WholeImage(rows, s.format, s.width, s.height, true);
        out.Check(api.toStr(nullptr, handle, kModeWholeImage) == kErrNoPixels, "null image");
        out.Check(api.toStr(&image, nullptr, kModeWholeImage) == kErrBadParameter, "null handle");
        out.Check(api.toFile(&image, nullptr, handle, kModeWholeImage) == kErrStream,
                  "null path");
        api.freeJpeg(handle);
        // These two calls have no result to check: coming back from them is the test.
        api.freeJpeg(nullptr);
        api.freeStream(nullptr);
        out.Check(api.mallocStream(nullptr) == nullptr, "stream for a null handle");
    }
    {
        Outcome out("ZelMallocStream with height 0, then with a size of its own");
        Handle* handle = api.mallocJpeg(kSampling444, 8, 1, 75, 0, 8, 0, 72, 72);
        if (out.Check(handle != nullptr, "ZelMallocJpeg gave null")) {
            // Height 0 gives no buffer, yet the handle stays usable: with a height and a
            // bufferSize written into it, the same call succeeds, returns the handle itself and
            // keeps the requested 4000 bytes.
            out.Check(api.mallocStream(handle) == nullptr, "a buffer for height 0");
            handle->height = 8;
            handle->bufferSize = 4000;
            out.Check(api.mallocStream(handle) == handle, "no buffer of 4000 bytes");
            const std::uint32_t size = handle->bufferSize;
            std::uint8_t* const buffer = handle->buffer;
            out.Check(size == 4000 && buffer != nullptr, "buffer %u bytes", size);
            // Releases the buffer alone and has to leave a null pointer behind; the handle itself
            // still goes to freeJpeg.
            api.freeStream(handle);
            std::uint8_t* const freed = handle->buffer;
            out.Check(freed == nullptr, "buffer kept after ZelFreeStream");
            api.freeJpeg(handle);
        }
    }
}

// An error while looking, such as a missing path, counts as no directory; the error_code overload
// keeps it from throwing.
bool IsDirectory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The file output: whole images and strips, replacing a file, a relative
// path, a folder that is not there; no temporary file may stay behind.
void RunFileOutput(const Api& api, const std::string& scratch) {
    std::error_code error;
    // Deletes the whole tree under the folder named on the command line, so SCRATCH_DIR must hold
    // nothing worth keeping. Leftovers of an earlier run would otherwise be reported as unexpected
    // files.
    fs::remove_all(scratch, error);
    fs::create_directories(scratch + kSep + "sub", error);
    if (!IsDirectory(scratch + kSep + "sub")) {
        Outcome out("file output");
        out.Check(false, "cannot make the folder %s", scratch.c_str());
        return;
    }
    const Setup colour{8, 3, kSampling420, 0, true, 43, 37, 85};
    const Setup grey{2, 1, kSampling444, 1, true, 43, 37, 60};
    // Grows as the cases write their files and is compared with the folder's contents at the end.
    // The subfolder is in it because listing the scratch folder returns it as an entry.
    std::set<std::string> expectedFiles = {"sub"};

    struct FileCase {
        const char* name;
        const Setup* setup;
        const Plan* plan;  // null: one whole-image call
    };
    const FileCase kCases[] = {
        {"whole.jpg", &colour, nullptr},
        {"progressive.jpg", &grey, nullptr},
        {"strips.jpg", &colour, &kPlans[1]},
        {"strips-mode3.jpg", &colour, &kPlans[3]},
    };
    for (const FileCase& c : kCases) {
        Outcome out(std::string("file output ") + c.name);
        const std::string path = scratch + kSep + c.name;
        // The reference comes from the in-memory call, so what is tested is that the file holds
        // the same bytes, whether written in one call or in strips.
        const std::vector<std::uint8_t> expected = EncodeWhole(api, *c.setup, out);
        if (!out.ok()) continue;
        if (c.plan == nullptr) {
            const Rgb picture = MakePicture(c.setup->width, c.setup->height);
            const Rows rows = MakeRows(picture, c.setup->format, true);
            Image image = WholeImage(rows, c.setup->format, c.setup->width, c.setup->height, true);
            Handle* handle = NewHandle(api, *c.setup);
            const std::int32_t result = api.toFile(&image, path.c_str(), handle, kModeWholeImage);
            api.freeJpeg(handle);
            out.Check(result == kOk, "result %d", result);
        } else {
            EncodeStrips(api, *c.setup, *c.plan, path.c_str(), out);
        }
        out.Check(ReadFile(path) == expected, "the file is not the stream");
        expectedFiles.insert(c.name);
    }
    {
        Outcome out("file output replaces an existing file");
        const std::string path = scratch + kSep + "whole.jpg";
        // The same picture at another quality: a file left from the first case, at quality 85,
        // cannot match this stream. The block depends on whole.jpg having been written by the loop
        // above.
        Setup other = colour;
        other.quality = 20;
        const std::vector<std::uint8_t> expected = EncodeWhole(api, other, out);
        const Rgb picture = MakePicture(other.width, other.height);
        const Rows rows = MakeRows(picture, other.format, true);
        Image image = WholeImage(rows, other.format, other.width, other.height, true);
        Handle* handle = NewHandle(api, other);
        const std::int32_t result = api.toFile(&image, path.c_str(), handle, kModeWholeImage);
        api.freeJpeg(handle);
        out.Check(result == kOk, "result %d", result);
        out.Check(!expected.empty() && ReadFile(path) == expected, "the file was not replaced");
    }
    {
        Outcome out("file output to a relative path");
        // Kept so that the working directory can be put back below: the scratch path may itself be
        // relative, and the blocks that follow use it again.
        const fs::path before = fs::current_path(error);
        fs::current_path(scratch, error);
        if (out.Check(!error, "cannot enter %s", scratch.c_str())) {
            const std::string relative = std::string("sub") + kSep + "relative.jpg";
            const std::vector<std::uint8_t> expected = EncodeWhole(api, grey, out);
            const Rgb picture = MakePicture(grey.width, grey.height);
            const Rows rows = MakeRows(picture, grey.format, true);
            Image image = WholeImage(rows, grey.format, grey.width, grey.height, true);
            Handle* handle = NewHandle(api, grey);
            const std::int32_t result =
                api.toFile(&image, relative.c_str(), handle, kModeWholeImage);
            api.freeJpeg(handle);
            out.Check(result == kOk, "result %d", result);
            out.Check(ReadFile(relative) == expected, "the file is not the stream");
            fs::current_path(before, error);
        }
    }
    {
        Outcome out("file output to a folder that is not there");
        const std::string path = scratch + kSep + "missing" + kSep + "x.jpg";
        const Rgb picture = MakePicture(grey.width, grey.height);
        const Rows rows = MakeRows(picture, grey.format, true);
        Image image = WholeImage(rows, grey.format, grey.width, grey.height, true);
        Handle* handle = NewHandle(api, grey);
        const std::int32_t result = api.toFile(&image, path.c_str(), handle, kModeWholeImage);
        api.freeJpeg(handle);
        // The library has to report a stream error and must not create the folder on its own.
        out.Check(result == kErrStream, "result %d, expected %d", result, kErrStream);
        out.Check(!IsDirectory(scratch + kSep + "missing"), "the folder was made");
    }
    {
        // Has to stay the last block, as it looks at what the others left behind.
        Outcome out("file output leaves no temporary file");
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(scratch, error)) {
            found.insert(entry.path().filename().string());
        }
        for (const auto& entry : fs::directory_iterator(scratch + kSep + "sub", error)) {
            // A label rather than a path, written with a slash on Windows too, so that it matches
            // the entry put into expectedFiles.
            found.insert("sub/" + entry.path().filename().string());
        }
        expectedFiles.insert("sub/relative.jpg");
        // Each found name has to be expected, and the two sets have to be of equal size; together
        // this makes them equal, so a missing file fails the case as well as an extra one.
        for (const std::string& name : found) {
            out.Check(expectedFiles.count(name) == 1, "unexpected file %s", name.c_str());
        }
        out.Check(found.size() == expectedFiles.size(), "%u files, expected %u",
                  static_cast<unsigned>(found.size()), static_cast<unsigned>(expectedFiles.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s LIBRARY STREAM_DIR SCRATCH_DIR [CASE_DIR]\n", argv[0]);
        return 2;
    }
    const Library library(argv[1]);
    Api api;
    bool bound = library.loaded();
    bound = bound && library.Bind(api.mallocJpeg, "ZelMallocJpeg");
    // Bind stands to the left of && from here on, so that it runs even after a failure and one run
    // names more than the first missing export.
    bound = library.Bind(api.mallocStream, "ZelMallocStream") && bound;
    bound = library.Bind(api.freeStream, "ZelFreeStream") && bound;
    bound = library.Bind(api.freeJpeg, "ZelFreeJpeg") && bound;
    bound = library.Bind(api.toStr, "ZelJpegEncoderToStr") && bound;
    bound = library.Bind(api.toFile, "ZelJpegEncoderToFile") && bound;
    if (!bound) {
        // Failures before the first case print the same closing line as a full run, so the output
        // can be read in one way.
        std::printf("zel_e2e: 0 passed, 1 failed\n");
        return 1;
    }
    std::error_code error;
    fs::create_directories(argv[2], error);
    if (!IsDirectory(argv[2])) {
        std::printf("cannot make the folder %s\nzel_e2e: 0 passed, 1 failed\n", argv[2]);
        return 1;
    }

    if (argc == 5) {
        fs::create_directories(argv[4], error);
        if (!OpenCaseList(argv[4])) {
            std::printf("cannot write %s%ccases.txt\nzel_e2e: 0 passed, 1 failed\n", argv[4], kSep);
            return 1;
        }
    }

    RunEveryCombination(api, argv[2]);
    RunQualities(api, argv[2]);
    RunThreaded(api, argv[2]);
    RunStripPlans(api);
    RunResultCodes(api);
    RunFileOutput(api, argv[3]);

    // Closing writes out what is still buffered, so a list cut short by a full disk turns up here
    // and is added to the failures.
    if (g_caseList != nullptr && std::fclose(g_caseList) != 0) {
        std::printf("cannot write the case list\n");
        ++g_failed;
    }
    std::printf("zel_e2e: %d passed, %d failed\n", g_passed, g_failed);
    // A run in which nothing passed is a failure too, even if nothing failed.
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
