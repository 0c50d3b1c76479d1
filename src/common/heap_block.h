// An owned block of heap bytes, released when it goes out of scope.
//
// Inside the library an allocation that fails throws std::bad_alloc, like
// new; the library's C entry points catch it and turn it into a result code.
// malloc/calloc/realloc are used (not new[]) so that a block can be
// zero-filled cheaply and shrunk in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace zel {

class HeapBlock {
public:
    HeapBlock() = default;
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    HeapBlock(HeapBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    HeapBlock& operator=(HeapBlock&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~HeapBlock() { Release(); }

    // Replaces the block by `size` bytes, zero-filled or left uninitialised.
    // Throws std::bad_alloc when the memory cannot be had; the block is then
    // empty.
    void Allocate(std::size_t size, bool zeroFill) {
        Release();
        if (size == 0) return;
        void* p = zeroFill ? std::calloc(size, 1) : std::malloc(size);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        size_ = size;
    }

    // Resizes keeping the contents (up to the smaller size). A size of 0
    // releases the block. Throws std::bad_alloc when the memory cannot be
    // had; the block is then unchanged.
    void Resize(std::size_t size) {
        if (size == 0) {
            Release();
            return;
        }
        void* p = std::realloc(data_, size);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(p);
        size_ = size;
    }

    void Release() {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zel
