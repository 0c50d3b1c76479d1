// zeljpeg: encodes PNG, PNM, BMP, TIFF, JPEG and WebP images to JPEG files
// with ZelJpegEncoder, through its C++ interface. This file holds the jobs:
// the encode of each task (whole or by strips, with its retries) and the
// summary; options.h parses the command line, plan.h says what each input
// becomes, console.h prints, and every call on the operating system goes
// through platform.h.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "console.h"
#include "image_readers.h"
#include "options.h"
#include "plan.h"
#include "platform.h"
#include "strip_feed.h"
#include "zel/jpeg_encoder.hpp"

namespace zeljpeg {

namespace {

namespace fs = std::filesystem;

// The readers take each metadata part up to what the JPEG holds.
static_assert(zeltools::kMaxIccProfileBytes == zel::kIccChunkBytes * zel::kIccMaxChunks);
static_assert(zeltools::kMaxExifBytes == zel::kExifMaxBytes + 6);
static_assert(zeltools::kMaxXmpBytes == zel::kXmpMaxBytes);

// Why a file could not be written at path, from the error number the
// failed call left: each class of error in its own words. A missing or
// wrong directory is told by looking at the path, which names the part
// that is wrong; a full disk, a file size limit and other failures of the
// write itself give the system's text.
std::string WriteFailureReason(const std::string& path, int systemError) {
    switch (systemError) {
        case ENOENT:
        case ENOTDIR: {
            const fs::path parentPath = platform::PathOf(path).parent_path();
            const std::string parent = parentPath.empty() ? std::string(".") : platform::TextOf(parentPath);
            int error = 0;
            const platform::PathKind kind = platform::KindOf(parent, &error);
            if (kind == platform::PathKind::missing && error == ENOENT) {
                return "no such directory " + parent;
            }
            if (kind == platform::PathKind::missing && error != 0 && error != ENOTDIR) {
                return WriteFailureReason(path, error);
            }
            if (kind != platform::PathKind::directory) return parent + " is not a directory";
            return systemError == ENOENT ? "no such file or directory" : "not a directory";
        }
        case EISDIR: return "is a directory";
        case EEXIST: return "exists (use -f to overwrite)";
        case EACCES: return "permission denied";
        case EPERM: return "operation not permitted";
        case EROFS: return "read-only file system";
        case ENAMETOOLONG: return "file name too long";
        case ELOOP: return "too many levels of symbolic links";
        case ENOMEM: return "out of memory";
        case 0: return "write failed";
        default: return "write failed: " + platform::ErrorText(systemError);
    }
}

// The line for a file the wrapper could not write.
std::string FileFailure(const std::string& output, const zel::Error& e) {
    if (e.cause == zel::Cause::file_exists) return output + " exists (use -f to overwrite)";
    return "cannot write " + output + ": " + WriteFailureReason(output, e.system_error);
}

struct Outcome {
    bool ok = false;
    std::uint64_t bytes = 0;
    std::string error;  // the line printed for a failure, without the input's name
};

const char* SamplingName(zel::Sampling s) {
    switch (s) {
        case zel::Sampling::s420: return "4:2:0";
        case zel::Sampling::s440: return "4:4:0";
        default: return "4:4:4";
    }
}

class Runner {
public:
    // threads: the most one file's encode may use.
    Runner(const Settings& s, Console& console, unsigned threads, StandardInput input)
        : s_(s), console_(console), threads_(threads), input_(std::move(input)) {}

    Outcome Run(const Task& task) {
        Outcome outcome = Encode(task);
        if (!outcome.ok) console_.Error(task.input + ": " + outcome.error);
        return outcome;
    }

private:
    Outcome Encode(const Task& task) {
        Outcome outcome;
        const std::uint32_t page = task.page;
        auto fail = [&](const std::string& why) {
            outcome.error = why;
            return outcome;
        };
        if (!task.refusal.empty()) return fail(task.refusal);
        const auto start = std::chrono::steady_clock::now();
        if (task.output != "-" && !s_.force && platform::Exists(task.output)) {
            return fail(task.output + " exists (use -f to overwrite)");
        }
        if (task.output != "-") {
            // A folder that cannot take the file is found before any work.
            const fs::path parentPath = platform::PathOf(task.output).parent_path();
            const std::string parent = parentPath.empty() ? std::string(".") : platform::TextOf(parentPath);
            int error = 0;
            const platform::PathKind kind = platform::KindOf(parent, &error);
            if (kind != platform::PathKind::directory) {
                if (kind == platform::PathKind::other || error == 0) error = ENOTDIR;
                return fail("cannot write " + task.output + ": " + WriteFailureReason(task.output, error));
            }
        }
        // A signal that ends the run takes this output's temporaries along.
        std::optional<platform::TemporaryWatch> watch;
        if (task.output != "-") watch.emplace(task.output);
        zeltools::ReadLimits limits;
        limits.maxPixels = s_.maxPixels;
        limits.maxPixelsName = "--max-pixels";
        // The strips of a TIFF file decoded side by side, on the file's threads.
        limits.decodeThreads = threads_;
        // Room for four bytes a pixel when more pixels are allowed.
        limits.maxBytes = std::max(limits.maxBytes, s_.maxPixels * 4);
        // The file is read from a read-only mapping. A baseline stream is
        // coded a strip at a time as the rows are read, so that neither the
        // file nor the image is ever held whole; a progressive stream needs
        // every row at once, which the encoder then takes straight from the
        // mapping where the file holds the rows as it takes them. A file that
        // cannot be mapped (a pipe) is read into memory and coded whole.
        bool useStrips = !s_.progressive;
        if (s_.strips != 0 && s_.progressive && s_.verbose) {
            console_.Info(task.input + ": progressive: coded in one call, --strips not used");
        }
        zeltools::ReadResult read;
        platform::MappedFile mapped;
        std::unique_ptr<zeltools::RowReader> reader;
        zeltools::RowReader::Stored stored;  // a whole image's rows in the mapping
        // Standard input was read whole when the run was planned.
        // (platform.cpp's words for a file that is no regular file.)
        if (task.standardInput) {
            read = zeltools::ReadImage(input_->data(), input_->size(), limits, page);
            if (!read.ok) return fail(read.error);
            useStrips = false;
        } else if (std::string e = mapped.Open(task.input); e == "not a regular file") {
            read = zeltools::ReadImageFile(task.input, limits, page);
            if (!read.ok) return fail(read.error);
            useStrips = false;
        } else if (!e.empty()) {
            return fail(e);
        } else if (useStrips || !zeltools::IsPng(mapped.data(), mapped.size())) {
            zeltools::RowReaderResult opened = zeltools::OpenRowReader(mapped.data(), mapped.size(), limits, page);
            if (opened.reader == nullptr) return fail(opened.error);
            reader = std::move(opened.reader);
            read.image = reader->info();
            if (!useStrips) stored = reader->StoredRows();
        }
        if (!useStrips && stored.rows != nullptr) {
            read.image.topDown = stored.topDown;
        } else if (!useStrips && read.image.pixels.empty()) {
            // Rows that need converting, or a PNG: decoded whole.
            reader.reset();
            read = zeltools::ReadImage(mapped.data(), mapped.size(), limits, page);
            if (!read.ok) return fail(read.error);
        }
        const zeltools::Image& image = read.image;

        zel::EncodeOptions options;
        options.quality = s_.quality;
        options.sampling = s_.sampling;
        const bool greyInput = image.pixelFormat == ZelPixelGrey ||
                               image.pixelFormat == ZelPixelBilevel ||
                               image.pixelFormat == ZelPixelBilevelInverted;
        options.components = s_.grey || greyInput ? 1 : 3;
        options.progressive = s_.progressive;
        options.optimize_coding = s_.optimize;
        options.overwrite = s_.force;
        std::uint32_t xDpi = 72, yDpi = 72;
        if (s_.dpi) {
            xDpi = s_.dpi->first;
            yDpi = s_.dpi->second;
        } else if (image.xDpi != 0 && image.yDpi != 0) {
            xDpi = image.xDpi;
            yDpi = image.yDpi;
        }
        options.x_dpi = static_cast<std::uint16_t>(xDpi);
        options.y_dpi = static_cast<std::uint16_t>(yDpi);
        if (s_.keepMetadata) {
            for (const std::string& line : image.metadata.dropped) console_.Warning(task.input + ": " + line);
            for (const std::string& line : CarryMetadata(image.metadata, options)) {
                console_.Warning(task.input + ": " + line);
            }
        }

        std::string detail;
        const std::uint32_t stripRows =
            useStrips ? StripRows(*reader, options.components, zeltools::IsPng(mapped.data(), mapped.size())) : 0;
        const bool ok =
            useStrips ? EncodeStrips(task, mapped, std::move(reader), image, options, limits, stripRows,
                                     outcome.bytes, detail)
                      : EncodeWhole(task, ViewOf(image, stored.rows), options, outcome.bytes, detail);
        if (!ok) {
            return fail(detail);
        }
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        const double bpp = static_cast<double>(outcome.bytes) * 8.0 /
                           (static_cast<double>(image.width) * image.height);
        char line[512];
        std::snprintf(line, sizeof line, "%s \u2192 %s  %ux%u  %s  %.2f bpp  %.0f ms",
                      task.input.c_str(), task.output == "-" ? "(stdout)" : task.output.c_str(),
                      image.width, image.height, HumanSize(outcome.bytes).c_str(), bpp, ms);
        std::string text = line;
        if (s_.verbose) {
            char more[256];
            std::snprintf(more, sizeof more, "\n    %s, quality %d, %s, %s, %ux%u dpi%s, %u thread%s%s",
                          image.description.c_str(), s_.quality,
                          options.components == 1 ? "grey" : SamplingName(s_.sampling),
                          options.progressive ? (options.optimize_coding ? "progressive, optimized" : "progressive")
                                              : (options.optimize_coding ? "baseline, optimized" : "baseline"),
                          xDpi, yDpi,
                          useStrips ? (", strips of " + std::to_string(stripRows) + " rows").c_str() : "",
                          threads_, threads_ == 1 ? "" : "s", detail.empty() ? "" : ("\n    " + detail).c_str());
            text += more;
        }
        console_.Info(text);
        outcome.ok = true;
        return outcome;
    }

    // Puts the file's metadata into the options, each part that fits its
    // JPEG segments; a line for each part that had to be left out.
    static std::vector<std::string> CarryMetadata(const zeltools::Metadata& m, zel::EncodeOptions& options) {
        std::vector<std::string> left;
        auto take = [&](const std::vector<std::uint8_t>& part, std::size_t most, const char* name,
                        std::vector<std::uint8_t>& to) {
            if (part.size() <= most) {
                to = part;
                return;
            }
            left.push_back(std::string(name) + " of " + std::to_string(part.size()) +
                           " bytes left out: more than its limit of " + std::to_string(most) +
                           " bytes (what a JPEG holds)");
        };
        take(m.iccProfile, zel::kIccChunkBytes * zel::kIccMaxChunks, "ICC profile", options.icc_profile);
        static constexpr char kExifHeader[] = {'E', 'x', 'i', 'f', '\0', '\0'};
        const bool headed = m.exif.size() >= 6 && std::equal(kExifHeader, kExifHeader + 6, m.exif.begin());
        take(m.exif, zel::kExifMaxBytes + (headed ? 6 : 0), "EXIF", options.exif);
        take(m.xmp, zel::kXmpMaxBytes, "XMP", options.xmp);
        return left;
    }

    // The image's rows: at `rows` (in the mapping) when given, else its own.
    static zel::ImageView ViewOf(const zeltools::Image& image, const std::uint8_t* rows = nullptr) {
        return zel::ImageView{rows != nullptr ? rows : image.pixels.data(), image.width, image.height,
                              image.rowStride, static_cast<zel::PixelFormat>(image.pixelFormat),
                              image.topDown ? zel::RowOrder::top_down : zel::RowOrder::bottom_up};
    }

    // Rows a strip: --strips, else about a quarter of a megapixel. When the
    // encode may use several threads, as many rows as 16 MB hold and never
    // less than a megapixel (the least the library cuts into bands), since
    // each call starts its threads anew: so few calls share the image among
    // the threads and a few strips stay in memory. Whole MCU rows, and
    // strips of about even height over the image. A PNG's rows come at the
    // speed of decoding, which one thread codes faster: its strips stay
    // small (a sixteenth of a megapixel), so that the last one, coded after
    // the decoding, is short.
    std::uint32_t StripRows(const zeltools::RowReader& reader, int components, bool decoded) const {
        if (s_.strips != 0) return s_.strips;
        const zeltools::Image& image = reader.info();
        const std::uint64_t mcu = components == 1 || s_.sampling == zel::Sampling::s444 ? 8 : 16;
        const std::uint64_t pixels = decoded ? std::uint64_t{1} << 16 : std::uint64_t{1} << 18;
        std::uint64_t rows = (pixels + image.width - 1) / image.width;
        if (threads_ > 1 && !decoded) {
            // Rows converted ahead of the encoder are held three times over
            // (a strip in the file's pages, one read, one coded): 4 MB.
            const zeltools::RowReader::Stored stored = reader.StoredRows();
            const std::uint64_t budget = stored.rows != nullptr && stored.topDown ? std::uint64_t{16} << 20
                                                                                   : std::uint64_t{4} << 20;
            rows = std::max<std::uint64_t>(((std::uint64_t{1} << 20) + image.width - 1) / image.width,
                                           budget / image.rowStride);
        }
        rows = (rows + mcu - 1) / mcu * mcu;
        if (rows >= image.height) return image.height;
        const std::uint64_t strips = (image.height + rows - 1) / rows;
        rows = (image.height + strips - 1) / strips;
        rows = (rows + mcu - 1) / mcu * mcu;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, image.height));
    }

    // True when the library's file calls cannot take the output's name
    // (only where their names are limited): the stream is then made in
    // memory and written by WriteAside.
    static bool WrittenAside(const std::string& output) {
        if constexpr (platform::kLibraryNamesLimited) return !platform::LibraryCanOpen(output);
        return false;
    }

    // Writes a stream made in memory to an output that WrittenAside names.
    static bool WriteAside(const std::string& output, const std::vector<std::uint8_t>& data, bool overwrite,
                           std::string& detail) {
        int error = ENOTSUP;  // no such output where every name is the library's
        if constexpr (platform::kLibraryNamesLimited) {
            error = platform::WriteWholeFile(output, data.data(), data.size(), overwrite);
        }
        if (error == 0) return true;
        detail = "cannot write " + output + ": " + WriteFailureReason(output, error);
        return false;
    }

    bool EncodeWhole(const Task& task, const zel::ImageView& view,
                     const zel::EncodeOptions& options, std::uint64_t& bytes, std::string& detail) {
        int attempts = 0;
        if (task.output == "-") {
            auto jpeg = zel::encode(view, options, &attempts);
            if (!jpeg) {
                detail = "cannot encode: " + jpeg.error().message;
                return false;
            }
            const std::vector<std::uint8_t>& data = jpeg.value();
            if (const int error = platform::WriteStandardOutput(data.data(), data.size()); error != 0) {
                detail = "cannot write to standard output: " + platform::ErrorText(error);
                return false;
            }
            bytes = data.size();
        } else if (WrittenAside(task.output)) {
            auto jpeg = zel::encode(view, options, &attempts);
            if (!jpeg) {
                detail = "cannot encode: " + jpeg.error().message;
                return false;
            }
            if (!WriteAside(task.output, jpeg.value(), options.overwrite, detail)) return false;
            bytes = jpeg.value().size();
        } else {
            auto written = zel::encode_to_file(view, options, task.output, &attempts);
            if (!written) {
                const zel::Error& e = written.error();
                switch (e.cause) {
                    case zel::Cause::cannot_write_file:
                    case zel::Cause::file_exists:
                        detail = FileFailure(task.output, e);
                        break;
                    default:
                        detail = "cannot encode: " + e.message;
                        break;
                }
                return false;
            }
            bytes = written.value();
        }
        if (attempts > 1) {
            detail = "output buffer grown " + std::to_string(attempts - 1) + " time(s)";
        }
        return true;
    }

    // Rows come from `reader` a strip at a time (StripFeed); a restart
    // reads the file again from its mapping.
    bool EncodeStrips(const Task& task, const platform::MappedFile& mapped,
                      std::unique_ptr<zeltools::RowReader> reader, const zeltools::Image& image,
                      zel::EncodeOptions options, const zeltools::ReadLimits& limits, std::uint32_t rows,
                      std::uint64_t& bytes, std::string& detail) {
        const bool toStdout = task.output == "-";
        // A name the library's file calls cannot take: the stream collects
        // in memory, as for standard output, and is written aside.
        const bool inMemory = toStdout || WrittenAside(task.output);
        const bool progress = console_.ShowsProgress() && s_.inputs.size() == 1;
        int restarts = 0;
        // Standard output: the stream collects in memory, in a buffer of
        // the size a whole-image encode starts with.
        if (inMemory && options.buffer_size == 0) {
            options.buffer_size = ZelDefaultBufferSize(options.components, image.width, image.height);
        }
        for (;;) {
            if (reader == nullptr) {
                zeltools::RowReaderResult opened =
                    zeltools::OpenRowReader(mapped.data(), mapped.size(), limits, task.page);
                if (opened.reader == nullptr) {
                    detail = opened.error;
                    return false;
                }
                reader = std::move(opened.reader);
            }
            // With threads to spare the next rows are read while these are
            // coded.
            StripFeed feed(mapped, std::move(reader), rows, threads_ > 1);
            if (std::string e = feed.Start(); !e.empty()) {
                detail = e;
                return false;
            }
            auto created = inMemory
                               ? zel::StripEncoder::to_memory(image.width, image.height,
                                                              image.rowStride,
                                                              static_cast<zel::PixelFormat>(image.pixelFormat),
                                                              options, rows)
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
            for (std::uint32_t y = 0; y < image.height; y += rows) {
                const std::uint32_t n = std::min(rows, image.height - y);
                const std::uint8_t* strip = feed.Next(n);
                if (strip == nullptr) {
                    // The encoder goes with its temporary file.
                    if (progress) console_.EndProgress();
                    detail = feed.error();
                    return false;
                }
                auto r = strips.write(strip, n);
                if (!r) {
                    stripFailed = true;
                    failure = r.error();
                    break;
                }
                if (progress) {
                    console_.Progress(static_cast<double>(y + n) / image.height,
                                      platform::TextOf(platform::PathOf(task.input).filename()) + " " +
                                          std::to_string(y + n) + "/" +
                                          std::to_string(image.height) + " rows");
                }
            }
            if (progress) console_.EndProgress();
            if (!stripFailed) {
                if (const auto finished = strips.finish(); !finished) {
                    detail = "cannot encode: " + finished.error().message;
                    return false;
                }
                if (toStdout) {
                    const std::vector<std::uint8_t> data = strips.stream();
                    if (const int error = platform::WriteStandardOutput(data.data(), data.size()); error != 0) {
                        detail = "cannot write to standard output: " + platform::ErrorText(error);
                        return false;
                    }
                    bytes = data.size();
                } else if (inMemory) {
                    const std::vector<std::uint8_t> data = strips.stream();
                    if (!WriteAside(task.output, data, options.overwrite, detail)) return false;
                    bytes = data.size();
                } else {
                    // Not told for a pipe or a device, written in place.
                    std::error_code ec;
                    bytes = fs::file_size(platform::PathOf(task.output), ec);
                    if (ec) bytes = 0;
                }
                if (restarts > 0) {
                    detail = "output buffer grown " + std::to_string(restarts) +
                             " time(s): restarted with a larger strip buffer";
                }
                return true;
            }
            // A strip whose coded data does not fit cannot be resumed: the
            // bits of the strips before it are already in the file (or, for
            // standard output, the buffer holds the whole stream). Start the
            // image again with twice the buffer, while a larger buffer can
            // still be the answer.
            const std::uint64_t worst = zel::detail::worst_stream_size(
                image.width, inMemory ? image.height : std::uint64_t{rows} + 16);
            const std::uint64_t current = strips.buffer_size();
            switch (failure.cause) {
                case zel::Cause::cannot_write_file:
                case zel::Cause::file_exists:
                    detail = FileFailure(task.output, failure);
                    return false;
                case zel::Cause::buffer_too_small:
                    if (current < worst) break;
                    [[fallthrough]];
                default:
                    detail = "cannot encode: " + failure.message;
                    return false;
            }
            const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(current * 2, 0xFFFFFFFFu));
            (inMemory ? options.buffer_size : options.strip_buffer_size) = next;
            ++restarts;
        }
    }

    const Settings& s_;
    Console& console_;
    const unsigned threads_;
    const StandardInput input_;  // the bytes of standard input, when an input
};

// The library takes its working memory for every call anew (a strip's
// band buffers, one set a thread). glibc would map each large block afresh
// and unmap it when freed, so that every strip paid page faults, zeroing
// and unmappings that stall the other threads; kept in the heap up to the
// largest size glibc allows, and not trimmed, the blocks of one strip serve
// the next.
void KeepFreedMemory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

// The threads ZELJPEG_THREADS gives, read as the library reads it: a
// number, "auto" for every processor, 1 for anything else.
unsigned ThreadsOf(const char* value) {
    if (std::strcmp(value, "auto") == 0) return platform::ProcessorCount();
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || n < 1) return 1;
    return n > 256 ? 256u : static_cast<unsigned>(n);
}

// The threads one file's encode may use: -t, else ZELJPEG_THREADS as the
// user set it, else the processors divided among the jobs. The library
// reads the variable at every call, so it is set here, once, before any job
// starts: setting it later would race with those reads.
unsigned SetThreads(const Settings& s, std::size_t files) {
    const char* set = std::getenv("ZELJPEG_THREADS");
    if (s.threads == 0 && set != nullptr && *set != '\0') return ThreadsOf(set);
    const auto jobs = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(s.jobs, files)));
    const unsigned threads = s.threads != 0 ? s.threads : std::max(1u, platform::ProcessorCount() / jobs);
    zel::set_threads(threads);
    return threads;
}

}  // namespace

}  // namespace zeljpeg

int main(int argc, char** argv) {
    using namespace zeljpeg;
    std::vector<std::string> arguments = platform::Arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    Settings settings;
    if (auto status = ParseArguments(static_cast<int>(arguments.size()), pointers.data(), settings)) {
        return *status;
    }
    platform::InstallSignalCleanup();
    KeepFreedMemory();
    if (!ReadFilesFrom(settings)) return kExitUsage;
    std::vector<Task> tasks;
    StandardInput input;
    if (auto status = PlanTasks(settings, tasks, input)) return *status;

    Console console(settings.quiet, settings.output && *settings.output == "-");
    Runner runner(settings, console, SetThreads(settings, tasks.size()), input);
    const auto start = std::chrono::steady_clock::now();

    // A task whose output an earlier task has is told after that one ran,
    // so that its line can say how the earlier one ended.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!tasks[i].clashesWith) order.push_back(i);
    }
    const std::size_t first = order.size();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i].clashesWith) order.push_back(i);
    }
    std::vector<Outcome> outcomes(tasks.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::uint64_t> totalBytes{0};
    const bool batchProgress = tasks.size() > 1;
    auto runOne = [&](std::size_t i) {
        Outcome& o = outcomes[i];
        try {
            o = runner.Run(tasks[i]);
        } catch (const std::exception& e) {
            o.error = e.what();
            console.Error(tasks[i].input + ": " + e.what());
        }
        if (!o.ok) {
            ++failed;
            // No partial output: the library writes through a temporary
            // file, and an output refused before encoding is not touched.
        }
        totalBytes += o.bytes;
        const std::size_t finished = ++done;
        if (batchProgress) {
            console.Progress(static_cast<double>(finished) / static_cast<double>(tasks.size()),
                             std::to_string(finished) + "/" + std::to_string(tasks.size()) + " files");
        }
    };
    auto work = [&] {
        for (;;) {
            const std::size_t at = next.fetch_add(1);
            if (at >= first) return;
            runOne(order[at]);
        }
    };
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(settings.jobs, tasks.size()));
    // Where the system refuses a thread (a process limit, no memory), the
    // jobs are shared among those that could be started, down to this
    // thread alone.
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error& e) {
            if (settings.verbose) {
                console.Info("zeljpeg: -j " + std::to_string(settings.jobs) + ": " +
                             std::to_string(threads.size() + 1) + " job(s) at once: no more threads (" +
                             e.what() + ")");
            }
            break;
        }
    }
    work();
    for (auto& t : threads) t.join();
    for (std::size_t at = first; at < order.size(); ++at) {
        Task& t = tasks[order[at]];
        const std::size_t earlier = *t.clashesWith;
        if (t.refusal.rfind("output ", 0) == 0) {
            const Outcome& e = outcomes[earlier];
            t.refusal += e.ok ? ", " + tasks[earlier].input
                              : ", " + tasks[earlier].input + ", which failed: " + e.error;
        }
        runOne(order[at]);
    }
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
    return failed > 0 ? kExitFailed : kExitOk;
}

