/*
 * Fails each message it is given, so that the sender gets a completion even though nothing is
 * sent.
 */
#include "platform/delivery/UnavailableMessageDelivery.h"

#include "platform/delivery/MessageCompletion.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/log/QLLog.h"

namespace hvx::delivery {

void UnavailableMessageDelivery::sendMessage(std::shared_ptr<HVXBaseMessage> message) {
  // Without a message there is nothing to complete, so a null one ends at the warning.
  if (!message) {
    QLWarn("Asked to send no message");
    return;
  }
  const bool push = kind_ == Kind::push;
  QLWarn(push ? "Push message delivery not yet available, failing %@" : "HTTP message delivery not yet available, failing %@",
         message->description());
  // The message is moved away here, so the log call above has to read its description first.
  postCompletion(std::move(message), hvx::messageDeliveryError(PXMessageDeliveryErrorUnavailable),
                 push ? kVPNSMessageDeliveryNoResultCode : kPXMessageDeliveryNoResultCode, std::nullopt);
}

}  // namespace hvx::delivery
