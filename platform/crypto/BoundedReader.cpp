/*
 * Hands out views into the caller's bytes and moves its offset only when a read succeeds.
 */
#include "platform/crypto/BoundedReader.h"

namespace hvx::crypto {

std::optional<std::span<const uint8_t>> BoundedReader::read(size_t count) {
  // Comparing with what remains avoids computing offset_ + count, which could overflow.
  if (count > remaining()) return std::nullopt;
  std::span<const uint8_t> out = bytes_.subspan(offset_, count);
  offset_ += count;
  return out;
}

std::optional<uint8_t> BoundedReader::readU8() {
  auto b = read(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<uint16_t> BoundedReader::readU16BigEndian() {
  auto b = read(2);
  if (!b) return std::nullopt;
  return static_cast<uint16_t>(((*b)[0] << 8) | (*b)[1]);
}

}  // namespace hvx::crypto
