#pragma once

#include <cstdint>
#include <optional>

#include "platform/delivery/CurlTransfers.h"
#include "platform/error/HVXError.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::delivery {

// What one attempt at a request came to, for the delivery to complete or retry the message.
struct AttemptOutcome {
  std::optional<hvx::ValueDictionary> response;  // the server's answer, when it gave one
  std::optional<HVXError> error;                 // otherwise why not
  bool timedOut = false;   // the message's own time-out ran out
  bool transient = false;  // a connection failure that a later attempt may not meet
};

// Reads a finished transfer: a time-out, a refused address, a transport failure mapped to the
// URL-loading codes of URLLoadingError.h, or the server's answer through
// decodeDeliveryResponse. Any thread (the delivery queue).
AttemptOutcome outcomeOfTransfer(const TransferResult& result);

}  // namespace hvx::delivery
