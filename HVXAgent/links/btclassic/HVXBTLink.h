#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/links/api/LinkEndpoints.h"
#include "HVXAgent/links/api/LinkTraffic.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXOSDataChannel.h"
#include "platform/radio/services/BluetoothPipeService.h"

namespace hvx::links {

// The directions of flushBuffer.
constexpr int HVXLinkDirectionTransmit = 0;
constexpr int HVXLinkDirectionReceive = 1;

// The framed link to the default paired device over one Bluetooth classic pipe
// (docs/formats.md "Bluetooth classic frame"): each packet goes out as one length-prefixed
// frame, a packet whose first byte has bit 7 set with a 16-bit checksum; each complete frame
// read comes back as one packet. A corrupt stream (a frame longer than the receive buffer, a bad
// checksum, a packet the delegate cannot decode) is told to the peer with the one-byte command
// 0x44 and drained. The link holds one outgoing frame at a time.
//
// Reads, writes, sends and corruption handling run on the transport thread; host-state reports
// arrive on the pipe service's queue and touch only the host-state fields. The link never
// reports a disconnection: its manager does when the pipe goes.
class HVXBTLink final : public LinkEndpoints<HVXLink, std::mutex>, public std::enable_shared_from_this<HVXBTLink> {
 public:
  static constexpr uint64_t kHeaderOverhead = 2;
  static constexpr size_t kReceiveCapacity = 8192;  // the largest frame a receiver accepts
  static constexpr size_t kReceiveHeadroom = 15;
  static constexpr uint8_t kCorruptionCommand = 0x44;
  static constexpr double kDiagnosticsIntervalSeconds = 60;
  static constexpr uint32_t kDataCorruptionQMTMetric = 2555913;

  // A link over the pipe's stream (this host's pipes have no kernel channel, so
  // `useCordrelChannel` only chooses the channel when one exists), its descriptor switched to
  // non-blocking. Null when the pipe has no stream or the switch fails.
  static std::shared_ptr<HVXBTLink> initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(
      std::shared_ptr<platform::BluetoothPipe> pipe, bool useCordrelChannel, std::optional<std::string> deviceUniqueID,
      std::optional<std::string> cbuuid);
  ~HVXBTLink() override;

  // Watches the channel on the transport thread, write events on.
  void start();

  // ---- HVXLink ----
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override;
  std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) override;
  hvx::ValueDictionary copyLinkStatsDict() override;
  std::string linkTypeString() const override { return "Fluxar"; }
  std::string_view linkKey() const override { return kHVXLinkBTKey; }
  uint64_t clientLinkType() const override { return 0; }
  HVXLinkState state() const override { return state_; }
  uint64_t headerOverhead() const override { return kHeaderOverhead; }
  // Stops watching and closes the channel (the pipe's streams too); the state stays. Later sends
  // answer NotConnected without touching the closed channel.
  void invalidate() override;

  // Pushes the channel (HVXLinkDirectionTransmit or HVXLinkDirectionReceive); any other
  // direction is a caller error, logged and ignored.
  void flushBuffer(int direction) override;
  void suspendLink(bool suspend);
  bool isLinkSuspended() const { return linkSuspended_; }
  // The tunnel asks for recovery: as if this side had found corruption.
  void triggerBTCorruptionRecovery();
  // The peer sent the corruption command.
  void remoteDetectedCorruption();
  // Empty: the link manager keys Bluetooth classic links by peer, not by link identifier.
  const std::string& linkID() const { return linkID_; }
  bool isRemoteHostAwake() const;
  bool isChannelOpen() const { return dataChannel_ != nullptr; }
  // The stream is being drained after corruption found here.
  bool isResyncing() const { return resyncing_; }

  // Counters (framed bytes, packets).
  uint64_t totalBytesSent() const { return traffic_.bytesSent(); }
  uint64_t totalPacketsSent() const { return traffic_.packetsSent(); }
  uint64_t totalBytesReceived() const { return traffic_.bytesReceived(); }
  uint64_t totalPacketsReceived() const { return traffic_.packetsReceived(); }

  // The handlers the transport thread calls (public for the fuzz target and benchmarks).
  void _processIncomingPacket();
  void _processOutgoingPacket();

 private:
  HVXBTLink() = default;

  // Releases the buffer unless its owner keeps it.
  static void releaseUnlessKept(HVXLinkPacketBuffer* buffer);
  // Writes the rest of the pending frame; false when the channel was closed for an error.
  enum class WriteOutcome { complete, partial, blocked, failed };
  WriteOutcome writePending();
  // Frames `packet` in front of its data (or in a fresh buffer); the buffer now holding the
  // frame, null when memory ran out (the packet is then released).
  HVXLinkPacketBuffer* frame(HVXLinkPacketBuffer* packet);
  void resetReceiveBuffer();
  // Parses frames from the receive buffer; false when corruption was found (handled).
  bool parseFrames(bool* tookAny);
  void compactReceiveBuffer();
  // Reads and discards until a short read; false when the link closed.
  bool drain();
  void closeForReadError();
  void _localDetectedCorruption();
  void _dumpLogsIsDownstream(double now, bool isDownstream);
  void hostStateChanged(int64_t hostState);
  void setWriteEvents(bool on);

  HVXLinkState state_ = HVXLinkStateConnecting;
  LinkTraffic traffic_;
  std::string linkID_;
  std::shared_ptr<platform::BluetoothPipe> pipe_;
  std::shared_ptr<platform::BluetoothPipePeer> peer_;
  uint64_t hostObserverToken_ = 0;
  HVXOSDataChannel* dataChannel_ = nullptr;
  int watchedFd_ = -1;
  uint32_t dataChannelPendingTx_ = 0;
  uint32_t totalReceivedRawBytes_ = 0;
  hvx::LinkPacketBufferPtr currentIncomingPacket_;
  size_t receiveStart_ = 0;   // offset of the unparsed bytes behind the headroom
  size_t receiveLength_ = 0;  // unparsed bytes
  HVXLinkPacketBuffer* currentOutgoingPacket_ = nullptr;
  hvx::LinkPacketBufferPtr corruptionCommand_;
  bool resyncing_ = false;
  double lastResyncTime_ = 0;
  std::optional<double> lastDownstreamDumpLogTime_, lastUpstreamDumpLogTime_;
  bool writeSuspended_ = false;
  bool linkSuspended_ = false;

  mutable std::mutex mutex_;  // the host state below: set on the pipe service's queue, read anywhere
  bool remoteHostAwake_ = true;
  bool postedFirstHostStateChange_ = false;
};

}  // namespace hvx::links
