#include <netinet/in.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/UTunFlowRemoval.h"
#include "HVXAgent/tunnel/UTunTunnelPacket.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/tunnel/packets/HVXInternetChecksum.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "HVXAgent/tunnel/HVXUTunTimingLogger.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TransportThread.h"

// The outgoing path: a segment the local stack wrote into the interface becomes one tunnel packet
// to the link manager.
namespace hvx::tunnel {

namespace {

constexpr hvx::LogHandle kUTunOutgoingLog = OSLogHandleForTransportCategory("UTun");
constexpr size_t kUTunOutgoingResetLength = 20;
// How long after the peer asked to re-open the control channel local SYNs are held back.
constexpr double kUTunReestablishmentHoldSeconds = 30;

// With packet logging off the text is just "--", so no packet content reaches the log. Otherwise
// at most the first 40 bytes are shown, which makes 80 digits.
std::string utunOutgoingPacketText(bool logPackets, const uint8_t* bytes, size_t length) {
  if (!logPackets) return "--";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length && i < 40; ++i) {
    // The high half comes first, so the byte 0xA5 becomes "a5".
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// The UDP timing test of packet logging: a datagram sent on a flow's own socket comes back
// through the interface and is recognised by its 32-byte pattern. Process-wide, the transport
// thread's alone.
constexpr size_t kUTunTimingPatternLength = 32;
constexpr double kUTunTimingTestTimeout = 5.0;
// Counted from the end of the last test, whether it matched or timed out, not from its start.
constexpr double kUTunTimingTestInterval = 0.5;
// At most one test is pending. The pattern and sentAt mean something only while armed is true.
struct UTunUDPTimingTest {
  std::array<uint8_t, kUTunTimingPatternLength> pattern{};
  double sentAt = 0;
  bool armed = false;
  double lastEnded = 0;
};
UTunUDPTimingTest& utunUDPTimingTest() {
  static UTunUDPTimingTest test;
  return test;
}

// Without a shared logger the event is simply discarded.
void utunAddTimingEvent(std::shared_ptr<HVXUTunTimingEvent> event) {
  if (std::shared_ptr<HVXUTunTimingLogger> logger = HVXUTunTimingLogger::shared()) logger->addEvent(std::move(event));
}

// True when the datagram is the pending test datagram coming back (then it is consumed).
bool utunConsumeTimingTestDatagram(const uint8_t* datagram, size_t length) {
  UTunUDPTimingTest& test = utunUDPTimingTest();
  if (!test.armed) return false;
  const double now = HVXMonotonicTimeGetSeconds();
  // No timer ends a lost test. The timeout is noticed only when a later UDP datagram passes here,
  // and until then armed stays true and blocks a new test.
  if (now - test.sentAt > kUTunTimingTestTimeout) {
    QLLog(kUTunOutgoingLog, "udp timing test: kernel test timed out");
    test.armed = false;
    test.lastEnded = now;
    return false;
  }
  // The first 8 bytes are the UDP header, so a match needs at least 40 bytes. A datagram that does
  // not match is ordinary traffic and leaves the test armed.
  if (length < 8 + kUTunTimingPatternLength ||
      std::memcmp(datagram + 8, test.pattern.data(), kUTunTimingPatternLength) != 0) {
    return false;
  }
  test.armed = false;
  test.lastEnded = now;
  utunAddTimingEvent(HVXUTunTimingLogger::kernelTestEventWithTimestampKernelTimeBytes(
      now, now - test.sentAt, static_cast<int64_t>(length - 8)));
  return true;
}

// After a UDP datagram of `dataLength` data bytes left on `flow`: its timing event, and a new
// test datagram on the flow's socket when none is pending and the last test ended a while ago.
void utunRecordUDPTiming(const HVXGenericConnection& flow, double readAt, double compressedAt, double sentAt,
                         size_t dataLength) {
  const double now = HVXMonotonicTimeGetSeconds();
  // All the spans but the send time start at readAt. With readAt 10.000, compressedAt 10.002,
  // sentAt 10.003 and now 10.007, the event gets 7 ms in total, 3 ms processing, 2 ms compression
  // and 4 ms sending.
  utunAddTimingEvent(HVXUTunTimingLogger::outgoingEventWithTimestampDurationProcessTimeCompressionTimeSendTimeBytes(
      now, now - readAt, sentAt - readAt, compressedAt - readAt, now - sentAt, static_cast<int64_t>(dataLength)));
  UTunUDPTimingTest& test = utunUDPTimingTest();
  if (test.armed || now - test.lastEnded <= kUTunTimingTestInterval) return;
  // Two random UUIDs' worth of pattern, then random bytes up to the data length just sent.
  for (size_t i = 0; i < kUTunTimingPatternLength; i += 8) {
    // Four rounds of 8 bytes fill the 32-byte pattern.
    const uint64_t random = platform::Random::next();
    std::memcpy(test.pattern.data() + i, &random, 8);
  }
  // The test datagram is as long as the data just sent, but never shorter than the pattern: 100
  // bytes stay 100, while 10 bytes become 32.
  std::vector<uint8_t> datagram(std::max(kUTunTimingPatternLength, dataLength));
  std::memcpy(datagram.data(), test.pattern.data(), kUTunTimingPatternLength);
  for (size_t i = kUTunTimingPatternLength; i < datagram.size(); ++i) {
    datagram[i] = static_cast<uint8_t>(platform::Random::next());
  }
  test.sentAt = now;
  // MSG_DONTWAIT keeps a full socket buffer from blocking the transport thread. A flow without a
  // socket gives -1 and takes the failure path below.
  const ssize_t written = flow.sdCopy >= 0 ? ::send(flow.sdCopy, datagram.data(), datagram.size(), MSG_DONTWAIT) : -1;
  // Only a datagram that went out whole can come back and match. On failure lastEnded is
  // unchanged, so the next timed UDP send may try again at once.
  if (written == static_cast<ssize_t>(datagram.size())) {
    test.armed = true;
  } else {
    QLLog(kUTunOutgoingLog, "cannot inject timing test packet (%zd != %d) (%d)", written,
          static_cast<int>(datagram.size()), errno);
  }
}

}  // namespace

void utunResetUDPTimingTestForTesting() { utunUDPTimingTest() = UTunUDPTimingTest{}; }

HVXLinkSendResult UTunController::sendOutgoingPacket(const OutgoingSend& send, HVXDeviceConnectionInfo& record,
                                                     bool* dropped) {
  platform::transportQueue().assertCurrent();
  *dropped = false;
  HVXGenericConnection* flow = send.flow.get();
  const bool timeUDP = settings_.logPackets && !send.queued && flow && send.protocol == IPPROTO_UDP;
  const double readAt = timeUDP ? HVXMonotonicTimeGetSeconds() : 0;
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(kUTunLinkBufferHeadroom));
  if (!buffer || send.length + kUTunMaxHeaderLength > buffer->capacity) {
    QLWarn(kUTunOutgoingLog, "%@: dropping a packet of %zu bytes: no link buffer holds it", record.vifName,
           send.length);
    *dropped = true;
    return HVXLinkSendResultMessageTooBig;
  }
  uint8_t* const storageEnd = buffer->storage + sizeof buffer->storage;
  uint8_t* segment = buffer->data + kUTunMaxHeaderLength;
  std::memcpy(segment, send.bytes, send.length);
  const uint8_t transportBit = send.protocol == IPPROTO_TCP ? kUTunHeaderTransportTCP : 0;

  uint8_t* start = nullptr;
  size_t length = 0;
  if (flow && flow->compressionInfo().state >= 2 && flow->compressionInfo().localContext()) {
    uint8_t* compressed = segment;
    size_t compressedLength = send.length;
    const int32_t result = HVXHC_Compress(flow->compressionInfo().localContext(), &compressed, &compressedLength);
    if (result == kHVXHCOK) {
      const uint16_t cid = flow->compressionInfo().localCID;
      if (cid < 16) {
        start = compressed - 1;
        start[0] = static_cast<uint8_t>(kUTunHeaderCompressed | transportBit | cid);
      } else {
        start = compressed - 3;
        start[0] = static_cast<uint8_t>(kUTunHeaderCompressed | transportBit | kUTunHeaderLongCID);
        utunWrite16(start + 1, cid);
      }
      length = compressedLength + static_cast<size_t>(compressed - start);
    } else {
      QLLog(kUTunOutgoingLog, "%@: HVXHC_Compress failed (%lu), revert back to un-compressed", record.vifName,
            static_cast<unsigned long>(result));
    }
  }
  if (!start) {
    utunRewriteAddressFreeChecksum(send.protocol, segment, send.length);
    start = segment - 1;
    start[0] = transportBit;
    length = send.length + 1;
  }
  const double compressedAt = timeUDP ? HVXMonotonicTimeGetSeconds() : 0;

  if (flow && settings_.encryptionEnabled && flow->encryptionEnabled) {
    const uint16_t sequence = flow->seqSend;
    const int32_t result = HVXSRTPTransformPacket(&flow->encryptionState()->send, sequence, start, length);
    if (result != kHVXSRTPOK) {
      removeConnectionFromDeviceConnectionInfoRemoveCodeRemoveReason(
          send.flow, record, kUTunRemoveCodeTransformFailure,
          hvx::formatLog("Encryption failure: %u", static_cast<unsigned>(result)));
      *dropped = true;
      return HVXLinkSendResultUnknownError;
    }
    start -= kUTunWrapperLength;
    start[0] = kUTunWrapperFirstByte;
    start[1] = 0;
    utunWrite16(start + 2, sequence);
    utunWrite32(start + 4, flow->SSRCSend);
    length += kUTunWrapperLength;
    flow->seqSend = static_cast<uint16_t>(sequence + 1);
  }
  buffer->data = start;
  buffer->length = static_cast<int64_t>(length);
  buffer->capacity = static_cast<uint64_t>(storageEnd - start);
  buffer->cloudEnabled = flow && flow->isCloudEnabled;
  buffer->controlChannel = flow && !send.queued && flow->isControlChannel;
  buffer->defaultPairedDevice = flow && flow->isDefaultPairedDevice;
  buffer->flush = send.flush;

  if (flow && send.protocol == IPPROTO_TCP) utunTrackOutgoingSequence(*flow, utunNextSequence(send.info, send.length));
  const bool pureSYN = flow && send.protocol == IPPROTO_TCP &&
                       (send.info.flags & (kUTunTCPFlagSYN | kUTunTCPFlagACK)) == kUTunTCPFlagSYN;
  if (pureSYN && !isSimulateResetLoopTest_ && holdSYNWhilePeerReestablishes(record, *flow)) {
    return HVXLinkSendResultSuccess;  // dropped without a flush: the local stack answers the peer's SYN instead
  }
  if (flow) {
    ++flow->packetsSent;
    flow->bytesSent += length;
  }
  if (!linkManager_) return HVXLinkSendResultNotConnected;  // the buffer goes with its holder
  const double sentAt = HVXMonotonicTimeGetSeconds();
  const HVXLinkSendResult result =
      linkManager_->sendPacketBufferToDeviceUniqueIDCbuuid(buffer.release(), record.deviceUniqueID, record.cbuuid);
  if (flow && result == HVXLinkSendResultSuccess) {
    flow->lastSuccessfulSentTime = sentAt;
    if (timeUDP) utunRecordUDPTiming(*flow, readAt, compressedAt, sentAt, send.length - 8);
  }
  if (pureSYN && isSimulateResetLoopTest_) {
    // Test hook 3: the SYN went out; the default device's channel is reset once more.
    HVXDeviceConnectionInfo* defaultRecord = deviceConnectionInfoForCbuuid(std::string(kHVXDefaultPairedDeviceID));
    std::shared_ptr<HVXGenericConnection> control =
        defaultRecord ? controlChannelFlowForDeviceConnectionInfo(*defaultRecord) : nullptr;
    if (control) {
      QLLog(kUTunOutgoingLog, "Custom Test 3 - reset one more time");
      resetTCPConnectionForDeviceConnectionInfo(*control, *defaultRecord);
    }
    isSimulateResetLoopTest_ = false;
    return HVXLinkSendResultSuccess;
  }
  return result;
}

// Answers true while a re-open request from the peer is less than 30 seconds old. For a request at
// 100 s, a SYN at 129 s is held, and one at 130 s clears the flag and goes out. Without a channel
// or a request nothing is held.
bool UTunController::holdSYNWhilePeerReestablishes(HVXDeviceConnectionInfo& record, const HVXGenericConnection& flow) {
  HVXUTunControlChannel* channel = record.controlChannel.get();
  if (!channel || !channel->didReceiveReestablishmentRequest) return false;
  if (HVXMonotonicTimeGetSeconds() - channel->reestablishmentRequestReceiveTime < kUTunReestablishmentHoldSeconds) {
    QLLog(kUTunOutgoingLog, "Dropped SYN and wait for outgoing SYNACK for connection %@", flow.localConnectionGUID());
    return true;
  }
  channel->didReceiveReestablishmentRequest = false;
  QLLog(kUTunOutgoingLog, "Reset control channel didReceiveReestablishmentRequest for connection %@",
        flow.localConnectionGUID());
  return false;
}

void UTunController::handleIPPayloadBytesLengthSourceDestinationUpperProtocolForDeviceConnectionInfoFlushCallerShouldStop(
    const uint8_t* bytes, size_t length, const sockaddr_in6*, const sockaddr_in6*, uint8_t upperProtocol,
    HVXDeviceConnectionInfo& record, bool flush, bool* callerShouldStop) {
  platform::transportQueue().assertCurrent();
  if (callerShouldStop) *callerShouldStop = false;
  OutgoingSend send;
  send.bytes = bytes;
  send.length = length;
  send.protocol = upperProtocol;
  send.flush = flush;
  if (upperProtocol != IPPROTO_TCP && upperProtocol != IPPROTO_UDP) {
    QLLog(kUTunOutgoingLog, "%@: dropping unknown proto[%u] packet [%@]", record.vifName,
          static_cast<unsigned>(upperProtocol), utunOutgoingPacketText(settings_.logPackets, bytes, length));
    flushAfterDrop(record, flush);
    return;
  }
  // Any program with raw-socket rights writes here: a segment whose headers do not fit goes too.
  if (!utunParseSegment(upperProtocol, bytes, length, &send.info)) {
    QLLog(kUTunOutgoingLog, "%@: dropping malformed proto[%u] packet [%@]", record.vifName,
          static_cast<unsigned>(upperProtocol), utunOutgoingPacketText(settings_.logPackets, bytes, length));
    flushAfterDrop(record, flush);
    return;
  }
  if (settings_.logPackets && upperProtocol == IPPROTO_UDP && utunConsumeTimingTestDatagram(bytes, length)) return;
  if (record.suspendTraffic) {
    QLLog(kUTunOutgoingLog, "%@: device %@ is suspending traffic", record.vifName, record.cbuuid);
    flushAfterDrop(record, flush);
    return;
  }
  const bool isTCP = upperProtocol == IPPROTO_TCP;
  send.flow = SimpleUInt32ToObjectTable_RetainedObjectForKeyAs<HVXGenericConnection>(
      &record.connectionsTableByLocalRemotePortKey(),
      HVXDeviceConnectionInfo::portKey(send.info.sourcePort, send.info.destinationPort));
  if (!send.flow && !(isTCP && (send.info.flags & kUTunTCPFlagRST))) {
    QLLog(kUTunOutgoingLog, "%@: cannot find connection for outgoing packet [%u => %u] in [%@]", record.vifName,
          static_cast<unsigned>(send.info.sourcePort), static_cast<unsigned>(send.info.destinationPort),
          record.cbuuid);
    if (isTCP) writeLocalResetForDroppedSegment(record, bytes, record.utunChannelTxRing != nullptr);
    flushAfterDrop(record, flush);
    return;
  }
  bool dropped = false;
  const HVXLinkSendResult result = sendOutgoingPacket(send, record, &dropped);
  if (dropped) {
    flushAfterDrop(record, flush);
    return;
  }
  if (HVXLinkSendResultMeansNoSpace(result)) {
    QLLog(kUTunOutgoingLog, "[throughput] link throttling");
    suspendReadingForDevice(record);
    if (callerShouldStop) *callerShouldStop = true;
  }
}

// The flush request travels with a packet, so if that packet is dropped the request has to be made
// separately. Without flush set this does nothing.
void UTunController::flushAfterDrop(HVXDeviceConnectionInfo& record, bool flush) {
  // Packets queued earlier in the batch still leave.
  if (flush && linkManager_) linkManager_->flushBufferToDeviceUniqueIDCbuuid(0, record.deviceUniqueID, record.cbuuid);
}

// Makes a reset that looks as if the peer had sent it, with addresses and ports swapped. A segment
// from port 5000 to 80 with sequence 1000 and acknowledgement 7000 is answered from 80 to 5000
// with sequence 7000 and acknowledgement 1001. The segment must already have been parsed, as its
// TCP header is read here without a length check.
void UTunController::writeLocalResetForDroppedSegment(HVXDeviceConnectionInfo& record, const uint8_t* segment,
                                                      bool throughChannel) {
  const sockaddr_in6* remote = record.remoteSA.sa6();
  const sockaddr_in6* local = record.localSA.sa6();
  if (remote->sin6_family != AF_INET6 || local->sin6_family != AF_INET6) return;
  const uint32_t sequence = utunRead32(segment + 4);
  const uint32_t acknowledgement = utunRead32(segment + 8);
  uint8_t reset[kUTunOutgoingResetLength];
  makeTCPReset(reset, remote->sin6_addr, local->sin6_addr, utunRead16(segment + 2), utunRead16(segment),
               acknowledgement, sequence + 1);
  QLLog(kUTunOutgoingLog, "reset TCP using seq:%08x ack:%08x", sequence, acknowledgement);
  // Stays ENODEV when there is neither a channel nor an interface, so that case is logged too.
  int result = ENODEV;
  if (throughChannel) {
    result = handleUtunChannelWrite(record, *remote, *local, IPPROTO_TCP, reset, sizeof reset);
  } else if (record.vifRef) {
    result = record.vifRef->writeIPPayload(*remote, *local, IPPROTO_TCP, std::span<const uint8_t>(reset, sizeof reset));
  }
  if (result != 0) QLLog(kUTunOutgoingLog, "%@: local reset not written: %d", record.vifName, result);
}

void UTunController::suspendReadingForDevice(HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  if (record.watchedSocket < 0 || record.readingSuspended) return;
  HVXTransportThreadSuspendSocket(record.watchedSocket, kHVXTransportDirectionRead);
  record.readingSuspended = true;
}

void UTunController::resumeReadingForDevice(HVXDeviceConnectionInfo& record) {
  platform::transportQueue().assertCurrent();
  if (record.watchedSocket < 0 || !record.readingSuspended) return;
  HVXTransportThreadResumeSocket(record.watchedSocket, kHVXTransportDirectionRead);
  record.readingSuspended = false;
  // What was read before the stop (queued packets, held slots) does not make the descriptor
  // readable again: it is sent now.
  const std::weak_ptr<UTunController> weak = weak_from_this();
  HVXTransportThreadAddBlock([weak, cbuuid = record.cbuuid](bool cancelled) {
    std::shared_ptr<UTunController> controller = cancelled ? nullptr : weak.lock();
    HVXDeviceConnectionInfo* again = controller ? controller->deviceConnectionInfoForCbuuid(cbuuid) : nullptr;
    if (again && !again->readingSuspended) controller->handleReadable(*again);
  });
}

}  // namespace hvx::tunnel
