#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hvx {

// The one reader of untrusted bytes (property lists, key and identity layouts, frame headers of
// the IPC, control and push connections). Every read says whether it stayed inside the buffer;
// nothing is ever read past the end, and offsets near 2^64 cannot wrap around.
//
// Two ways to use it: random access at an offset (the binary property-list reader), and front
// to back from a cursor that only a successful read moves (key layouts, frame headers). Integers
// are big-endian, as on every wire and in every store of ours. Cheap to copy; holds no bytes of
// its own (the span must outlive it). One thread at a time.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t size() const { return bytes_.size(); }

  // ---- random access ----

  // True when [at, at + length) lies inside the buffer.
  bool contains(uint64_t at, uint64_t length) const { return at <= size() && length <= size() - at; }

  // The byte at `at`; false when outside.
  bool readByte(uint64_t at, uint8_t& out) const {
    if (!contains(at, 1)) return false;
    out = bytes_[at];
    return true;
  }

  // A big-endian unsigned integer of 1 to 8 bytes at `at`; false when outside or width is bad.
  bool readBigEndian(uint64_t at, unsigned width, uint64_t& out) const {
    if (width < 1 || width > 8 || !contains(at, width)) return false;
    out = 0;
    for (unsigned i = 0; i < width; ++i) out = (out << 8) | bytes_[at + i];
    return true;
  }

  // The bytes [at, at + length); null when outside (or when length is 0 at the end).
  const uint8_t* bytesAt(uint64_t at, uint64_t length) const {
    if (!contains(at, length) || at == size()) return nullptr;
    return bytes_.data() + at;
  }

  // ---- front to back ----

  // Success: the next `count` bytes, consumed. Failure (fewer remain): none, nothing consumed.
  std::optional<std::span<const uint8_t>> read(size_t count) {
    if (count > remaining()) return std::nullopt;
    std::span<const uint8_t> out = bytes_.subspan(offset_, count);
    offset_ += count;
    return out;
  }

  // The next big-endian integer of that width, consumed; none (nothing consumed) when fewer
  // bytes remain.
  std::optional<uint8_t> readU8() { return next<uint8_t>(1); }
  std::optional<uint16_t> readU16BigEndian() { return next<uint16_t>(2); }
  std::optional<uint32_t> readU32BigEndian() { return next<uint32_t>(4); }
  std::optional<uint64_t> readU64BigEndian() { return next<uint64_t>(8); }

  size_t offset() const { return offset_; }
  size_t remaining() const { return bytes_.size() - offset_; }
  bool atEnd() const { return remaining() == 0; }

 private:
  template <typename T>
  std::optional<T> next(unsigned width) {
    uint64_t value = 0;
    if (!readBigEndian(offset_, width, value)) return std::nullopt;
    offset_ += width;
    return static_cast<T>(value);
  }

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

// Appends `value` as a big-endian integer of `width` bytes (1 to 8; higher bytes are dropped).
inline void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace hvx
