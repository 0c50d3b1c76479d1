// The rows of a strip-wise encode, a strip at a time from the top, in one
// of three ways:
//  - straight from the file's mapping, where it holds the rows top-down as
//    the encoder takes them (PPM, PGM, PBM, top-down BMP of 1, 8 grey, 24
//    or 32 bits): nothing is copied, and the pages of the strips coded are
//    let go;
//  - read ahead: the reader converts (or decodes, for PNG) the next strips
//    on a thread of its own into a few strip buffers while the encoder codes
//    the strip before, so that a PNG costs about its decoding;
//  - in turn: the same reads on the calling thread, one strip buffer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_readers.h"
#include "platform.h"

namespace zeljpeg {

class StripFeed {
public:
    // Rows come `rows` at a time (the last strip may be shorter). `ahead`
    // (there are threads to spare) lets the reader run on a thread of its
    // own when the rows are not in the mapping as they are. The mapping
    // must outlive the feed.
    StripFeed(const platform::MappedFile& mapped, std::unique_ptr<zeltools::RowReader> reader,
              std::uint32_t rows, bool ahead);
    // Stops the reading thread, if any, before the reader goes.
    ~StripFeed();
    StripFeed(const StripFeed&) = delete;
    StripFeed& operator=(const StripFeed&) = delete;

    // Prepares the strip buffers: an empty string, or the message.
    std::string Start();

    // The next strip, `count` rows (rows or what is left of the image),
    // valid until the next call; the strip given before is done with. Null,
    // with error() set, when the rows cannot be had.
    const std::uint8_t* Next(std::uint32_t count);
    const std::string& error() const { return error_; }

    // True when the rows come straight from the mapping.
    bool InPlace() const { return stored_ != nullptr; }

private:
    void ReadAhead();
    void LetGo(const zeltools::RowReader::ByteRange& range);

    const platform::MappedFile& mapped_;
    std::unique_ptr<zeltools::RowReader> reader_;
    const std::uint32_t rows_;
    const std::uint32_t height_;
    const std::size_t stride_;
    bool ahead_;
    const std::uint8_t* stored_ = nullptr;  // the first row, when in place
    std::uint32_t handed_ = 0;              // strips given out
    std::size_t prefixDone_ = 0;            // pages let go: the first bytes,
    std::size_t suffixStart_ = SIZE_MAX;    // and (bottom-up) from here on
    std::string error_;

    // Read ahead: strip s goes into slot s % slots_.
    std::vector<std::unique_ptr<std::uint8_t[]>> slots_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t filled_ = 0;   // strips read into their slots
    std::uint32_t done_ = 0;     // strips the encoder has finished with
    bool failed_ = false;        // the reader failed at strip `filled_`
    bool stop_ = false;
    std::string readError_;
};

}  // namespace zeljpeg
