// The one send path of the session commands: the split between the default paired device and
// the other destinations, the phone-Velith local copy, and one end-to-end encrypted send
// through the account with its will-send and completion callbacks.
#include <algorithm>
#include <memory>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/guid/StringGUID.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/messaging/UUIDData.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/TokenURIs.h"

namespace hvx::sessions {

namespace {

// Control messages of a session go before bulk traffic.
constexpr int64_t kSessionSendPriority = 300;

// Gives the push token held in a destination, or nothing when there is none or it is empty. The
// call's return value is not needed, only the token it writes out.
std::optional<hvx::Data> sessionSendTokenOf(const std::string& destination) {
  std::optional<std::vector<uint8_t>> token;
  hvx::_stripPotentialTokenURIWithToken(destination, &token);
  if (!token || token->empty()) return std::nullopt;
  return *token;
}

}  // namespace

void HVXDSession::_sendMessageWithCommand(const hvx::ValueDictionary& message, int64_t command) {
  _sendMessageToDestinationsWithCommand(message, destinations_, command);
}

// Sorts the destinations into the default paired device and the rest and sends to each group
// separately. With one paired and two remote destinations there are two sends, or three when a
// local copy of the remote one is allowed.
void HVXDSession::_sendMessageToDestinationsWithCommand(const hvx::ValueDictionary& message,
                                                        const Destinations& destinations, int64_t command) {
  Destinations paired;
  Destinations remote;
  // The conditional picks the list to append to; order and duplicates are kept.
  for (const std::string& destination : destinations)
    (_destinationIsDefaultPairedDevice(destination) ? paired : remote).push_back(destination);
  // No forced local delivery is needed here, because the single-path send turns it on itself when
  // it sees a paired device.
  if (!paired.empty())
    _sendSinglePathMessageToDestinationsWithCommandForceLocalDeliveryMessageGUID(message, paired, command, false,
                                                                                StringGUID());
  if (remote.empty()) return;
  // The normal send and the local copy share this GUID, so both carry the same message identity.
  // The paired send has its own.
  const std::string guid = StringGUID();
  _sendSinglePathMessageToDestinationsWithCommandForceLocalDeliveryMessageGUID(message, remote, command, false, guid);
  // The local copy goes in addition to the normal send, not in place of it.
  if (_canSendMessageLocallyToDestinationsWithCommand(message, destinations, command))
    _sendSinglePathMessageToDestinationsWithCommandForceLocalDeliveryMessageGUID(message, remote, command, true, guid);
}

// Needs all four at once: a phone-Velith client, a MESSAGE command, a started session and a peer
// that supports local messages. The message and the destinations play no part.
bool HVXDSession::_canSendMessageLocallyToDestinationsWithCommand(const hvx::ValueDictionary& /*message*/,
                                                                  const Destinations& /*destinations*/,
                                                                  int64_t command) const {
  if (clientType_ != kClientTypePhoneVelith || command != kCommandMessage || state_ != kStateStarted ||
      !remoteUsePhoneVelithLocalMessage_)
    return false;
  hvx::logDefault(kSessionLog, "This Phone Velith session supports the local message. Trying the local...");
  return true;
}

void HVXDSession::_sendSinglePathMessageToDestinationsWithCommandForceLocalDeliveryMessageGUID(
    const hvx::ValueDictionary& message, const Destinations& destinations, int64_t command, bool forceLocalDelivery,
    const std::string& messageGUID) {
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  std::shared_ptr<HVXDAccount> account = registry ? registry->accountWithUniqueID(accountID_) : nullptr;
  if (!account) {
    hvx::logWarning(kSessionLog, "%@ - No account with unique ID %@ found to send a message, bailing...",
                    "HVXDSession", accountID_);
    return;
  }
  const std::optional<hvx::Data> ownToken =
      HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName))->pushToken();
  hvx::logDefault(kSessionLog, "    My token -> %@",
                  ownToken ? QLTruncatedLoggingStringForString(hvx::formatLog("%@", hvx::Value(*ownToken)))
                           : std::string("(null)"));
  Destinations remaining;
  for (const std::string& destination : destinations) {
    const std::optional<hvx::Data> token = sessionSendTokenOf(destination);
    if (token && ownToken && *token == *ownToken) continue;
    remaining.push_back(destination);
  }
  if (remaining.empty()) {
    hvx::logWarning(kSessionLog, "No destinations to send message to, ignoring...");
    return;
  }
  hvx::logDefault(kSessionLog, "sendMessage - using fromID %@ given aliases %@  destinations: %@",
                  QLTruncatedLoggingStringForString(fromID_), QLLoggingStringForArray(account->aliasStrings()),
                  QLLoggingStringForArray(remaining));
  const bool anyPaired = std::any_of(remaining.begin(), remaining.end(), [this](const std::string& destination) {
    return _destinationIsDefaultPairedDevice(destination);
  });

  auto parameters = std::make_shared<HVXSendParameters>();
  parameters->setPriority(kSessionSendPriority);
  parameters->setDestinations(remaining);
  parameters->setMessage(message);
  parameters->setCommand(command);
  parameters->setFromID(fromID_);
  parameters->setEncryptPayload(true);
  parameters->setIdentifier(messageGUID);
  parameters->setMessageUUID(HVXGetUUIDData(messageGUID));
  parameters->setFireAndForget(true);
  parameters->setLocalDelivery(anyPaired || forceLocalDelivery);
  parameters->setAlwaysSkipSelf(alwaysSkipSelf_);
  parameters->setInterestingRegistrationProperties(
      std::vector<std::string>{std::string(HVXRegistrationPropertyIsC2KEquipment)});
  if (command == kCommandInvitation) {
    parameters->setTimeout(inviteTimeout_);
    parameters->setEnforceRemoteTimeouts(true);
  }
  if (command == kCommandMessage && forceLocalDelivery && !anyPaired) parameters->setSessionID(uniqueID_);

  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(true);
  std::shared_ptr<HVXDService> service = account->service();
  std::shared_ptr<::HVXDaemon> daemon = ::HVXDaemon::sharedInstance();
  ::HVXDaemon::EventProxy broadcaster =
      daemon ? daemon->broadcasterForTopicEntitlementCommandMessageContext(
                   service ? std::optional<std::string>(service->pushTopic()) : std::nullopt,
                   std::string(kHVXSessionEntitlement), std::nullopt, context)
             : nullptr;

  std::shared_ptr<HVXDSession> self = shared_from_this();
  auto willSendOnMain = [self, command, broadcaster](const std::optional<std::vector<std::string>>& picked,
                                                     const std::optional<hvx::accounts::AccountSendCallbacks::PropertyMap>&
                                                         propertyMap) {
    if (command != kCommandInvitation) return;
    const std::vector<std::string> sentTo = picked.value_or(std::vector<std::string>{});
    hvx::logDefault(kSessionLog, "Sent message to %@", sentTo);
    hvx::logDefault(kSessionLog, "isLegacyOverride: %d", self->enableTrexa_ ? 1 : 0);
    if (self->enableTrexa_ || self->isLegacy_) {
      Destinations replaced;
      for (const std::string& destination : sentTo) {
        if (std::find(replaced.begin(), replaced.end(), destination) == replaced.end()) replaced.push_back(destination);
      }
      self->destinations_ = std::move(replaced);
    }
    if (sentTo.empty()) return;
    hvx::Value::Array tokens;
    for (const std::string& destination : sentTo) {
      std::optional<hvx::Data> token = sessionSendTokenOf(destination);
      if (!token) {
        hvx::logDefault(kSessionLog, "skipping destination %@, can't find token",
                        QLTruncatedLoggingStringForString(destination));
        continue;
      }
      hvx::logDefault(kSessionLog, "pulled out token %@ from destination", hvx::Value(*token));
      hvx::Value tokenValue(*token);
      if (std::find(tokens.begin(), tokens.end(), tokenValue) == tokens.end()) tokens.push_back(std::move(tokenValue));
    }
    const bool breakBeforeMake =
        propertyMap && propertyMap->count(std::string(HVXRegistrationPropertyIsC2KEquipment)) != 0;
    if (broadcaster)
      broadcaster->sessionInvitationSentToTokensShouldBreakBeforeMake(self->uniqueID_, tokens, breakBeforeMake);
    hvx::logDefault(kSessionLog, "session %@ invitation sent to tokens %@", self->uniqueID_, tokens);
  };
  // The session's state belongs to the main queue; the account may call back from elsewhere.
  auto willSend = [willSendOnMain](const std::optional<std::vector<std::string>>& picked,
                                   const std::optional<std::vector<std::string>>& /*skipped*/,
                                   const std::optional<hvx::accounts::AccountSendCallbacks::PropertyMap>& propertyMap) {
    if (platform::Queue::main().isCurrent()) {
      willSendOnMain(picked, propertyMap);
      return;
    }
    platform::Queue::main().async([willSendOnMain, picked, propertyMap] { willSendOnMain(picked, propertyMap); });
  };
  auto completionOnMain = [self, command, broadcaster, messageGUID](int64_t responseCode,
                                                                    const std::optional<HVXError>& error, bool lastCall) {
    hvx::logDefault(kSessionLog, "Message %@ got response code %lu error %@ lastCall %@", messageGUID,
                    static_cast<unsigned long>(responseCode),
                    error ? hvx::formatLog("%@", error->description()) : std::string("(null)"),
                    lastCall ? "YES" : "NO");
    if (responseCode != 0 && lastCall && command == kCommandInvitation && broadcaster)
      broadcaster->sessionInvitationSentToTokensShouldBreakBeforeMake(self->uniqueID_, hvx::Value::Array{}, false);
  };
  auto completion = [completionOnMain](int64_t responseCode, const std::optional<HVXError>& error, bool lastCall) {
    if (platform::Queue::main().isCurrent()) {
      completionOnMain(responseCode, error, lastCall);
      return;
    }
    platform::Queue::main().async(
        [completionOnMain, responseCode, error, lastCall] { completionOnMain(responseCode, error, lastCall); });
  };
  account->sendMessageWithSendParametersWillSendBlockCompletionBlock(std::move(parameters), std::move(willSend),
                                                                     std::move(completion));
}

void HVXDSession::sendSessionMessage(const std::optional<hvx::Data>& data) {
  const hvx::ValueDictionary message = sessionMessage(data);
  hvx::logDefault(kSessionLog, "Sending MESSAGE to %@, %@ <%@>", QLLoggingStringForArray(destinations_), uniqueID_,
                  hvx::Value(message));
  _sendMessageWithCommand(message, kCommandMessage);
}

void HVXDSession::_sendReinitiateMessageWithSubcommand(int64_t subcommand) {
  const hvx::ValueDictionary message = reinitiateMessage(subcommand);
  hvx::logDefault(kSessionLog, "Sending REINITIATE (subcommand %@) %@ to %@, %@", subcommand, hvx::Value(message),
                  QLLoggingStringForArray(destinations_), uniqueID_);
  _sendMessageToDestinationsWithCommand(message, destinations_, kCommandReinitiate);
}

}  // namespace hvx::sessions
