#include <utility>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccount.h"

void HVXDAccount::
    sendMessageBulkedPayloadFromIDToDestinationsUseDictAsTopLevelDataToEncryptEncryptPayloadWantsResponseExpirationDateCommandWantsDeliveryStatusDeliveryStatusContextMessageUUIDPriorityLocalDeliveryWillSendBlockCompletionBlock(
        const std::optional<hvx::ValueDictionary>& message, const std::optional<hvx::Value::Array>& bulkedPayload,
        const std::string& fromID, const std::vector<std::string>& toDestinations, bool useDictAsTopLevel,
        const std::optional<hvx::Data>& dataToEncrypt, bool encryptPayload, bool wantsResponse,
        const std::optional<hvx::Date>& expirationDate, std::optional<int64_t> command, bool wantsDeliveryStatus,
        const std::optional<hvx::Value>& deliveryStatusContext, const std::optional<hvx::Data>& messageUUID,
        int64_t priority, bool localDelivery, hvx::accounts::AccountMessageSend::WillSend willSendBlock,
        hvx::accounts::AccountMessageSend::Completion completionBlock) {
  if (!isRegistrationActive()) return;
  std::shared_ptr<hvx::accounts::AccountSendSide> side = hvx::accounts::AccountSendSide::sharedInstance();
  if (!side) return;
  hvx::accounts::AccountMessageSend send;
  send.message = message;
  send.bulkedPayload = bulkedPayload;
  send.fromID = fromID;
  send.toDestinations = toDestinations;
  send.useDictAsTopLevel = useDictAsTopLevel;
  send.dataToEncrypt = dataToEncrypt;
  send.encryptPayload = encryptPayload;
  send.wantsResponse = wantsResponse;
  send.expirationDate = expirationDate;
  send.command = command;
  send.wantsDeliveryStatus = wantsDeliveryStatus;
  send.deliveryStatusContext = deliveryStatusContext;
  send.messageUUID = messageUUID;
  send.priority = priority;
  send.localDelivery = localDelivery;
  send.willSendBlock = std::move(willSendBlock);
  send.completionBlock = std::move(completionBlock);
  side->sendMessage(*this, std::move(send));
}
