#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/globallink/api/HVXGlobalLinkConnectError.h"
#include "HVXAgent/globallink/candidates/HVXNAT64Prefix.h"
#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"
#include "HVXAgent/globallink/nexnat/HVXNexnatMessage.h"
#include "HVXAgent/globallink/pairs/HVXStunCandidatePair.h"
#include "HVXAgent/globallink/support/HVXSimpleUInt16List.h"
#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/HVXSubLinkDelegate.h"
#include "HVXAgent/links/api/LinkEndpoints.h"
#include "HVXAgent/links/api/LinkTraffic.h"
#include "platform/interfaces/LocalInterfaceEnumeration.h"
#include "platform/stun/HVXStunMessage.h"


// Options of startWithOptions (their values are in docs/formats.md).
inline constexpr const char* HVXGlobalLinkOptionDisallowWiFiKey = "HVXGlobalLinkOptionDisallowWiFi";
inline constexpr const char* HVXGlobalLinkOptionDisallowCellularKey = "HVXGlobalLinkOptionDisallowCellular";
inline constexpr const char* HVXGlobalLinkOptionPreferCellularForCallSetupKey =
    "HVXGlobalLinkOptionPreferCellularForCallSetup";
inline constexpr const char* HVXGlobalLinkOptionClientTypeKey = "HVXGlobalLinkOptionClientType";
inline constexpr const char* HVXGlobalLinkOptionEnableSKEKey = "HVXGlobalLinkOptionEnableSKE";
inline constexpr const char* HVXGlobalLinkOptionPreferredAddressFamilyKey = "HVXGlobalLinkOptionPreferredAddressFamily";
inline constexpr const char* HVXGlobalLinkOptionClientUUIDKey = "client-uuid";
// The address family of a link event's side: 1 IPv4, 2 IPv6, 0 other.
inline constexpr const char* HVXGlobalLinkAttributeIPFamilyKey = "HVXGlobalLinkAttributeIPFamilyKey";

// Port ranges of the interface sockets.
inline constexpr uint16_t kHVXGlobalLinkCallStartPort = 16393;
inline constexpr int32_t kHVXGlobalLinkCallPortRange = 10;
inline constexpr uint16_t kHVXGlobalLinkGameStartPort = 16403;
inline constexpr int32_t kHVXGlobalLinkGamePortRange = 70;
// Bytes a received packet needs in front of its data: the tunnel's header plus nothing of the
// global link's own (the channel header is stripped by moving the data start forward).
inline constexpr size_t kHVXGlobalLinkReceiveHeadroom = 15;

// STUN transports of candidates and of the default pair.
enum : int64_t {
  kHVXStunTransportUnknown = 0,
  kHVXStunTransportUDP = 1,
  kHVXStunTransportUDPRelay = 2,
  kHVXStunTransportTCPRelay = 3,
  kHVXStunTransportSSLRelay = 4,
};

// The relay stream framing: the first packet's length in `bytes` (-1 more bytes needed, -2 a
// stream that is neither a known channel nor STUN); `*isChannelData` set for channel data.
int64_t HVXGlobalLinkRelayStreamPacketLength(const HVXSimpleUInt16List& channels, const uint8_t* bytes, size_t length,
                                             bool* isChannelData);

// The relay stream framing as the TCP sub-links take it: the buffered bytes from the read
// position in `data`, all of them counted by `length`.
using HVXGlobalLinkPacketLengthCallback = std::function<int64_t(HVXLinkPacketBuffer* packet, bool* isChannelData)>;

// The four sub-links of one global link and the UDP and TCP operations it needs beyond HVXLink,
// made by the program (which links the link layer's UDP and TCP links) for each new link.
struct HVXGlobalLinkSubLinks {
  std::shared_ptr<HVXLink> udp;     // IPv4 UDP link
  std::shared_ptr<HVXLink> udpv6;   // IPv6 UDP link
  std::shared_ptr<HVXLink> tcp;     // TCP link to relays, plain
  std::shared_ptr<HVXLink> tcpSSL;  // TCP link to relays, TLS record mode
  // Opens the UDP link's socket at `port` (0 any): its usable interface addresses, or none.
  std::function<std::optional<HVXInterfaceAddressList>(HVXLink& udp, uint32_t ipVersion, uint16_t port, bool wantsWiFi,
                                                       bool wantsCellular, const std::array<uint8_t, 16>& clientUUID)>
      openSocket;
  std::function<void(HVXLink& udp)> removeSocket;
  // Whether a TCP link was invalidated (its refusals then leave the buffer with its caller).
  std::function<bool(const HVXLink& tcp)> isInvalidated;
  // Opens a relay connection of a TCP sub-link from the interface (`local`'s port the base of a
  // walk over `portRange` ports) to `remote`; false when it cannot even start. `local` is updated
  // to the address the connection is bound to, which names it in sends and in what it receives.
  // Optional: a link without it cannot use TCP or TLS relays.
  std::function<bool(HVXLink& tcp, uint32_t interfaceIndex, sockaddr_storage* local, uint16_t portRange,
                     const sockaddr* remote, const std::array<uint8_t, 16>& clientUUID)>
      connectTCP;
  // A UDP link's socket (-1 while closed) and the interface addresses of its open socket.
  // Optional: without them an address change finds no address gone and none new.
  std::function<int(const HVXLink& udp)> socketOf;
  std::function<std::optional<HVXInterfaceAddressList>(const HVXLink& udp)> currentInterfaces;
};

// The NAT64 prefixes of an interface, found off the transport thread; `done` runs on the main
// queue with none when discovery failed. Optional: without it no IPv6 interface takes a relay.
using HVXGlobalLinkNAT64Discovery =
    std::function<void(uint32_t interfaceIndex, std::function<void(std::shared_ptr<HVXNAT64Prefix>)> done)>;
using HVXGlobalLinkSubLinkMaker = std::function<HVXGlobalLinkSubLinks(
    const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid, HVXGlobalLinkPacketLengthCallback)>;

// Key material both paired devices hold for the default paired device's control-message key;
// none while there is none.
using HVXGlobalLinkPairingKeyMaterial = std::function<std::optional<hvx::Data>()>;

namespace platform {
class Timer;
}

// Seconds a Connected link waits for the peer's answer to its disconnect.
inline constexpr double kHVXGlobalLinkDisconnectTimeout = 3;
// Seconds between checks of a Connected link's activity.
inline constexpr double kHVXGlobalLinkActivityInterval = 10;
// Seconds between resends of a relay request over UDP, and the age at which it times out.
inline constexpr double kHVXGlobalLinkStunResendInterval = 1;
inline constexpr double kHVXGlobalLinkStunRequestTimeout = 10;
// Seconds a receiver's bound relay pair waits for the session-connected exchange.
inline constexpr int32_t kHVXGlobalLinkSessionConnectedTimeout = 30;

// Interface types (one bit each) and relay link types (local side first) of the extra relay
// allocations of a call.
inline constexpr uint8_t kHVXGlobalLinkInterfaceCellular = 1;
inline constexpr uint8_t kHVXGlobalLinkInterfaceWiFi = 2;
inline constexpr uint8_t kHVXGlobalLinkRelayLinkWW = 1;
inline constexpr uint8_t kHVXGlobalLinkRelayLinkWC = 2;
inline constexpr uint8_t kHVXGlobalLinkRelayLinkCW = 4;
inline constexpr uint8_t kHVXGlobalLinkRelayLinkCC = 8;
// The one link type to add for the types in use and the two sides' interface sets, or 0.
uint8_t HVXGlobalLinkNewRelayLinkType(uint8_t inUse, uint8_t localInterfaces, uint8_t remoteInterfaces);
std::optional<std::string> HVXGlobalLinkLinkTypeMaskToString(uint8_t linkType);
std::string HVXGlobalLinkInterfaceTypeListToString(uint8_t interfaces);
std::string HVXGlobalLinkLinkTypeListToString(uint8_t linkTypes);

// The receiver's accept delay in 1/65536 s (allocbind start minus invitation receipt).
uint32_t HVXGlobalLinkAcceptDelay(double inviteRecvTime, double allocbindStartTime);
// Rewrites an IPv4 address as the IPv6 address the first usable prefix synthesises.
void HVXGlobalLinkSynthesizeIPv6UsingNat64Prefix(const HVXNAT64Prefix* prefix, sockaddr_storage* address);

namespace hvx::globallink {

// A session's global link: its sub-links, pairs, data path and relay sessions (allocbind and
// unallocbind transactions, incoming STUN, re-allocation), the control commands between the two
// ends, NAT discovery, binding checks of the direct pairs and nomination.
class HVXGlobalLink final : public LinkEndpoints<::HVXGlobalLink, LinkEndpointsUnlocked, std::string>,
                            public HVXSubLinkDelegate,
                            public std::enable_shared_from_this<HVXGlobalLink> {
 public:
  static std::shared_ptr<HVXGlobalLink> create(const std::optional<std::string>& deviceUniqueID,
                                               const std::string& cbuuid, const HVXGlobalLinkSubLinkMaker& subLinks,
                                               const HVXGlobalLinkPairingKeyMaterial& pairingKeyMaterial = {});
  ~HVXGlobalLink() override;
  HVXGlobalLink(const HVXGlobalLink&) = delete;
  HVXGlobalLink& operator=(const HVXGlobalLink&) = delete;

  // ---- ::HVXGlobalLink ----
  void startWithOptions(const hvx::ValueDictionary& options) override;
  HVXLinkType defaultLinkType() const override;
  bool hasReachableInterface(int ipVersion) const override;
  void connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
      const HVXGlobalLinkSessionInfo& sessionInfo, std::shared_ptr<const HVXInterfaceAddress> interfaceAddress,
      std::shared_ptr<const HVXNAT64Prefix> nat64Prefix, ErrorHandler completionHandler) override;
  void disconnectWithCompletionHandler(ErrorHandler completionHandler) override;
  void setAcceptedRelaySessionOptions(const std::string& relaySessionID, const hvx::ValueDictionary& options) override;
  void sendSKEData(const hvx::Data& skeData) override;
  void setDefaultUnderlyingLink(int8_t linkID) override;
  void setPacketNotificationFilterUniqueTagIsEnabled(int8_t linkID, uint32_t uniqueTag, bool isEnabled) override;
  void dropIPPacketsPayloadArray(int8_t linkID, const std::vector<hvx::ValueDictionary>& payloadArray) override;
  void updateProtocolQualityOfServiceIsGood(int8_t linkID, bool isGood) override;
  void stopKeepAlive(const std::vector<int8_t>& linkIDs) override;
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* signalRaw, int32_t* signalStrength,
                                                              int32_t* signalGrade) override;
  void handleNetworkAddressChangesHasIPv6AddressChange(bool ipv4Changed, bool ipv6Changed) override;
  void handleCellularRATChange() override;

  // ---- HVXLink ----
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override;
  std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) override;
  hvx::ValueDictionary copyLinkStatsDict() override;
  std::string linkTypeString() const override { return "GlobalLink"; }
  std::string_view linkKey() const override { return kHVXLinkGlobalKey; }
  uint64_t clientLinkType() const override { return defaultLinkType(); }
  HVXLinkState state() const override { return state_; }
  uint64_t headerOverhead() const override;
  void invalidate() override;

  // ---- HVXSubLinkDelegate (of the four sub-links) ----
  // The receive demultiplexer.
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, HVXLinkPacketBuffer* packet,
                                                    const OptionalID& deviceUniqueID,
                                                    const OptionalID& cbuuid) override;

  // ---- pairs ----
  bool _hasConnectedCandidatePair() const;
  std::shared_ptr<HVXStunCandidatePair> _nextConnectedCandidatePair() const;
  bool _hasConnectingRelayCandidatePair() const;
  bool _hasConnectedRelayCandidatePair() const;
  bool _isBetterCandidatePairNewCandidatePair(const HVXStunCandidatePair& current,
                                              const HVXStunCandidatePair& candidate) const;
  void _selectBetterDefaultCandidatePair(const std::shared_ptr<HVXStunCandidatePair>& candidate);
  void _selectDefaultCandidatePair();
  void _updateDefaultCandidatePair(const std::shared_ptr<HVXStunCandidatePair>& pair);
  void _discardCandidatePairsWithOption(bool includeRelay);
  void _discardAllCandidatePairs();
  void _discardNonAcceptedCandidatePairs();
  void _setChannelToCandidatePairLocalAddressRemoteAddressChannelNumber(
      const std::shared_ptr<HVXStunCandidatePair>& pair, const sockaddr* local, const sockaddr* remote,
      uint16_t channelNumber);
  uint32_t _calculateLocalMTUIsCellularIsRelay(bool isIPv6, bool isCellular, bool isRelay) const;
  void _updateCellularMTUFromMonitor(uint32_t mtu);
  void _notifyCandidatePairConnected(const std::string& token);
  void _notifyCandidatePairDisconnected(const std::string& token);
  void _notifyDefaultUnderlyingLinkChangedError(const std::string& token, int32_t errorCode);
  void _notifyLinkDisconnectedWithError(int32_t errorCode);
  // Adds a pair under its token (insertion order is the pairs' order).
  void addCandidatePair(const std::shared_ptr<HVXStunCandidatePair>& pair);
  std::shared_ptr<HVXStunCandidatePair> candidatePairForToken(const std::string& token) const;

  // ---- start ----
  std::shared_ptr<HVXLink> _getLinkStunTransport(int addressFamily, int64_t stunTransport) const;
  int64_t _stunTransportWithSessionInfo(const HVXGlobalLinkSessionInfo& sessionInfo) const;
  size_t _getLinkInformationLinkOK(int64_t stunTransport, bool* linkOK) const;
  void _addSocketAndInterfaceAddressWantsWiFiWantsCellular(uint32_t ipVersion, bool wantsWiFi, bool wantsCellular);
  std::optional<HVXInterfaceAddressList> _createInterfaceAddressArrayWantsWiFiWantsCellular(uint32_t ipVersion,
                                                                                           bool wantsWiFi,
                                                                                           bool wantsCellular);
  void _parseClientUUID(const std::optional<std::string>& uuidText);
  bool _isReachableInterfaceInterfaceIPVersion(const HVXInterfaceAddress& address, int ipVersion) const;

  // ---- relay sessions: connect and disconnect ----
  std::shared_ptr<HVXInterfaceAddress> _selectInterfaceForAllocationStunTransportInterfaceIPVersion(
      const std::string& requestID, int64_t stunTransport, int ipVersion);
  bool _isLocalAddressUsed(const sockaddr* address) const;
  void _callDisconnectCompletionHandler(const std::optional<HVXError>& error);
  void _removePacketNotificationFilter();
  void _sendSessionDisconnectedCommand();
  void setNAT64Discovery(HVXGlobalLinkNAT64Discovery discovery) { nat64Discovery_ = std::move(discovery); }

  // ---- STUN transactions with relay servers ----
  bool _sendStunMessageSourceIfIndexSourceDestinationStunTransport(HVXStunMessage& message, int32_t sourceIfIndex,
                                                                   const sockaddr* source,
                                                                   const sockaddr* destination,
                                                                   int64_t stunTransport);
  void _saveStunRequestToken(const std::shared_ptr<HVXStunMessage>& message, const std::string& token);
  void _removeStunRequest(const std::array<uint8_t, 12>& transactionID);
  double _startTimeForStunRequest(const std::array<uint8_t, 12>& transactionID) const;
  void _sendAllocbindRequestStunMessageIsRealloc(const std::string& token, std::shared_ptr<HVXStunMessage> message,
                                                 bool isRealloc);
  void _sendUnallocbindRequestStunMessage(const std::string& token, std::shared_ptr<HVXStunMessage> message);
  void _sendUnallocbindRequest(const std::string& token) { _sendUnallocbindRequestStunMessage(token, nullptr); }
  // The three response handlers; each returns true.
  struct StunPacketContext {
    OptionalID deviceID;
    uint32_t localIfIndex = 0;
    sockaddr_storage localAddress{};
    sockaddr_storage remoteAddress{};
    std::string token;
    double arrivalTime = 0;
  };
  bool _processAllocbindResponse(const HVXStunMessage& message, const StunPacketContext& context);
  bool _processUnallocbindResponse(const HVXStunMessage& message, const StunPacketContext& context);
  bool _processStunErrorResponse(const HVXStunMessage& message, const StunPacketContext& context);
  void _reportAllocbindEventForMessageTypeDurationTransportLocalRAT(int64_t type, float durationMs, int64_t transport,
                                                                    uint64_t localRAT);

  // ---- incoming STUN ----
  bool _processStunPacketFromDeviceUniqueIDCbuuidArrivalTime(HVXLinkPacketBuffer* packet, const OptionalID& deviceID,
                                                             const OptionalID& cbuuid, double arrivalTime);
  bool _processDataIndication(const HVXStunMessage& message, const StunPacketContext& context);

  // ---- NAT-discovery answers, realloc channel data, nomination, setup time ----
  void _processNexnatResponse(HVXLinkPacketBuffer* packet);
  void _processReallocChannelDataChannelNumber(HVXLinkPacketBuffer* packet, uint16_t channelNumber, double arrivalTime);
  void _nominateCandidatePair(const std::string& token);
  void _reportSessionSetupTime();

  // ---- control commands between the two ends (numbers and saving in docs/formats.md) ----
  // Sends a command or acknowledgement on the token's pair; options are the acknowledgement's
  // attribute values (HVXGlobalLinkAttributeCounterKey).
  void _sendCommandMessageOptionsCandidatePairToken(uint16_t command, const hvx::ValueDictionary& options,
                                                    const std::string& token);
  std::optional<hvx::Data> _createCommandDataOptionsCandidatePair(uint16_t command, const hvx::ValueDictionary& options,
                                                                  HVXStunCandidatePair& pair);
  bool _skipCommandMessageCandidatePairTimeNow(uint16_t command, const HVXStunCandidatePair& pair, double now) const;
  void _saveCommandMessageStunMessageCandidatePairToken(uint16_t command, std::shared_ptr<HVXStunMessage> message,
                                                        const std::string& token);
  std::shared_ptr<HVXStunMessage> _commandMessageCandidatePairToken(uint16_t command, const std::string& token) const;
  void _removeSessionCommandMessageCandidatePairToken(uint16_t command, const std::string& token);
  // False only when the digest check fails.
  bool _processIncomingIndicationDataLengthCandidatePairToken(const uint8_t* data, size_t length,
                                                              const std::string& token);
  void _processCommandConnectedCandidatePairToken(const HVXGlobalLinkMessage& message, const std::string& token);
  void _processCommandDisconnectedCandidatePairToken(const HVXGlobalLinkMessage& message, const std::string& token);
  void _processCommandHeartbeatCandidatePairToken(const HVXGlobalLinkMessage& message, const std::string& token);
  void _processCommandConnectionDataCandidatePairToken(const HVXGlobalLinkMessage& message, const std::string& token);
  void _processCommandNominateCandidatePairToken(const HVXGlobalLinkMessage& message, const std::string& token);
  void _notifyTXSessionConnected(const std::shared_ptr<HVXStunCandidatePair>& pair);
  // The disconnect timer of a disconnecting link: every 3 s until it has fired once (its handler
  // discards every pair and stops it) or the peer's answer stops it.
  void _startDisconnectTimer();
  void _stopDisconnectTimer();
  void _handleDisconnectTimer();
  bool disconnectTimerRunning() const { return disconnectTimer_ != nullptr; }
  // The activity timer: heartbeats after idle time, the release of silent relay pairs and
  // failure 11 after 40 s without any packet.
  void _startActivityTimer();
  void _stopActivityTimer();
  void _handleActivityTimer();
  bool activityTimerRunning() const { return activityTimer_ != nullptr; }
  void setLastIncomingPacketForTesting(double time) { lastIncomingPacket_ = time; }
  void _sendConnectionDataWithRemovedAddressList(const HVXInterfaceAddressList* removed = nullptr);
  // The direct-candidate work: remote candidates, nomination, discovery, binding checks.
  void _processRemoteCandidates(const std::vector<std::shared_ptr<HVXStunCandidate>>& candidates);
  void _updateNominatedCandidatePair(const std::string& token);
  // NAT discovery (settings and timing in docs/formats.md).
  void _startNexnatDiscovery(int64_t stunTransport);
  bool _getNexnatServerAddress();
  double _getNexnatTimeoutValue();
  bool _isNexnatDiscoveryDone() const;
  void _sendNexnatRequestCandidate(std::shared_ptr<HVXNexnatMessage> request,
                                   const std::shared_ptr<HVXStunCandidate>& candidate);
  // Candidate lists and their check pairs.
  void _processNewLocalAddressList(const HVXInterfaceAddressList& added);
  void _processRemovedLocalAddressList(const HVXInterfaceAddressList& removed);
  void _processRemovedRemoteCandidates(const std::vector<std::shared_ptr<HVXStunCandidate>>& removed);
  bool _addCandidateIsRemoteCandidate(const std::shared_ptr<HVXStunCandidate>& candidate, bool isRemote);
  void _addStunCheckPairIsRemoteCandidate(const std::shared_ptr<HVXStunCandidate>& candidate, bool isRemote);
  void _startStunCheck(const std::string& token);
  // Sends or resends a check pair's Binding request; a triggered request inside a running series
  // schedules no resend of its own.
  void _sendBindingRequestStunMessage(const std::string& token, std::shared_ptr<HVXStunMessage> message,
                                      bool scheduleResend);
  bool _processBindingRequest(const HVXStunMessage& message, const StunPacketContext& context);
  bool _processBindingResponse(const HVXStunMessage& message, const StunPacketContext& context);
  // The relay moved the session: false when the indication is refused (codes in docs/formats.md).
  bool _processReallocIndication(const HVXStunMessage& message, const StunPacketContext& context);
  void _processDataOnReallocChannelLocalAddressRemoteAddress(uint16_t channelNumber, const sockaddr* local,
                                                             const sockaddr* remote);
  void _reportQMTReallocIndicationResultTransportLocalRAT(int64_t result, int64_t transport, uint64_t localRAT);
  void _sendSKEDataWithSelectedCandidatePair();
  // Extra relay allocations of an inviting call (the allocator is asked on the main queue).
  void _requestNonUDPRelayAllocationRelaySessionID(int64_t transport, const std::string& relaySessionID);
  void _setupRelayConnectionIfNecessary();
  void _setupRelayConnectionForNetworkAddressChanges();

  // ---- read by tests and reports ----
  bool isPelluxCall() const { return isPelluxCall_; }
  bool useSecureControlMessage() const { return useSecureControlMessage_; }
  bool enableSKE() const { return enableSKE_; }
  bool forceTrexa() const { return forceTrexa_; }
  uint16_t startPort() const { return startPort_; }
  int32_t portRange() const { return portRange_; }
  const std::array<uint8_t, 16>& clientUUID() const { return clientUUID_; }
  const std::optional<hvx::Data>& controlMessageKey() const { return controlMessageKey_; }
  const HVXInterfaceAddressList& interfaceAddresses() const { return interfaceAddressArray_; }
  const std::shared_ptr<HVXLink>& udpLink() const { return subLinks_.udp; }
  const std::shared_ptr<HVXLink>& udpLinkv6() const { return subLinks_.udpv6; }
  const std::shared_ptr<HVXLink>& tcpLink() const { return subLinks_.tcp; }
  const std::shared_ptr<HVXLink>& tcpSSLLink() const { return subLinks_.tcpSSL; }
  HVXSimpleUInt16List& channelNumberList() { return channelNumberList_; }
  HVXSimpleUInt16List& reallocChannelList() { return reallocChannelList_; }
  int8_t defaultLinkID() const { return defaultLinkID_; }
  uint16_t basebandPacketChannelNumber() const { return basebandPacketChannelNumber_; }
  double lastIncomingPacket() const { return lastIncomingPacket_; }
  double lastOutgoingPacket() const { return lastOutgoingPacket_; }
  bool isInvalidated() const { return isInvalidated_; }
  size_t outstandingStunRequestCount() const { return stunRequestToID_.size(); }
  bool hasOutstandingStunRequest(const std::array<uint8_t, 12>& transactionID) const {
    return transcationIDToToken_.count(transactionID) != 0;
  }
  const std::vector<std::pair<std::string, std::shared_ptr<HVXStunCandidatePair>>>& candidatePairs() const {
    return tokenToCandidatePairs_;
  }
  uint8_t protocolVersion() const { return protocolVersion_; }
  const std::string& appName() const { return appName_; }
  size_t deferredReallocIndicationCount() const { return tokenToReallocBlocks_.size(); }
  void setIsInitiatorForTesting(bool isInitiator) { isInitiator_ = isInitiator; }
  void setIsPelluxCallForTesting(bool isCall) { isPelluxCall_ = isCall; }
  void setEnableSKEForTesting(bool enable) { enableSKE_ = enable; }
  void setUseSecureControlMessageForTesting(bool secure) { useSecureControlMessage_ = secure; }
  void setForceTrexaForTesting(bool force) { forceTrexa_ = force; }
  void addLocalCandidateForTesting(std::shared_ptr<HVXStunCandidate> candidate) {
    localCandidateList_.push_back(std::move(candidate));
  }
  void addRemoteCandidateForTesting(std::shared_ptr<HVXStunCandidate> candidate) {
    remoteCandidateList_.push_back(std::move(candidate));
  }
  const std::vector<std::string>& targetedAllocations() const { return targetedAllocations_; }
  bool hasPendingAllocation() const { return hasPendingAllocation_; }
  const std::optional<std::string>& acceptedRelaySessionID() const { return acceptedRelaySessionID_; }
  void setNexnatDiscoveryDoneForTesting(bool done) {
    nexnatDiscoveryDone_ = done;
    nexnatDiscoveryStarted_ = done;
  }
  bool nexnatDiscoveryDone() const { return nexnatDiscoveryDone_; }
  const std::vector<std::shared_ptr<HVXStunCandidate>>& localCandidates() const { return localCandidateList_; }
  const std::vector<std::shared_ptr<HVXStunCandidate>>& remoteCandidates() const { return remoteCandidateList_; }
  size_t stunCheckPairCount() const { return tokenToStunCheckPairs_.size(); }
  std::shared_ptr<HVXStunCandidatePair> stunCheckPairForToken(const std::string& token) const {
    auto found = tokenToStunCheckPairs_.find(token);
    return found == tokenToStunCheckPairs_.end() ? nullptr : found->second;
  }
  // The server-reflexive candidates probes were sent for.
  std::vector<std::shared_ptr<HVXStunCandidate>> nexnatCandidates() const {
    std::vector<std::shared_ptr<HVXStunCandidate>> all;
    for (const auto& [nonce, candidate] : nonceToCandidates_) all.push_back(candidate);
    return all;
  }
  size_t pendingNexnatRequestCount() const {
    size_t pending = 0;
    for (const auto& [nonce, request] : nonceToRequest_) pending += request->status() < 2 ? 1 : 0;
    return pending;
  }
  void setNominateCountForTesting(int32_t count) { nominateCount_ = count; }
  int32_t nominateCount() const { return nominateCount_; }
  int32_t localConnDataCounter() const { return localConnDataCounter_; }
  int32_t remoteConnDataCounter() const { return remoteConnDataCounter_; }
  bool skeComplete() const { return skeComplete_; }
  bool delaySessionConnected() const { return delaySessionConnected_; }
  bool delayedConnData() const { return delayedConnData_; }
  size_t savedCommandCount(const std::string& token) const {
    auto found = tokenToSessionMessages_.find(token);
    return found == tokenToSessionMessages_.end() ? 0 : found->second.size();
  }
  void setStateForTesting(HVXLinkState state) { state_ = state; }
  // The setup milestones (monotonic seconds; 0 unset).
  struct SetupMilestones {
    double inviteSentTime = 0;
    double inviteRecvTime = 0;
    double allocbindStartTime = 0;
    double allocbindEndTime = 0;
    double linkConnectTime = 0;
    double skeStartTime = 0;
    uint32_t acceptDelayU32 = 0;
  };
  void setSetupMilestonesForTesting(const SetupMilestones& milestones) { milestones_ = milestones; }
  const SetupMilestones& setupMilestones() const { return milestones_; }

 private:
  HVXGlobalLink(const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid);
  void createSubLinks(const HVXGlobalLinkSubLinkMaker& maker);
  std::vector<std::shared_ptr<HVXLink>> subLinkList() const;
  void invalidateSubLinks();
  void setState(HVXLinkState state);
  std::string channelKey(const sockaddr* local, const sockaddr* remote, uint16_t channelNumber) const;
  bool isDefaultPath(const HVXStunCandidatePair& pair) const;
  void logSessionSetupTime(double firstClientPacketTime);
  void chainConnectReadyHandler(ErrorHandler handler);
  void _endUnansweredConnect();
  void completeConnectWithError(const ErrorHandler& handler, HVXGlobalLinkConnectError error, const char* description);
  // The stages of a relay session's connect (GlobalLinkRelayConnect.cpp), in their order;
  // RelayConnect carries what one stage hands the next. A stage that answers false has
  // answered the caller (or will, once the NAT64 prefix is known) and ends the connect.
  struct RelayConnect;
  bool _chooseRelayConnectInterface(RelayConnect& connect, std::shared_ptr<const HVXInterfaceAddress> interfaceAddress,
                                    const ErrorHandler& completionHandler);
  bool _findRelayConnectPrefix(RelayConnect& connect, const HVXGlobalLinkSessionInfo& sessionInfo,
                               std::shared_ptr<const HVXNAT64Prefix> nat64Prefix, ErrorHandler& completionHandler);
  void _waitForRelayConnectPrefix(const RelayConnect& connect, const HVXGlobalLinkSessionInfo& sessionInfo,
                                  ErrorHandler completionHandler);
  void _readRelaySessionInfo(const hvx::ValueDictionary& values, RelayConnect& connect);
  void _readRelayConnectRole(const hvx::ValueDictionary& values);
  void _chooseRelayRemoteAddress(const hvx::ValueDictionary& values, RelayConnect& connect);
  void _noteAllocbindStart();
  bool _joinExistingRelaySession(const std::string& relaySessionID, ErrorHandler& completionHandler);
  void _allocateRelayConnection(RelayConnect& connect);
  void _bindRelayPair(const RelayConnect& connect, std::shared_ptr<HVXStunCandidate> remote,
                      ErrorHandler completionHandler);
  void callConnectReadyHandler(const std::optional<HVXError>& error);
  void scheduleStunResend(const std::array<uint8_t, 12>& transactionID, std::function<void(HVXGlobalLink&)> resend);
  void _allocbindTimedOut(const std::shared_ptr<HVXStunCandidatePair>& pair, int64_t type);
  void _unallocbindTimedOut(const std::shared_ptr<HVXStunCandidatePair>& pair);
  std::shared_ptr<HVXStunCandidatePair> stunPacketPairForToken(const std::string& token) const;
  // Main queue: asks the allocator for one more allocation of the session and records its
  // request on the transport thread.
  void updateNexnatDiscoveryDone();
  void requestAdditionalAllocation(const std::string& cbuuid, const std::optional<std::string>& relaySessionID,
                                   bool clearsPendingWithoutRequest);

  HVXGlobalLinkSubLinks subLinks_;
  uint16_t startPort_ = 0;
  int32_t portRange_ = 0;
  uint8_t protocolVersion_ = 0;
  std::string appName_;
  ErrorHandler connectReadyHandler_;
  ErrorHandler disconnectCompletionHandler_;
  bool isPelluxCall_ = false;
  bool forceTrexa_ = false;
  bool disallowWiFi_ = false;
  bool disallowCellular_ = false;
  bool preferCellularForCallSetup_ = false;
  int8_t defaultLinkID_ = 0;
  int32_t defaultSourceIfIndex_ = -1;
  sockaddr_storage defaultSource_{};
  sockaddr_storage defaultDestination_{};
  int64_t defaultStunTransport_ = kHVXStunTransportUnknown;
  std::shared_ptr<HVXLink> defaultLink_;
  uint16_t defaultChannelNumber_ = 0;
  int8_t linkIDCounter_ = 0;
  double lastOutgoingPacket_ = 0;
  double lastIncomingPacket_ = 0;
  double natMappingTimeout_ = 35;
  double firstClientPacketTime_ = 0;
  SetupMilestones milestones_;
  // Pairs by token in insertion order (the order "first" refers to).
  std::vector<std::pair<std::string, std::shared_ptr<HVXStunCandidatePair>>> tokenToCandidatePairs_;
  std::map<int8_t, std::shared_ptr<HVXStunCandidatePair>> linkIDToCandidatePairs_;
  std::map<std::string, std::shared_ptr<HVXStunCandidatePair>> channelToCandidatePairs_;
  HVXSimpleUInt16List channelNumberList_;
  HVXSimpleUInt16List reallocChannelList_;
  HVXInterfaceAddressList interfaceAddressArray_;
  bool isInitiator_ = false;
  bool enableSKE_ = false;
  std::optional<std::string> acceptedRelaySessionID_;
  std::vector<std::shared_ptr<HVXStunCandidatePair>> nonAcceptedTXSessions_;
  bool delayedConnData_ = false;
  bool useSecureControlMessage_ = false;
  std::optional<hvx::Data> controlMessageKey_;
  uint16_t basebandPacketChannelNumber_ = 0;
  HVXLinkState state_ = HVXLinkStateNotReady;
  std::array<uint8_t, 16> clientUUID_{};
  LinkTraffic traffic_;
  bool isInvalidated_ = false;
  // Outstanding STUN requests by transaction ID, and the token of the pair each was sent for.
  std::map<std::array<uint8_t, 12>, std::shared_ptr<HVXStunMessage>> stunRequestToID_;
  std::map<std::array<uint8_t, 12>, std::string> transcationIDToToken_;
  std::map<std::string, std::shared_ptr<HVXStunCandidatePair>> tokenToStunCheckPairs_;
  std::map<std::string, std::function<void()>> tokenToReallocBlocks_;
  std::map<std::string, std::shared_ptr<HVXInterfaceAddress>> requestIDToInterfaces_;
  std::vector<std::string> targetedAllocations_;
  std::unique_ptr<HVXNAT64PrefixCache> nat64PrefixCache_;
  HVXGlobalLinkNAT64Discovery nat64Discovery_;
  std::optional<hvx::Data> softwareData_;
  std::optional<hvx::Data> skeData_;
  bool skeComplete_ = false;
  bool delaySessionConnected_ = false;
  bool hasPendingAllocation_ = false;
  std::shared_ptr<platform::Timer> disconnectTimer_;
  std::map<std::array<uint8_t, 12>, std::shared_ptr<platform::Timer>> stunResendTimers_;
  bool connectReadyHandlerCalled_ = false;
  // Control commands: the saved STUN message per token and command, the pending resend per
  // token and command, and the counters both ends keep.
  std::map<std::string, std::map<uint16_t, std::shared_ptr<HVXStunMessage>>> tokenToSessionMessages_;
  std::map<std::pair<std::string, uint16_t>, std::shared_ptr<platform::Timer>> commandResendTimers_;
  int32_t nominateCount_ = 0;
  int32_t localConnDataCounter_ = 0;
  int32_t remoteConnDataCounter_ = 0;
  bool recvRemoteSKEData_ = false;
  bool nexnatDiscoveryDone_ = false;
  bool nexnatDiscoveryStarted_ = false;
  sockaddr_storage nexnatServer_{};
  float nexnatTimeout_ = 0;
  std::map<uint32_t, std::shared_ptr<HVXNexnatMessage>> nonceToRequest_;
  std::map<uint32_t, std::shared_ptr<HVXStunCandidate>> nonceToCandidates_;
  std::vector<std::shared_ptr<HVXStunCandidate>> localCandidateList_;
  std::vector<std::shared_ptr<HVXStunCandidate>> remoteCandidateList_;
  // The Binding request of each check pair's running series.
  std::map<std::string, std::shared_ptr<HVXStunMessage>> runningBindingChecks_;
  std::shared_ptr<platform::Timer> activityTimer_;
};

// Makes a paired device's peer-to-peer UDP global link (the program's, over its UDP link).
using HVXUDPGlobalLinkMaker = std::function<std::shared_ptr<::HVXUDPGlobalLink>(
    const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid)>;

// The factory halvixd installs: session links of this class, and peer-to-peer UDP links from
// `udpLinks` (none without it).
std::shared_ptr<::HVXGlobalLinkFactory> makeGlobalLinkFactory(HVXGlobalLinkSubLinkMaker subLinks,
                                                               HVXGlobalLinkPairingKeyMaterial pairingKeyMaterial = {},
                                                               HVXUDPGlobalLinkMaker udpLinks = {});
void installGlobalLinkFactory(HVXGlobalLinkSubLinkMaker subLinks,
                              HVXGlobalLinkPairingKeyMaterial pairingKeyMaterial = {},
                              HVXUDPGlobalLinkMaker udpLinks = {});

}  // namespace hvx::globallink
