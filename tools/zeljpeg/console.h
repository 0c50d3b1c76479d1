// What zeljpeg prints: one-line messages and, on a terminal, a progress bar
// on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace zeljpeg {

// Everything printed goes through here, so that lines and the progress bar
// of several workers never interleave.
class Console {
public:
    // quiet: errors only. jpegOnStdout: the stream goes to standard output,
    // so that the other lines go to standard error.
    Console(bool quiet, bool jpegOnStdout);

    void Info(const std::string& line);
    // Prefixed with "zeljpeg: ", on standard error.
    void Error(const std::string& line);
    // Something the output goes without (metadata left out, fewer jobs):
    // prefixed with "zeljpeg: warning: ", on standard error; not under quiet.
    void Warning(const std::string& line);

    bool ShowsProgress() const { return bar_; }

    // Sets the bar's fraction and label; drawn only on a terminal.
    void Progress(double fraction, const std::string& label);
    void EndProgress();

private:
    void ClearBar();
    void DrawBar();

    std::mutex mutex_;
    bool quiet_;
    std::FILE* info_;
    bool bar_;
    bool barShown_ = false;
    double fraction_ = 0;
    std::string label_;
};

// "512 B", "3.4 KiB", "12.0 MiB".
std::string HumanSize(std::uint64_t bytes);

}  // namespace zeljpeg
