/*
 * Holds one outgoing message's state, decides whether a duplicate may be folded into it, and
 * builds the parameters for sending it again. The expected order is canCombineWithMessage first,
 * then combineWithMessage, because the second appends whatever it is given. Absorbed messages are
 * kept in a list beside the properties, so absorbing one leaves the message's own properties as
 * they were. Where both mutexes are needed, objectMutex_ is taken before propertyMutex_; reversing
 * that in one method could deadlock.
 */
#include "HVXAgent/store/api/HVXDOutgoingMessage.h"

#include "platform/runtime/Clock.h"

namespace {

// The command of the only messages that combine.
constexpr int64_t kCombinableCommand = 227;
// Two messages of this priority are refused even when everything else matches.
constexpr int64_t kUrgentPriority = 300;

}  // namespace

HVXDOutgoingMessage::Ref HVXDOutgoingMessage::create(Properties properties) {
  return std::make_shared<HVXDOutgoingMessage>(std::move(properties));
}

HVXDOutgoingMessage::Properties HVXDOutgoingMessage::properties() const {
  std::lock_guard<std::mutex> guard(propertyMutex_);
  return properties_;
}

bool HVXDOutgoingMessage::canCombineWithMessage(const Ref& other) const {
  if (!other) return false;
  if (other->dataToEncrypt() || other->encryptPayload() || other->useDictAsTopLevel() ||
      other->deliveryStatusContext()) {
    return false;
  }
  // Checked on both sides because these four are not compared further down.
  if (dataToEncrypt() || encryptPayload() || useDictAsTopLevel() || deliveryStatusContext()) return false;
  // Examined on this message only: the receiving message must carry a plain dictionary body.
  if (expectsPeerResponse() || peerResponseIdentifier() || protobuf() || data() || queueOneIdentifier()) return false;
  const std::optional<std::string> from = fromID();
  if (!from || from != other->fromID()) return false;  // two absent senders are not equal
  // An ordered comparison: the same destinations listed in another order do not match, while two
  // absent lists do.
  if (destinations() != other->destinations()) return false;
  if (accountGUID() != other->accountGUID() || wantsResponse() != other->wantsResponse()) return false;
  const std::optional<int64_t> ownCommand = command();
  // An absent command refuses the pair, even when both lack one.
  if (!ownCommand || ownCommand != other->command()) return false;
  if (*ownCommand != kCombinableCommand) return false;
  if (wantsDeliveryStatus() != other->wantsDeliveryStatus() || wantsAppAck() != other->wantsAppAck() ||
      fireAndForget() != other->fireAndForget() || nonWaking() != other->nonWaking()) {
    return false;
  }
  if (priority() != other->priority()) return false;
  // The priorities are equal by now, so testing one is enough: 200 with 200 combines, 300 with 300
  // does not.
  return priority() != kUrgentPriority;
}

void HVXDOutgoingMessage::combineWithMessage(const Ref& other) {
  std::lock_guard<std::mutex> object(objectMutex_);
  if (!other) return;
  std::lock_guard<std::mutex> guard(propertyMutex_);
  // The list is created only once there is a message to add, so an absent list means nothing was
  // absorbed.
  if (!combinedMessages_) combinedMessages_.emplace();
  combinedMessages_->push_back(other);
}

std::optional<std::vector<HVXDOutgoingMessage::Ref>> HVXDOutgoingMessage::combinedMessages() const {
  std::lock_guard<std::mutex> guard(propertyMutex_);
  // The vector is copied under the lock, but its elements still point to the shared messages.
  return combinedMessages_;
}

HVXSendParameters HVXDOutgoingMessage::copySendParameters() const {
  std::lock_guard<std::mutex> object(objectMutex_);
  // Takes propertyMutex_ itself, which is not recursive, so this method must not already hold it.
  // Setters running meanwhile cannot mix old and new values into the result.
  const Properties p = properties();  // each property read once
  HVXSendParameters parameters;
  parameters.setMessage(p.message);
  parameters.setData(p.data);
  parameters.setProtobuf(p.protobuf);
  parameters.setAccountUUID(p.accountGUID);
  parameters.setDestinations(p.destinations);
  // An expiration at 1000 gives 60 when now is 940 and -30 when now is 1030. Without a date the
  // timeout is left unset.
  if (p.expirationDate) parameters.setTimeout(p.expirationDate->secondsSince2001 - platform::Clock::now());
  parameters.setEnforceRemoteTimeouts(p.enforceRemoteTimeouts);
  parameters.setEncryptPayload(p.encryptPayload);
  parameters.setCompressPayload(p.compressPayload);
  parameters.setPriority(p.priority);
  parameters.setLocalDelivery(p.forcedLocal);
  parameters.setIdentifier(p.identifier);
  parameters.setAlternateCallbackID(p.alternateGUID);
  parameters.setExpectsPeerResponse(p.expectsPeerResponse);
  parameters.setPeerResponseIdentifier(p.peerResponseIdentifier);
  parameters.setFromID(p.fromID);
  parameters.setUseDictAsTopLevel(p.useDictAsTopLevel);
  parameters.setWantsResponse(p.wantsResponse);
  parameters.setDataToEncrypt(p.dataToEncrypt);
  parameters.setMessageUUID(p.messageUUID);
  parameters.setCommand(p.command);
  parameters.setWantsDeliveryStatus(p.wantsDeliveryStatus);
  parameters.setDeliveryStatusContext(p.deliveryStatusContext);
  parameters.setWantsAppAck(p.wantsAppAck);
  parameters.setNonWaking(p.nonWaking);
  parameters.setFireAndForget(p.fireAndForget);
  parameters.setCadenzIdentifiersOverride(p.cadenzIdentifiersOverride);
  parameters.setBypassCadenz(p.bypassCadenz);
  parameters.setQueueOneIdentifier(p.queueOneIdentifier);
  parameters.setMainAccountUUID(p.mainAccountGuid);
  parameters.setLocalDestinationDeviceUUID(p.localDestinationDeviceUUID);
  parameters.setMessageType(p.messageType);
  parameters.setAlwaysSkipSelf(p.alwaysSkipSelf);
  return parameters;
}
