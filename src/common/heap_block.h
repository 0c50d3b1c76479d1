// An owned block of heap bytes, released when it goes out of scope.
//
// The library never lets an allocation failure escape as an exception: every
// allocation here reports failure by returning false, and the caller turns
// that into a result code. malloc/calloc/realloc are used (not new[]) so that
// a block can be zero-filled cheaply and shrunk in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    // On failure the block is empty and false is returned.
    bool Allocate(std::size_t size, bool zeroFill) {
        Release();
        if (size == 0) return true;
        void* p = zeroFill ? std::calloc(size, 1) : std::malloc(size);
        if (p == nullptr) return false;
        data_ = static_cast<std::uint8_t*>(p);
        size_ = size;
        return true;
    }

    // Resizes keeping the contents (up to the smaller size). A size of 0
    // releases the block. On failure the block is unchanged and false is
    // returned.
    bool Resize(std::size_t size) {
        if (size == 0) {
            Release();
            return true;
        }
        void* p = std::realloc(data_, size);
        if (p == nullptr) return false;
        data_ = static_cast<std::uint8_t*>(p);
        size_ = size;
        return true;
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
