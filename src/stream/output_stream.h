// A bounded byte sink over the handle's output buffer. It never stores a
// byte at or beyond its capacity: a byte that does not fit is dropped and
// the stream fails for good.
#pragma once

#include <cstdint>

namespace zel {

struct OutputStream {
    std::uint8_t* start = nullptr;
    std::int32_t capacity = 0;
    std::int32_t position = 0;
    bool failed = false;
};

OutputStream Open(std::uint8_t* start, std::int32_t capacity);
bool Good(const OutputStream& stream);
void Put(OutputStream& stream, std::uint8_t byte);
void Write(OutputStream& stream, const std::uint8_t* bytes, std::int32_t count);
// Takes in `count` bytes already stored in place at the current position
// (a scan coded straight into the buffer); like Write, the stream fails
// when they do not fit.
void Commit(OutputStream& stream, std::int32_t count);
// Position from the buffer start, or -1 once the stream has failed.
std::int32_t Tell(const OutputStream& stream);
// Moves by offset when the target lies in 0 ... capacity; otherwise ignored.
void Seek(OutputStream& stream, std::int32_t offset);

// The partial last byte of a scan, its first `bits` bits (1 ... 7) coded:
// as it is when the scan goes on in a later pass, else padded with ones
// and, should that make it 0xFF, followed by a stuffed zero.
void PutPartialByte(OutputStream& stream, std::uint8_t partial, std::int32_t bits, bool pad);

// Big-endian 16-bit value (the low 16 bits of v).
inline void Put16(OutputStream& stream, std::uint32_t v) {
    Put(stream, static_cast<std::uint8_t>(v >> 8));
    Put(stream, static_cast<std::uint8_t>(v));
}

}  // namespace zel
