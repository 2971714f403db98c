// The session's relay connection: the allocation options, the INVITATION sent, the global link
// connected with the allocation's session info and the session's own options, and the relay
// session the peer accepted.
#include <memory>
#include <string>
#include <string_view>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::sessions {

namespace {

// The global link's option keys (docs/formats.md, "Session global link").
constexpr std::string_view kSessionRelayClientTypeKey = "HVXGlobalLinkOptionClientType";
constexpr std::string_view kSessionRelayEnableSKEKey = "HVXGlobalLinkOptionEnableSKE";
constexpr std::string_view kSessionRelayPreferredAddressFamilyKey = "HVXGlobalLinkOptionPreferredAddressFamily";
constexpr std::string_view kSessionRelayDisallowCellularKey = "HVXGlobalLinkOptionDisallowCellular";
constexpr std::string_view kSessionRelayDisallowWiFiKey = "HVXGlobalLinkOptionDisallowWiFi";
constexpr std::string_view kSessionRelayPreferCellularForCallSetupKey = "HVXGlobalLinkOptionPreferCellularForCallSetup";
// Used twice: in the link's session info and in the options passed with an accepted relay session.
constexpr std::string_view kSessionRelayUseSecureControlMessageKey = "HVXGlobalLinkOptionUseSecureControlMessageKey";
constexpr std::string_view kSessionRelayClientUUIDKey = "client-uuid";
// Only one of the two invite times is ever written by this session, chosen by whether it is the
// initiator.
constexpr std::string_view kSessionRelayInviteSentTimeKey = "HVXGlobalLinkOptionInviteSentTimeKey";
constexpr std::string_view kSessionRelayInviteRecvTimeKey = "HVXGlobalLinkOptionInviteRecvTimeKey";
// Goes into the allocation options, not into the link's session info like the keys above.
constexpr std::string_view kSessionRelayAllocateTopicKey = "qai";

// The one guarded setter: a missing value is left out, with the warning naming the dictionary.
void sessionRelaySet(hvx::ValueDictionary& dictionary, std::string_view key, const std::optional<hvx::Value>& value,
                     const char* dictionaryName) {
  // Of the callers here, only the allocation topic can really be missing; the others wrap a plain
  // member, which always gives a value.
  if (!value) {
    hvx::logWarning(kSessionLog, "Warning, missing %@ to add to %s", key, dictionaryName);
    return;
  }
  dictionary.set(std::string(key), *value);
}

}  // namespace

// Goes from the account ID to the account, its service and the service's push topic. A gap at any
// step, or an empty topic, leaves the options empty, with one warning.
hvx::ValueDictionary HVXDSession::_getTrexaAllocateOptions() const {
  hvx::ValueDictionary options;
  std::optional<hvx::Value> topic;
  if (std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance()) {
    std::shared_ptr<HVXDAccount> account = registry->accountWithUniqueID(accountID_);
    std::shared_ptr<HVXDService> service = account ? account->service() : nullptr;
    if (service && !service->pushTopic().empty()) topic = hvx::Value(service->pushTopic());
  }
  sessionRelaySet(options, kSessionRelayAllocateTopicKey, topic, "allocateOptions");
  return options;
}

void HVXDSession::_sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(
    const std::optional<hvx::ValueDictionary>& inviteOptions, const std::optional<hvx::Data>& context,
    bool declineOnError, const std::optional<hvx::Data>& connectionData) {
  std::optional<hvx::ValueDictionary> message = invitationMessage(inviteOptions, context, declineOnError, connectionData);
  if (!message) {
    // The legacy key material could not be drawn: the session has ended (17).
    inviteDestinations_.reset();
    return;
  }
  if (uniqueID_.empty()) return;
  _registerClientChannel();
  if (inviteSentTime_ == 0) inviteSentTime_ = platform::Clock::monotonicNow();
  const Destinations& destinations = inviteDestinations_ ? *inviteDestinations_ : destinations_;
  hvx::logDefault(kSessionLog, "Sending INVITATION to %@, %@ <%@>", QLLoggingStringForArray(destinations), uniqueID_,
                  hvx::Value(*message));
  _sendMessageToDestinationsWithCommand(*message, destinations, kCommandInvitation);
}

// Works on a copy, so the caller's dictionary stays as it was. The session's settings are written
// on top of the allocation's values.
hvx::ValueDictionary HVXDSession::_connectionSessionInfo(const hvx::ValueDictionary& sessionInfo) {
  hvx::ValueDictionary copy = sessionInfo;
  const char* name = "sessionInfoCopy";
  sessionRelaySet(copy, kSessionRelayClientTypeKey, hvx::Value(clientType_), name);
  sessionRelaySet(copy, kSessionRelayEnableSKEKey, hvx::Value(enableSKE_), name);
  sessionRelaySet(copy, kSessionRelayPreferredAddressFamilyKey, hvx::Value(preferredAddressFamily_), name);
  sessionRelaySet(copy, kSessionRelayDisallowCellularKey, hvx::Value(disallowCellularInterface_), name);
  sessionRelaySet(copy, kSessionRelayDisallowWiFiKey, hvx::Value(disallowWifiInterface_), name);
  sessionRelaySet(copy, kSessionRelayPreferCellularForCallSetupKey, hvx::Value(preferCellularForCallSetup_), name);
  sessionRelaySet(copy, kSessionRelayUseSecureControlMessageKey, hvx::Value(useSecureTXControlMessage_), name);
  // Having no client UUID is normal, so it is tested here and skipped without the setter's
  // warning.
  if (clientUUID_) copy.set(std::string(kSessionRelayClientUUIDKey), hvx::Value(*clientUUID_));
  setLinkProtocolSessionInfo(copy);
  // The sent time is the one noted when the invitation first went out.
  if (isInitiator_) {
    sessionRelaySet(copy, kSessionRelayInviteSentTimeKey, hvx::Value(inviteSentTime_), name);
  } else {
    sessionRelaySet(copy, kSessionRelayInviteRecvTimeKey, hvx::Value(inviteRecvTime_), name);
  }
  return copy;
}

void HVXDSession::connectToTXServerWithSessionInfo(const hvx::ValueDictionary& sessionInfo) {
  platform::assertMainQueue();
  if (sessionInfo.empty()) {
    hvx::logDefault(kSessionLog, "missing sessionInfo, bailling connection");
    return;
  }
  HVXGlobalLinkSessionInfo info;
  info.values = _connectionSessionInfo(sessionInfo);
  // The global link reports its events and packets to a session whose data goes straight to its
  // client channel.
  if (useTXDirectly_ || clientType_ == kClientTypeCalling) info.alternateDelegate = weak_from_this();
  std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
  if (!tunnel) return;
  if (reinitiateLinkDisconnecting_) {
    // The receiver's teardown does not wait for its old link to go, and a relay that went away
    // keeps that link disconnecting for many seconds: the new allocation would be handed to it
    // and dropped with it.
    hvx::logDefault(kSessionLog, "Session %@ reinitiate: stopping the old global link for the new allocation",
                    uniqueID_);
    reinitiateLinkDisconnecting_ = false;
    tunnel->stopGlobalLink(uniqueID_);
  }
  const std::weak_ptr<HVXDSession> weak = weak_from_this();
  const bool initiator = isInitiator_;
  tunnel->connectGlobalLinkSessionInfoConnectReadyHandler(
      uniqueID_, info, [weak, initiator](const std::optional<HVXError>& error) {
        std::shared_ptr<HVXDSession> session = weak.lock();
        if (!session) return;
        if (error) {
          if (initiator) {
            hvx::logDefault(kSessionLog, "Session failed with error%@, _isLegacy %@", error->description(),
                            session->isLegacy_ ? "YES" : "NO");
          } else {
            hvx::logDefault(kSessionLog, "Session %@ failed with error %@.", session->uniqueID_, error->description());
          }
          session->_endSessionWithReason(globalLinkErrorToSessionEndReason(error->code()));
          return;
        }
        session->globalLinkConnected_ = true;
        // The link of a reinitiation's new allocation: the session is back.
        session->reinitiateConnectedAgain();
        if (initiator) {
          hvx::logDefault(kSessionLog, "Connect to TX server succeeded, _isLegacy %@", session->isLegacy_ ? "YES" : "NO");
          // A client-channel session started before its link connected kept its connection
          // deadline for this moment.
          if (session->_startsOnClientChannelThroughRelay()) session->_clearConnectionTimeoutTimer();
          return;
        }
        hvx::logDefault(kSessionLog, "Connect to TX server succeeded, open socket.");
        session->openSocketToDevice(session->uniqueID_);
      });
}

void HVXDSession::setAcceptedRelaySession(const std::string& relaySessionID) {
  platform::assertMainQueue();
  if (relaySessionID.empty()) return;
  hvx::logDefault(kSessionLog, "received delayed TX connection %@ for an accepted session", relaySessionID);
  // The pending key-exchange data is read and cleared on the transport thread, where the data
  // bridge writes it.
  const std::weak_ptr<HVXDSession> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak](bool cancelled) {
    std::shared_ptr<HVXDSession> session = cancelled ? nullptr : weak.lock();
    if (!session || !session->skeData_) return;
    const hvx::Data data = *session->skeData_;
    session->skeData_.reset();
    if (session->linkManager_) {
      session->linkManager_->sendSKEDataSkeDataCompletionHandler(
          session->uniqueID_, data, [](const std::optional<HVXError>& error) {
            if (error) hvx::logDefault(kSessionLog, "Retry sendSKEData failed with error: %@. Give up.", error->description());
          });
    }
  });
  hvx::ValueDictionary options;
  sessionRelaySet(options, kSessionRelayUseSecureControlMessageKey, hvx::Value(useSecureTXControlMessage_), "options");
  if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
    tunnel->setAcceptedRelaySessionRelaySessionIDOptions(uniqueID_, relaySessionID, options);
  }
}

}  // namespace hvx::sessions
