#include "platform/delivery/MessageCompletion.h"

#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {

void postCompletion(std::shared_ptr<HVXBaseMessage> message, std::optional<HVXError> error, int64_t resultCode,
                    std::optional<hvx::ValueDictionary> response) {
  platform::Queue::main().async([message = std::move(message), error = std::move(error), resultCode,
                                 response = std::move(response)]() {
    if (response) message->handleResponseDictionary(*response);
    // A copy: the block may replace the message's completion while it runs.
    const HVXMessageCompletion block = message->completionBlock();
    if (block) block(message, error, resultCode, response);
  });
}

int64_t resultCodeOfResponse(const hvx::ValueDictionary& response) {
  const hvx::Value* status = response.find("status");
  if (!status) return kPXMessageDeliveryNoResultCode;
  return status->int64Value().value_or(kPXMessageDeliveryNoResultCode);
}

}  // namespace hvx::delivery
