#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/pairing/api/HVXClientChannel.h"
#include "HVXAgent/pairing/api/HVXClientChannelManager.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/connection/_HVXSessionConnection.h"
#include "HVXAgent/tunnel/api/HVXSessionPacketTransforms.h"
#include "platform/basesocketpair/HVXBaseSocketPairConnection.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXSessionKeys.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class QLTimer;
class HVXDaemonListenerProtocol;

namespace hvx::sessions {

// One real-time session of one client with one or more destination devices: its fields, its
// creation from the client's or an INVITATION's options with the per-service policy, the
// identity checks, and the network checks made before invitations are sent or offered. Main
// queue unless a method says otherwise.
class HVXDSession final : public ::HVXDSession,
                          public std::enable_shared_from_this<HVXDSession>,
                          public HVXLinkDelegate,
                          public hvx::_HVXSessionConnectionDelegate,
                          public HVXBaseSocketPairConnectionDelegate {
 public:
  // States: 1 new outgoing, 2 new incoming, 3 invited, 4 accepted, 5 started, 6 reinitiating, 7 ended.
  static constexpr uint32_t kStateNewOutgoing = 1;
  static constexpr uint32_t kStateNewIncoming = 2;
  static constexpr uint32_t kStateInvited = 3;
  static constexpr uint32_t kStateAccepted = 4;
  static constexpr uint32_t kStateStarted = 5;
  static constexpr uint32_t kStateReinitiating = 6;
  static constexpr uint32_t kStateEnded = 7;
  // The session commands between the two devices.
  static constexpr int64_t kCommandInvitation = 232;
  static constexpr int64_t kCommandAccept = 233;
  static constexpr int64_t kCommandDecline = 234;
  static constexpr int64_t kCommandCancel = 235;
  static constexpr int64_t kCommandMessage = 236;
  static constexpr int64_t kCommandEnd = 237;
  static constexpr int64_t kCommandReinitiate = 238;
  // The end reason of a session whose legacy key material could not be drawn.
  static constexpr uint32_t kEndReasonEncryptionFailed = 17;
  // The end reasons of a legacy frame that cannot be encrypted (sent) or taken (received).
  static constexpr uint32_t kEndReasonLegacySendFailed = 18;
  static constexpr uint32_t kEndReasonLegacyReceiveFailed = 19;
  // The largest legacy frame taken from the conference, and its marker (LegacyFrames.h).
  static constexpr size_t kLegacyMaxFrameLength = 1472;
  static constexpr uint16_t kLegacyFrameMarker = 0xE000;
  // Client types, from the service.
  static constexpr int64_t kClientTypeOther = 0;
  static constexpr int64_t kClientTypeCalling = 1;
  static constexpr int64_t kClientTypeStream = 2;
  static constexpr int64_t kClientTypeGuardLens = 3;
  static constexpr int64_t kClientTypePhoneVelith = 4;
  // The most sockets a session opens for one device (the main one and hint - 1 extra ones). A
  // peer's invitation and a client's options both set the hint; a larger one counts as absent,
  // as 0 does, since each extra socket is opened and closed one by one on the main queue.
  static constexpr uint64_t kMaxConnectionCountHint = 8;
  static constexpr uint64_t kDefaultConnectionCountHint = 2;
  // The invitation time-outs a client may set (seconds).
  static constexpr int64_t kShortestInviteTimeout = 1;
  static constexpr int64_t kLongestInviteTimeout = 3600;

  using Completion = std::function<void(bool ok)>;
  using Destinations = std::vector<std::string>;  // in the order given, without repeats

  // The session over the account with that unique ID. Never refuses: missing options take their
  // defaults. Tells the controller to recompute critical reliability.
  static std::shared_ptr<HVXDSession> initWithAccountDestinationsOptions(const std::string& accountID,
                                                                       const Destinations& destinations,
                                                                       const hvx::ValueDictionary& options);
  ~HVXDSession() override;
  // The link manager the client's datagrams, their link commands and the key-exchange data go to,
  // on the transport thread; handed in once on the main queue, before the session starts.
  // Without one they go nowhere.
  void setLinkManager(std::shared_ptr<::HVXLinkManager> linkManager) { linkManager_ = std::move(linkManager); }

  // ---- the session api ----
  std::string accountID() const override { return accountID_; }
  void setClientID(const std::optional<std::string>& clientID) override { clientID_ = clientID; }

  // ---- properties ----
  const std::optional<std::string>& clientID() const { return clientID_; }
  const std::string& uniqueID() const { return uniqueID_; }
  const std::string& participantID() const { return participantID_; }
  const std::string& qmtUniqueId() const { return qmtUniqueId_; }
  const Destinations& destinations() const { return destinations_; }
  const std::string& serviceName() const { return serviceName_; }
  const std::string& fromID() const { return fromID_; }
  uint32_t state() const { return state_; }
  bool isInitiator() const { return isInitiator_; }
  bool isLegacy() const { return isLegacy_; }
  bool enableTrexa() const { return enableTrexa_; }
  bool enableSKE() const { return enableSKE_; }
  int64_t clientType() const { return clientType_; }
  int64_t transportType() const { return transportType_; }
  uint32_t peerProtocolVersion() const { return peerProtocolVersion_; }
  uint64_t connectionCountHint() const { return connectionCountHint_; }
  double connectionTimeout() const { return connectionTimeout_; }
  double inviteTimeout() const { return inviteTimeout_; }
  double endSessionTimeout() const { return endSessionTimeout_; }
  double inviteRecvTime() const { return inviteRecvTime_; }
  bool useTXDirectly() const { return useTXDirectly_; }
  bool verboseFunctionalLogging() const { return verboseFunctionalLogging_; }
  bool verbosePerformanceLogging() const { return verbosePerformanceLogging_; }
  double qmtStartTimestamp() const { return qmtStartTimestamp_; }
  bool shouldAssertRealTimeMode() const { return shouldAssertRealTimeMode_; }
  bool disallowCellularInterface() const { return disallowCellularInterface_; }
  bool disallowWifiInterface() const { return disallowWifiInterface_; }
  bool preferCellularForCallSetup() const { return preferCellularForCallSetup_; }
  uint32_t preferredAddressFamily() const { return preferredAddressFamily_; }
  bool disableEncryption() const { return disableEncryption_; }
  bool enableSingleChannelDirectMode() const { return enableSingleChannelDirectMode_; }
  bool alwaysSkipSelf() const { return alwaysSkipSelf_; }
  bool useStunMICheck() const { return useStunMICheck_; }
  bool useSecureTXControlMessage() const { return useSecureTXControlMessage_; }
  const std::optional<std::string>& clientUUID() const { return clientUUID_; }
  int64_t linkProtocol() const { return linkProtocol_; }
  uint32_t reason() const { return reason_; }
  int socketDescriptor() const { return socketDescriptor_; }

  const std::optional<hvx::Data>& remoteBlob() const { return remoteBlob_; }
  void setRemoteBlob(const std::optional<hvx::Data>& blob) { remoteBlob_ = blob; }
  const std::optional<hvx::Data>& localBlob() const { return localBlob_; }
  // The received values, stored unchanged (absent allowed).
  const std::optional<hvx::Value>& trexaSessionToken() const { return trexaSessionToken_; }
  void setTrexaSessionToken(const std::optional<hvx::Value>& value) { trexaSessionToken_ = value; }
  const std::optional<hvx::Value>& remoteUseCloudPairedControlChannel() const {
    return remoteUseCloudPairedControlChannel_;
  }
  void setRemoteUseCloudPairedControlChannel(const std::optional<hvx::Value>& value) {
    remoteUseCloudPairedControlChannel_ = value;
  }
  const std::optional<hvx::Value>& remoteUsePhoneVelithLocalMessage() const {
    return remoteUsePhoneVelithLocalMessage_;
  }
  void setRemoteUsePhoneVelithLocalMessage(const std::optional<hvx::Value>& value) {
    remoteUsePhoneVelithLocalMessage_ = value;
  }
  // The 60 key-material bytes of a legacy session, which the owner fills.
  std::array<uint8_t, kHVXSessionKeyMaterialLength>& keyMaterial() { return keyMaterial_; }
  uint32_t SSRCRecv() const { return SSRCRecv_; }
  void setSSRCRecv(uint32_t value) { SSRCRecv_ = value; }
  uint16_t seqRecvStart() const { return seqRecvStart_; }
  void setSeqRecvStart(uint16_t value) { seqRecvStart_ = value; }

  // ---- identity ----
  std::string description() const;
  // 8703 for a legacy session, 511 otherwise.
  uint32_t _loggingFlags() const { return isLegacy_ ? 8703u : 511u; }
  void _cleanupSessionConnection();
  std::optional<std::string> _acceptedDeviceUniqueID() const;
  std::optional<hvx::Data> _acceptedDeviceToken() const;
  bool _isValidDestination(const std::string& senderID) const;

  // ---- network checks (HVXDSessionChecks.cpp) ----
  static uint32_t globalLinkErrorToSessionEndReason(int64_t errorCode);
  bool isWithDefaultPairedDevice() const;
  bool _destinationIsDefaultPairedDevice(const std::string& destination) const;
  bool _wifiAvailable() const { return (networkAvailabilityFlags_ & 1u) != 0; }
  bool _cellularAvailable() const { return (networkAvailabilityFlags_ & 2u) != 0; }
  bool hasCompletedNetworkAvailabilityCheck() const { return hasCompletedNetworkAvailabilityCheck_; }
  uint64_t networkAvailabilityFlags() const { return networkAvailabilityFlags_; }
  // The completion runs once, on the main queue.
  void runNetworkAvailabilityCheckWithCompletionBlock(Completion completion);
  // The completion runs at most once, on the main queue (the tunnel controller's handlers may
  // come on its thread).
  void runConnectivityCheckWithCompletionBlock(Completion completion);

  // What the availability check would ask the checker for, without starting it.
  struct AvailabilityRequest {
    bool bypass = false;
    uint64_t flags = 0;
    uint64_t options = 0;
    double timeout = 0;
    double wifiTimeout = 0;
  };
  AvailabilityRequest _availabilityRequest();
  // Forgets the process's fixed-interface read, so a test's preferences are read again.
  static void resetFixedDestinationForTesting();

  // ---- session commands (HVXDSessionMessages.cpp, HVXDSessionSend.cpp) ----
  // The three forms of ACCEPT: towards the default paired device, over a relay or the tunnel,
  // and of a legacy session.
  enum class AcceptForm { DefaultPairedDevice, Remote, Legacy };
  // The INVITATION; a legacy one draws its key material, SSRC and start sequence into the
  // session. None when the key material cannot be drawn: the session then ended with reason 17.
  std::optional<hvx::ValueDictionary> invitationMessage(const std::optional<hvx::ValueDictionary>& inviteOptions,
                                                        const std::optional<hvx::Data>& context, bool declineOnError,
                                                        const std::optional<hvx::Data>& connectionData);
  // The ACCEPT of that form; the legacy form draws as the INVITATION does (none, reason 17).
  std::optional<hvx::ValueDictionary> acceptMessage(AcceptForm form, const std::optional<hvx::Data>& context,
                                                    const std::optional<hvx::Data>& connectionData);
  hvx::ValueDictionary declineMessage(const std::optional<hvx::Data>& context) const;
  // RemoteEndReason only when the reason is not 0.
  hvx::ValueDictionary cancelMessage(uint32_t remoteEndReason, const std::optional<hvx::Data>& context) const;
  hvx::ValueDictionary sessionMessage(const std::optional<hvx::Data>& info) const;
  hvx::ValueDictionary endMessage(const std::optional<hvx::Data>& context) const;
  hvx::ValueDictionary reinitiateMessage(int64_t subcommand) const;

  // The one send path: to the session's destinations, or to the set given, split into the
  // default-paired-device part (sent first) and the remote part, each under a fresh GUID.
  void _sendMessageWithCommand(const hvx::ValueDictionary& message, int64_t command);
  void _sendMessageToDestinationsWithCommand(const hvx::ValueDictionary& message, const Destinations& destinations,
                                             int64_t command);
  // One send through the account, end-to-end encrypted, at priority 300, fire-and-forget.
  void _sendSinglePathMessageToDestinationsWithCommandForceLocalDeliveryMessageGUID(const hvx::ValueDictionary& message,
                                                                                   const Destinations& destinations,
                                                                                   int64_t command,
                                                                                   bool forceLocalDelivery,
                                                                                   const std::string& messageGUID);
  // Whether a MESSAGE of a started phone-Velith session also goes over the local link.
  bool _canSendMessageLocallyToDestinationsWithCommand(const hvx::ValueDictionary& message,
                                                       const Destinations& destinations, int64_t command) const;
  // MESSAGE with the client's data; no state is tested.
  void sendSessionMessage(const std::optional<hvx::Data>& data) override;
  void _sendReinitiateMessageWithSubcommand(int64_t subcommand);
  // CANCEL to the set given, or to the session's destinations when none is given.
  void sendCancelInvitationToDestinationsRemoteEndReasonData(const std::optional<Destinations>& destinations,
                                                              uint32_t remoteEndReason,
                                                              const std::optional<hvx::Data>& data);

  void setState(uint32_t state) { state_ = state; }
  uint32_t SSRCSend() const { return SSRCSend_; }
  uint16_t seqSendStart() const { return seqSendStart_; }
  uint16_t seqSend() const { return seqSend_; }

  // ---- metrics (HVXDSessionMetrics.cpp) ----
  // Sessions created on odd GMT days report on the initiator, on even days on the receiver;
  // none created from 23:55 to 00:05 GMT.
  static bool _shouldSubmitMetricsBasedOnDateIsInitiator(double date, bool isInitiator);
  bool _shouldSubmitMetricsForThisSession();
  void submitQMTMetricsForHVXSessionStarted();
  void submitQMTMetricsForHVXSessionInvitationSentWithNumberOfRecipients(const hvx::Value& numberOfRecipients);
  void submitQMTMetricsForHVXSessionInvitationReceived();
  void submitQMTMetricsForHVXSessionCancelSentWithRemoteEndReasonNumberOfRecipients(uint32_t remoteEndReason,
                                                                                    const hvx::Value& numberOfRecipients);
  void submitQMTMetricsForHVXSessionCancelReceived();
  void submitQMTMetricsForHVXSessionDeclineSent();
  void submitQMTMetricsForHVXSessionDeclineReceived();
  void submitQMTMetricsForHVXSessionAcceptSent();
  void submitQMTMetricsForHVXSessionAcceptReceived();
  void submitQMTMetricsForHVXSessionConnected();
  void submitQMTMetricsForHVXSessionReinitiateRequested();
  void submitQMTMetricsForHVXSessionReinitiateStarted();
  void submitQMTMetricsForHVXSessionReinitiateConnected();
  void submitQMTMetricsForHVXSessionCompleted();
  // Legacy sessions only.
  void submitQMTMetricsForHVXSessionWithEndReason(uint32_t reason);
  // Forgets the resolved game-services error keys.
  static void resetMetricsKeysForTesting();

  const std::optional<HVXError>& error() const { return error_; }
  void setError(const std::optional<HVXError>& error) { error_ = error; }
  double sessionDuration() const { return sessionDuration_; }
  double connectDuration() const { return connectDuration_; }

  // ---- the invitation flow (HVXDSessionInvitations.cpp) ----
  // The state is not tested by these: a client's invite, accept or decline runs in any state.
  void sendInvitationWithOptionsDeclineOnError(const std::optional<hvx::ValueDictionary>& options,
                                               bool declineOnError) override;
  void sendInvitationWithDataDeclineOnError(const std::optional<hvx::Data>& data, bool declineOnError) override;
  void _sendInvitationWithOptionsDataDeclineOnError(const std::optional<hvx::ValueDictionary>& options,
                                                    const std::optional<hvx::Data>& data, bool declineOnError);
  void cancelInvitation() override;
  void cancelInvitationWithData(const std::optional<hvx::Data>& data) override;
  void cancelInvitationWithRemoteEndedReasonOverride(uint32_t remoteEndReason) override;
  // Reason 0: no RemoteEndReason. A receiver declines instead.
  void sendCancelInvitationToDestinationsWithData(const std::optional<Destinations>& destinations,
                                                  const std::optional<hvx::Data>& data);
  void acceptInvitation() override;
  void acceptInvitationWithData(const std::optional<hvx::Data>& data) override;
  void _sendAcceptMessageWithContextConnectionData(const std::optional<hvx::Data>& context,
                                                   const std::optional<hvx::Data>& connectionData);
  void declineInvitation() override;
  void declineInvitationWithData(const std::optional<hvx::Data>& data) override;
  double startConnectingDate() const { return startConnectingDate_; }
  bool encryptionInitialized() const { return encryptionInitialized_; }

  // ---- the peer's commands and reinitiation (HVXDSessionIncoming.cpp) ----
  // `throughPairedDevice`: the command came through paired-device delivery (no sender token),
  // the only way the default-paired-device placeholder is a valid sender.
  void receivedAcceptMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                   bool throughPairedDevice = false);
  void receivedDeclineMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                    bool throughPairedDevice = false);
  void receivedCancelMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                   bool throughPairedDevice = false);
  void receivedSessionMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                    bool throughPairedDevice = false);
  void receivedEndMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                bool throughPairedDevice = false);
  void receivedReinitiateMessageFromID(const hvx::ValueDictionary& message, const std::string& originator,
                                       bool throughPairedDevice = false);
  bool _supportsReinitiate() const;
  void _reinitiate();
  // A sender the session may take commands from.
  bool _isValidSender(const std::string& originator, bool throughPairedDevice) const;

  // ---- timers (HVXDSessionTimers.cpp) ----
  void _setInvitationTimeoutTimer();
  void _setConnectionTimeoutTimer();
  void _setEndSessionTimeoutTimer();
  void _clearInvitationTimeoutTimer();
  void _clearConnectionTimeoutTimer();
  void _clearEndSessionTimeoutTimer();
  void _setPacketLossTimer(double seconds);
  void _clearPacketLossTimer();
  void _clearAllTimers();
  // All but the connection timer: the start of a client-channel relay session whose global link
  // has not connected yet keeps its connection deadline.
  void _clearAllTimersButConnection();
  void _inviteTimedOut();
  void _connectionTimedOut();
  void _endSessionTimedOut();
  void _checkPacketLossTime();
  // The deadline of a reinitiation (the connection time-out), on both sides: armed when the
  // initiator starts one, when the receiver asks for one and again at its teardown; it holds past
  // the bring-up until the new global link connects. An initiator's missing disconnect
  // completion is taken as come at the first expiry; a session whose link has not connected
  // again by its deadline ends with reason 6.
  void _setReinitiateTimer();
  void _clearReinitiateTimer();
  void _reinitiateTimedOut();
  // The new global link of a reinitiation connected: its deadline goes and the packet-loss watch
  // starts again. Nothing when no reinitiation waits. Main queue.
  void reinitiateConnectedAgain();
  // Monotonic seconds of the last packet from the global link; 0 before the first. Any thread.
  void setLastPacketTime(double monotonicSeconds) { lastPacketTime_.store(monotonicSeconds); }
  double lastPacketTime() const { return lastPacketTime_.load(); }
  // Which timers are armed (for tests and diagnostics).
  bool hasInviteTimer() const { return inviteTimer_ != nullptr; }
  bool hasConnectionTimer() const { return connectionTimer_ != nullptr; }
  bool hasEndSessionTimer() const { return endSessionTimer_ != nullptr; }
  bool hasPacketLossTimer() const { return packetLossTimer_ != nullptr; }
  bool hasReinitiateTimer() const { return reinitiateTimer_ != nullptr; }

  // ---- relay connection (HVXDSessionRelay.cpp) ----
  // {"qai": the push topic of the account's service} (left out, with a warning, without one).
  hvx::ValueDictionary _getTrexaAllocateOptions() const;
  // The INVITATION built, its client channel registered, the first send time kept, sent as 232
  // to the invitation's destinations; nothing without a unique ID.
  void _sendInvitationMessageWithOptionsContextDataDeclineOnErrorConnectionData(
      const std::optional<hvx::ValueDictionary>& inviteOptions, const std::optional<hvx::Data>& context,
      bool declineOnError, const std::optional<hvx::Data>& connectionData);
  void connectToTXServerWithSessionInfo(const hvx::ValueDictionary& sessionInfo) override;
  // The session info the global link is connected with (the options added to a copy of the
  // allocation's).
  hvx::ValueDictionary _connectionSessionInfo(const hvx::ValueDictionary& sessionInfo);
  void setAcceptedRelaySession(const std::string& relaySessionID) override;
  const std::optional<Destinations>& inviteDestinations() const { return inviteDestinations_; }
  void setInviteDestinations(const std::optional<Destinations>& destinations) { inviteDestinations_ = destinations; }
  double inviteSentTime() const { return inviteSentTime_; }
  // Key-exchange data that could not be sent yet. Transport thread.
  const std::optional<hvx::Data>& skeData() const { return skeData_; }
  void setSkeData(const std::optional<hvx::Data>& data) { skeData_ = data; }

  // ---- sockets (HVXDSessionSockets.cpp) ----
  // The options the tunnel controller opens and closes a socket of the session with.
  hvx::ValueDictionary __socketOptionsForDeviceUniqueIDPushTokenConnectionSuffix(
      const std::string& device, const std::optional<std::string>& deviceUniqueID,
      const std::optional<hvx::Data>& pushToken, const std::optional<std::string>& connectionSuffix) const;
  void openSocketToDevice(const std::string& device);
  void checkAndCallSessionStart();
  // Clears the timers (a client-channel relay session whose global link has not connected keeps
  // its connection deadline), then (once) hands the socket to the clients: state 5 and the start
  // date; a session that can reinitiate starts its packet watch at every call.
  void sessionStartWithSocketDescriptor(int socketDescriptor);
  // A session whose data goes between its client channel and a relay global link (not legacy,
  // not with the default paired device): its start needs no socket, so only the link's connect
  // tells that it connected.
  bool _startsOnClientChannelThroughRelay() const;
  // The clear at that start: all timers, or all but the connection timer while such a session's
  // global link has not connected.
  void _clearTimersForClientChannelStart();
  // Whether its global link's ready handler succeeded. Main queue.
  bool globalLinkConnected() const { return globalLinkConnected_; }
  void closeSocketToDevice(const std::string& device);
  void _checkAndUnassertRealTimeMode();
  void _cleanupTrexaSession();
  bool sessionStartedCalled() const { return sessionStartedCalled_; }
  bool assertedRealTimeMode() const { return assertedRealTimeMode_; }
  uint64_t extraConnectionCount() const { return extraConnectionCount_; }
  size_t extraConnectionsCount() const;

  // ---- the legacy conference connection and client socket (HVXDSessionLegacy.cpp) ----
  const std::shared_ptr<hvx::_HVXSessionConnection>& connection() const { return connection_; }
  const std::shared_ptr<HVXBaseSocketPairConnection>& baseSocketPairConnection() const {
    return baseSocketPairConnection_;
  }
  void connectionDidStartError(const std::shared_ptr<hvx::_HVXSessionConnection>& connection, bool started,
                               const std::optional<HVXError>& error) override;
  void connectionDidStopError(const std::shared_ptr<hvx::_HVXSessionConnection>& connection,
                              const std::optional<HVXError>& error) override;
  // Conference to client: checks and decrypts an E000 frame.
  void connectionReceivedData(const std::shared_ptr<hvx::_HVXSessionConnection>& connection,
                              const hvx::Data& data) override;
  // Client to conference: encrypts into an E000 frame.
  void connectionDidReceiveData(const std::shared_ptr<HVXBaseSocketPairConnection>& connection,
                                const hvx::Data& data) override;
  void setAudioEnabled(bool enabled) override;
  void setMuted(bool muted) override;
  // A conference error: kept (none clears it) unless the session is new (0) or a new incoming one (2).
  void _handleConfluoError(const std::optional<HVXError>& error);
  // Takes over the descriptor.
  void startListeningOnClientSocketIsRawSocket(int socketDescriptor, bool isRawSocket) override;
  void _cleanupSocketPairConnection();
  void setSeqSendForTesting(uint16_t value) { seqSend_ = value; }

  // ---- ending (HVXDSessionTeardown.cpp) ----
  // Records the reason and the end date, clears the timers and tears the session down; the
  // clients hear the end once. A second call keeps the newer reason.
  void _endSessionWithReason(uint32_t reason);
  void endSession() override;
  // The controller's clean-up: no END, the sockets and links released; clients not yet told the
  // end hear it (11 or 12 when the session had not ended).
  void cleanupSession();
  // Ends without a word to anyone: the state becomes ended, the timers are cleared and the links
  // the session asked for are released. For the invitations the controller refuses before
  // offering them (HVXDSession.cpp).
  void _endQuietly();
  // State 7, END (237) to the peers with the client data; a legacy session ends at once (11),
  // another when the end-session timer fires.
  void endSessionWithData(const std::optional<hvx::Data>& data) override;
  void _endSession();
  // Seconds from the start to the end (or now); 0 when never started.
  double currentSessionDuration() const;
  // Seconds from the start of connecting to the start (or now); 0 when connecting never began.
  double currentConnectDuration() const;
  double startDate() const { return startDate_; }
  double endDate() const { return endDate_; }
  void setStartConnectingDate(double date) { startConnectingDate_ = date; }
  // The delay after the teardown before a phone-Velith session's peer is removed and unlocked.
  static constexpr double kPhoneVelithPeerRemovalDelay = 5;

  // ---- client notices and preferences (HVXDSessionClientNotices.cpp) ----
  // sessionEnded:withReason:error: to the clients, once per session, and state 7. A path that
  // marks the session ended first (the client's END, the controller's clean-up) is still told
  // when its end comes.
  void _notifyClientsSessionStopped();
  void setPreferences(const hvx::ValueDictionary& preferences) override;
  void _setLinkProtocol(const std::optional<std::string>& linkProtocol);
  void setLinkProtocolSessionInfo(hvx::ValueDictionary& sessionInfo) const;
  void setInviteTimeout(int64_t seconds) override;
  static void _resetPreferences(const std::string& serviceName);
  uint16_t relayPort() const { return relayPort_; }

  // ---- the client channel (HVXDSessionClientChannel*.cpp, HVXDSessionLinkEvents.cpp) ----
  // End reasons of the client channel: it cannot be served (no metadata on the direct path, too
  // many overflows), it reported a read error, the tunnel socket took no write, and a channel of
  // transport type 1 offered to the socket path.
  static constexpr uint32_t kEndReasonClientChannelUnusable = 20;
  static constexpr uint32_t kEndReasonClientChannelReadError = 11;
  static constexpr uint32_t kEndReasonTunnelSocketWriteFailed = 15;
  static constexpr uint32_t kEndReasonClientChannelTransportType = 23;
  // Items a channel's cache holds before an overflow, overflows before the channel is closed,
  // bytes read from a tunnel socket per datagram.
  static constexpr size_t kClientChannelCacheLimit = 40;
  static constexpr int32_t kClientChannelOverflowLimit = 160;
  static constexpr int32_t kClientChannelOverflowLogInterval = 20;
  static constexpr size_t kTunnelSocketReadBytes = 2000;

  // Registers "session:" + the unique ID with the client channel manager, naming the owning
  // client process when the session has one. Main queue.
  void _registerClientChannel();
  // The process of the client that set the session up: only it may take the session's channel.
  void setClientProcess(pid_t pid, uint64_t startTime) override { clientOwner_ = HVXClientChannelOwner{pid, startTime}; }
  const std::optional<HVXClientChannelOwner>& clientOwner() const { return clientOwner_; }
  // The manager's connect handler: joins the client's channel to the direct path or to the next
  // unclaimed tunnel socket. Main queue.
  void clientChannelDidConnect(const std::shared_ptr<::HVXClientChannel>& channel);
  // One packet (or none) and metadata (or none) towards the client, cached in order while the
  // channel cannot take them. The caller keeps the packet buffer. Transport thread.
  void writeToClientChannelPacketBufferMetaDataMetadataSize(std::shared_ptr<::HVXClientChannel> channel,
                                                           const HVXLinkPacketBuffer* packetBuffer,
                                                           const uint8_t* metadata, uint32_t metadataSize);
  // Writes the channel's cached items in order → true when none is left. Transport thread.
  bool _checkAndSendCachedDataForClient(const std::shared_ptr<::HVXClientChannel>& channel);
  // Bridges a tunnel socket (which stays the session's) and a client channel. Transport thread.
  void _connectSocketDescriptorToClientChannel(int socketDescriptor, const std::shared_ptr<::HVXClientChannel>& channel);
  // Joins a channel to the global link: each datagram the client writes goes to the link.
  // Transport thread.
  void _connectTXDirectlyToClientChannel(const std::shared_ptr<::HVXClientChannel>& channel);
  // The direct path's handler of one client datagram: runs its metadata's commands, stamps the
  // link ID and traffic class and hands the packet to the global link. Takes the buffer.
  // Transport thread.
  bool handleDirectClientDatagram(HVXLinkPacketBuffer* packetBuffer, const uint8_t* metadata, uint32_t metadataSize,
                                  const std::optional<HVXError>& error);
  // The internal builds' flood tests of a channel. Main queue.
  void _checkAndRunClientChannelTests(const std::shared_ptr<::HVXClientChannel>& channel);
  // The channel the session writes to (a placeholder until the client connects). Transport thread.
  const std::shared_ptr<::HVXClientChannel>& clientChannel() const { return clientChannel_; }
  uint64_t connectionClaimed() const { return connectionClaimed_; }

  // The global link's events, of which the session is the alternate delegate. Transport thread.
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID& deviceUniqueID,
                                             const OptionalID& cbuuid) override;
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, const OptionalID& deviceUniqueID,
                                                const OptionalID& cbuuid) override;
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, HVXLinkPacketBuffer* packet,
                                                    const OptionalID& deviceUniqueID, const OptionalID& cbuuid) override;
  void linkDidReceiveSKEData(const std::shared_ptr<HVXLink>& link, const hvx::Data& skeData) override;
  void linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(const std::shared_ptr<HVXLink>& link, int8_t linkID,
                                                                   const hvx::ValueDictionary& localAttributes,
                                                                   const hvx::ValueDictionary& remoteAttributes) override;
  void linkDidDisconnectUnderlyingLinkID(const std::shared_ptr<HVXLink>& link, int8_t linkID) override;
  void linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(const std::shared_ptr<HVXLink>& link,
                                                                       bool succeeded,
                                                                       int8_t currentDefaultLinkID) override;
  void linkDidRATChange(const std::shared_ptr<HVXLink>& link, uint8_t radioAccessTechnology) override;
  void linkDidCellularMTUChange(const std::shared_ptr<HVXLink>& link, uint16_t mtu) override;
  void linkDidReceiveReportEvent(const std::shared_ptr<HVXLink>& link, const hvx::ValueDictionary& event) override;
  // The answer to a client's cellular signal query. Transport thread.
  void didReceiveCurrentCellularSignalRawSignalStrengthSignalGrade(int32_t signalRaw, int32_t signalStrength,
                                                                  int32_t signalGrade);

  HVXDSession() = default;

 private:
  void applyOptions(const hvx::ValueDictionary& options);
  void applyServicePolicy(const std::string& serviceIdentifier);
  // Draws the legacy key material, SSRC and start sequence into the session and adds them to
  // the message; false (the session ended with reason 17) when the random source fails.
  bool addLegacyKeyMaterial(hvx::ValueDictionary& message);
  hvx::ValueDictionary commonMessage() const;
  // A socket's open completion: `index` -1 the main socket, else the extra socket's.
  void socketOpened(int64_t index, const hvx::ValueDictionary& options, int socket, const std::optional<HVXError>& error);

  std::optional<std::string> clientID_;
  std::shared_ptr<::HVXLinkManager> linkManager_;
  std::string uniqueID_;
  std::string participantID_;
  std::string accountID_;
  Destinations destinations_;
  std::string serviceName_;
  std::string fromID_;
  uint32_t state_ = 0;
  bool isInitiator_ = true;
  bool isLegacy_ = false;
  bool enableTrexa_ = false;
  bool enableSKE_ = false;
  bool startedUDPGlobalLink_ = false;
  int64_t clientType_ = kClientTypeOther;
  int64_t transportType_ = 0;
  uint32_t peerProtocolVersion_ = 0;
  uint64_t connectionCountHint_ = 2;
  double connectionTimeout_ = 0;
  double inviteTimeout_ = 0;
  double endSessionTimeout_ = 0;
  double inviteRecvTime_ = 0;
  bool useTXDirectly_ = false;
  bool verboseFunctionalLogging_ = false;
  bool verbosePerformanceLogging_ = false;
  bool shouldAssertRealTimeMode_ = false;
  bool disallowCellularInterface_ = false;
  bool disallowWifiInterface_ = false;
  bool preferCellularForCallSetup_ = false;
  uint32_t preferredAddressFamily_ = 0;
  bool disableEncryption_ = false;
  bool enableSingleChannelDirectMode_ = false;
  bool alwaysSkipSelf_ = false;
  bool useStunMICheck_ = false;
  bool useSecureTXControlMessage_ = false;
  std::optional<std::string> clientUUID_;
  int64_t linkProtocol_ = 2;
  uint32_t reason_ = 0;
  int socketDescriptor_ = -1;
  std::optional<HVXError> error_;
  // Set by the teardown; read by the completed and ended reports.
  double sessionDuration_ = 0;
  double connectDuration_ = 0;
  std::string qmtUniqueId_;
  double qmtStartTimestamp_ = 0;
  std::optional<hvx::Data> remoteBlob_;
  std::optional<hvx::Data> localBlob_;
  std::optional<hvx::Value> trexaSessionToken_;
  std::optional<hvx::Value> remoteUseCloudPairedControlChannel_;
  std::optional<hvx::Value> remoteUsePhoneVelithLocalMessage_;
  std::array<uint8_t, kHVXSessionKeyMaterialLength> keyMaterial_{};
  uint32_t SSRCRecv_ = 0;
  uint16_t seqRecvStart_ = 0;
  uint32_t SSRCSend_ = 0;
  uint16_t seqSendStart_ = 0;
  uint16_t seqSend_ = 0;
  bool hasCompletedNetworkAvailabilityCheck_ = false;
  uint64_t networkAvailabilityFlags_ = 0;

  // The invitation flow and the peer's commands.
  void _receivedReinitiateRequestMessageFromID(const hvx::ValueDictionary& message, const std::string& originator);
  void _receivedReinitiateTeardownMessageFromID(const hvx::ValueDictionary& message, const std::string& originator);
  void _receivedReinitiateTeardownAckMessageFromID(const hvx::ValueDictionary& message, const std::string& originator);
  void _receivedReinitiateBringupMessageFromID(const hvx::ValueDictionary& message, const std::string& originator);
  void _receivedReinitiateBringupAckMessageFromID(const hvx::ValueDictionary& message, const std::string& originator);
  // Stops the global link and asks the receiver to tear down, once per reinitiation.
  void finishInitiatorTeardown();
  void requestRelayAllocation();
  // Sends to the clients of the account's service holding the entitlement.
  void tellSessionClients(std::string_view entitlement,
                          const std::function<void(const std::shared_ptr<HVXDaemonListenerProtocol>&)>& tell);
  // The deadline timers: flag cleared at once, the timer replaced on the main queue.
  void armDeadlineTimer(std::shared_ptr<QLTimer> HVXDSession::*timer, std::atomic<bool> HVXDSession::*cleared,
                        double HVXDSession::*duration, const char* name, const char* logFormat,
                        void (HVXDSession::*expiry)());
  void clearDeadlineTimer(std::shared_ptr<QLTimer> HVXDSession::*timer, std::atomic<bool> HVXDSession::*cleared,
                          const char* logText);

  // Sets up the legacy packet transform from the combined key material in `keyMaterial_`,
  // then clears it; false when the set-up fails.
  bool setUpLegacyPacketTransform(bool initiatorRole);
  void createLegacyConnection();
  // The connection's start error handler: the error goes to _handleConfluoError on main.
  hvx::_HVXSessionConnection::ErrorHandler legacyStartErrorHandler();

  std::shared_ptr<hvx::_HVXSessionConnection> connection_;
  std::unique_ptr<HVXSessionPacketTransform> encryptionState_;
  std::shared_ptr<HVXBaseSocketPairConnection> baseSocketPairConnection_;

  bool encryptionInitialized_ = false;
  std::shared_ptr<QLTimer> inviteTimer_;
  std::shared_ptr<QLTimer> connectionTimer_;
  std::shared_ptr<QLTimer> endSessionTimer_;
  std::shared_ptr<QLTimer> packetLossTimer_;
  std::shared_ptr<QLTimer> reinitiateTimer_;
  std::atomic<bool> inviteTimerCleared_{true};
  std::atomic<bool> connectionTimerCleared_{true};
  std::atomic<bool> endSessionTimerCleared_{true};
  std::atomic<bool> reinitiateTimerCleared_{true};
  std::atomic<double> lastPacketTime_{0};
  double reinitiateTimeout_ = 0;
  // Bumped at each reinitiation, so a late disconnect completion of an earlier one does nothing.
  uint64_t reinitiateGeneration_ = 0;
  bool reinitiateTeardownSent_ = false;
  // The receiver's old global link is still disconnecting after its teardown.
  bool reinitiateLinkDisconnecting_ = false;
  // The clients were told the end (or the session ended before any client knew of it).
  bool endTold_ = false;

  // The relay connection, sockets and teardown. Dates are wall-clock seconds, 0 when unset.
  std::optional<Destinations> inviteDestinations_;
  double inviteSentTime_ = 0;
  std::optional<hvx::Data> skeData_;
  uint16_t relayPort_ = 0;
  double startConnectingDate_ = 0;
  double startDate_ = 0;
  double endDate_ = 0;
  bool sessionStartedCalled_ = false;
  bool globalLinkConnected_ = false;
  bool assertedRealTimeMode_ = false;
  uint64_t extraConnectionCount_ = 0;
  mutable std::mutex extraConnectionsLock_;
  std::map<uint64_t, int> extraConnections_;

  // The client channel. `clientChannel_` and `bridgedSockets_` belong to the transport thread,
  // `connectionClaimed_` and `clientOwner_` to the main queue.
  // Whether a link event may reach a client channel (the direct path); logs the refusal.
  bool linkEventHasClientChannel(const char* eventName) const;
  void writeLinkEvent(const uint8_t* metadata, uint32_t metadataSize);
  void postEndSessionWithReason(uint32_t reason);
  bool bridgedSocketOpen(int socketDescriptor) const;
  // Posts the descriptors' close to the transport thread, after they stop being bridged.
  void closeSocketsOnTransportThread(std::vector<int> descriptors);
  std::shared_ptr<::HVXClientChannel> clientChannel_;
  std::vector<int> bridgedSockets_;
  uint64_t connectionClaimed_ = 0;
  std::optional<HVXClientChannelOwner> clientOwner_;
};

}  // namespace hvx::sessions
