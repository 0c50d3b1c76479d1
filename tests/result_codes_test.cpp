// The result codes live in one table, zel::kResultCodes
// (zel/result_codes.hpp), which the C++ wrapper and the library read.
// bindings/result_codes.txt is that table for the bindings, and every place
// that spells the codes out again must agree with it: the C header (values,
// and the message in each code's comment), each binding (its values and its
// messages) and the Windows kit's README (docs/windows.md). A code added,
// dropped, renumbered or reworded in one place and not the others fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ZelJpegEncoder.h"
#include "zel/result_codes.hpp"

namespace {

#ifndef ZEL_SOURCE_DIR
#error "ZEL_SOURCE_DIR must name the source tree"
#endif

struct Code {
    std::string name;
    long value = 0;
    std::string message;
};

std::string ReadText(const std::string& relative) {
    std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Code> LoadTable() {
    std::vector<Code> codes;
    std::istringstream in(ReadText("bindings/result_codes.txt"));
    const std::regex row(R"(^(\w+)\s+(\d+)\s+(\S.*?)\s*$)");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            ADD_FAILURE() << "result_codes.txt: a line that is no code: " << line;
            continue;
        }
        codes.push_back({m[1], std::stol(m[2]), m[3]});
    }
    return codes;
}

std::string Escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\/])");
    return std::regex_replace(text, special, R"(\$&)");
}

// A line pattern with {name}, {value} and {message} filled in for a code.
std::string Fill(std::string pattern, const Code& code) {
    const std::pair<const char*, std::string> fields[] = {
        {"{name}", Escape(code.name)},
        {"{value}", std::to_string(code.value)},
        {"{message}", Escape(code.message)},
    };
    for (const auto& [key, text] : fields) {
        for (std::size_t at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at)) {
            pattern.replace(at, std::string(key).size(), text);
            at += text.size();
        }
    }
    return pattern;
}

// One way a file spells the codes: the line each code must have once, and
// the line shape of any code, which must occur once per code of the table.
struct Spelling {
    std::string each;
    std::string any;
};

struct Place {
    const char* file;
    std::vector<Spelling> spellings;
};

const Place kPlaces[] = {
    {"include/ZelJpegEncoder.h",
     {{R"(\s*{name} = {value},?\s*/\* {message} \*/\s*)", R"(\s*Enc\w+ = \d+,?.*)"}}},
    {"bindings/csharp/ZelJpegEncoder.cs",
     {{R"(\s*{name} = {value},\s*)", R"(\s*Enc\w+ = \d+,\s*)"},
      {R"(\s*case ResultCode\.{name}: return "{message}";\s*)",
       R"(\s*case ResultCode\.Enc\w+: return ".*";\s*)"}}},
    {"bindings/pascal/ZelJpegEncoder.pas",
     {{R"(\s*{name} = {value};\s*)", R"(\s*Enc\w+ = \d+;\s*)"},
      {R"(\s*{name}: Result := '{message}';\s*)", R"(\s*Enc\w+: Result := '.*';\s*)"}}},
    {"bindings/python/zeljpeg/_library.py",
     {{R"({name} = {value})", R"(Enc\w+ = \d+)"},
      {R"(\s*{name}: "{message}",\s*)", R"(\s*Enc\w+: ".*",\s*)"}}},
    {"docs/windows.md",
     {{R"(\| `{name}` \| {value} \| {message} \|)", R"(\| `Enc\w+` \| \d+ \| .* \|)"}}},
};

std::size_t MatchingLines(const std::string& text, const std::regex& pattern) {
    std::istringstream in(text);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        count += std::regex_match(line, pattern);
    }
    return count;
}

// What in `text` disagrees with the table; empty when nothing does.
std::vector<std::string> Disagreements(const std::string& text, const std::vector<Spelling>& spellings,
                                       const std::vector<Code>& codes) {
    std::vector<std::string> found;
    for (const Spelling& s : spellings) {
        for (const Code& code : codes) {
            const std::size_t n = MatchingLines(text, std::regex(Fill(s.each, code)));
            if (n != 1) {
                found.push_back(code.name + " (" + std::to_string(code.value) + ", \"" + code.message +
                                "\") is spelled out " + std::to_string(n) + " times, expected once");
            }
        }
        const std::size_t all = MatchingLines(text, std::regex(s.any));
        if (all != codes.size()) {
            found.push_back(std::to_string(all) + " codes where the table has " +
                            std::to_string(codes.size()));
        }
    }
    return found;
}

TEST(ResultCodes, TableIsReadable) {
    const std::vector<Code> codes = LoadTable();
    ASSERT_FALSE(codes.empty());
    std::map<long, std::string> byValue;
    for (const Code& c : codes) {
        EXPECT_TRUE(byValue.emplace(c.value, c.name).second) << c.value << " twice";
    }
}

TEST(ResultCodes, EveryPlaceAgreesWithTheTable) {
    const std::vector<Code> codes = LoadTable();
    for (const Place& place : kPlaces) {
        const std::string text = ReadText(place.file);
        ASSERT_FALSE(text.empty()) << place.file;
        for (const std::string& d : Disagreements(text, place.spellings, codes)) {
            ADD_FAILURE() << place.file << ": " << d;
        }
    }
}

// The list the bindings follow is the compiled table, row for row: the
// names, the values the header gives them, the messages and their order.
TEST(ResultCodes, ListIsTheCompiledTable) {
    const std::vector<Code> codes = LoadTable();
    ASSERT_EQ(codes.size(), std::size(zel::kResultCodes));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const zel::ResultCode& row = zel::kResultCodes[i];
        EXPECT_EQ(codes[i].name, row.name) << i;
        EXPECT_EQ(codes[i].value, row.code) << row.name;
        EXPECT_EQ(codes[i].message, row.message) << row.name;
        EXPECT_STREQ(zel::result_message(row.code), row.message) << row.name;
    }
}

// The check itself notices each kind of drift.
TEST(ResultCodes, DriftIsNoticed) {
    const std::vector<Code> codes = LoadTable();
    ASSERT_GE(codes.size(), 2u);
    const Place& python = kPlaces[3];
    const std::string text = ReadText(python.file);
    ASSERT_TRUE(Disagreements(text, python.spellings, codes).empty());

    struct Drift {
        const char* what;
        std::string from;
        std::string to;
    };
    const Code& last = codes.back();
    const Drift drifts[] = {
        {"a reworded message", "\"" + last.message + "\"", "\"" + last.message + "!\""},
        {"a renumbered code", last.name + " = " + std::to_string(last.value),
         last.name + " = " + std::to_string(last.value + 1)},
        {"a code no table has", last.name + " = " + std::to_string(last.value),
         last.name + " = " + std::to_string(last.value) + "\nEncErrExtra = 99"},
    };
    for (const Drift& d : drifts) {
        std::string changed = text;
        const std::size_t at = changed.find(d.from);
        ASSERT_NE(at, std::string::npos) << d.what;
        changed.replace(at, d.from.size(), d.to);
        EXPECT_FALSE(Disagreements(changed, python.spellings, codes).empty()) << d.what;
    }
    std::vector<Code> fewer(codes.begin(), codes.end() - 1);
    EXPECT_FALSE(Disagreements(text, python.spellings, fewer).empty()) << "a code the table lost";
}

}  // namespace
