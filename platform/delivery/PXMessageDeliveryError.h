#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/HVXError.h"

// The errors a message delivery gives a completion when the server did not answer. Their
// result code is always kPXMessageDeliveryNoResultCode (never 0, which callers read as
// success).
inline constexpr std::string_view PXMessageDeliveryErrorDomain = "com.vexlo.message-delivery";

enum PXMessageDeliveryErrorCode : int64_t {
  // The message lacks what it needs (hasRequiredKeys said no); userInfo "missing-keys" lists it.
  PXMessageDeliveryErrorMissingRequiredKeys = 1,
  // The delivery was invalidated before the message was answered.
  PXMessageDeliveryErrorInvalidated = 2,
  // No HTTP transport is installed in this process.
  PXMessageDeliveryErrorUnavailable = 3,
};

// The result code of a completion without an answer (and of an answer without "status").
inline constexpr int64_t kPXMessageDeliveryNoResultCode = 1;

namespace hvx {

// The error of that code; for missing keys, with their names under "missing-keys".
HVXError messageDeliveryError(PXMessageDeliveryErrorCode code, const std::vector<std::string>& missingKeys = {});

}  // namespace hvx
