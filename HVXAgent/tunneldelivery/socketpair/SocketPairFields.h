#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/value/Data.h"

namespace hvx::tunneldelivery {

// The body of a socket-pair message: typed fields laid out as the foundation's typed-field
// buffer lays them out (type u8, length u16 big-endian, value), plus a long form for payloads:
// a type with its top bit set carries a u32 big-endian length (docs/formats.md, "Socket-pair
// messages").
inline constexpr uint8_t kSocketPairLongFieldBit = 0x80;

class SocketPairFieldWriter {
 public:
  explicit SocketPairFieldWriter(hvx::Data& out) : out_(&out) {}
  // Writes nothing and only counts: the length an encoding will have, without making it.
  SocketPairFieldWriter() = default;
  // Bytes written (or counted) so far.
  size_t length() const { return length_; }
  void u8(uint8_t type, uint8_t value);
  void u16(uint8_t type, uint16_t value);
  void u32(uint8_t type, uint32_t value);
  void u64(uint8_t type, uint64_t value);
  void f64(uint8_t type, double value);
  // A short field; the caller keeps `value` within 65535 bytes (longer text is cut there).
  void text(uint8_t type, const std::string& value);
  // A long field (type | kSocketPairLongFieldBit).
  void bytes(uint8_t type, std::span<const uint8_t> value);

 private:
  void header(uint8_t type, size_t length);
  void put(uint8_t byte);
  void putBigEndian(uint64_t value, size_t width);
  void put(std::span<const uint8_t> bytes);
  hvx::Data* out_ = nullptr;
  size_t length_ = 0;
};

// One bounds-checked pass over a body. `next` gives each field in turn; it answers false at the
// end and when a field runs past the body (then `failed()` is true).
class SocketPairFieldReader {
 public:
  explicit SocketPairFieldReader(std::span<const uint8_t> body) : body_(body) {}
  bool next(uint8_t& type, std::span<const uint8_t>& value);
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> body_;
  size_t position_ = 0;
  bool failed_ = false;
};

// Fixed-width reads of a field value; none when its length is not the width.
std::optional<uint8_t> socketPairFieldU8(std::span<const uint8_t> value);
std::optional<uint16_t> socketPairFieldU16(std::span<const uint8_t> value);
std::optional<uint32_t> socketPairFieldU32(std::span<const uint8_t> value);
std::optional<uint64_t> socketPairFieldU64(std::span<const uint8_t> value);
std::optional<double> socketPairFieldF64(std::span<const uint8_t> value);

void appendBigEndian(hvx::Data& out, uint64_t value, size_t width);
uint64_t readBigEndian(const uint8_t* bytes, size_t width);

}  // namespace hvx::tunneldelivery
