/*
 * Turns a run's settings into a flat list of encode tasks, one for each page wanted of each input,
 * and settles every output name before any pixel is decoded. The listed inputs have to be added to
 * the settings first, since planning counts the inputs to decide whether the output names a file
 * or a folder. Planning then runs from the cheap usage checks to making the folder, reading
 * standard input and counting pages. Trouble with the command line as a whole ends the run with an
 * exit status, while trouble with one page is stored as that task's refusal, so the other tasks
 * stand.
 */
#include "plan.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image_readers.h"
#include "platform.h"

namespace zeljpeg {

namespace {

namespace fs = std::filesystem;

// Keeps the input's folder and swaps only the last extension: in/scan.v2.png gives in/scan.v2.jpg,
// and a name without one gains .jpg.
std::string JpegNameFor(const std::string& input) {
    fs::path p = platform::PathOf(input);
    p.replace_extension(".jpg");
    return platform::TextOf(p);
}

// name.jpg -> name-3.jpg: the file of a page of a multi-page input.
std::string PageName(const std::string& name, std::uint32_t page) {
    // The page counts from 0, so 2 gives "-3". The extension is copied before replace_extension()
    // strips it from the path.
    fs::path p = platform::PathOf(name);
    const fs::path extension = p.extension();
    p.replace_extension();
    return platform::TextOf(p) + "-" + std::to_string(page + 1) + platform::TextOf(extension);
}

// The pages of a file: read from its header for a TIFF file; 1 for any
// other, and for a file that cannot be mapped (its run says why).
std::uint32_t PagesOf(const std::string& path) {
    platform::MappedFile mapped;
    // Open returns an error text, so a non-empty result means failure.
    if (!mapped.Open(path).empty()) return 1;
    return zeltools::CountPages(mapped.data(), mapped.size());
}

}  // namespace

// Appends to the inputs already in the settings, so those named on the command line stay first.
bool ReadFilesFrom(Settings& s) {
    if (!s.filesFrom) return true;
    std::string text;
    if (*s.filesFrom == "-") {
        std::vector<std::uint8_t> bytes;
        if (const std::string e = zeltools::ReadStandardInput(bytes, std::uint64_t{1} << 30); !e.empty()) {
            std::fprintf(stderr, "zeljpeg: --files-from -: %s\n", e.c_str());
            return false;
        }
        text.assign(bytes.begin(), bytes.end());
    } else {
        std::ifstream file(platform::PathOf(*s.filesFrom), std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "zeljpeg: --files-from %s: cannot be read\n", s.filesFrom->c_str());
            return false;
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) {
            std::fprintf(stderr, "zeljpeg: --files-from %s: read error\n", s.filesFrom->c_str());
            return false;
        }
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts; start then becomes size + 1, which ends the
        // loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Lists with CRLF line ends work too, and blank lines are skipped: "a.png\r\n\nb.png"
        // yields two inputs.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) s.inputs.push_back(std::move(line));
        start = end + 1;
    }
    // Tests all inputs, so an empty list passes when the command line named some itself.
    if (s.inputs.empty()) {
        std::fprintf(stderr, "zeljpeg: --files-from %s names no input\n", s.filesFrom->c_str());
        return false;
    }
    return true;
}

std::optional<int> PlanTasks(const Settings& s, std::vector<Task>& tasks, StandardInput& input) {
    const bool several = s.inputs.size() > 1;
    const bool toStdout = s.output && *s.output == "-";
    if (toStdout && several) {
        std::fprintf(stderr, "zeljpeg: -o - writes one image; %zu inputs given\n", s.inputs.size());
        return kExitUsage;
    }
    if (toStdout && platform::IsTerminal(platform::Stream::out)) {
        std::fprintf(stderr, "zeljpeg: -o - would write the JPEG to the terminal; redirect it\n");
        return kExitUsage;
    }
    std::size_t readers = 0;
    for (const std::string& in : s.inputs) readers += in == "-" ? 1 : 0;
    // Two "-" inputs, or one "-" while the list itself came from standard input, would need the
    // same stream twice.
    if (readers > 1 || (readers == 1 && s.filesFrom && *s.filesFrom == "-")) {
        std::fprintf(stderr, "zeljpeg: standard input can be read once only\n");
        return kExitUsage;
    }
    // Standard input has no file name to derive an output from, so an output that is or would
    // become a folder is refused too.
    if (readers == 1 && (!s.output || (!toStdout && (several || s.output->back() == '/' ||
                                                      platform::IsDirectory(*s.output))))) {
        std::fprintf(stderr, "zeljpeg: standard input (-) needs an output name: -o FILE, or -o - for "
                             "standard output\n");
        return kExitUsage;
    }
    std::string directory;
    if (s.output && !toStdout) {
        // A trailing slash names a folder even for one input.
        if (several || s.output->back() == '/') {
            // With several inputs the output is always a folder. If it is an existing plain file,
            // making the directory fails and the run ends here.
            directory = *s.output;
            if (!platform::IsDirectory(directory)) {
                if (const int error = platform::MakeDirectory(directory); error != 0) {
                    std::fprintf(stderr, "zeljpeg: cannot create output directory %s: %s\n",
                                 directory.c_str(), platform::ErrorText(error).c_str());
                    return kExitFailed;
                }
            }
        } else if (platform::IsDirectory(*s.output)) {
            directory = *s.output;
        }
    }
    // Read only after the usage checks, so a bad command line is reported without waiting for
    // input.
    if (readers == 1) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>();
        if (const std::string e = zeltools::ReadStandardInput(*bytes, std::uint64_t{4} << 30); !e.empty()) {
            std::fprintf(stderr, "zeljpeg: -: %s\n", e.c_str());
            return kExitFailed;
        }
        input = std::move(bytes);
    }
    std::vector<std::string> outputs;  // the key of each task's output
    for (const std::string& in : s.inputs) {
        Task t;
        t.input = in;
        t.standardInput = in == "-";
        std::string name;
        if (toStdout) {
            name.assign(1, '-');  // not = "-": GCC 12 warns falsely (-Wrestrict)
        } else if (!directory.empty()) {
            // Only the file name is kept, so a/x.png and b/x.png both become x.jpg in the folder;
            // the clash check below refuses the second.
            name = platform::TextOf(platform::PathOf(directory) / platform::PathOf(JpegNameFor(in)).filename());
        } else if (s.output) {
            name = *s.output;
        } else {
            name = JpegNameFor(in);
        }
        t.pages = t.standardInput ? zeltools::CountPages(input->data(), input->size()) : PagesOf(in);
        if (t.pages == 0) t.pages = 1;  // a TIFF file whose pages cannot be read: its read says why
        std::vector<std::uint32_t> pages;
        if (s.pages.empty()) {
            for (std::uint32_t p = 0; p < t.pages; ++p) pages.push_back(p);
        } else {
            // Pages are given from 1 and stored from 0; a 0 here would wrap to 4294967295.
            for (const std::uint32_t p : s.pages) pages.push_back(p - 1);
        }
        if (toStdout && pages.size() > 1) {
            std::fprintf(stderr, "zeljpeg: -o - writes one image; %s has %u pages (pick one with --page)\n",
                         in.c_str(), t.pages);
            return kExitUsage;
        }
        for (const std::uint32_t page : pages) {
            Task task = t;
            task.page = page;
            // The file's page count decides the suffix, not the number of pages picked: page 2
            // alone of a three-page scan.tif still gives scan-2.jpg.
            task.output = t.pages > 1 && !toStdout ? PageName(name, page) : name;
            if (page >= t.pages) {
                task.refusal = "no page " + std::to_string(page + 1) + " (the file has " + std::to_string(t.pages) + ")";
            }
            std::string key;
            if (task.output != "-") {
                std::error_code ec;
                // Resolves links and dot segments in the part of the path that exists, so
                // out/a.jpg and ./out/a.jpg compare equal. If that fails, the plain text is
                // compared.
                key = platform::TextOf(fs::weakly_canonical(platform::PathOf(task.output), ec));
                if (ec) key = task.output;
                for (std::size_t i = 0; i < outputs.size() && !task.clashesWith; ++i) {
                    if (outputs[i] == key) task.clashesWith = i;
                }
                // A missing page keeps its own message, though clashesWith is set all the same.
                if (task.clashesWith && task.refusal.empty()) {
                    task.refusal = "output " + task.output + " is also the output of an earlier input";
                }
            }
            // One entry for each task, even for a clash, keeps these indices in step with tasks,
            // which must therefore start empty for clashesWith to point at the right one.
            outputs.push_back(task.clashesWith ? std::string() : key);
            tasks.push_back(std::move(task));
        }
    }
    return std::nullopt;
}

}  // namespace zeljpeg
