#pragma once

#include <cstdint>
#include <string>

#include "platform/error/HVXError.h"

// The push connection's own errors, and the push delivery's: one domain, codes below
// (docs/formats.md, "Push connection"). Codes 4, 5 and 6 are the failures a sender may retry
// once the connection is back.
inline constexpr const char* kVPSErrorDomain = "VPSErrorDomain";

struct VPSErrorCode {
  static constexpr int64_t kCannotSend = 1;       // the send cannot be encoded into one frame
  static constexpr int64_t kConnectionLost = 4;   // the connection ended before the send's result
  static constexpr int64_t kNotConnected = 5;     // no connection when the send was asked
  // The keep-alive found the server silent, or (the push delivery) a message's time-out passed
  // before its result.
  static constexpr int64_t kTimedOut = 6;
};

// An error of the domain with `description` under kHVXErrorDescriptionKey.
inline HVXError VPSErrorWithCode(int64_t code, const std::string& description) {
  return HVXError(kVPSErrorDomain, code, hvx::ValueDictionary{{kHVXErrorDescriptionKey, description}});
}
