#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hvx {

// Random-access reads over untrusted bytes. Every read says whether it stayed inside the
// buffer; nothing ever reads past the end, and offsets near 2^64 cannot wrap around.
class PlistByteReader {
 public:
  explicit PlistByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t size() const { return bytes_.size(); }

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

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace hvx
