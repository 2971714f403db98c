#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/HVXError.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::delivery {

// An answer's body as received is at most this long (the transfer stops past it)...
inline constexpr size_t kMaxResponseBodyBytes = size_t{8} << 20;
// ...and, when gzipped, inflates to at most this much.
inline constexpr size_t kMaxInflatedResponseBytes = size_t{16} << 20;

// What the server's answer means to the message: a response dictionary, or the error
// (PXMessageDeliveryErrorBadResponse) that completes it instead.
struct DeliveryResponse {
  std::optional<hvx::ValueDictionary> response;
  std::optional<HVXError> error;  // set exactly when response is not
};

// PXMessageDeliveryErrorBadResponse with "http-status" and "reason" in its userInfo.
HVXError badResponseError(int64_t httpStatus, std::string reason);

// Reads one HTTP answer: status 200, a body in no encoding or in gzip ("Content-Encoding";
// case ignored) within the bounds above, holding a binary property list whose top value is a
// dictionary. Anything else is an error naming the reason, with "http-status" in its userInfo.
// Decodes outside input: checks everything, never reads past the bytes given. Any thread.
DeliveryResponse decodeDeliveryResponse(int64_t httpStatus, std::string_view contentEncoding,
                                        std::span<const uint8_t> body);

}  // namespace hvx::delivery
