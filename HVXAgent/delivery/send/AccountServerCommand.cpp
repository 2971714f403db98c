/*
 * Sends a bare server command for an account: it wraps payload and command number in a server
 * message, takes the push topic from the account's service and hands message and topic to the
 * delivery controller. The controller's reports pass through a logging callback to the caller's
 * completion.
 */
#include <memory>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/delivery/api/HVXDeliveryController.h"
#include "HVXAgent/delivery/messages/HVXServerMessage.h"
#include "HVXAgent/delivery/send/AccountSendErrors.h"
#include "HVXAgent/delivery/send/AccountSendPath.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::delivery {

void AccountSendPath::sendServerMessage(::HVXDAccount& account, const std::optional<hvx::ValueDictionary>& payload,
                                        int64_t command, Completion completion) {
  platform::assertMainQueue();
  std::shared_ptr<HVXServerMessage> message = HVXServerMessage::initWithPayloadCommand(payload, command);
  QLLog("Sending server message: %@   command: %@   account: %@", payload ? hvx::Value(*payload) : hvx::Value(),
        command, account.smallDescription());
  std::shared_ptr<HVXDService> service = account.service();
  std::optional<std::string> topic;
  // Without a service the topic stays unset and the send still goes on.
  if (service) topic = service->pushTopic();
  std::shared_ptr<HVXDeliveryController> controller = HVXDeliveryController::sharedInstance();
  // Without a controller no report would ever come, so the caller hears code 2 as its last call
  // before this method returns.
  if (!controller) {
    if (completion) completion(2, sendError(2), true);
    return;
  }
  // Moved only after the early exit above, which still calls the completion itself. From here on
  // the callback reaches it through the shared pointer.
  auto shared = std::make_shared<Completion>(std::move(completion));
  controller->sendHVXMessageServiceTopicCompletionBlock(
      message, std::nullopt, topic,
      [shared, topic](const std::shared_ptr<HVXDeliveryController>&, const std::optional<HVXDeliveryController::URIs>&,
                      int64_t code, const std::optional<HVXError>& error, bool lastCall) {
        if (code != 0) {
          QLLog("Failed sending server message request response for topic %@. Result code %ld. Error %@.",
                topic.value_or(""), code, error ? error->description() : std::string("(null)"));
        } else {
          QLLog("Finished sending server message request response for topic %@  [%@]", topic.value_or(""),
                error ? error->description() : std::string("(null)"));
        }
        if (*shared) (*shared)(code, error, lastCall);
      });
}

}  // namespace hvx::delivery
