/*
 * Splits and builds datagram bodies with an optional length-prefixed metadata block. The size rule
 * and the write layout each sit in one function, which the vector-building variant reuses, and the
 * parser must agree with that layout.
 */
#include "platform/nexus/DatagramBody.h"

#include <cstring>

namespace platform {

std::optional<DatagramBodyParts> parseDatagramBody(std::span<const uint8_t> body, bool hasMetadata) {
  if (!hasMetadata) return DatagramBodyParts{{}, body};
  if (body.size() < kDatagramBodyPrefixBytes) return std::nullopt;
  const size_t metadataBytes = (size_t{body[0]} << 8) | body[1];
  // In a 10-byte body, a length of 3 puts metadata at bytes 2 to 4 and the datagram at 5 to 9. A
  // length of 8 still passes, with an empty datagram; 9 is refused.
  if (metadataBytes + kDatagramBodyPrefixBytes > body.size()) return std::nullopt;
  return DatagramBodyParts{body.subspan(kDatagramBodyPrefixBytes, metadataBytes),
                           body.subspan(kDatagramBodyPrefixBytes + metadataBytes)};
}

size_t datagramBodyBytes(size_t datagramBytes, size_t metadataBytes, bool hasMetadata) {
  return hasMetadata ? datagramBytes + metadataBytes + kDatagramBodyPrefixBytes : datagramBytes;
}

std::optional<size_t> writeDatagramBody(std::span<uint8_t> out, std::span<const uint8_t> datagram,
                                        std::span<const uint8_t> metadata, bool hasMetadata) {
  // A larger size would not fit the two length bytes: 65536 would be written as 0.
  if (hasMetadata && metadata.size() > kDatagramBodyMaxMetadataBytes) return std::nullopt;
  const size_t needed = datagramBodyBytes(datagram.size(), metadata.size(), hasMetadata);
  if (out.size() < needed) return std::nullopt;
  size_t at = 0;
  if (hasMetadata) {
    out[0] = static_cast<uint8_t>(metadata.size() >> 8);
    out[1] = static_cast<uint8_t>(metadata.size() & 0xFF);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!metadata.empty()) std::memcpy(out.data() + 2, metadata.data(), metadata.size());
    at = kDatagramBodyPrefixBytes + metadata.size();
  }
  if (!datagram.empty()) std::memcpy(out.data() + at, datagram.data(), datagram.size());
  return needed;
}

std::optional<std::vector<uint8_t>> makeDatagramBody(std::span<const uint8_t> datagram,
                                                     std::span<const uint8_t> metadata, bool hasMetadata) {
  std::vector<uint8_t> body(datagramBodyBytes(datagram.size(), metadata.size(), hasMetadata));
  // The vector has exactly the size needed, so only metadata that is too long can make this fail.
  if (!writeDatagramBody(body, datagram, metadata, hasMetadata)) return std::nullopt;
  return body;
}

}  // namespace platform
