#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// The message types of a file's transfer between two devices.
enum ResourceTransferType : uint8_t {
  kResourceTransferTypePiece = 0,
  kResourceTransferTypeStart = 1,
  kResourceTransferTypeResume = 2,
  kResourceTransferTypeCancel = 3,
};

// What a receiver reads of one resource-transfer message: its type, where its bytes go, the
// bytes, and for a start the declared total size and the encoded metadata dictionary. The spans
// borrow from the message, which outlives the call they are passed to.
struct ResourceTransferFields {
  uint8_t type = kResourceTransferTypePiece;
  uint64_t byteOffset = 0;
  std::span<const uint8_t> data;
  std::optional<uint64_t> totalSize;
  std::optional<std::span<const uint8_t>> metadata;
};

}  // namespace platform
