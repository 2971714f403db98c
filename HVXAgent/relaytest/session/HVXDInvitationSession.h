#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HVXAgent/relay/api/HVXRelayTestInvitations.h"
#include "HVXAgent/relaytest/api/HVXInvitationPushHandlerListener.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/session/HVXInvitationDeliveryResult.h"
#include "platform/crypto/KeyRef.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXDAccount;
class HVXRelayTestLink;

namespace hvx::relaytest {

class HVXConferencePeerMaps;
class HVXInvitationSessionRegistry;

// One side of a relay test: the invitation protocol's session with one remote party for an
// account, kept by its conference ID in the registry. It answers its account's identity (caller
// URI, the account and certificate for a call type, the caller key), the push topic of a call
// type, and keeps per-conference bookkeeping: the server's session token and call type of each
// conference and the conferences its own initiates made. Each of those three holds at most 21
// conferences: beyond, the oldest entry that is not the session's current conference goes.
// Main queue.
class HVXDInvitationSession final : public ::HVXDInvitationSession,
                                    public std::enable_shared_from_this<HVXDInvitationSession> {
 public:
  using Handler = HVXInvitationPushHandlerListener::Handler;
  static constexpr size_t kMaxConferenceEntriesBeforeEviction = 20;

  // `conferenceIDKey` empty or none: the session's conference ID is a new provisional key
  // (HVXInvitationProvisionalConferenceID). The registry reaches the peer maps, the push token,
  // the invitation delivery and the key pair; the session holds it weakly.
  static std::shared_ptr<HVXDInvitationSession> initWithAccountDestinationsTransportTypeUniqueID(
      const std::optional<std::string>& conferenceIDKey, std::vector<std::string> destinations, int64_t transportType,
      std::string uniqueID, std::weak_ptr<HVXInvitationSessionRegistry> registry);
  // Purges the peer maps of the session's account.
  ~HVXDInvitationSession() override;
  HVXDInvitationSession(const HVXDInvitationSession&) = delete;
  HVXDInvitationSession& operator=(const HVXDInvitationSession&) = delete;

  const std::string& uniqueID() const { return uniqueID_; }
  const std::string& conferenceID() const { return conferenceID_; }
  const std::vector<std::string>& destinations() const { return destinations_; }
  uint32_t sessionID() const { return sessionID_; }
  const std::optional<hvx::ValueDictionary>& callerProperties() const { return callerProperties_; }
  const std::optional<hvx::Data>& remoteBlob() const { return remoteBlob_; }
  void setRemoteBlob(std::optional<hvx::Data> blob) { remoteBlob_ = std::move(blob); }
  const std::shared_ptr<HVXRelayTestLink>& hvxLink() const { return hvxLink_; }
  void setHvxLink(std::shared_ptr<HVXRelayTestLink> link) override { hvxLink_ = std::move(link); }
  bool isActive() const { return active_; }

  // ---- the session API (calling side, called side, end) ----
  // A new session ID, then the relay link's invite data, then an initiate to
  // "HVXInvitationRemoteParty" of `options` (NAT type 132). Nothing without a relay link.
  void sendInvitation(const hvx::ValueDictionary& options) override;
  // The called side: invite data, then an accept to the preference "HVXInvitationRemoteParty"
  // (NAT type 257) with the caller's properties. Nothing without a relay link.
  void acceptInvitation();
  void cancelInvitation() const;
  void declineInviation() const;
  // Inactive, then the relay link stopped.
  void endSession() override;
  // The account's peer maps purged and the completion block dropped: later messages carry none.
  void sessionWillBecomeInactive();
  // The peer's relay update (protocol keys), handed to the link on the main queue.
  void processRelayUpdateFromPerson(const hvx::ValueDictionary& update, const hvx::ValueDictionary& person);
  void setSessionID(uint32_t sessionID) { sessionID_ = sessionID; }
  void setCallerProperties(std::optional<hvx::ValueDictionary> properties) {
    callerProperties_ = std::move(properties);
  }
  void setConferenceID(std::string conferenceID) { conferenceID_ = std::move(conferenceID); }

  // ---- the account's identity ----
  std::optional<std::string> regionID() const;
  std::optional<std::string> profileID() const;
  std::optional<std::string> regionBasePhoneNumber() const;
  std::optional<std::string> regionServerContext() const;
  std::optional<std::string> userID() const;
  std::optional<std::string> phoneNumber() const;
  bool isDeviceRegistered() const;
  bool allowedAsChild() const { return true; }
  std::optional<std::string> callerURI() const;
  std::shared_ptr<HVXDAccount> hvxAccountForCallType(int64_t callType) const;
  std::optional<hvx::Data> callerCertForCallType(int64_t callType) const;
  // Loads the device's registration key once; again on the next call while the credential
  // store awaits its migration.
  hvx::crypto::KeyRef callerPrivateKey();

  // ---- push identity ----
  std::optional<hvx::Data> pushToken() const;
  static std::optional<std::string> topicForCallType(int64_t callType);

  // ---- per-conference bookkeeping ----
  void _setConferenceIDMapForToken(const std::optional<std::string>& conferenceID,
                                   const std::optional<hvx::Data>& sessionToken);
  std::optional<hvx::Data> _mappedSessionTokenForConferenceID(const std::string& conferenceID) const;
  void _setCallTypeForConferenceID(int64_t callType, const std::optional<std::string>& conferenceID);
  int64_t _callTypeForConferenceID(const std::string& conferenceID) const;
  void _setInitiatedConference(const std::optional<std::string>& conferenceID);
  const std::vector<std::string>& initiatedConferences() const { return initiatedConferences_; }
  size_t conferenceIDMapCount() const { return conferenceIDMap_.size(); }
  size_t callTypeMapCount() const { return callTypeMap_.size(); }

  // Whether the invitation delivery is sending or holds an initiate (of any session).
  bool _hasOutgoingInvitationInFlight() const;

  // ---- sending (each runs its chain of checks first, the plain reject aside) ----
  using Properties = std::optional<hvx::ValueDictionary>;
  using PairList = std::optional<hvx::Value::Array>;
  static constexpr int kCancelRetryLimit = 50;
  static constexpr double kCancelRetryDelaySeconds = 0.2;

  void requestVCWithPersonPropertiesConference(const std::string& person, const Properties& properties,
                                               const std::string& conferenceID);
  void respondToVCInvitationWithPersonPropertiesConference(const std::string& person, const Properties& properties,
                                                           const std::string& conferenceID);
  void _sendRejectToPeerIDPeerTokenSessionTokenCallTypeReasonClientInfo(
      const std::optional<std::string>& peerID, const std::optional<hvx::Data>& peerToken,
      const std::optional<hvx::Data>& sessionToken, int32_t callType, int64_t reason,
      const std::optional<hvx::ValueDictionary>& clientInfo);
  void cancelVCRequestWithPersonPropertiesConference(const std::string& person, const Properties& properties,
                                                     const std::string& conferenceID);
  void _cancelVCRequestWithPersonPropertiesConferencePairsToSkipReason(const std::string& person,
                                                                       const Properties& properties,
                                                                       const std::string& conferenceID,
                                                                       const PairList& pairsToSkip,
                                                                       const std::optional<int64_t>& reason);
  void _cancelOtherInvitesForPeerIDSkipPairsPropertiesConferenceReason(const std::optional<std::string>& peerID,
                                                                       const PairList& skipPairs,
                                                                       const Properties& properties,
                                                                       const std::string& conferenceID,
                                                                       const std::optional<int64_t>& reason);
  void sendAVMessageToPersonSessionIDTypeUserInfoConference(const std::string& person, uint32_t sessionID,
                                                            uint32_t type,
                                                            const std::optional<hvx::ValueDictionary>& userInfo,
                                                            const std::string& conferenceID);
  // "MessageDeliveryTimeout" of "com.vexlo.conference" when 1 or more, else the message's own
  // time-out in whole seconds.
  double _messageTimeoutTimeForMessage(const HVXBaseMessage& message) const;
  // What every outgoing message carries; sends it through the invitation delivery.
  void sendWithEnvelope(const std::shared_ptr<HVXInvitationMessage>& message, int64_t callType,
                        HVXMessageUserInfo bookkeeping);
  // The delivery-completion block every message carries while the session is active; made with
  // the session, it holds the session weakly and hands each result to handleDeliveryResult.
  void setDeliveryCompletionBlock(HVXMessageCompletion block) { completionBlock_ = std::move(block); }
  const HVXMessageCompletion& deliveryCompletionBlock() const { return completionBlock_; }
  static HVXMessageCompletion deliveryCompletionBlockForSession(std::weak_ptr<HVXDInvitationSession> session);
  // One delivery result: the success mapping, the initiate's conference fix-up and re-key, its
  // peers, an accept's inline relay request, the failure table with re-registration and the
  // report (logged only).
  HVXInvitationDeliveryResult handleDeliveryResult(const std::shared_ptr<HVXBaseMessage>& message,
                                                   const std::optional<HVXError>& error, int64_t resultCode,
                                                   const std::optional<hvx::ValueDictionary>& response);
  // A delivered accept's relay parameters (protocol keys): translated and handed to the relay
  // link, which allocates; without a link only logged.
  void processInlineRelayInitiateFromPerson(const hvx::ValueDictionary& parameters,
                                            const hvx::ValueDictionary& person);

  // ---- relay control messages (relay ID: the conference ID; person: a display ID) ----
  void relaySendInitateRequestToPerson(const std::string& relayID, const hvx::ValueDictionary& parameters,
                                       const std::string& person);
  void relaySendUpdateToPerson(const std::string& relayID, const hvx::ValueDictionary& parameters,
                               const std::string& person);
  // Held back while any session's relay initiate is in flight: tried again every 0.2 s, at most
  // kCancelRetryLimit times, then dropped with a log line.
  void relaySendCancelToPerson(const std::string& relayID, const hvx::ValueDictionary& parameters,
                               const std::string& person);
  // Whether the invitation delivery is sending or holds a relay initiate (of any session).
  bool _hasOutgoingRelayInitiateInFlight() const;

  // ---- pre-send checks: true lets the message go ----
  bool _checkRegistrationAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
      int64_t action, int32_t callType, const std::string& conferenceID, const std::string& person,
      const Properties& properties) const;
  bool _checkConferenceIDAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
      int64_t action, int32_t callType, const std::string& conferenceID, const std::string& person,
      const Properties& properties) const;
  bool _checkManagedProfileAndFailIfNecessaryActionCallTypeConferenceIDWithPersonProperties(
      int64_t action, int32_t callType, const std::string& conferenceID, const std::string& person,
      const Properties& properties) const;
  bool _checkAliasInfoAndFailIfNecessaryWithActionCallTypeConferenceIDWithPersonProperties(
      int64_t action, int32_t callType, const std::string& conferenceID, const std::string& person,
      const Properties& properties) const;
  // The chain of the relay control messages (actions 7 relay initiate, 8 relay update, 9 relay
  // cancel): registration, managed profile, alias info, bad peer ID, then the conference ID only
  // when no session token is mapped for the conference.
  bool relayControlChecksPassActionCallTypeConferenceIDWithPersonPropertiesPeerID(
      int64_t action, int32_t callType, const std::string& conferenceID, const std::string& person,
      const Properties& properties, const std::optional<std::string>& peerID) const;
  bool _checkForBadPeerIDWithActionCallTypeConferenceIDWithPersonPropertiesPeerID(
      int64_t action, int32_t callType, const std::string& conferenceID, const std::string& person,
      const Properties& properties, const std::optional<std::string>& peerID) const;

  // ---- the pushes the registry hands over (main queue) ----
  // Each answers the error of a client info it cannot read, which the push handler's guard logs.
  using PushResult = HVXInvitationPushHandlerListener::Result;
  // A push that waits for this device's own initiate is handed to the registry again every
  // kRedeliveryDelaySeconds, at most kRedeliveryLimit times; then an initiate or an accept is
  // processed and a reject dropped, each with a log line.
  static constexpr int kRedeliveryLimit = 50;
  static constexpr double kRedeliveryDelaySeconds = 0.2;
  PushResult processInitiatePushWithHandler(const Handler&, const HVXInvitationInitiateArguments&);
  PushResult processAcceptPushWithHandler(const Handler&, const HVXInvitationAcceptArguments&);
  PushResult processRejectPushWithHandler(const Handler&, const HVXInvitationRejectArguments&);
  PushResult processCancelPushWithHandler(const Handler&, const HVXInvitationCancelArguments&);
  PushResult processSendPushWithHandler(const Handler&, const HVXInvitationSendMessageArguments&);
  PushResult processRelayInitiatePushWithHandler(const Handler&, const HVXInvitationRelayInitiateArguments&);
  PushResult processRelayUpdatePushWithHandler(const Handler&, const HVXInvitationRelayUpdateArguments&);
  PushResult processRelayCancelPushWithHandler(const Handler&, const HVXInvitationRelayCancelArguments&);
  // False (logged) when the peer's push token is this device's own.
  bool _checkBadPushToken(const std::optional<hvx::Data>& peerPushToken) const;
  // The waits of pushes now held back for this device's own initiate, by command and conference.
  size_t pendingRedeliveryCount() const { return redeliveries_.size(); }

  // The peer maps of the registry; null once the registry is gone.
  HVXConferencePeerMaps* conferencePeerMaps() const;

  // "HVXDInvitationSession <conference truncated>" for logs.
  std::string description() const;

 private:
  HVXDInvitationSession() = default;
  std::shared_ptr<HVXDAccount> account() const;
  void cancelWithRetry(const std::string& person, const Properties& properties, const std::string& conferenceID,
                       const PairList& pairsToSkip, const std::optional<int64_t>& reason, int attempt);
  std::optional<std::string> accountInfoText(std::string_view key) const;
  // The relay messages' common steps: peer lookup, trace line, checks, token and peer; false when
  // a check refuses.
  bool prepareRelayMessage(HVXInvitationMessage& message, int64_t action, const char* traceFormat,
                           const std::string& relayID, const std::string& person, int64_t* callType);
  void relayCancelWithRetry(const std::string& relayID, const hvx::ValueDictionary& parameters,
                            const std::string& person, int attempt);
  // ---- the incoming pushes' common steps ----
  enum class OwnInvitationWait { proceed, wait, limitReached };
  // Whether a push for the key must wait for this device's own initiate (no conference map knows
  // the key and an initiate is in flight), counting the waits of the command for the key.
  OwnInvitationWait waitForOwnInvitation(HVXInvitationPushCommand command, const std::string& key);
  // The key of a push's conference: its token's hex, or this session's key without a token.
  std::string incomingConferenceKey(const HVXInvitationField& sessionToken) const;
  // Check C: false (the refusal logged with the peer ID and the key) when the conference's peer
  // list has no entry for the peer.
  bool incomingPeerIsListed(const std::optional<std::string>& peerID, const std::string& key,
                            std::string_view refusalFormat) const;
  std::optional<std::string> incomingDisplayID(const std::optional<std::string>& peerID, const std::string& key) const;
  // Check E: false (the always-on refusal logged) when the token is not listed for the peer.
  bool incomingTokenIsListed(const std::optional<hvx::Data>& peerPushToken, const std::optional<std::string>& peerID,
                             const std::string& key) const;
  void incomingRetarget(const std::optional<std::string>& peerID, const std::optional<std::string>& displayID,
                        const std::optional<hvx::Data>& peerPushToken, const std::string& key);
  bool incomingIsInitiator(const std::string& key) const;

  std::string uniqueID_;
  std::string conferenceID_;
  std::vector<std::string> destinations_;
  std::optional<hvx::Data> remoteBlob_;
  std::shared_ptr<HVXRelayTestLink> hvxLink_;
  uint32_t sessionID_ = 0;
  std::optional<hvx::ValueDictionary> callerProperties_;
  // Oldest first: the order of eviction.
  std::vector<std::string> initiatedConferences_;
  std::vector<std::pair<std::string, int64_t>> callTypeMap_;
  std::vector<std::pair<std::string, hvx::Data>> conferenceIDMap_;
  hvx::crypto::KeyRef privateKey_;
  bool privateIdentityLoaded_ = false;
  bool active_ = true;
  HVXMessageCompletion completionBlock_;
  std::weak_ptr<HVXInvitationSessionRegistry> registry_;
  std::map<std::pair<HVXInvitationPushCommand, std::string>, int> redeliveries_;
};

// A conference key made without a conference ID: "ConferenceID:" and a new GUID, which no hex
// reading takes for a session token.
std::string HVXInvitationProvisionalConferenceID();

}  // namespace hvx::relaytest
