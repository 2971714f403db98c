#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/HVXError.h"

// The errors a message delivery gives a completion when the server did not answer. Their
// result code is always kPXMessageDeliveryNoResultCode (never 0, which callers read as
// success). Transport failures use the URL-loading domain of URLLoadingError.h instead.
inline constexpr std::string_view PXMessageDeliveryErrorDomain = "com.vexlo.message-delivery";
// The error domain of the message library as its callers name it: the delivery's own errors.
inline constexpr std::string_view PXErrorDomain = PXMessageDeliveryErrorDomain;

enum PXMessageDeliveryErrorCode : int64_t {
  // The message lacks what it needs (hasRequiredKeys said no); userInfo "missing-keys" lists it.
  PXMessageDeliveryErrorMissingRequiredKeys = 1,
  // The delivery was invalidated before the message was answered.
  PXMessageDeliveryErrorInvalidated = 2,
  // No HTTP transport is installed in this process.
  PXMessageDeliveryErrorUnavailable = 3,
  // The request's URL is refused: neither https: nor http: to a loopback address. No
  // connection was made.
  PXMessageDeliveryErrorInsecureURL = 4,
  // The message names no bag key, or no server bag has a URL under it.
  PXMessageDeliveryErrorNoURL = 5,
  // The request could not be made: a body that does not encode, a signing key that cannot sign.
  PXMessageDeliveryErrorUnsendableRequest = 6,
  // The server answered, but not with HTTP 200 and a property-list dictionary within the size
  // bounds; userInfo "http-status" (when there was a status) and "reason".
  PXMessageDeliveryErrorBadResponse = 7,
};

// The result code of a completion without an answer (and of an answer without "status").
inline constexpr int64_t kPXMessageDeliveryNoResultCode = 1;

// The result code of a push-channel completion that carries no server result (an error, a
// time-out, an invalidation): never 0, 1, 1002 or 1003, which the send path counts as success.
inline constexpr int64_t kVPNSMessageDeliveryNoResultCode = -1;

namespace hvx {

// The error of that code; for missing keys, with their names under "missing-keys".
HVXError messageDeliveryError(PXMessageDeliveryErrorCode code, const std::vector<std::string>& missingKeys = {});
// The error of that code with a "reason" text in its userInfo.
HVXError messageDeliveryErrorWithReason(PXMessageDeliveryErrorCode code, std::string reason);

}  // namespace hvx
