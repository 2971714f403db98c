#include <utility>

#include "HVXAgent/accounts/api/AccountMessageDecryption.h"
#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "platform/messaging/HVXSendResponseCodes.h"

namespace {

using hvx::accounts::AccountMessageDecryption;
using hvx::accounts::AccountSendSide;

// The installed send side; none (with a warning from the instance table) before start-up.
// Decryption has its own installed seam.
std::shared_ptr<AccountSendSide> sendSide() { return AccountSendSide::sharedInstance(); }

// The error type of a decryption that nothing attempted (no send side, no identity).
constexpr int64_t kNotAttemptedErrorType = 250;

}  // namespace

// Packs the long argument list into one AccountMessageSend record and hands that over. Absent
// optionals stay absent in the record, so the send side can still tell a missing value from an
// empty one.
void HVXDAccount::
    sendMessageBulkedPayloadFromIDToDestinationsUseDictAsTopLevelDataToEncryptEncryptPayloadWantsResponseExpirationDateCommandWantsDeliveryStatusDeliveryStatusContextMessageUUIDPriorityLocalDeliveryWillSendBlockCompletionBlock(
        const std::optional<hvx::ValueDictionary>& message, const std::optional<hvx::Value::Array>& bulkedPayload,
        const std::string& fromID, const std::vector<std::string>& toDestinations, bool useDictAsTopLevel,
        const std::optional<hvx::Data>& dataToEncrypt, bool encryptPayload, bool wantsResponse,
        const std::optional<hvx::Date>& expirationDate, std::optional<int64_t> command, bool wantsDeliveryStatus,
        const std::optional<hvx::Value>& deliveryStatusContext, const std::optional<hvx::Data>& messageUUID,
        int64_t priority, bool localDelivery, hvx::accounts::AccountMessageSend::WillSend willSendBlock,
        hvx::accounts::AccountMessageSend::Completion completionBlock) {
  // The local shared_ptr keeps the side alive until this call returns, even if the installed
  // instance is replaced meanwhile.
  std::shared_ptr<AccountSendSide> side = sendSide();
  if (!side) {
    // The completion is optional, so it is tested before the call. On this path it is the only
    // callback that runs; `willSendBlock` is dropped uncalled because nothing is about to be sent.
    if (completionBlock) completionBlock(hvx::kSendResponseFailed, std::nullopt, true);
    return;
  }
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
  // The callbacks were taken by value and are moved into the record, so neither may be used in
  // this function from here on.
  send.willSendBlock = std::move(willSendBlock);
  send.completionBlock = std::move(completionBlock);
  side->sendMessage(*this, std::move(send));
}

// Null when no send side is installed or when the side answers null, so the result must be checked
// before its creator fills in the remaining fields.
std::shared_ptr<HVXDAccountSendMessageContext> HVXDAccount::newSendMessageContext() const {
  std::shared_ptr<AccountSendSide> side = sendSide();
  return side ? side->newSendMessageContext(*this) : nullptr;
}

// Hands the side this account itself along with the parameters, so the side can read the live
// account, unlike the variant that works from a context.
void HVXDAccount::sendMessageWithSendParametersWillSendBlockCompletionBlock(
    std::shared_ptr<HVXSendParameters> parameters, hvx::accounts::AccountSendCallbacks::WillSend willSend,
    hvx::accounts::AccountSendCallbacks::Completion completion) {
  std::shared_ptr<AccountSendSide> side = sendSide();
  if (!side) {
    if (completion) completion(hvx::kSendResponseFailed, std::nullopt, true);
    return;
  }
  side->sendMessageWithSendParameters(*this, std::move(parameters), std::move(willSend), std::move(completion));
}

// The account is not passed on: the side gets only the parameters, the service and the context.
// Whatever it needs to know about the account must therefore already be in the context, which
// keeps this path off the account's live state. Passing `*this` here would undo that.
void HVXDAccount::sendMessageWithSendParametersServiceThreadContextWillSendBlockCompletionBlock(
    std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<HVXDService> service,
    std::shared_ptr<const HVXDAccountSendMessageContext> context,
    hvx::accounts::AccountSendCallbacks::WillSend willSend, hvx::accounts::AccountSendCallbacks::Completion completion) {
  std::shared_ptr<AccountSendSide> side = sendSide();
  if (!side) {
    if (completion) completion(hvx::kSendResponseFailed, std::nullopt, true);
    return;
  }
  // Moving the shared pointers hands this call's references to the side, which can then hold the
  // context for as long as the send needs it.
  side->sendMessageWithSendParametersThreadContext(std::move(parameters), std::move(service), std::move(context),
                                                   std::move(willSend), std::move(completion));
}

// `data` and `protobuf` are both optional and go on as they came; this method does not check that
// either one is present.
void HVXDAccount::_sendRemotelyWithSendParametersDataProtobufWillSendBlockCompletionBlock(
    std::shared_ptr<HVXSendParameters> parameters, std::optional<hvx::Data> data, std::optional<HVXProtobuf> protobuf,
    hvx::accounts::AccountSendCallbacks::WillSend willSend, hvx::accounts::AccountSendCallbacks::Completion completion) {
  std::shared_ptr<AccountSendSide> side = sendSide();
  if (!side) {
    if (completion) completion(hvx::kSendResponseFailed, std::nullopt, true);
    return;
  }
  side->sendRemotely(*this, std::move(parameters), std::move(data), std::move(protobuf), std::move(willSend),
                     std::move(completion));
}

// Does not depend on the send side: decryption works with only its own object installed, and a
// missing send side does not make it fail.
void HVXDAccount::decryptMessageDataMyURIFromURITokenEncryptionTypeCompletionBlock(
    const hvx::Data& data, const std::optional<std::string>& myURI, const std::string& fromURI,
    const std::optional<hvx::Data>& token, int64_t encryptionType,
    hvx::accounts::AccountSendCallbacks::DecryptCompletion completion) {
  std::shared_ptr<AccountMessageDecryption> decryption = AccountMessageDecryption::sharedInstance();
  if (!decryption) {
    // The caller's token and encryption type are handed back unchanged, with false, no decrypted
    // content and error type 250, so the completion can still tell which request it belongs to.
    if (completion) completion(token, encryptionType, false, std::nullopt, kNotAttemptedErrorType);
    return;
  }
  decryption->decryptMessageData(*this, data, myURI, fromURI, token, encryptionType, std::move(completion));
}

bool HVXDAccount::shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(
    const std::optional<std::string>& fromID) const {
  std::shared_ptr<AccountSendSide> side = sendSide();
  // Without a send side the answer is false, so the default device is left out; the short circuit
  // also prevents a call through a null pointer.
  return side && side->shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(*this, fromID);
}

// Takes no will-send callback, so the completion is the only report the caller gets.
void HVXDAccount::sendServerMessageCommandCompletionBlock(const std::optional<hvx::ValueDictionary>& payload,
                                                          int64_t command,
                                                          hvx::accounts::AccountSendCallbacks::Completion completion) {
  std::shared_ptr<AccountSendSide> side = sendSide();
  if (!side) {
    if (completion) completion(hvx::kSendResponseFailed, std::nullopt, true);
    return;
  }
  side->sendServerMessage(*this, payload, command, std::move(completion));
}
