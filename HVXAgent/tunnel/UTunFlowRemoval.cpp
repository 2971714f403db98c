#include "HVXAgent/tunnel/UTunFlowRemoval.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/TransportThread.h"
#include "platform/tcp/TcpSocketState.h"

namespace hvx::tunnel {

namespace {

constexpr hvx::LogHandle kFlowRemovalLog = OSLogHandleForTransportCategory("UTunFlows");
constexpr size_t kFlowRemovalIPv6Header = 40;

void flowRemovalWriteReset(HVXDeviceConnectionInfo& record, const HVXSockAddrWrapperPair& pair, uint32_t sequence,
                           uint32_t acknowledgement) {
  const sockaddr_in6& local = *pair.localAddress().sa6();
  const sockaddr_in6& remote = *pair.remoteAddress().sa6();
  uint8_t reset[20];
  makeTCPReset(reset, remote.sin6_addr, local.sin6_addr, pair.remoteAddress().saPortHostOrder(),
               pair.localAddress().saPortHostOrder(), sequence, acknowledgement);
  int result = ENODEV;
  if (record.utunChannelTxRing) {
    result = handleUtunChannelWrite(record, remote, local, IPPROTO_TCP, reset, sizeof reset);
  } else if (record.vifRef) {
    result = record.vifRef->writeIPPayload(remote, local, IPPROTO_TCP, std::span<const uint8_t>(reset, sizeof reset));
  }
  QLLog(kFlowRemovalLog, "wrote reset %@ seq %u ack %u: %d", pair.shortDescription(), sequence, acknowledgement,
        result);
}

}  // namespace

int handleUtunChannelWrite(HVXDeviceConnectionInfo& record, const sockaddr_in6& source,
                           const sockaddr_in6& destination, uint8_t upperProtocol, const uint8_t* bytes,
                           size_t length) {
  platform::VirtualInterfaceChannelRing* ring = record.utunChannelTxRing;
  if (!ring) return ENOTCONN;
  if (length > 0xffff) return EMSGSIZE;
  if (ring->availableSlots() == 0) return ENOBUFS;
  platform::NexusSlot* slot = ring->slot(0);
  if (!slot) return ENOBUFS;
  const size_t total = kFlowRemovalIPv6Header + length;
  if (total > slot->bytes.size()) return EMSGSIZE;
  uint8_t* packet = slot->bytes.data();
  std::memset(packet, 0, kFlowRemovalIPv6Header);
  packet[0] = 0x60;
  packet[4] = static_cast<uint8_t>(length >> 8);
  packet[5] = static_cast<uint8_t>(length);
  packet[6] = upperProtocol;
  packet[7] = 255;
  std::memcpy(packet + 8, &source.sin6_addr, 16);
  std::memcpy(packet + 24, &destination.sin6_addr, 16);
  if (length) std::memcpy(packet + kFlowRemovalIPv6Header, bytes, length);
  slot->length = static_cast<uint32_t>(total);
  if (int error = ring->advance(1)) return error;
  return ring->sync();
}

void resetTCPConnectionForDeviceConnectionInfo(HVXGenericConnection& flow, HVXDeviceConnectionInfo& record) {
  if (flow.addressPair) {
    flowRemovalWriteReset(record, *flow.addressPair, flow.expectedNextIncomingSequenceNumber,
                          flow.expectedNextOutgoingSequenceNumber);
    // The tracked numbers miss what the tunnel never carried; the socket's own never do.
    const int socket = flow.sdCopy != -1 ? flow.sdCopy : flow.sdOriginal != -1 ? flow.sdOriginal : flow.sd;
    if (socket != -1) {
      int error = 0;
      if (std::optional<platform::TcpSequenceNumbers> numbers = platform::tcpSocketSequenceNumbers(socket, &error)) {
        flowRemovalWriteReset(record, *flow.addressPair, numbers->nextToReceive, numbers->nextToSend);
      } else {
        hvx::logDebug(kFlowRemovalLog, "no sequence numbers of socket %d for the second reset: %s",
                      static_cast<int64_t>(socket), std::strerror(error));
      }
    }
  }
  flow.stateFlags |= kHVXConnectionResetReceived;
}

void removeConnectionFromDeviceConnectionInfo(const std::shared_ptr<HVXGenericConnection>& flowRef,
                                              HVXDeviceConnectionInfo& record, int64_t code,
                                              const std::string& reason) {
  if (!flowRef) return;
  const std::shared_ptr<HVXGenericConnection> flow = flowRef;  // alive until the end
  QLLog(kFlowRemovalLog, "removing flow %@ (%lld %@)", flow->localConnectionGUID(), static_cast<long long>(code),
        reason);
  if (flow->protocol() == IPPROTO_TCP) resetTCPConnectionForDeviceConnectionInfo(*flow, record);
  if (flow->priority == 300) record.highPriorityConnectionSendingSet().erase(flow->localConnectionGUID());
  // A CID assigned by a request that was never answered still goes back.
  HVXHCInfo& compression = flow->compressionInfo();
  if (compression.localCID != 0) {
    record.clearLocalCID(compression.localCID);
    compression.localCID = 0;
  }
  if (flow->connectionID()) {
    auto& byID = record.connectionsByID();
    for (auto it = byID.begin(); it != byID.end();) {
      it = it->second == flow ? byID.erase(it) : std::next(it);
    }
  }
  if (!(flow->stateFlags & kHVXConnectionHandlerCalled) && flow->hasOpenSocketCompletionHandler()) {
    flow->stateFlags |= kHVXConnectionHandlerCalled;
    auto completion = std::make_shared<HVXGenericConnection::OpenSocketCompletion>(flow->takeOpenSocketCompletionHandler());
    HVXError error(kHVXUTunErrorDomain, code, hvx::ValueDictionary{{kHVXErrorDescriptionKey, reason}});
    flow->completionQueue().async([completion, error] { (*completion)(std::nullopt, 0, std::nullopt, 0, -1, error); });
  }
  if (flow->addressPair) {
    SimpleUInt32ToObjectTable_RemoveObjectForKey(&record.connectionsTableByLocalRemotePortKey(), flow->uint32Key);
  }
  if (flow->sdOriginal != -1) {
    // A socket still waiting for its connect is watched; the flow closes it when it goes.
    HVXTransportThreadRemoveSocket(flow->sdOriginal);
  }
  if (flow->localPortTaken != 0) {
    HVXPortMapReleasePort(&record.portMap(), flow->localPortTaken);
    flow->localPortTaken = 0;
  }
  if (flow->encryptionEnabled) {
    // Another flow may have taken the SSRC since: only this flow's entries go.
    SimpleUInt32ToObjectTable& outgoing = record.outgoingEncryptionTableBySSRC();
    if (SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&outgoing, flow->SSRCSend) == flow.get())
      SimpleUInt32ToObjectTable_RemoveObjectForKey(&outgoing, flow->SSRCSend);
    SimpleUInt32ToObjectTable& incoming = record.incomingEncryptionTableBySSRC();
    if (SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(&incoming, flow->SSRCRecv) == flow.get())
      SimpleUInt32ToObjectTable_RemoveObjectForKey(&incoming, flow->SSRCRecv);
  }
}

void resetAllConnectionsForDevice(HVXDeviceConnectionInfo& record,
                                  const std::function<void(HVXDeviceConnectionInfo&)>& checkSuspendTraffic) {
  std::vector<std::shared_ptr<HVXGenericConnection>> flows;
  for (const auto& [key, flow] : record.connectionsByID()) flows.push_back(flow);
  for (const auto& flow : flows)
    removeConnectionFromDeviceConnectionInfo(flow, record, kUTunRemoveCodeResetAll, "resetting all connections");
  if (checkSuspendTraffic) checkSuspendTraffic(record);
}

}  // namespace hvx::tunnel
