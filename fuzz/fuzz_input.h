// Reads a fuzzer's input as a stream of numbers. Once the bytes run out
// every read gives 0, so any input, even an empty one, describes a run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelfuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
    std::uint32_t U32() {
        const std::uint32_t low = U16();
        return low | (std::uint32_t{U16()} << 16);
    }
    bool Bool() { return (U8() & 1) != 0; }
    // A value in [lo, hi] (lo <= hi).
    std::uint32_t Range(std::uint32_t lo, std::uint32_t hi) {
        const std::uint64_t span = std::uint64_t{hi} - lo + 1;
        const std::uint32_t raw = span <= 0x100 ? U8() : span <= 0x10000 ? U16() : U32();
        return lo + static_cast<std::uint32_t>(raw % span);
    }
    // Picks one of the listed values most of the time and any 32-bit value
    // otherwise, so that both the accepted values and the rest are reached.
    template <std::size_t N>
    std::uint32_t OneOfOrAny(const std::uint32_t (&values)[N]) {
        const std::uint8_t pick = U8();
        if (pick < 224) return values[pick % N];
        return U32();
    }

    bool empty() const { return at_ >= size_; }
    const std::uint8_t* rest() const { return data_ + (at_ < size_ ? at_ : size_); }
    std::size_t restSize() const { return at_ < size_ ? size_ - at_ : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace zelfuzz
