#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

// The body of one client-channel slot or frame (docs/formats.md, "Client data channels"):
// without metadata the datagram itself; with metadata a 2-byte big-endian length L, L bytes of
// metadata, then the datagram. L = 0 means no metadata.
struct DatagramBodyParts {
  std::span<const uint8_t> metadata;  // empty when there is none
  std::span<const uint8_t> datagram;
};

inline constexpr size_t kDatagramBodyMaxMetadataBytes = 65535;
inline constexpr size_t kDatagramBodyPrefixBytes = 2;

// Splits `body`; none when it has metadata on and is shorter than the prefix, or when L + 2
// runs past its end. Both parts point into `body`.
std::optional<DatagramBodyParts> parseDatagramBody(std::span<const uint8_t> body, bool hasMetadata);

// The bytes a body of `datagramBytes` and `metadataBytes` takes.
size_t datagramBodyBytes(size_t datagramBytes, size_t metadataBytes, bool hasMetadata);

// Writes the body into `out` → the bytes written, or none when `out` is too short or the
// metadata is longer than kDatagramBodyMaxMetadataBytes. Without metadata on, `metadata` is
// ignored.
std::optional<size_t> writeDatagramBody(std::span<uint8_t> out, std::span<const uint8_t> datagram,
                                        std::span<const uint8_t> metadata, bool hasMetadata);

// The same into a new vector (none for metadata that is too long).
std::optional<std::vector<uint8_t>> makeDatagramBody(std::span<const uint8_t> datagram,
                                                     std::span<const uint8_t> metadata, bool hasMetadata);

}  // namespace platform
