#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace hvx::crypto {

// Reads a byte string front to back and refuses every read that would pass its end. Used by the
// parsers of key and identity bytes, which come from storage and from peers.
class BoundedReader {
 public:
  explicit BoundedReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Success: the next `count` bytes, consumed. Failure (fewer remain): none, nothing consumed.
  std::optional<std::span<const uint8_t>> read(size_t count);
  std::optional<uint8_t> readU8();
  std::optional<uint16_t> readU16BigEndian();

  size_t remaining() const { return bytes_.size() - offset_; }
  bool atEnd() const { return remaining() == 0; }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

}  // namespace hvx::crypto
