#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "HVXAgent/globallink/udpglobal/HVXSockAddrPairTable.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkSubLink.h"
#include "HVXAgent/links/api/HVXGlobalLink.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/HVXSubLinkDelegate.h"
#include "HVXAgent/links/api/LinkEndpoints.h"
#include "HVXAgent/links/api/LinkTraffic.h"
#include "platform/value/Data.h"

// A forward declaration is enough here because the handlers below take the message only by
// reference; code that reads a message needs the full definition.
class HVXStunMessage;

namespace hvx::globallink {

inline constexpr const char* kHVXUDPGlobalLinkErrorDomain = "UDPGlobalLink";
// Unscoped with a 64-bit base, so a code passes straight into the int64_t parameter of postError.
// The connection data reader returns 8003 and 8004 as literals of its own, so these numbers and
// those must change together.
enum : int64_t {
  HVXUDPGlobalLinkErrorNoConnectionData = 8001,
  HVXUDPGlobalLinkErrorInvalidState = 8002,
  HVXUDPGlobalLinkErrorInvalidRemoteData = 8003,
  HVXUDPGlobalLinkErrorUnsupportedVersion = 8004,
  HVXUDPGlobalLinkErrorCannotConnect = 8005,
};
// The wire format sets this ceiling: the count travels in four bits, so 15 is the largest it can
// express, and a full blob takes 2 + 6 * 15 = 92 bytes.
inline constexpr int kHVXUDPGlobalLinkMaxAddresses = 15;
inline constexpr double kHVXUDPGlobalLinkRoundInterval = 0.5;
// In seconds, like the interval: 5.0 / 0.5 leaves room for ten intervals.
inline constexpr double kHVXUDPGlobalLinkRoundLimit = 5.0;
// Nominations kept while the peer's party ID is unknown; later ones are dropped.
inline constexpr size_t kHVXUDPGlobalLinkMaxDeferredNominations = 64;

// A paired device reached directly over UDP on the local network: exchanged IPv4 address
// lists, binding checks on every private/private and public/public pair, a nomination by the
// accepting side, then the tunnel's packets, wrapped in STUN data indications with
// MESSAGE-INTEGRITY when the session asks for it. Drives one HVXUDPLink and is its delegate.
// Transport thread; the 0.5-s rounds are main-queue timers that post to it; handlers are
// called on the main queue.
class HVXUDPGlobalLink final : public LinkEndpoints<::HVXUDPGlobalLink>,
                               public HVXSubLinkDelegate,
                               public std::enable_shared_from_this<HVXUDPGlobalLink> {
 public:
  // The sub-link comes from `makeSubLink`; none when it makes none. `sharedKeyMaterial`: key
  // material both paired devices hold (none yet: the CBUUID's bytes).
  static std::shared_ptr<HVXUDPGlobalLink> create(const std::optional<std::string>& deviceUniqueID,
                                                  const std::string& cbuuid,
                                                  const HVXUDPGlobalLinkSubLinkMaker& makeSubLink,
                                                  std::span<const uint8_t> sharedKeyMaterial = {});
  ~HVXUDPGlobalLink() override;

  void createConnectionDataDataReadyHandler(const std::string& localPartyID, DataReadyHandler handler) override;
  // An argument of type hvx::Data matches this overload exactly, while an optional or std::nullopt
  // selects the one below, so a caller with nothing to pass needs no made-up empty blob.
  void processRemoteConnectionDataCompletionHandler(const hvx::Data& remoteConnectionData,
                                                    ErrorHandler handler) override;
  // The same, with missing data (error 8003 "invalid remote connection data").
  void processRemoteConnectionDataCompletionHandler(const std::optional<hvx::Data>& remoteConnectionData,
                                                    ErrorHandler handler);
  void startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID, bool isInitiator,
                                                                      const std::string& remotePartyID,
                                                                      bool useStunMICheck) override;
  void invalidate() override;

  // ---- HVXLink ----
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override;
  std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) override;
  hvx::ValueDictionary copyLinkStatsDict() override;
  std::string linkTypeString() const override { return "UDPGlobal"; }
  std::string_view linkKey() const override { return kHVXLinkGlobalUDPKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override { return state_; }
  uint64_t headerOverhead() const override;
  bool remoteHostAwake() const { return true; }

  // ---- HVXSubLinkDelegate, for the sub-link ----
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                    HVXLinkPacketBuffer* packet, const OptionalID& deviceUniqueID,
                                                    const OptionalID& cbuuid) override;

  // ---- for tests and the report ----
  const hvx::Data& keyData() const { return keyData_; }
  bool useStunMICheck() const { return useStunMICheck_; }
  const HVXSockAddrPairTable& sockAddrPairTable() const { return sockAddrPairTable_; }
  const sockaddr_storage& sourceAddress() const { return sourceAddress_; }
  const sockaddr_storage& destinationAddress() const { return destinationAddress_; }
  // Lets a caller watch the queue against kHVXUDPGlobalLinkMaxDeferredNominations.
  size_t deferredNominationCount() const { return nominateBlocks_.size(); }
  // Connecting to a pair (what an answered nomination does); public for the switch rules.
  void _updateLinkTransportAddressLocalAddressRemoteAddress(uint32_t ifIndex, const sockaddr* local,
                                                            const sockaddr* remote);

 private:
  // A nomination that has to wait. Packet and addresses are members by value, so an entry can
  // outlast the receive callback that supplied them.
  struct DeferredNomination {
    hvx::Data packet;
    std::optional<std::string> fromDevice;
    uint32_t ifIndex = 0;
    sockaddr_storage localAddress{};
    sockaddr_storage remoteAddress{};
    double arrivalTime = 0;
  };
  // Where and when one datagram came in. It is passed by reference from the packet handler's
  // signature down to the request, response and indication handlers, so they all work from the
  // same addresses and the same time.
  struct Arrival {
    uint32_t ifIndex = 0;
    sockaddr_storage localAddress{};
    sockaddr_storage remoteAddress{};
    double time = 0;
  };

  // Private, so create() is the way in from outside. That matters because shared_from_this works
  // only on an object already owned by a shared_ptr; on any other it throws std::bad_weak_ptr.
  // std::make_shared cannot reach this constructor either.
  HVXUDPGlobalLink(const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid,
                   std::shared_ptr<HVXUDPGlobalLinkSubLink> udpLink, std::span<const uint8_t> sharedKeyMaterial);
  void _createSimpleConnectionData();
  void _sendConnectionCheckRequest();
  void _sendNominateRequest();
  // Takes the round as a member pointer so that connection checks and nominations, which have the
  // same signature, can share one timer path.
  void scheduleRound(void (HVXUDPGlobalLink::*round)());
  // The handler comes by value, so it can be moved into a task that runs after the caller has
  // returned.
  void postError(ErrorHandler handler, int64_t code, const std::string& text);
  bool _processStunPacket(const uint8_t* bytes, size_t length, const std::optional<std::string>& fromDevice,
                          const Arrival& arrival, HVXLinkPacketBuffer* packet, const OptionalID& fromDeviceUniqueID,
                          const OptionalID& fromCbuuid);
  // Takes the sending device as well as the arrival, unlike the response handler, because a
  // nomination that is put off has to record both.
  void _processStunBindingRequest(const HVXStunMessage& message, const std::optional<std::string>& fromDevice,
                                  const Arrival& arrival);
  void _processStunBindingResponse(const HVXStunMessage& message, const Arrival& arrival);
  bool _processStunDataIndication(const HVXStunMessage& message, HVXLinkPacketBuffer* packet,
                                  const OptionalID& fromDeviceUniqueID, const OptionalID& fromCbuuid,
                                  const Arrival& arrival);
  bool _forwardPacketBuffer(HVXLinkPacketBuffer* packet, const OptionalID& fromDeviceUniqueID,
                            const OptionalID& fromCbuuid);
  uint16_t sendTimeNow() const;
  bool isConnectedAddressing() const;

  std::shared_ptr<HVXUDPGlobalLinkSubLink> udpLink_;
  DataReadyHandler dataReadyHandler_;
  ErrorHandler completionHandler_;
  HVXSockAddrPairTable sockAddrPairTable_;
  uint32_t sourceInterfaceIndex_ = 0;
  sockaddr_storage sourceAddress_{};
  sockaddr_storage destinationAddress_{};
  double connectionRequestStartTime_ = 0;
  double nominateRequestStartTime_ = 0;
  // Started flags beside the times: a clock may read 0 (the test engine's does at its start).
  bool connectionRequestStarted_ = false;
  bool nominateRequestStarted_ = false;
  bool connectionRoundsRunning_ = false;
  bool isInvalidated_ = false;
  bool notifyReachableDone_ = false;
  bool useStunMICheck_ = false;
  hvx::Data keyData_;
  std::optional<std::string> localPartyID_;
  std::optional<std::string> remotePartyID_;
  std::vector<DeferredNomination> nominateBlocks_;
  HVXLinkState state_ = HVXLinkStateNotReady;
  LinkTraffic traffic_;
};

}  // namespace hvx::globallink
