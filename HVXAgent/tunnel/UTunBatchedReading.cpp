/*
 * Moves outgoing packets from the device's virtual interface to the link, by two routes that both
 * run on the transport queue. Batches from the interface are sorted into an urgent and a regular
 * list on the device record and then drained, urgent first. When the link pushes back, draining
 * stops, reading is suspended, and the unsent entries wait in the lists for the next
 * processOutgoingPackets call; a new batch arriving first discards them. The ring route keeps no
 * list: it passes each valid slot straight to the single-packet handler and then gives the slots
 * back.
 */
#include <netinet/in.h>

#include <algorithm>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunTunnelPacket.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

// Reading the interface in batches (two lists, urgent first) and through the channel's receive ring.
namespace hvx::tunnel {

namespace {

constexpr hvx::LogHandle kUTunBatchedLog = OSLogHandleForTransportCategory("UTun");
constexpr size_t kUTunBatchedIPv6HeaderLength = 40;

// Empties a list before a new batch is stored. Entries from nextPacket up to numPackets are the
// unsent ones: with nextPacket 3 and numPackets 5, two packets are dropped and their flow
// references cleared. Entries before nextPacket were cleared when they were sent or dropped.
void utunBatchedDropPending(HVXDCI_OutgoingPacketList& list, const std::string& vifName, const char* which) {
  if (list.nextPacket >= list.numPackets) {
    list.nextPacket = list.numPackets = 0;
    return;
  }
  QLLog(kUTunBatchedLog, "%@: payload handler called while there are pending outgoing %s packets - [%u] dropped",
        vifName, which, list.numPackets - list.nextPacket);
  for (uint32_t i = list.nextPacket; i < list.numPackets; ++i) list.genericConnection[i].reset();
  list.nextPacket = list.numPackets = 0;
}

}  // namespace

// Sorts one batch into the two lists and starts sending. The read counters are updated before any
// packet is dropped, so they show what the interface delivered and not what was sent.
void UTunController::handleMultipleIPPayload(HVXDeviceConnectionInfo& record,
                                             std::span<const platform::VirtualInterface::IPPayload> payloads) {
  platform::transportQueue().assertCurrent();
  ++readCounts_.readMultipleBatches;
  readCounts_.readMultiplePackets += payloads.size();
  readCounts_.largestMultipleBatch = std::max<uint64_t>(readCounts_.largestMultipleBatch, payloads.size());

  uint32_t limit = settings_.vifMaxPendingPackets;
  // A setting of 0 means the full capacity. Clamping here is what keeps the slot index below
  // inside the arrays, even if the whole batch lands in one list.
  if (limit == 0 || limit > HVXDCI_OutgoingPacketList::kCapacity) limit = HVXDCI_OutgoingPacketList::kCapacity;
  size_t count = payloads.size();
  if (count > limit) {
    QLLog(kUTunBatchedLog, "%@: numPackets %u != max %u - dropping excess", record.vifName,
          static_cast<unsigned>(count), limit);
    // The tail is what goes: a batch of 40 against a limit of 32 loses its last 8 packets.
    count = limit;
  }
  // Both lists must be empty before the loop, since slots are filled from numPackets upwards.
  utunBatchedDropPending(record.urgentPackets, record.vifName, "urgent");
  utunBatchedDropPending(record.regularPackets, record.vifName, "regular");

  for (size_t i = 0; i < count; ++i) {
    const platform::VirtualInterface::IPPayload& payload = payloads[i];
    const uint8_t protocol = payload.upperProtocol;
    UTunSegmentInfo info;
    if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) ||
        !utunParseSegment(protocol, payload.bytes, payload.length, &info)) {
      QLLog(kUTunBatchedLog, "%@: dropping unknown proto[%u] packet [%@]", record.vifName,
            static_cast<unsigned>(protocol), std::string("--"));
      continue;
    }
    const bool isTCP = protocol == IPPROTO_TCP;
    std::shared_ptr<HVXGenericConnection> flow = SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
        &record.connectionsTableByLocalRemotePortKey(),
        HVXDeviceConnectionInfo::portKey(info.sourcePort, info.destinationPort));
    // A TCP reset may go out without a flow, for instance after its flow has been removed.
    // Anything else without one is dropped, and for TCP a local reset is written as well, while
    // UDP is dropped with no answer.
    if (!flow && !(isTCP && (info.flags & kUTunTCPFlagRST))) {
      QLLog(kUTunBatchedLog, "%@: cannot find connection for outgoing packet [%u => %u] in [%@]", record.vifName,
            static_cast<unsigned>(info.sourcePort), static_cast<unsigned>(info.destinationPort), record.cbuuid);
      if (isTCP) writeLocalResetForDroppedSegment(record, payload.bytes, false);
      continue;
    }
    // A TCP segment as long as its own header carries no data, such as a bare ACK, and goes ahead
    // of bulk data. So does a reset without a flow, and anything from a flow whose priority is
    // neither 200 nor 100. Data on a flow with the default priority of 200 is regular. The null
    // test has to precede the priority reads.
    const bool headerOnly = isTCP && payload.length == info.headerLength;
    const bool urgent = headerOnly || !flow || (flow->priority != 200 && flow->priority != 100);
    HVXDCI_OutgoingPacketList& list = urgent ? record.urgentPackets : record.regularPackets;
    const uint32_t slot = list.numPackets;
    list.genericConnection[slot] = flow;
    // Addresses and bytes are stored as pointers, not copies, so the payload must stay valid while
    // its entry is queued, which can outlast this call if the link stops the drain.
    list.sources[slot] = &payload.source;
    list.destinations[slot] = &payload.destination;
    list.upperProtocols[slot] = protocol;
    list.bytes[slot] = payload.bytes;
    list.bytesLengths[slot] = payload.length;
    ++list.numPackets;
    if (count == 1) {
      QLLog(kUTunBatchedLog, "%@: handleMultiple - saving packet to list (urgent: %d)", record.vifName, urgent ? 1 : 0);
    } else {
      QLLog(kUTunBatchedLog, "%@: handleMultiple - saving packet #%u (total %u) to list (urgent: %d)", record.vifName,
            static_cast<unsigned>(i), static_cast<unsigned>(count), urgent ? 1 : 0);
    }
  }
  processOutgoingPackets(record, nullptr);
}

// Sends from nextPacket on and returns true if the caller must stop, leaving the indices where the
// next call resumes. An empty list returns false even while traffic is suspended.
bool UTunController::runOutgoingList(HVXDeviceConnectionInfo& record, HVXDCI_OutgoingPacketList& list) {
  while (list.nextPacket < list.numPackets) {
    // The packet stays queued while the device's traffic is suspended.
    if (record.suspendTraffic) return true;
    const uint32_t index = list.nextPacket;
    OutgoingSend send;
    send.bytes = list.bytes[index];
    send.length = list.bytesLengths[index];
    send.protocol = list.upperProtocols[index];
    // The list does not keep flows alive, so this is null if the flow has ended since queuing, as
    // it is for a reset queued without one.
    send.flow = list.genericConnection[index].lock();
    send.flush = true;
    send.queued = true;
    utunParseSegment(send.protocol, send.bytes, send.length, &send.info);  // checked when it was queued
    bool dropped = false;
    const HVXLinkSendResult result = sendOutgoingPacket(send, record, &dropped);
    // A full buffer keeps the packet for another try, while SuccessWait means it was accepted but
    // no more should follow now. With nextPacket at 2, the first leaves it at 2 and the second
    // moves it to 3; both stop the run. A dropped packet is passed over and the loop goes on,
    // whatever the result says.
    const bool retry = !dropped && result == HVXLinkSendResultBufferFull;
    const bool stop = retry || (!dropped && result == HVXLinkSendResultSuccessWait);
    if (!dropped && result == HVXLinkSendResultSuccessWait) QLLog(kUTunBatchedLog, "[throughput] link throttling");
    if (!retry) {
      list.genericConnection[index].reset();
      ++list.nextPacket;
    }
    if (stop) return true;
  }
  list.nextPacket = list.numPackets = 0;
  return false;
}

// The regular list is touched only once the urgent one has drained completely, so a stop among
// urgent packets holds back all regular ones.
void UTunController::processOutgoingPackets(HVXDeviceConnectionInfo& record, bool* stopped) {
  platform::transportQueue().assertCurrent();
  bool stop = runOutgoingList(record, record.urgentPackets);
  if (!stop) stop = runOutgoingList(record, record.regularPackets);
  if (stop) suspendReadingForDevice(record);
  if (stopped) *stopped = stop;
}

// Handles up to `limit` packets from the receive ring, where 0 means all that are available. With
// 10 available, a limit of 4 gives a batch of 4.
void UTunController::handleUtunChannelReadLimit(HVXDeviceConnectionInfo& record, uint32_t limit) {
  platform::transportQueue().assertCurrent();
  platform::VirtualInterfaceChannelRing* ring = record.utunChannelRxRing;
  if (!ring) return;
  const uint32_t available = ring->availableSlots();
  if (available == 0) return;
  const uint32_t batch = limit != 0 && limit < available ? limit : available;
  bool stop = false;
  uint32_t visited = 0;
  while (visited < batch && !stop) {
    platform::NexusSlot* slot = ring->slot(visited);
    if (!slot) break;  // the ring said it held more than it gives: what it gave is released
    // Counted before the packet is checked, so a malformed slot is still released and cannot block
    // the ring.
    ++visited;
    ++record.utunChannelRxCount;
    ++readCounts_.kernelChannel;
    // A slot is one IPv6 packet; its header's payload length must lie inside the slot.
    const uint8_t* packet = slot->bytes.data();
    const size_t length = std::min<size_t>(slot->length, slot->bytes.size());
    // The version is the high half of the first byte. The length test also keeps the subtraction
    // below from wrapping around.
    if (length < kUTunBatchedIPv6HeaderLength || (packet[0] >> 4) != 6) continue;
    const size_t payloadLength = utunRead16(packet + 4);
    // The IPv6 length field excludes the 40-byte header, so a 100-byte slot can hold at most 60
    // bytes of payload. Bytes beyond the stated length are ignored.
    if (payloadLength > length - kUTunBatchedIPv6HeaderLength) continue;
    handleIPPayloadBytesLengthSourceDestinationUpperProtocolForDeviceConnectionInfoFlushCallerShouldStop(
        packet + kUTunBatchedIPv6HeaderLength, payloadLength, nullptr, nullptr, packet[6], record, visited == batch,
        &stop);
  }
  // Slots are given back only after the loop, because the handler reads the packet bytes in place.
  if (visited) ring->advance(visited);
  // A batch walked to its end always syncs, since the count is then at least the batch size. The
  // threshold matters when the ring runs out early: with a batch of 40 and a ring of 64 it is 32,
  // so 20 packets are carried over in the count to the next call. An early stop syncs at once.
  const uint32_t syncAt = std::min(batch, record.utunChannelRxRingSize / 2);
  if (stop || available <= 1 || record.utunChannelRxCount >= syncAt) {
    ring->sync();
    record.utunChannelRxCount = 0;
  }
}

}  // namespace hvx::tunnel
