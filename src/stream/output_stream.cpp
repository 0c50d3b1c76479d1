/*
 * A bounded writer over memory the caller owns. Failure is sticky: once a write does not fit,
 * later writes, commits and seeks do nothing and Tell returns -1. Callers can therefore issue a
 * whole series of writes and check Good once at the end.
 */
#include "stream/output_stream.h"

#include <cstring>

namespace zel {

OutputStream Open(std::uint8_t* start, std::int32_t capacity) {
    OutputStream stream;
    stream.start = start;
    stream.capacity = capacity < 0 ? 0 : capacity;
    return stream;
}

bool Good(const OutputStream& stream) { return !stream.failed; }

void Put(OutputStream& stream, std::uint8_t byte) {
    if (stream.failed) return;
    if (stream.position >= stream.capacity) {
        stream.failed = true;
        return;
    }
    stream.start[stream.position++] = byte;
}

void Write(OutputStream& stream, const std::uint8_t* bytes, std::int32_t count) {
    if (stream.failed || count <= 0) return;
    const std::int32_t room = stream.capacity - stream.position;
    // What still fits is stored before the stream fails, so the buffer is filled to its end.
    const std::int32_t stored = count < room ? count : room;
    if (stored > 0) {
        std::memcpy(stream.start + stream.position, bytes, static_cast<std::size_t>(stored));
        stream.position += stored;
    }
    if (stored < count) stream.failed = true;
}

// Advances over bytes without storing any; their contents must be put at the position by other
// means.
void Commit(OutputStream& stream, std::int32_t count) {
    if (stream.failed || count <= 0) return;
    if (count > stream.capacity - stream.position) {
        stream.position = stream.capacity;
        stream.failed = true;
        return;
    }
    stream.position += count;
}

std::int32_t Tell(const OutputStream& stream) { return stream.failed ? -1 : stream.position; }

void Seek(OutputStream& stream, std::int32_t offset) {
    if (stream.failed) return;
    // Added in 64 bits so that a large offset cannot overflow. A target outside the buffer leaves
    // the position alone and does not fail the stream.
    const std::int64_t target = static_cast<std::int64_t>(stream.position) + offset;
    if (target < 0 || target > stream.capacity) return;
    stream.position = static_cast<std::int32_t>(target);
}

void PutPartialByte(OutputStream& stream, std::uint8_t partial, std::int32_t bits, bool pad) {
    if (!pad) {
        Put(stream, partial);
        return;
    }
    // Fills the unused low bits with ones: partial 0xA0 with 3 bits used becomes 0xBF.
    partial = static_cast<std::uint8_t>(partial | (0xFFu >> bits));
    Put(stream, partial);
    if (partial == 0xFF) Put(stream, 0x00);
}

}  // namespace zel
