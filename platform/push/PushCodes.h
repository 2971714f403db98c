#pragma once

#include <cstdint>

namespace platform {

// Codes of the push service (docs/formats.md, "Push service"). Per-token responses and final
// results share one set; the server never gives a failure any of 0, 1, 1002 or 1003, which
// senders count as success.
struct PushCodes {
  static constexpr int64_t kTaken = 0;           // stored for the token, or handled by the server
  static constexpr int64_t kUnknownToken = 1001; // a token this server never issued
  static constexpr int64_t kTooLarge = 1004;     // the body is above maxLargeMessageSize
  static constexpr int64_t kMalformedSend = 1005;// no target can be read from the body
  static constexpr int64_t kStorageFull = 1006;  // the token holds the most messages it may
  static constexpr int64_t kStoreFailed = 1007;  // the server could not store the send

  // Why a connection was refused before its welcome (the "refused" frame's "code").
  static constexpr int64_t kRefusedBadSignature = 1;
  static constexpr int64_t kRefusedTokenOfAnotherDevice = 2;
  static constexpr int64_t kRefusedByScript = 3;
  static constexpr int64_t kRefusedProtocolVersion = 4;
  static constexpr int64_t kRefusedServerFull = 5;
  static constexpr int64_t kRefusedHelloTimeout = 6;
};

}  // namespace platform
