// Where a scan's coded bytes go while a pass codes them: a heap block of the
// scan's own, or a window of the output buffer lent to a pass with a single
// scan, so that its data is coded in place and never copied or held twice.
// A window that runs out of room is copied into a block of its own and the
// pass goes on there; whether the stream then fits is decided as for any
// block, when the pass writes it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/heap_block.h"

namespace zel {

class ScanBuffer {
public:
    std::uint8_t* data() const { return window_ != nullptr ? window_ : block_.data(); }
    std::size_t size() const { return window_ != nullptr ? windowSize_ : block_.size(); }
    // True while the bytes live in a lent window of the output buffer.
    bool lent() const { return window_ != nullptr; }

    // A block of its own of `size` bytes, zero-filled or uninitialised.
    // Throws std::bad_alloc when memory cannot be had (the buffer is then
    // empty).
    void Allocate(std::size_t size, bool zeroFill = false) {
        window_ = nullptr;
        windowSize_ = 0;
        block_.Allocate(size, zeroFill);
    }

    // Takes over a block kept from an earlier pass.
    void Adopt(HeapBlock&& block) {
        window_ = nullptr;
        windowSize_ = 0;
        block_ = std::move(block);
    }

    // Codes into `size` bytes at `window`, which the caller keeps alive and
    // untouched while the pass runs.
    void Lend(std::uint8_t* window, std::size_t size) {
        block_.Release();
        window_ = window;
        windowSize_ = size;
    }

    // Grows to `size` bytes keeping the first `keep` (at most the current
    // size). Throws std::bad_alloc when memory cannot be had; nothing
    // changes then.
    void Grow(std::size_t size, std::size_t keep) {
        if (window_ == nullptr) {
            block_.Resize(size);
            return;
        }
        HeapBlock block;
        block.Allocate(size, false);
        if (keep > windowSize_) keep = windowSize_;
        if (keep > size) keep = size;
        if (keep != 0) std::memcpy(block.data(), window_, keep);
        window_ = nullptr;
        windowSize_ = 0;
        block_ = std::move(block);
    }

    // Frees the block of its own and forgets a window.
    void Release() {
        window_ = nullptr;
        windowSize_ = 0;
        block_.Release();
    }

    // The block of its own, for a later pass; empty when the bytes were in a
    // window.
    HeapBlock TakeBlock() {
        window_ = nullptr;
        windowSize_ = 0;
        return std::move(block_);
    }

private:
    HeapBlock block_;
    std::uint8_t* window_ = nullptr;
    std::size_t windowSize_ = 0;
};

}  // namespace zel
