#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/LinkEndpoints.h"
#include "HVXAgent/links/api/LinkTraffic.h"
#include "HVXAgent/relay/api/HVXRelayTestLink.h"
#include "HVXAgent/relay/support/HVXRelayUDPSubLink.h"
#include "platform/base/UniqueFunction.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/interfaces/LocalInterfaceEnumeration.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

class HVXStunMessage;
class HVXDInvitationSession;
namespace platform {
class Timer;
}

namespace hvx::relay {

// A link to one peer through a TURN-style relay server over a UDP socket of its own, for the
// relay-test invitation sessions: it probes the NAT (the 16-byte Nexnat exchange), hands out a
// connection blob with the external address, allocates at this device's relay, binds the
// channel to the peer, refreshes both every 30 s, carries channel data and releases the
// allocation on stopLink. Requests are resent every 0.5 s and given up after 5 s; an Allocate or
// ChannelBind of the set-up given up releases the allocation and ends the link.
//
// The session's calls, the probe, requests, timers and responses run on the main queue; the
// UDP link hands datagrams up on the transport thread, where channel data goes to the
// delegate. Responses are taken only from the relay server, Nexnat answers only from the
// NAT-discovery server.
class HVXUDPRelayLink : public LinkEndpoints<HVXLink>,
                        public HVXLinkDelegate,
                        public HVXRelayTestLink,
                        public std::enable_shared_from_this<HVXUDPRelayLink> {
 public:
  // Relay states.
  enum RelayState : int64_t {
    kRelayCreated = 0,
    kRelayProbing = 1,
    kRelayInviteReady = 2,
    kRelayAllocating = 3,
    kRelayAllocated = 4,
    kRelayBinding = 5,
    kRelayBound = 6,
    kRelayStopping = 7,
    kRelayDiscarded = 8,
  };
  using InviteDataHandler = hvx::UniqueFunction<void(const std::optional<hvx::ValueDictionary>&,
                                                     const std::optional<HVXError>&)>;
  using AllocationHandler = hvx::UniqueFunction<void(const std::optional<hvx::ValueDictionary>&,
                                                     const std::optional<HVXError>&)>;
  using CancelHandler = hvx::UniqueFunction<void()>;

  static constexpr uint16_t kAllocateRequest = 0x0003;
  static constexpr uint16_t kRefreshRequest = 0x0004;
  static constexpr uint16_t kChannelBindRequest = 0x0009;
  static constexpr uint16_t kAllocateSuccess = 0x0103;
  static constexpr uint16_t kRefreshSuccess = 0x0104;
  static constexpr uint16_t kChannelBindSuccess = 0x0109;
  static constexpr uint16_t kAllocateError = 0x0113;
  static constexpr uint16_t kRefreshError = 0x0114;
  static constexpr uint16_t kChannelBindError = 0x0119;
  static constexpr double kResendInterval = 0.5;
  static constexpr double kGiveUpSeconds = 5.0;
  static constexpr double kRefreshInterval = 30.0;
  static constexpr int32_t kLifetimeSeconds = 60;
  // The preference of "com.vexlo.hvx" holding the NAT-discovery server's dotted IPv4 address.
  static constexpr const char* kNexnatServerAddressKey = "HVXNexnatServerAddress";

  // The socket comes from `makeSubLink`; null when it makes none.
  static std::shared_ptr<HVXUDPRelayLink> initWithDeviceUniqueIDCbuuid(const HVXRelayUDPSubLinkMaker& makeSubLink,
                                                                    std::optional<std::string> deviceUniqueID,
                                                                       std::optional<std::string> cbuuid);
  ~HVXUDPRelayLink() override;

  // ---- the relay-test session's side (main queue) ----
  bool createInviteDataWithParticipantIDCallIDCompletionHandler(const std::string& participantID,
                                                                const uint32_t* callID, InviteDataHandler handler);
  bool processRelayRequestResponseWithDictionaryCompletionHandler(const std::optional<hvx::ValueDictionary>& dictionary,
                                                                  AllocationHandler handler);
  bool processRelayUpdateWithDictionary(const std::optional<hvx::ValueDictionary>& dictionary) override;
  bool processRelayParameters(const hvx::ValueDictionary& parameters, Callback handler) override {
    return processRelayRequestResponseWithDictionaryCompletionHandler(parameters, AllocationHandler(std::move(handler)));
  }
  bool requestInviteData(const std::string& participantID, uint32_t callID, Callback handler) override {
    return createInviteDataWithParticipantIDCallIDCompletionHandler(participantID, &callID,
                                                                    InviteDataHandler(std::move(handler)));
  }
  void stopLink() override;
  // Starts the relay test as caller or callee ("HVXInvitationRemoteParty", "HVXInvitationRole").
  void startRelayTest();
  // Ends the session of this link's conference and removes it; before the conference is known
  // (the initiate not yet delivered), ends the session the caller's start made.
  void stopRelayTest();
  // Channel data to the peer; only while the channel is bound.
  HVXLinkSendResult sendDataToDeviceID(const hvx::Data& data, const std::optional<std::string>& deviceID);
  // The relay test's data to the peer, again every 10 s until the link stops: DA 07, the channel
  // number (big-endian) and the CBUUID's text, to the CBUUID.
  void sendTestData();
  static constexpr double kTestDataInterval = 10.0;

  const std::optional<std::string>& conferenceID() const { return conferenceID_; }
  void setConferenceID(std::optional<std::string> conferenceID) override { conferenceID_ = std::move(conferenceID); }
  void setCancelHandler(CancelHandler handler) { cancelHandler_ = std::move(handler); }
  const std::optional<std::string>& participantID() const { return participantID_; }
  const std::optional<HVXSockAddrWrapper>& relayLocalAddress() const { return relayLocalAddress_; }
  void setRelayLocalAddress(std::optional<HVXSockAddrWrapper> address) { relayLocalAddress_ = std::move(address); }
  const std::optional<HVXSockAddrWrapper>& relayServerAddress() const { return relayServerAddress_; }
  void setRelayServerAddress(std::optional<HVXSockAddrWrapper> address) {
    relayServerAddress_ = std::move(address);
    publishServers();
  }
  const std::optional<HVXSockAddrWrapper>& nexnatServerAddress() const { return nexnatServerAddress_; }
  uint32_t callID() const { return callID_; }
  uint16_t channelNumber() const { return channelNumber_; }
  int64_t relayState() const { return relayState_; }
  const hvx::ValueDictionary& requestResponseDictionary() const { return requestResponseDictionary_; }
  const HVXInterfaceAddressList& interfaces() const { return interfaceIPv4AddressArray_; }
  // TURN requests remembered: sent, and neither answered nor past their 5 s.
  size_t pendingRequestCount() const { return stunReqToTransID_.size(); }

  // ---- HVXLink ----
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override;
  std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) override;
  hvx::ValueDictionary copyLinkStatsDict() override;
  std::string linkTypeString() const override { return "UDPRelay"; }
  std::string_view linkKey() const override { return kHVXLinkNoneKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override;
  uint64_t headerOverhead() const override { return headerOverhead_; }
  void start() {}
  void invalidate() override;

  // ---- HVXLinkDelegate, for the UDP link ----
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                             const OptionalID&) override;
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                const OptionalID&) override;
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, HVXLinkPacketBuffer* packet,
                                                    const OptionalID& deviceUniqueID,
                                                    const OptionalID& cbuuid) override;

 private:
  struct Request {
    uint16_t type = 0;
    bool sendItNow = false;
    hvx::Data bytes;
    double startTime = 0;
    uint64_t generation = 0;
    bool settled = false;  // counts as answered: sent no more, forgotten when its time is up
  };
  // The relay's parameters give the Allocate and the ChannelBind the same transaction ID, so a
  // request is known by its type and its ID: an answer settles only the request it answers.
  using RequestKey = std::pair<uint16_t, hvx::Data>;

  HVXUDPRelayLink(std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid);

  void startNexnatRequest();
  void sendNexnatRound(hvx::Data bytes, std::shared_ptr<HVXInterfaceAddress> interface, double startTime);
  bool processNexnatPacket(const hvx::Data& bytes);
  void createInviteData();
  // Binds the channel to the peer of updateDictionary_.
  void bindChannel();
  void startRelayRequestWithTypeLifeTime(uint16_t type, int32_t lifeTime);
  void sendRelayRequestRound(const RequestKey& key, uint64_t generation);
  // An Allocate or ChannelBind of the set-up given up unanswered: the link is released.
  void setupRequestTimedOut(uint16_t type);
  bool requestAnswered(const Request& request) const;
  bool processStunPacket(const hvx::Data& bytes);
  bool processAllocateResponse(const HVXStunMessage& message);
  bool processChannelBindResponse(const HVXStunMessage& message);
  bool processRefreshResponse(const HVXStunMessage& message);
  void startRelayRefreshTimer();
  void refreshTick();
  void discard(const char* why);
  void tellDelegateConnected();
  bool fromAddress(const HVXLinkPacketBuffer* packet, const std::optional<HVXSockAddrWrapper>& address) const;
  HVXLinkPacketBuffer* requestBuffer(const hvx::Data& bytes) const;
  // Copies the two server addresses for the transport thread's source checks.
  void publishServers();

  std::shared_ptr<HVXRelayUDPSubLink> udpLink_;
  InviteDataHandler inviteDataHandler_;
  AllocationHandler allocationHandler_;
  CancelHandler cancelHandler_;
  HVXInterfaceAddressList interfaceIPv4AddressArray_;
  std::optional<HVXSockAddrWrapper> nexnatServerAddress_;
  std::atomic<int64_t> relayState_{kRelayCreated};
  std::optional<std::string> participantID_;
  uint32_t callID_ = 0;
  uint16_t channelNumber_ = 0;
  std::optional<HVXSockAddrWrapper> relayLocalAddress_;
  uint32_t relayLocalInterfaceIndex_ = 0;
  std::optional<HVXSockAddrWrapper> relayServerAddress_;
  hvx::ValueDictionary requestResponseDictionary_;
  bool hasRequestResponse_ = false;
  hvx::ValueDictionary updateDictionary_;
  std::unordered_map<uint32_t, std::shared_ptr<HVXInterfaceAddress>> nexnatRequestDictionary_;
  std::map<RequestKey, Request> stunReqToTransID_;
  uint64_t nextGeneration_ = 1;
  std::shared_ptr<platform::Timer> refreshTimer_;
  double nextRefreshTime_ = 0;
  bool alloclRefreshDone_ = false;
  bool allocateAnswered_ = false;  // the current request response's Allocate succeeded
  bool updateHeld_ = false;        // the peer's update came before the relay parameters
  bool channelRefreshDone_ = false;
  bool disconnectReported_ = false;
  std::atomic<uint64_t> headerOverhead_{0};
  SharedLinkTraffic traffic_;  // counted on more than one thread; no report interval until the first report
  std::optional<std::string> conferenceID_;
  std::weak_ptr<HVXDInvitationSession> relayTestSession_;
  std::mutex serversLock_;
  std::optional<HVXSockAddrWrapper> receivedRelayServer_;
  std::optional<HVXSockAddrWrapper> receivedNexnatServer_;
};

}  // namespace hvx::relay
