// The fast block coder: finds the non-zero coefficients of a block through a
// bit mask, codes a Huffman symbol and its extra bits in one step and packs
// bits through a 64-bit accumulator, stuffing a zero after every 0xFF byte.
// It writes the same bits into the same scan buffers as EncodeBlock and
// PutBits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "setup/encode_context.h"
#include "tables/huffman_tables.h"

namespace zel {

// Code and length of every symbol of the (up to) two tables of a set, as the
// reference coder looks them up: the code is cut to its length.
struct SymbolCodes {
    std::uint32_t entry[2][256];  // code << 8 | length
};

void BuildSymbolCodes(const HuffmanTableSet& set, SymbolCodes& codes);

// The bit state of one scan while a run of blocks is coded. Load() takes the
// scan's state from the context (complete bytes, the partial byte and its
// bit count); Store() gives it back in the same form.
class BitWriter {
public:
    void Load(EncodeContext& context, std::uint32_t scan);
    void Store(EncodeContext& context, std::uint32_t scan);

    // Room for at least `bytes` more bytes after everything pending; false
    // when the scan's buffer cannot grow.
    bool Reserve(EncodeContext& context, std::uint32_t scan, std::size_t bytes) {
        if (limit_ - position_ >= bytes + 16) return true;
        return Grow(context, scan, bytes);
    }

    // Appends the low `length` bits (0 ... 32) of value; value has no bits
    // above them.
    void Put(std::uint32_t value, std::uint32_t length) {
        accumulator_ = (accumulator_ << length) | value;
        pending_ += length;
        if (pending_ >= 32) Flush32();
    }

private:
    void Flush32() {
        pending_ -= 32;
        const auto word = static_cast<std::uint32_t>(accumulator_ >> pending_);
        accumulator_ &= (std::uint64_t{1} << pending_) - 1u;
        // A zero byte in ~word marks a 0xFF byte, which needs a stuffed zero.
        const std::uint32_t inverted = ~word;
        if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
            buffer_[position_] = static_cast<std::uint8_t>(word >> 24);
            buffer_[position_ + 1] = static_cast<std::uint8_t>(word >> 16);
            buffer_[position_ + 2] = static_cast<std::uint8_t>(word >> 8);
            buffer_[position_ + 3] = static_cast<std::uint8_t>(word);
            position_ += 4;
            return;
        }
        position_ = PutStuffed(buffer_, position_, word);
    }
    static std::size_t PutStuffed(std::uint8_t* buffer, std::size_t position, std::uint32_t word);
    bool Grow(EncodeContext& context, std::uint32_t scan, std::size_t bytes);
    void PutByte(std::uint8_t byte) {
        buffer_[position_++] = byte;
        if (byte == 0xFF) buffer_[position_++] = 0x00;
    }

    std::uint8_t* buffer_ = nullptr;
    std::size_t position_ = 0;
    std::size_t limit_ = 0;
    std::uint64_t accumulator_ = 0;  // the low `pending_` bits are pending
    std::uint32_t pending_ = 0;      // below 32 between calls
};

// Codes the band of scan s of one block like EncodeBlock (point transform
// 0 only); mask has bit k set for a non-zero block[k].
void EncodeBlockFast(const std::int32_t* block, std::uint64_t mask, std::int32_t component,
                     std::uint32_t scan, EncodeContext& context, BitWriter& writer,
                     const SymbolCodes& dc, const SymbolCodes& ac);

}  // namespace zel
