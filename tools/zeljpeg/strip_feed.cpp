#include "strip_feed.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace zeljpeg {

namespace {

// Read ahead: strip buffers enough to keep the reader a few strips ahead of
// a slower encoder, within about 8 MB, never fewer than two (one being read,
// one being coded).
std::size_t SlotsFor(std::size_t stripBytes) {
    constexpr std::size_t kBudget = std::size_t{8} << 20;
    const std::size_t fit = stripBytes == 0 ? 4 : kBudget / stripBytes;
    return std::clamp<std::size_t>(fit, 2, 4);
}

}  // namespace

StripFeed::StripFeed(const platform::MappedFile& mapped, std::unique_ptr<zeltools::RowReader> reader,
                     std::uint32_t rows, bool ahead)
    : mapped_(mapped),
      reader_(std::move(reader)),
      rows_(rows),
      height_(reader_->info().height),
      stride_(reader_->info().rowStride),
      ahead_(ahead) {
    const zeltools::RowReader::Stored stored = reader_->StoredRows();
    if (stored.rows != nullptr && stored.topDown) stored_ = stored.rows;
}

StripFeed::~StripFeed() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::string StripFeed::Start() {
    if (stored_ != nullptr) return {};
    const std::size_t bytes = std::size_t{rows_} * stride_;
    try {
        slots_.resize(ahead_ ? SlotsFor(bytes) : 1);
        for (auto& slot : slots_) slot.reset(new std::uint8_t[bytes]);
    } catch (const std::bad_alloc&) {
        slots_.clear();
        return "out of memory for a strip of " + std::to_string(rows_) + " rows";
    }
    if (ahead_) {
        try {
            thread_ = std::thread(&StripFeed::ReadAhead, this);
        } catch (const std::system_error&) {
            // No thread to be had: the rows are read in turn.
            ahead_ = false;
        }
    }
    return {};
}

// The pages of the rows read so far go, in the part not let go before: the
// range grows from the start of the buffer, or, for bottom-up rows, from the
// end of the raster down. The marks are kept on 4 KB boundaries, so that a
// page the last range ended inside goes with the next.
void StripFeed::LetGo(const zeltools::RowReader::ByteRange& range) {
    constexpr std::size_t kPage = 4096;
    if (range.length == 0) return;
    if (range.offset == 0) {
        if (range.length > prefixDone_) mapped_.Release(prefixDone_, range.length - prefixDone_);
        prefixDone_ = std::max(prefixDone_, range.length / kPage * kPage);
        return;
    }
    const std::size_t end = std::min(suffixStart_, range.offset + range.length);
    if (range.offset < end) mapped_.Release(range.offset, end - range.offset);
    suffixStart_ = std::min(suffixStart_, (range.offset + kPage - 1) / kPage * kPage);
}

const std::uint8_t* StripFeed::Next(std::uint32_t count) {
    const std::uint32_t first = handed_ * rows_;
    if (first >= height_ || count != std::min(rows_, height_ - first)) {
        error_ = "asked for rows past the end of the image";
        return nullptr;
    }
    if (stored_ != nullptr) {
        // The strips handed out before are coded: their pages go. The
        // pages of this one are mapped in one step for an encode on this
        // thread alone; threads of the library's fault them in side by side
        // faster than this thread maps them.
        const auto offset = static_cast<std::size_t>(stored_ - mapped_.data());
        LetGo({0, offset + std::size_t{first} * stride_});
        if (!ahead_) mapped_.Prefetch(offset + std::size_t{first} * stride_, std::size_t{count} * stride_);
        ++handed_;
        return stored_ + std::size_t{first} * stride_;
    }
    if (!ahead_) {
        if (!reader_->ReadRows(slots_[0].get(), count)) {
            error_ = reader_->error();
            return nullptr;
        }
        LetGo(reader_->ConsumedRange());
        ++handed_;
        return slots_[0].get();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_ = handed_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return filled_ > handed_ || failed_; });
    if (filled_ <= handed_) {
        error_ = readError_;
        return nullptr;
    }
    const std::uint8_t* strip = slots_[handed_ % slots_.size()].get();
    ++handed_;
    return strip;
}

// The reading thread: strip after strip into the free slots, until the
// image is read, the reader fails or the feed stops.
void StripFeed::ReadAhead() {
    for (std::uint32_t s = 0;; ++s) {
        const std::uint64_t first = std::uint64_t{s} * rows_;
        if (first >= height_) return;
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_, height_ - first));
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || s < done_ + slots_.size(); });
            if (stop_) return;
        }
        const bool ok = reader_->ReadRows(slots_[s % slots_.size()].get(), count);
        if (ok) LetGo(reader_->ConsumedRange());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ok) {
                filled_ = s + 1;
            } else {
                failed_ = true;
                readError_ = reader_->error();
            }
        }
        changed_.notify_all();
        if (!ok) return;
    }
}

}  // namespace zeljpeg
