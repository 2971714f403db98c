#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/HVXSubLinkDelegate.h"
#include "HVXAgent/links/api/LinkEndpoints.h"
#include "HVXAgent/links/api/LinkTraffic.h"
#include "HVXAgent/relay/support/HVXRelayUDPSubLink.h"
#include "platform/base/UniqueFunction.h"
#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

class HVXStunMessage;

namespace hvx::relay {

// A stand-alone link to one Trexa relay server over one IPv4 UDP socket: it binds with the
// relay session token (a bind request every second, given up after 10 s), learns the internal
// relay session ID that makes its channel-data header, carries packets as channel data and
// unbinds on request. Nothing in the daemon's session path creates it.
//
// Link I/O and the bind and unbind steps run on the transport thread; the resend timers run
// on the main queue and post the next step to the transport thread; the connect and disconnect
// callbacks run on the main queue, each exactly once. Only packets from the relay server are
// taken.
class HVXTrexaLink : public LinkEndpoints<HVXLink>,
                     public HVXSubLinkDelegate,
                     public std::enable_shared_from_this<HVXTrexaLink> {
 public:
  using Completion = hvx::UniqueFunction<void(const std::optional<HVXError>&)>;

  static constexpr const char* kErrorDomain = "TXLink";
  static constexpr int64_t kErrorConnectTimedOut = 8006;
  static constexpr int64_t kErrorNotConnected = 8007;
  static constexpr int64_t kErrorDisconnectTimedOut = 8008;
  static constexpr int64_t kErrorDisconnecting = 8009;
  static constexpr double kResendInterval = 1.0;
  static constexpr double kGiveUpSeconds = 10.0;
  static constexpr uint16_t kBindRequest = 0x2001;
  static constexpr uint16_t kBindSuccess = 0x2101;
  static constexpr uint16_t kRelayResponse = 0x2103;
  static constexpr uint16_t kUnbindRequest = 0x2004;
  static constexpr uint16_t kUnbindSuccess = 0x2104;
  static constexpr uint16_t kBindError = 0x2111;
  static constexpr uint16_t kRelayError = 0x2113;
  static constexpr uint16_t kUnbindError = 0x2114;
  static constexpr uint16_t kChannelDataHeaderBit = 0x4000;

  // The socket comes from `makeSubLink`; null when it makes none.
  static std::shared_ptr<HVXTrexaLink> initWithDeviceUniqueIDCbuuid(const HVXRelayUDPSubLinkMaker& makeSubLink,
                                                                    std::optional<std::string> deviceUniqueID,
                                                                    std::optional<std::string> cbuuid);
  ~HVXTrexaLink() override;

  // `sessionInfo` holds "txip" (4 address bytes), "txp" (the port) and "txst" (the token).
  // Binds; `completion` hears nil once bound, or the error. Both calls do their work on the
  // transport thread. Any thread.
  void connectWithSessionInfoCompletionHandler(const hvx::ValueDictionary& sessionInfo, Completion completion);
  void disconnectWithCompletionHandler(Completion completion);

  // ---- HVXLink ----
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override;
  std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) override;
  hvx::ValueDictionary copyLinkStatsDict() override;
  std::string linkTypeString() const override { return "Trexa"; }
  std::string_view linkKey() const override { return kHVXLinkNoneKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override { return state_; }
  uint64_t headerOverhead() const override;
  bool remoteHostAwake() const { return true; }
  void invalidate() override;

  // ---- HVXSubLinkDelegate, for the UDP sub-link ----
  bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link, HVXLinkPacketBuffer* packet,
                                                    const OptionalID& deviceUniqueID,
                                                    const OptionalID& cbuuid) override;

  // ---- properties ----
  const std::optional<hvx::Data>& relaySessionID() const { return relaySessionID_; }
  void setRelaySessionID(std::optional<hvx::Data> value) { relaySessionID_ = std::move(value); }
  const std::optional<hvx::Data>& relaySessionKey() const { return relaySessionKey_; }
  void setRelaySessionKey(std::optional<hvx::Data> value) { relaySessionKey_ = std::move(value); }
  const std::optional<hvx::Data>& relaySessionToken() const { return relaySessionToken_; }
  // Network byte order, as kept.
  uint16_t internalRelaySessionID() const { return internalRelaySessionID_; }
  uint16_t channelDataHeader() const { return channelDataHeader_; }
  const sockaddr_storage& relayServerAddress() const { return relayServerAddress_; }
  const sockaddr_storage& sourceAddress() const { return sourceAddress_; }
  size_t pendingRequestCount() const { return stunReqToTransID_.size(); }

  // Test data: a 2-byte sequence number every second while connected. Nothing starts it.
  void _sendTestTXChannelData(uint16_t sequence);

 private:
  HVXTrexaLink(std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid);

  // The bodies of connect and disconnect, on the transport thread where the link's state lives.
  void connectOnTransportThread(const hvx::ValueDictionary& sessionInfo, Completion completion);
  void disconnectOnTransportThread(Completion completion);
  void setState(HVXLinkState state);
  void _sendTXBindRequest();
  void _sendTXUnbindRequest();
  void _sendTXMessageBuffer(HVXLinkPacketBuffer* packet);
  // Writes a request of `type` from `attributes`, remembers it and sends it.
  bool sendRequest(uint16_t type, hvx::ValueDictionary attributes);
  // After `kResendInterval` on the main queue, runs `step` on the transport thread.
  void scheduleStep(void (HVXTrexaLink::*step)());
  bool _processStunPacket(HVXLinkPacketBuffer* packet);
  void _processTXBindResponse(const HVXStunMessage& message, const HVXLinkPacketBuffer* packet);
  void _processTXUnbindResponse(const HVXStunMessage& message, const HVXLinkPacketBuffer* packet);
  void _processTXErrorResponse(const HVXStunMessage& message);
  bool _hasMatchRequest(const HVXStunMessage& message) const;
  void forgetRequest(const HVXStunMessage& message);
  void forgetRequestsOfType(uint16_t type);
  // Hands every kept callback of `handlers` its outcome on the main queue.
  static void complete(std::vector<Completion>& handlers, const std::optional<HVXError>& outcome);
  bool fromRelayServer(const HVXLinkPacketBuffer* packet) const;

  std::shared_ptr<HVXRelayUDPSubLink> udpLink_;
  std::vector<Completion> connectReadyHandlers_;
  std::vector<Completion> disconnectCompletionHandlers_;
  uint32_t sourceInterfaceIndex_ = UINT32_MAX;
  sockaddr_storage sourceAddress_{};
  sockaddr_storage relayServerAddress_{};
  std::optional<hvx::Data> relaySessionToken_;
  std::optional<hvx::Data> relaySessionID_;
  std::optional<hvx::Data> relaySessionKey_;
  uint16_t internalRelaySessionID_ = 0;
  uint16_t channelDataHeader_ = 0;
  std::map<hvx::Data, uint16_t> stunReqToTransID_;  // transaction ID → request type
  bool binding_ = false;    // a bind resend chain runs
  bool unbinding_ = false;  // an unbind resend chain runs
  double bindStartTime_ = 0;
  double unbindStartTime_ = 0;
  HVXLinkState state_ = HVXLinkStateNotReady;
  LinkTraffic traffic_;
};

}  // namespace hvx::relay
