/*
 * Turns the command line into a filled Settings object, or into an exit status when the run should
 * end at once. ParseArguments walks argv once, splits each option from a value joined to it, and
 * stores the result in the caller's Settings; numeric values go through ParseUnsigned, which holds
 * the digit and range checks. Checks that depend on more than one option wait until the walk is
 * over, because options may come in any order. No input is opened here: paths, page numbers and
 * the name of a list file are only recorded.
 */
#include "options.h"

#include "image_readers.h"

#include <algorithm>
#include <cstdio>

#ifndef ZELJPEG_VERSION
// A fallback for builds that don't define the version. It has to be a string literal, since it is
// handed to printf for a %s.
#define ZELJPEG_VERSION "0"
#endif

namespace zeljpeg {

namespace {

// Printed whole with fputs, to stdout for --help and to stderr when no input is named. The
// defaults and limits in it are plain text, not built from the constants or checks in the code, so
// a change to a range in ParseArguments has to be made here by hand as well.
const char kUsage[] =
    "usage: zeljpeg [options] INPUT...\n"
    "Encodes PNG, PNM (P4, P5, P6), BMP, TIFF, JPEG and WebP images to baseline\n"
    "or progressive JPEG. INPUT '-' reads an image from standard input (its kind\n"
    "told by its first bytes; -o FILE or -o - is then needed).\n"
    "\n"
    "  -o, --output PATH    output file for one input, directory for several\n"
    "                       or ending in '/' (made if missing); an existing\n"
    "                       directory takes one input too (default: the\n"
    "                       input's name with .jpg, beside it);\n"
    "                       '-' writes the JPEG to standard output (one input);\n"
    "                       each page of a multi-page TIFF gets a file of its\n"
    "                       own: scan.tif -> scan-1.jpg, scan-2.jpg, ...\n"
    "  -q, --quality N      quality 1..100 (default 75)\n"
    "  -s, --sampling S     chroma sampling 420 (or 4:2:0, 2x2), 440 (4:4:0, 1x2)\n"
    "                       or 444 (4:4:4, 1x1); default 420\n"
    "  -g, --grey           one grey component (grey and bilevel inputs are\n"
    "                       always coded grey)\n"
    "  -p, --progressive    progressive JPEG (spectral selection)\n"
    "  -O, --optimize       Huffman tables made for the image: a smaller file,\n"
    "                       the same pixels, one more pass over the coded data\n"
    "                       (with strips the file is written, then read back\n"
    "                       twice and written again)\n"
    "      --strips N       read N rows at a time from the file and encode them\n"
    "                       straight to the output (default: chosen for the\n"
    "                       image's width and the threads), so that memory stays\n"
    "                       at a few strips whatever the image's size (an\n"
    "                       interlaced PNG is decoded whole first). Same bytes as\n"
    "                       a whole-image encode. Bottom-up BMP rows are read from\n"
    "                       the bottom of the file up; with --progressive the\n"
    "                       image is coded in one call, as a progressive stream\n"
    "                       needs every row\n"
    "      --dpi X[,Y]      density in dots per inch (default: the input's, else 72)\n"
    "      --keep-metadata  carry the ICC profile, EXIF and XMP (PNG iCCP, eXIf,\n"
    "                       iTXt; TIFF ICC and XMP tags; JPEG APP1/APP2; WebP\n"
    "                       ICCP, EXIF, XMP) into the JPEG (the default), each up to\n"
    "                       what a JPEG holds: ICC 16707345 bytes, EXIF 65533\n"
    "                       (with its Exif header), XMP 65504; a larger part is\n"
    "                       left out with a warning (compressed parts are\n"
    "                       inflated up to the limit, no further), as is every\n"
    "                       chunk of a kind after the first\n"
    "      --strip-metadata write no metadata\n"
    "      --page N[,M...]  encode only these pages of a TIFF file (from 1)\n"
    "      --files-from F   read the inputs from file F, one path a line ('-':\n"
    "                       standard input), beyond the command line's length\n"
    "  -j, --jobs N         encode N files at once (default 1; fewer when the\n"
    "                       system starts no more threads, said under -v)\n"
    "  -t, --threads N      threads one file may use (default: ZELJPEG_THREADS\n"
    "                       when set, else the processors divided among the\n"
    "                       jobs); with 2 or more a PNG is decoded on one while\n"
    "                       the rows before are coded, and strips of a megapixel\n"
    "                       or more are coded in bands side by side\n"
    "      --max-pixels N   refuse an image (a TIFF page) whose header declares\n"
    "                       more than N pixels (default 1073741824 = 2^30); the pixel\n"
    "                       memory otherwise grows with the rows actually read\n"
    "  -f, --force          overwrite existing output files (a symbolic link is\n"
    "                       written through; mode, owner and group are kept);\n"
    "                       without it an existing output is never replaced,\n"
    "                       even one made while the image was being encoded\n"
    "  -v, --verbose        more detail per file\n"
    "      --quiet          print errors only\n"
    "      --version        print the version\n"
    "  -h, --help           this text\n"
    "\n"
    "Inputs: PNG grey, grey+alpha, RGB, RGBA, palette, 1/2/4/8/16-bit; PNM P4,\n"
    "P5, P6 with 8 or 16 bits; BMP 1-bit, 8-bit grey or palette, 24-bit, 32-bit,\n"
    "bottom-up or top-down; TIFF bilevel, grey, RGB, palette, 1 to 16 bits, strips\n"
    "or tiles, any compression libtiff reads, every page; JPEG grey or colour,\n"
    "baseline or progressive; WebP lossy or lossless.\n"
    "Alpha is composited over white; 16-bit samples are cut to 8 bits; the fourth\n"
    "byte of 32-bit BMP is ignored; CMYK TIFF and JPEG are refused.\n"
    "Exit status: 0 all files encoded, 1 some file failed, 2 bad usage.\n";

// Accepts plain decimal digits only: a sign, a space, a point or an empty string gives false. The
// caller's value is written only on success. Zero passes, so callers that need at least 1 test for
// it themselves.
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    // Ten characters are enough for the largest limit used here, 4294836225, and keep v at or
    // below 9999999999, so the 64-bit sum below can't overflow. Leading zeros count towards the
    // ten.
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

}  // namespace

// Returns nullopt when the program should go on with the settings in s, kExitOk after help or
// version text, and kExitUsage after an error message. Arguments take effect from left to right,
// so a repeated option with a value keeps the last one, and a mistake before --help is reported
// instead of the help. On an early return s may already hold the options read so far.
std::optional<int> ParseArguments(int argc, char** argv, Settings& s) {
    // Prints the message and yields the exit status, so a branch can report and leave in one
    // return statement.
    auto usageError = [](const std::string& message) {
        std::fprintf(stderr, "zeljpeg: %s\nTry 'zeljpeg --help'.\n", message.c_str());
        return kExitUsage;
    };
    bool onlyInputs = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" is an input, not an option, and so is an empty argument; testing for empty
        // first also guards the look at arg[0].
        if (onlyInputs || arg == "-" || arg.empty() || arg[0] != '-') {
            s.inputs.push_back(arg);
            continue;
        }
        // After "--" everything is an input, even names that begin with a dash: "-- -q90" adds a
        // file called "-q90". A second "--" is then an input too.
        if (arg == "--") {
            onlyInputs = true;
            continue;
        }
        std::string value;
        bool hasInlineValue = false;
        // Long options split at the first '=', so "--output=a=b" gives the value "a=b". The value
        // must be copied out before arg is cut down to the name.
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
            // Only long options use '=' as a separator: "-q=90" gives the value "=90", which then
            // fails as a number. Short flags can't be bundled either, as "-gp" becomes -g with the
            // value "p" and is refused.
            arg = arg.substr(0, 2);
            hasInlineValue = true;
        }
        // Prefers the joined value, else consumes the next argument by advancing the loop's own i,
        // so that argument isn't parsed again. The next argument is taken even if it starts with a
        // dash, which is what lets "-o -" work. It returns false only when the command line has
        // ended; an empty value still counts as taken.
        auto takeValue = [&](std::string& out) {
            if (hasInlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        // Sets a switch that has no value; a joined one, as in "--grey=1", makes it fail and
        // leaves the target alone.
        auto flag = [&](bool& target) {
            if (hasInlineValue) return false;
            target = true;
            return true;
        };
        std::string v;
        std::uint64_t n = 0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::printf("This build reads %s.\n", zeltools::ReadFormats());
            return kExitOk;
        } else if (arg == "--version") {
            std::printf("zeljpeg %s\n%s\nMIT License: free to use, copy, change and ship, with the copyright notice\n"
                        "and the licence text (the file LICENSE) kept; no warranty.\n",
                        ZELJPEG_VERSION, ZELJPEG_COPYRIGHT);
            return kExitOk;
        } else if (arg == "-o" || arg == "--output") {
            if (!takeValue(v) || v.empty()) return usageError(arg + " needs a path");
            s.output = v;
        } else if (arg == "-q" || arg == "--quality") {
            // The order of the tests matters: takeValue fills v, ParseUnsigned reads it and fills
            // n, and only then does n < 1 mean anything. The other numeric options follow the same
            // pattern.
            if (!takeValue(v) || !ParseUnsigned(v, 100, n) || n < 1) {
                return usageError("quality must be a number from 1 to 100");
            }
            s.quality = static_cast<int>(n);
        } else if (arg == "-s" || arg == "--sampling") {
            // Each sampling by every name it goes by.
            static const struct {
                const char* name;
                zel::Sampling sampling;
            } kNames[] = {{"420", zel::Sampling::s420}, {"4:2:0", zel::Sampling::s420}, {"2x2", zel::Sampling::s420},
                          {"440", zel::Sampling::s440}, {"4:4:0", zel::Sampling::s440}, {"1x2", zel::Sampling::s440},
                          {"444", zel::Sampling::s444}, {"4:4:4", zel::Sampling::s444}, {"1x1", zel::Sampling::s444}};
            if (!takeValue(v)) return usageError(arg + " needs 420, 440 or 444");
            bool known = false;
            // Names must match exactly, including case; each appears once in the table, so at most
            // one row applies.
            for (const auto& known_name : kNames) {
                if (v == known_name.name) {
                    s.sampling = known_name.sampling;
                    known = true;
                }
            }
            if (!known) {
                return usageError("sampling must be 420 (4:2:0, 2x2), 440 (4:4:0, 1x2) or 444 (4:4:4, 1x1), not '" +
                                  v + "'");
            }
        } else if (arg == "--page") {
            if (!takeValue(v) || v.empty()) return usageError("--page needs N or N,M,...");
            // A later --page replaces the earlier list instead of adding to it.
            s.pages.clear();
            // Running while at <= size, not <, makes a trailing comma an error: for "3," the
            // second round starts at 2, the end of the text, and ParseUnsigned refuses the empty
            // piece. For "2,5" the pieces start at 0 and 2, then at becomes 4 and the loop ends.
            for (std::size_t at = 0; at <= v.size();) {
                std::size_t comma = v.find(',', at);
                if (comma == std::string::npos) comma = v.size();
                if (!ParseUnsigned(v.substr(at, comma - at), 65535, n) || n < 1) {
                    return usageError("--page needs page numbers from 1 to 65535, not '" + v + "'");
                }
                // Repeated pages are dropped and the order given is kept, so "5,2,5" is stored as
                // 5, 2.
                if (std::find(s.pages.begin(), s.pages.end(), n) == s.pages.end()) {
                    s.pages.push_back(static_cast<std::uint32_t>(n));
                }
                at = comma + 1;
            }
        } else if (arg == "--files-from") {
            if (!takeValue(v) || v.empty()) return usageError("--files-from needs a file (or - for standard input)");
            s.filesFrom = v;
        } else if (arg == "-g" || arg == "--grey" || arg == "--gray") {
            if (!flag(s.grey)) return usageError(arg + " takes no value");
        } else if (arg == "-p" || arg == "--progressive") {
            if (!flag(s.progressive)) return usageError(arg + " takes no value");
        } else if (arg == "-O" || arg == "--optimize") {
            if (!flag(s.optimize)) return usageError(arg + " takes no value");
        } else if (arg == "--strips") {
            if (!takeValue(v) || !ParseUnsigned(v, 65535, n) || n < 1) {
                return usageError("--strips needs a row count from 1 to 65535");
            }
            s.strips = static_cast<std::uint32_t>(n);
        } else if (arg == "--dpi") {
            if (!takeValue(v)) return usageError("--dpi needs X or X,Y");
            const auto comma = v.find(',');
            std::uint64_t x = 0, y = 0;
            // One number serves both directions: "300" gives 300 by 300, and the comma expression
            // copies x to y only after x has parsed. "300,150" sets them apart. "300," and "1,2,3"
            // fail, because the part after the first comma must be a number by itself.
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
        } else if (arg == "-t" || arg == "--threads") {
            if (!takeValue(v) || !ParseUnsigned(v, 256, n) || n < 1) {
                return usageError("--threads needs a number from 1 to 256");
            }
            s.threads = static_cast<unsigned>(n);
        } else if (arg == "--max-pixels") {
            // Up to the largest JPEG frame, 65535 x 65535.
            if (!takeValue(v) || !ParseUnsigned(v, std::uint64_t{65535} * 65535, n) || n < 1) {
                return usageError("--max-pixels needs a number from 1 to 4294836225");
            }
            s.maxPixels = n;
        } else if (arg == "-f" || arg == "--force") {
            if (!flag(s.force)) return usageError(arg + " takes no value");
        } else if (arg == "-v" || arg == "--verbose") {
            if (!flag(s.verbose)) return usageError(arg + " takes no value");
        } else if (arg == "--keep-metadata" || arg == "--strip-metadata") {
            // Two spellings write opposite values to one field, so flag(), which can only set
            // true, doesn't fit. The last of them on the command line wins.
            if (hasInlineValue) return usageError(arg + " takes no value");
            s.keepMetadata = arg == "--keep-metadata";
        } else if (arg == "--quiet") {
            if (!flag(s.quiet)) return usageError(arg + " takes no value");
        } else {
            // Quotes argv[i] and not arg, which may have lost its value by now; i hasn't moved, as
            // no branch took a value.
            return usageError("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    // A list file can stand in for inputs on the command line, so this can be judged only once all
    // arguments are read.
    if (s.inputs.empty() && !s.filesFrom) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // Quiet wins over verbose whichever came first, so later code never sees both set.
    if (s.quiet && s.verbose) s.verbose = false;
    return std::nullopt;
}

}  // namespace zeljpeg
