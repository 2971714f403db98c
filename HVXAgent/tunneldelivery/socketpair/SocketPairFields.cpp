#include "HVXAgent/tunneldelivery/socketpair/SocketPairFields.h"

#include <bit>
#include <limits>

namespace hvx::tunneldelivery {

void appendBigEndian(hvx::Data& out, uint64_t value, size_t width) {
  // Most significant byte first: 0x1234 with width 2 gives 0x12, then 0x34. Bits above `width`
  // bytes are dropped.
  for (size_t i = width; i > 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

// The caller makes sure that `width` bytes can be read. More than 8 would shift the first ones out
// of the result.
uint64_t readBigEndian(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

void SocketPairFieldWriter::put(uint8_t byte) {
  ++length_;
  if (out_) out_->push_back(byte);
}

void SocketPairFieldWriter::putBigEndian(uint64_t value, size_t width) {
  length_ += width;
  if (out_) appendBigEndian(*out_, value, width);
}

void SocketPairFieldWriter::put(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  if (out_) out_->insert(out_->end(), bytes.begin(), bytes.end());
}

void SocketPairFieldWriter::header(uint8_t type, size_t length) {
  put(type);
  putBigEndian(length, (type & kSocketPairLongFieldBit) ? 4 : 2);
}

void SocketPairFieldWriter::u8(uint8_t type, uint8_t value) {
  header(type, 1);
  put(value);
}

void SocketPairFieldWriter::u16(uint8_t type, uint16_t value) {
  header(type, 2);
  putBigEndian(value, 2);
}

void SocketPairFieldWriter::u32(uint8_t type, uint32_t value) {
  header(type, 4);
  putBigEndian(value, 4);
}

void SocketPairFieldWriter::u64(uint8_t type, uint64_t value) {
  header(type, 8);
  putBigEndian(value, 8);
}

// Sends the bit pattern, not a converted number, so `socketPairFieldF64` restores the same bits.
void SocketPairFieldWriter::f64(uint8_t type, double value) { u64(type, std::bit_cast<uint64_t>(value)); }

void SocketPairFieldWriter::text(uint8_t type, const std::string& value) {
  const size_t length = std::min<size_t>(value.size(), 0xffff);
  header(type, length);
  put(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), length));
}

void SocketPairFieldWriter::bytes(uint8_t type, std::span<const uint8_t> value) {
  // Bodies are bounded far below 4 GiB (docs/formats.md), so the length always fits.
  header(static_cast<uint8_t>(type | kSocketPairLongFieldBit), value.size());
  put(value);
}

bool SocketPairFieldReader::next(uint8_t& type, std::span<const uint8_t>& value) {
  // A failure is lasting: once a field was cut short, later calls also give false.
  if (failed_ || position_ >= body_.size()) return false;
  const size_t left = body_.size() - position_;
  const uint8_t fieldType = body_[position_];
  const size_t lengthBytes = (fieldType & kSocketPairLongFieldBit) ? 4 : 2;
  if (left < 1 + lengthBytes) {
    failed_ = true;
    return false;
  }
  const uint64_t length = readBigEndian(body_.data() + position_ + 1, lengthBytes);
  // Compared with what is left instead of added to the position, so a huge length cannot overflow.
  // The check above keeps the right side from wrapping. In a body of 10 bytes, a short field at 0
  // may hold up to 7.
  if (length > left - 1 - lengthBytes) {
    failed_ = true;
    return false;
  }
  type = fieldType;
  // Points into the body, so it is valid only as long as the body's bytes are.
  value = body_.subspan(position_ + 1 + lengthBytes, static_cast<size_t>(length));
  position_ += 1 + lengthBytes + static_cast<size_t>(length);
  return true;
}

namespace {

template <typename T>
std::optional<T> socketPairFixedField(std::span<const uint8_t> value) {
  // The width must match exactly: a value of 2 bytes is not widened to a `uint32_t`, and an empty
  // one gives none.
  if (value.size() != sizeof(T)) return std::nullopt;
  return static_cast<T>(readBigEndian(value.data(), sizeof(T)));
}

}  // namespace

std::optional<uint8_t> socketPairFieldU8(std::span<const uint8_t> value) { return socketPairFixedField<uint8_t>(value); }
std::optional<uint16_t> socketPairFieldU16(std::span<const uint8_t> value) {
  return socketPairFixedField<uint16_t>(value);
}
std::optional<uint32_t> socketPairFieldU32(std::span<const uint8_t> value) {
  return socketPairFixedField<uint32_t>(value);
}
std::optional<uint64_t> socketPairFieldU64(std::span<const uint8_t> value) {
  return socketPairFixedField<uint64_t>(value);
}
std::optional<double> socketPairFieldF64(std::span<const uint8_t> value) {
  auto bits = socketPairFieldU64(value);
  if (!bits) return std::nullopt;
  return std::bit_cast<double>(*bits);
}

}  // namespace hvx::tunneldelivery
