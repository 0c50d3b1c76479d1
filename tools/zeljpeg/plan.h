// What each input of a run becomes: one task for every page to encode (a
// TIFF file's pages each become a file of their own, scan.tif ->
// scan-1.jpg, scan-2.jpg, ...), its output name, and the refusals known
// before any image is decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace zeljpeg {

struct Task {
    std::string input;
    std::string output;   // "-" for standard output
    std::uint32_t page = 0;   // from 0
    std::uint32_t pages = 1;  // of the input
    bool standardInput = false;
    std::string refusal;  // set when the task is refused before reading
    // The earlier task with the same output, whose outcome the refusal
    // names; none when there is no clash.
    std::optional<std::size_t> clashesWith;
};

// The whole of standard input, read once when "-" is an input.
using StandardInput = std::shared_ptr<const std::vector<std::uint8_t>>;

// Plans every input's outputs. Usage errors end the run before any image is
// decoded: the status to end with; nullopt when the tasks are to run. A
// TIFF file's header is read here for its pages, and standard input is
// read whole into `input`.
std::optional<int> PlanTasks(const Settings& s, std::vector<Task>& tasks, StandardInput& input);

// Reads --files-from FILE ("-": standard input), one path a line, into
// s.inputs; false with a message printed when it cannot be read.
bool ReadFilesFrom(Settings& s);

}  // namespace zeljpeg
