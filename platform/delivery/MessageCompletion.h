#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/messages/HVXBaseMessage.h"

namespace hvx::delivery {

// Posts the message's completion to the main queue: with a response, the response is first
// handed to handleResponseDictionary in the same task. Any thread.
void postCompletion(std::shared_ptr<HVXBaseMessage> message, std::optional<HVXError> error, int64_t resultCode,
                    std::optional<hvx::ValueDictionary> response);

// For a message whose hasRequiredKeys says no: logs the missing names and posts its completion
// with PXMessageDeliveryErrorMissingRequiredKeys; true then, and the message is not to be sent.
// False (nothing done) for a message that has what it needs. Main queue.
bool completeIfMissingRequiredKeys(const std::shared_ptr<HVXBaseMessage>& message);

// The result code of a response: its integer "status", else kPXMessageDeliveryNoResultCode.
int64_t resultCodeOfResponse(const hvx::ValueDictionary& response);

}  // namespace hvx::delivery
