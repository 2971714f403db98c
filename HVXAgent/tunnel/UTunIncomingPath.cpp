#include <netinet/in.h>

#include <span>

#include "HVXAgent/tunnel/HVXUTunTimingLogger.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "HVXAgent/tunnel/UTunTunnelPacket.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXKernelTrace.h"
#include "platform/log/QLLog.h"

// The incoming path: a tunnel packet from the link is decrypted, decoded, checked and written into
// the device's interface. Every header is read only after its bytes are known to be there.
namespace hvx::tunnel {

namespace {

// The trace point that precedes the interface write of each UDP datagram.
constexpr uint32_t kUTunIncomingDatagramTrace = 0x2B09004C;

constexpr hvx::LogHandle kUTunIncomingLog = OSLogHandleForTransportCategory("UTun");
constexpr size_t kUTunIncomingTCPChecksumOffset = 16;
constexpr size_t kUTunIncomingUDPChecksumOffset = 6;

// Only a context that can never decrypt again takes its flow with it; anything else a writer to
// the link can cause (a bad length, a cipher hiccup) drops the packet alone.
bool utunIncomingContextIsDead(int32_t result) {
  return result == kHVXSRTPNotSetUp || result == kHVXSRTPExhausted || result == kHVXSRTPRolloverWrapped;
}

std::shared_ptr<HVXGenericConnection> utunIncomingFlowWithRemoteCID(HVXDeviceConnectionInfo& record, uint16_t cid) {
  std::shared_ptr<HVXGenericConnection> found;
  SimpleUInt32ToObjectTable_Enumerate(&record.connectionsTableByLocalRemotePortKey(),
                                      [&found, cid](uint32_t, const std::shared_ptr<void>& object, bool* stop, bool*) {
                                        auto flow = std::static_pointer_cast<HVXGenericConnection>(object);
                                        if (flow && flow->compressionInfo().remoteCID == cid) {
                                          found = std::move(flow);
                                          *stop = true;
                                        }
                                      });
  return found;
}

}  // namespace

bool UTunController::handleIncomingPacketFromDeviceToken(HVXLinkPacketBuffer* packet, const std::string& token) {
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(token);
  if (!record) {
    QLLog(kUTunIncomingLog, "no tunnel for %@ yet: waiting for first openSocket", token);
    return true;
  }
  if (!packet || !packet->data || packet->length <= 0) return false;
  uint8_t* const storageEnd = packet->storage + sizeof packet->storage;
  if (packet->data < packet->storage || packet->length > storageEnd - packet->data) return false;
  uint8_t* data = packet->data;
  size_t length = static_cast<size_t>(packet->length);
  const size_t linkLength = length;
  const bool logging = settings_.logPackets;
  const double arrivedAt = logging ? HVXMonotonicTimeGetSeconds() : 0;

  // The wrapper.
  std::shared_ptr<HVXGenericConnection> flow;
  bool encrypted = false;
  if (settings_.encryptionEnabled && data[0] >= kUTunWrapperFirstByte) {
    if (length <= kUTunWrapperLength || data[0] != kUTunWrapperFirstByte || data[1] != 0) return false;
    const uint16_t sequence = utunRead16(data + 2);
    const uint32_t ssrc = utunRead32(data + 4);
    flow = SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
        &record->incomingEncryptionTableBySSRC(), ssrc);
    if (!flow) {
      QLLog(kUTunIncomingLog, "%@: no flow for SSRC %08x, dropping %zu bytes", record->vifName, ssrc, length);
      return true;
    }
    data += kUTunWrapperLength;
    length -= kUTunWrapperLength;
    if (length > kHVXSRTPMaxPacketLength) {
      QLLog(kUTunIncomingLog, "%@: encrypted packet of %zu bytes is too long, dropped", record->vifName, length);
      return false;
    }
    const int32_t result = HVXSRTPTransformPacket(&flow->encryptionState()->receive, sequence, data, length);
    if (result != kHVXSRTPOK) {
      if (utunIncomingContextIsDead(result)) {
        removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(
            flow, *record, kUTunRemoveCodeTransformFailure,
            hvx::formatLog("Decryption failure: %u", static_cast<unsigned>(result)));
      } else {
        QLLog(kUTunIncomingLog, "%@: decryption failed (%d), packet dropped", record->vifName, result);
      }
      return true;
    }
    encrypted = true;
  }

  // The header byte.
  const uint8_t header = data[0];
  const uint8_t transport = (header & kUTunHeaderTransportMask) >> 5;
  if (transport >= 2) return flow && flow->encryptionEnabled;
  const uint8_t protocol = transport == 1 ? IPPROTO_TCP : IPPROTO_UDP;
  uint8_t* segment = nullptr;
  size_t segmentLength = 0;
  UTunSegmentInfo info;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  const bool compressed = header & kUTunHeaderCompressed;
  if (!compressed) {
    segment = data + 1;
    segmentLength = length - 1;
    if (!utunParseSegment(protocol, segment, segmentLength, &info)) return false;
    remotePort = info.sourcePort;
    localPort = info.destinationPort;
  } else {
    const bool longCID = header & kUTunHeaderLongCID;
    if (longCID && length < 3) return false;
    const uint16_t cid = longCID ? utunRead16(data + 1) : static_cast<uint16_t>(header & kUTunHeaderShortCIDMask);
    uint8_t* compressedStart = data + (longCID ? 3 : 1);
    if (flow) {
      if (flow->compressionInfo().remoteCID != cid) return true;
    } else {
      flow = utunIncomingFlowWithRemoteCID(*record, cid);
      if (!flow) return true;
    }
    HVXHCContext* context = flow->compressionInfo().remoteContext();
    if (!context || !flow->addressPair) return true;
    if (flow->protocol() != protocol) return false;  // the header byte and the flow disagree
    segment = compressedStart;
    segmentLength = static_cast<size_t>(data + length - compressedStart);
    const size_t headroom = static_cast<size_t>(segment - packet->storage);
    if (HVXHC_DecompressSimple(context, &segment, &segmentLength, headroom) != kHVXHCOK) return false;
    if (!utunParseSegment(protocol, segment, segmentLength, &info)) return false;
    remotePort = flow->addressPair->remoteAddress().saPortHostOrder();
    localPort = flow->addressPair->localAddress().saPortHostOrder();
  }
  const double decodedAt = logging ? HVXMonotonicTimeGetSeconds() : 0;
  const size_t unwrappedLength = length;
  if (!flow) {
    flow = SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
        &record->connectionsTableByLocalRemotePortKey(), HVXDeviceConnectionInfo::portKey(localPort, remotePort));
  }
  // A compressed segment was checked while it was rebuilt; a plain one is checked here, and one
  // that fails is dropped whatever the peer says it can do.
  if (!compressed && utunRewriteAddressFreeChecksum(protocol, segment, segmentLength)) {
    if (flow) flow->checksumFailed = true;
    QLLog(kUTunIncomingLog, "%@: checksum failed for [%u => %u], dropped", record->vifName,
          static_cast<unsigned>(remotePort), static_cast<unsigned>(localPort));
    return false;
  }
  if (!flow) {
    QLLog(kUTunIncomingLog, "%@: no flow for incoming packet [%u => %u]", record->vifName,
          static_cast<unsigned>(remotePort), static_cast<unsigned>(localPort));
    return true;
  }
  if (settings_.encryptionEnabled && flow->encryptionEnabled && !encrypted) {
    QLLog(kUTunIncomingLog, "%@: unencrypted packet on encrypted flow %@, dropped", record->vifName,
          flow->localConnectionGUID());
    return true;
  }
  const sockaddr_in6* remote = record->remoteSA.sa6();
  const sockaddr_in6* local = record->localSA.sa6();
  if (remote->sin6_family != AF_INET6 || local->sin6_family != AF_INET6) return true;

  if (protocol == IPPROTO_TCP) {
    utunWrite16(segment + kUTunIncomingTCPChecksumOffset,
                computeTCPChecksum(remote->sin6_addr, local->sin6_addr, segment, segmentLength));
    const uint32_t next = utunNextSequence(info, segmentLength);
    if (info.flags & kUTunTCPFlagSYN) {
      if (!(flow->stateFlags & kHVXConnectionReceivedPacket)) {
        flow->stateFlags |= kHVXConnectionReceivedPacket;
        flow->firstIncomingSYNSequenceNumber = info.sequence;
        flow->expectedNextIncomingSequenceNumber = next;
      } else if (localPort == 1024 && info.sequence != flow->firstIncomingSYNSequenceNumber &&
                 !(info.flags & kUTunTCPFlagACK)) {
        handleControlChannelReestablishment(*record, *flow, segment, segmentLength);
        return true;
      }
    } else {
      if (!(flow->stateFlags & kHVXConnectionReceivedPacket)) {
        QLLog(kUTunIncomingLog, "%@: no SYN yet on %@, dropped", record->vifName, flow->localConnectionGUID());
        return true;
      }
      if (next - flow->expectedNextIncomingSequenceNumber <= kUTunSequenceWindow) {
        flow->expectedNextIncomingSequenceNumber = next;
      }
    }
    if (info.flags & kUTunTCPFlagRST) flow->stateFlags |= kHVXConnectionResetReceived;
  } else {
    utunWrite16(segment + kUTunIncomingUDPChecksumOffset,
                computeUDPChecksum(remote->sin6_addr, local->sin6_addr, segment, segmentLength));
  }

  const double checkedAt = logging ? HVXMonotonicTimeGetSeconds() : 0;
  if (protocol == IPPROTO_UDP) hvx::kernelTracePoint(kUTunIncomingDatagramTrace);
  const int written =
      record->utunChannelTxRing
          ? handleUtunChannelWrite(*record, *remote, *local, protocol, segment, segmentLength)
          : (record->vifRef ? record->vifRef->writeIPPayload(*remote, *local, protocol,
                                                             std::span<const uint8_t>(segment, segmentLength))
                            : ENODEV);
  if (written != 0) QLLog(kUTunIncomingLog, "%@: writing %zu bytes failed: %d", record->vifName, segmentLength, written);
  if (logging && protocol == IPPROTO_UDP) {
    if (std::shared_ptr<HVXUTunTimingLogger> logger = HVXUTunTimingLogger::shared()) {
      const double now = HVXMonotonicTimeGetSeconds();
      logger->addEvent(HVXUTunTimingLogger::incomingEventWithTimestampDurationProcessTimeCompressionTimeKernelTimeBytes(
          now, now - arrivedAt, checkedAt - arrivedAt, decodedAt - arrivedAt, now - checkedAt,
          static_cast<int64_t>(unwrappedLength) - 8));
    }
  }
  ++flow->packetsReceived;
  flow->bytesReceived += linkLength;
  return true;
}

void UTunController::handleControlChannelReestablishment(HVXDeviceConnectionInfo& record, HVXGenericConnection& flow,
                                                         const uint8_t* segment, size_t length) {
  QLLog(kUTunIncomingLog, "%@: the peer re-opens the control channel (SYN %08x), the old connection is reset",
        record.vifName, static_cast<unsigned>(utunRead32(segment + 4)));
  resetTCPConnectionForDeviceConnectionInfo(flow, record);
  // Kept as rewritten (full checksum): the restart writes it into the interface as it stands.
  record.controlChannelCachedSYN = std::vector<uint8_t>(segment, segment + length);
  if (record.controlChannel) {
    record.controlChannel->didReceiveReestablishmentRequest = true;
    record.controlChannel->reestablishmentRequestReceiveTime = HVXMonotonicTimeGetSeconds();
  }
}

}  // namespace hvx::tunnel
