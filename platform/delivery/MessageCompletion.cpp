/*
 * Brings a message to its end: builds or takes an outcome and runs the message's completion block
 * in a later task on the main queue. completeIfMissingRequiredKeys goes through postCompletion, so
 * its caller gets true back before the block has run.
 */
#include "platform/delivery/MessageCompletion.h"

#include <string>
#include <vector>

#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {

void postCompletion(std::shared_ptr<HVXBaseMessage> message, std::optional<HVXError> error, int64_t resultCode,
                    std::optional<hvx::ValueDictionary> response) {
  // The task owns the message and the outcome, so the caller may drop its own references at once.
  platform::Queue::main().async([message = std::move(message), error = std::move(error), resultCode,
                                 response = std::move(response)]() {
    // Runs before the block, so the block sees a message that has already taken in its response.
    if (response) message->handleResponseDictionary(*response);
    // A copy: the block may replace the message's completion while it runs.
    const HVXMessageCompletion block = message->completionBlock();
    if (block) block(message, error, resultCode, response);
  });
}

bool completeIfMissingRequiredKeys(const std::shared_ptr<HVXBaseMessage>& message) {
  std::vector<std::string> missing;
  if (message->hasRequiredKeys(&missing)) return false;
  QLWarn("Message %@ lacks required keys %@", message->description(), missing);
  postCompletion(message, hvx::messageDeliveryError(PXMessageDeliveryErrorMissingRequiredKeys, missing),
                 kPXMessageDeliveryNoResultCode, std::nullopt);
  return true;
}

int64_t resultCodeOfResponse(const hvx::ValueDictionary& response) {
  const hvx::Value* status = response.find("status");
  // An answer without "status", or with one that gives no integer, yields 1 and not 0, which
  // callers read as success.
  if (!status) return kPXMessageDeliveryNoResultCode;
  return status->int64Value().value_or(kPXMessageDeliveryNoResultCode);
}

}  // namespace hvx::delivery
