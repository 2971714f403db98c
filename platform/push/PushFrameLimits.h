#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The figures of the push-service frames (docs/formats.md, "Push service").
struct PushFrameLimits {
  static constexpr size_t kHeaderLength = 4;  // u32 big-endian body length
  // Bodies longer than this close the connection that sent them, whichever side it is.
  static constexpr uint32_t kMaxBodyLength = 1u << 20;
  // What a body may expand to once shared property-list references are counted each time.
  static constexpr uint64_t kMaxExpandedValues = 65536;
  static constexpr uint64_t kMaxExpandedBytes = uint64_t{4} << 20;
  // The length of a push token, a challenge nonce, an Ed25519 public key and signature.
  static constexpr size_t kTokenLength = 32;
  static constexpr size_t kNonceLength = 32;
  static constexpr size_t kPublicKeyLength = 32;
  static constexpr size_t kSignatureLength = 64;
  // The protocol version of the frames described here.
  static constexpr int64_t kProtocolVersion = 1;
};

}  // namespace platform
