#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXBTLELink.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/LinkEndpoints.h"
#include "HVXAgent/links/api/LinkTraffic.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/radio/services/RadioUUID.h"
#include "platform/value/Data.h"

namespace hvx::links {

// The LE link to one peer (docs/formats.md, "Bluetooth LE link"): frames each packet with the
// checksum when its first byte asks for one, keeps one frame in the radio and at most one
// waiting, checks and strips received frames into one reused buffer, and counts the traffic.
// The flow, statistics and buffer belong to the transport thread; cbuuid and deviceUniqueID
// may be read from any thread.
class HVXBTLELink final : public LinkEndpoints<::HVXBTLELink, std::mutex>,
                          public std::enable_shared_from_this<HVXBTLELink> {
 public:
  // A link in state NotReady to the peer `identifier` sending through `sender` (held weakly:
  // the manager holds its links). Any thread.
  static std::shared_ptr<HVXBTLELink> initWithRZLinkManagerWithIdentifier(
      std::weak_ptr<HVXRZPacketSendingProtocol> sender, const std::string& identifier);

  // ---- HVXLink (transport thread) ----
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                            const std::optional<std::string>& deviceUniqueID,
                                                            const std::optional<std::string>& cbuuid) override;
  std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) override;
  hvx::ValueDictionary copyLinkStatsDict() override;
  std::string linkTypeString() const override { return "BTLE"; }
  std::string_view linkKey() const override { return kHVXLinkBTLEKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override { return state_.load(); }
  uint64_t headerOverhead() const override { return 2; }

  // ---- HVXBTLELink ----
  const std::string& linkID() const override { return linkID_; }
  void start() override;
  void setHasSpaceAvailable(bool available) override;
  void didReceiveData(const uint8_t* bytes, size_t length) override;
  void triggerBTCorruptionRecovery() override { localDetectedCorruption(); }

  // What setHasSpaceAvailable and didReceiveData run on the transport thread (also called
  // directly by the fuzz target and tests, on the thread that owns the link).
  void spaceAvailableOnTransport(bool available);
  void receiveOnTransport(const uint8_t* bytes, size_t length);

  ~HVXBTLELink() override;

  // "BTLELink <linkID>", for log lines.
  std::string description() const { return "BTLELink " + linkID_; }

 private:
  HVXBTLELink(std::weak_ptr<HVXRZPacketSendingProtocol> sender, const std::string& identifier);
  // The corruption hook: nothing to do for this link type.
  void localDetectedCorruption() {}
  uint64_t handToSender(const uint8_t* bytes, size_t length);
  void resetIncomingBuffer();

  const std::weak_ptr<HVXRZPacketSendingProtocol> sender_;
  const std::string linkID_;
  const std::optional<platform::RadioUUID> peerID_;

  std::atomic<HVXLinkState> state_{HVXLinkStateNotReady};

  // Transport thread.
  LinkTraffic traffic_;
  bool hasSpaceAvailable_ = false;
  bool shouldSendHasSpaceAvailable_ = false;
  std::optional<hvx::Data> outgoingData_;
  HVXLinkPacketBuffer* incomingPacketBuffer_ = nullptr;
};

}  // namespace hvx::links
