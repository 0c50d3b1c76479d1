/*
 * Serializes message lines and a redrawn progress bar under one mutex. A message erases the bar,
 * prints and flushes its line, then draws the bar again, so the bar stays below the newest line.
 * ClearBar and DrawBar take no lock themselves: their callers must already hold mutex_.
 */
#include "console.h"

#include <algorithm>

#include "platform.h"

namespace zeljpeg {

Console::Console(bool quiet, bool jpegOnStdout)
    : quiet_(quiet),
      info_(jpegOnStdout ? stderr : stdout),
      bar_(!quiet && platform::IsTerminal(platform::Stream::err)) {}

void Console::Info(const std::string& line) {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ClearBar();
    std::fprintf(info_, "%s\n", line.c_str());
    std::fflush(info_);
    DrawBar();
}

void Console::Error(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearBar();
    std::fprintf(stderr, "zeljpeg: %s\n", line.c_str());
    std::fflush(stderr);
    DrawBar();
}

void Console::Warning(const std::string& line) {
    if (quiet_) return;
    // No lock is taken here: Error takes mutex_, which is not recursive, so holding it already
    // would deadlock.
    Error("warning: " + line);
}

void Console::Progress(double fraction, const std::string& label) {
    // bar_ is set only in the constructor, so it can be read before locking.
    if (!bar_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    label_ = label;
    barShown_ = true;
    DrawBar();
}

void Console::EndProgress() {
    if (!bar_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ClearBar();
    barShown_ = false;
}

void Console::ClearBar() {
    if (bar_ && barShown_) std::fputs("\r\033[K", stderr);
}

void Console::DrawBar() {
    if (!bar_ || !barShown_) return;
    constexpr int kWidth = 30;
    // Rounds to the nearest cell: 0.25 gives 8 of 30. Progress clamps the fraction, which keeps
    // both counts below from going negative.
    const int filled = static_cast<int>(fraction_ * kWidth + 0.5);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '-');
    // The bar stays on one line: a label wider than the terminal is cut
    // from the left, where long paths differ least.
    std::string label = label_;
    const std::size_t known = platform::TerminalColumns();
    const std::size_t columns = known > 0 ? known : 80;
    // Brackets, percentage and spaces take 8 columns, so 10 leaves two spare. At 80 columns room
    // is 40, and a 50-byte label becomes "..." plus its last 37 bytes.
    const std::size_t room = columns > kWidth + 10 ? columns - (kWidth + 10) : 0;
    if (label.size() > room) label = room > 3 ? "..." + label.substr(label.size() - (room - 3)) : "";
    std::fprintf(stderr, "\r\033[K[%s] %3d%% %s", bar.c_str(),
                 static_cast<int>(fraction_ * 100 + 0.5), label.c_str());
    std::fflush(stderr);
}

std::string HumanSize(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        // MiB is the largest unit: 5 GiB prints as "5120.0 MiB".
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

}  // namespace zeljpeg
