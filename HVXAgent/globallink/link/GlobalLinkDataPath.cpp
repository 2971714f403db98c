// The link face: send path, receive demultiplexer, report, statistics, setup-time metrics,
// the call-only operations, and the hooks the connection work fills in later.
#include <arpa/inet.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "HVXAgent/globallink/commands/HVXGlobalLinkMessage.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "HVXAgent/links/api/HVXLinkKeys.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kGlobalLinkDataLog = OSLogHandleForTransportCategory("GL");
// Fills the gap after a padded payload on send. The receive path recognises padding by length
// alone and does not look for this value.
constexpr uint8_t kGlobalLinkDataPaddingByte = 0x14;
// Kept as bytes in wire order so that memcmp works on any host. The receive path looks for them at
// offset 4 of a STUN header.
constexpr uint8_t kGlobalLinkStunCookie[4] = {0x21, 0x12, 0xA4, 0x42};
// The first byte has its top bits set (0xDE & 0xC0 is 0xC0), so the receive path tests for this
// marker inside its top-bits branch.
constexpr uint8_t kGlobalLinkBasebandMarker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr uint8_t kGlobalLinkNexnatResponse[4] = {0x00, 0x00, 0x00, 0x02};

// The buffer is ours to free unless its producer keeps it.
void globalLinkDataRelease(HVXLinkPacketBuffer* packet) {
  // Does nothing for a null packet or one marked callerOwned, so error paths can call it without
  // checking first.
  if (packet && !packet->callerOwned) HVXLinkPacketBufferRelease(packet);
}

// Milliseconds between two set milestones, clamped to int32; none when either is unset.
std::optional<int32_t> globalLinkDataMilliseconds(double later, double earlier) {
  // Zero stands for a milestone not reached yet, so a real time of exactly 0 can't be told apart
  // from an unset one.
  if (later == 0 || earlier == 0) return std::nullopt;
  const double ms = (later - earlier) * 1000;
  if (!std::isfinite(ms)) return std::nullopt;
  // The clamp has to come before the cast, because converting an out-of-range double to int32 is
  // undefined. Negative results are allowed when the milestones come in reverse order. Times 12.5
  // and 12.25 give 250.
  if (ms >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (ms <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(ms);
}

// Reports show an unset span as 0 ms, the same as a span that really took no time.
int32_t globalLinkDataOrZero(std::optional<int32_t> value) { return value.value_or(0); }

// Adds in 64 bits so that int32 parts can't wrap before the clamp: INT32_MAX plus 1 stays
// INT32_MAX.
int32_t globalLinkDataClampedSum(std::initializer_list<int32_t> parts) {
  int64_t sum = 0;
  for (int32_t part : parts) sum += part;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(sum);
}

// Values above 8 share the name of 8, which is also the value handleCellularRATChange uses when
// there is no monitor; 11 is looked up as 8.
const char* globalLinkDataRATName(uint64_t rat) {
  return HVXStunCandidate::radioAccessTechnologyName(rat > 8 ? 8 : rat);
}

}  // namespace

namespace hvx::globallink {

// Bytes added in front of a payload on the default route. The 48 and 28 equal an option-free IPv6
// or IPv4 header plus the 8-byte UDP header, and a channel adds the 4 bytes that the send path
// prepends. IPv4 with a channel gives 32. Until the default source has an address family, the
// unusable constant is returned.
uint64_t HVXGlobalLink::headerOverhead() const {
  const uint64_t channel = defaultChannelNumber_ != 0 ? 4 : 0;
  if (defaultSource_.ss_family == AF_INET6) return 48 + channel;
  if (defaultSource_.ss_family == AF_INET) return 28 + channel;
  return kHVXLinkHeaderOverheadUnusable;
}

// Picks a route from the packet's linkID, writes the addresses into the packet, frames it for a
// channel if the route has one, and hands it to the sub-link. The packet is given up by the call:
// early failures release it here, later ones are settled after the sub-link answers. Only a
// callerOwned buffer may be used again by its producer.
HVXLinkSendResult HVXGlobalLink::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                        const std::optional<std::string>& deviceUniqueID,
                                                                        const std::optional<std::string>& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (!packet) return HVXLinkSendResultInvalidParameter;
  if (isInvalidated_) {
    globalLinkDataRelease(packet);
    return HVXLinkSendResultNotConnected;
  }
  const double now = HVXMonotonicTimeGetSeconds();
  if (firstClientPacketTime_ == 0) {
    // Must be set before the report, which measures up to this time. Being non-zero afterwards, it
    // also keeps the report to a single run per link.
    firstClientPacketTime_ = now;
    _reportSessionSetupTime();
  }

  const int8_t linkID = packet->linkID;
  std::shared_ptr<HVXStunCandidatePair> pair;
  uint16_t channelNumber = 0;
  int64_t transport = 0;
  std::shared_ptr<HVXLink> subLink;
  // Link ID 0 means the default route. In a Pellux call the default link also has an ID of its
  // own, and packets carrying it take the same route without a pair lookup.
  if (linkID == 0 || (isPelluxCall_ && linkID == defaultLinkID_)) {
    packet->localInterfaceIndex = static_cast<uint32_t>(defaultSourceIfIndex_);
    std::memcpy(&packet->localAddress, &defaultSource_, sizeof packet->localAddress);
    std::memcpy(&packet->remoteAddress, &defaultDestination_, sizeof packet->remoteAddress);
    channelNumber = defaultChannelNumber_;
    transport = defaultStunTransport_;
    subLink = defaultLink_ ? defaultLink_ : _getLinkStunTransport(defaultSource_.ss_family, transport);
  } else {
    auto found = linkIDToCandidatePairs_.find(linkID);
    if (found == linkIDToCandidatePairs_.end()) {
      QLLog(kGlobalLinkDataLog, "found no candidate pair for linkID:%d.", static_cast<int>(linkID));
      globalLinkDataRelease(packet);
      return HVXLinkSendResultInvalidParameter;
    }
    pair = found->second;
    packet->localInterfaceIndex = static_cast<uint32_t>(pair->local()->index());
    std::memset(&packet->localAddress, 0, sizeof packet->localAddress);
    std::memset(&packet->remoteAddress, 0, sizeof packet->remoteAddress);
    std::memcpy(&packet->localAddress, pair->local()->address(), sizeof packet->localAddress);
    std::memcpy(&packet->remoteAddress, pair->remote()->external(), sizeof packet->remoteAddress);
    channelNumber = pair->channelNumber();
    transport = pair->local()->transport();
    subLink = _getLinkStunTransport(packet->localAddress.ss_family, transport);
  }

  // Framing below moves data and changes length and capacity. These copies let a callerOwned
  // packet be handed back unframed, so that a retry doesn't add a second header.
  uint8_t* const originalData = packet->data;
  const int64_t originalLength = packet->length;
  const uint64_t originalCapacity = packet->capacity;
  if (channelNumber != 0) {
    const size_t headroom = static_cast<size_t>(packet->data - packet->storage);
    // TURN requires channel data on a stream transport to be padded to a multiple of 4, while
    // datagrams need none. A 5-byte payload is framed to 9 bytes and gets 3 of padding, 12 in
    // total.
    const bool stream = transport == kHVXStunTransportTCPRelay || transport == kHVXStunTransportSSLRelay;
    const int64_t framed = packet->length + 4;
    const int64_t padding = stream && (framed % 4) != 0 ? 4 - (framed % 4) : 0;
    // The header carries the length in 16 bits, hence the 0xFFFF limit, and it is written into the
    // 4 bytes before data, hence the headroom. Capacity counts from data, so only payload plus
    // padding has to fit in it. The negative test comes first so that the cast to unsigned is
    // never reached with a negative length.
    if (packet->length < 0 || packet->length > 0xFFFF || headroom < 4 ||
        static_cast<uint64_t>(packet->length + padding) > packet->capacity) {
      QLLog(kGlobalLinkDataLog, "no room for the channel header or padding of a %zdB packet.",
            static_cast<ssize_t>(packet->length));
      globalLinkDataRelease(packet);
      return HVXLinkSendResultInvalidParameter;
    }
    packet->data -= 4;
    packet->capacity += 4;
    // Copied without a byte swap, and the receive path reads it back the same way, so channel
    // numbers are held in wire order throughout. The length that follows is written high byte
    // first: 300 becomes 0x01 0x2C.
    std::memcpy(packet->data, &channelNumber, 2);
    packet->data[2] = static_cast<uint8_t>(packet->length >> 8);
    packet->data[3] = static_cast<uint8_t>(packet->length);
    // The length field above holds the bare payload size, so it must be written before length
    // grows by the header and the padding.
    packet->length = framed;
    if (padding) {
      std::memset(packet->data + packet->length, kGlobalLinkDataPaddingByte, static_cast<size_t>(padding));
      packet->length += padding;
    }
  }
  // Both values are saved now because the sub-link may free the packet, which must not be read
  // after the send unless its producer owns it.
  const int64_t sentLength = packet->length;
  const bool callerOwned = packet->callerOwned != 0;

  // The TCP link leaves the buffer with its caller on these answers; the global link is then
  // its only owner and frees it.
  const bool tcp = subLink == subLinks_.tcp || subLink == subLinks_.tcpSSL;
  // Sampled before the send so that it tells whether the link was already invalidated when it got
  // the packet. An invalidation that happens during the send must not lead to a release here.
  const bool tcpWasInvalidated = tcp && subLinks_.isInvalidated(*subLink);
  const HVXLinkSendResult result = subLink->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID, cbuuid);
  if (tcp && (result == HVXLinkSendResultBufferFull || (result == HVXLinkSendResultNotConnected && tcpWasInvalidated))) {
    globalLinkDataRelease(packet);
  }
  if (result != HVXLinkSendResultSuccess) {
    QLLog(kGlobalLinkDataLog, "GLW failed for packet %zdB (%s).", static_cast<ssize_t>(sentLength),
          HVXLinkSendResultString(result));
    // Reading packet is allowed here only because a callerOwned buffer was not released above.
    if (callerOwned) {  // the producer keeps it: give it back as it came
      packet->data = originalData;
      packet->length = originalLength;
      packet->capacity = originalCapacity;
    }
    return result;
  }
  // Counts bytes as sent, with channel header and padding; failed sends have already returned.
  traffic_.record(LinkTraffic::Direction::Sent, static_cast<uint64_t>(sentLength));
  // A pair is set only on the lookup route. Default-route traffic keeps its time on the link
  // itself.
  if (pair) {
    pair->setLastOutgoingPacketTime(now);
  } else {
    lastOutgoingPacket_ = now;
  }
  // Checked first so that the arguments aren't prepared for each packet when info logging is off.
  if (QLWillLog(kGlobalLinkDataLog, hvx::LogLevel::Info)) {
    QLLog(kGlobalLinkDataLog, "GLW %zdB (%1d,%2d).", static_cast<ssize_t>(sentLength), channelNumber != 0 ? 1 : 0,
          static_cast<int>(linkID));
  }
  return HVXLinkSendResultSuccess;
}

// Sorts a packet by its leading bytes, consumes control messages, and passes data to the delegate
// once its addresses and channel match the default route or a known pair. It returns false only
// for a null or empty packet; dropped packets and those arriving after invalidation also return
// true.
bool HVXGlobalLink::linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                                                 HVXLinkPacketBuffer* packet,
                                                                 const OptionalID& deviceUniqueID,
                                                                 const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  if (!packet || packet->length <= 0) return false;
  if (isInvalidated_) return true;
  const auto length = static_cast<size_t>(packet->length);
  // Counted before any parsing, so the statistics include channel headers, control messages and
  // packets dropped further down.
  traffic_.record(LinkTraffic::Direction::Received, length);
  const double now = HVXMonotonicTimeGetSeconds();
  // Keeps pointing at the first received byte even after packet->data steps past a channel header.
  const uint8_t* bytes = packet->data;

  uint16_t channel = 0;
  bool baseband = false;
  uint16_t firstTwo = 0;
  if (length >= 2) std::memcpy(&firstTwo, bytes, 2);
  if (length < 4) {
    // plain data
  } else if (HVXSimpleUInt16ListContains(&channelNumberList_, firstTwo)) {
    const auto declared = static_cast<int64_t>((bytes[2] << 8) | bytes[3]);
    packet->data += 4;
    packet->capacity = packet->capacity >= 4 ? packet->capacity - 4 : 0;
    packet->length -= 4;
    if (packet->length != declared) {
      // Extra bytes are accepted only when they are exactly the padding up to the next multiple of
      // 4. With 5 declared, 8 remaining bytes are trimmed to 5, while 7 or 9 cause a drop. A
      // packet shorter than declared is dropped too.
      if (declared < packet->length && packet->length == declared + 4 - (declared % 4)) {
        QLLog(kGlobalLinkDataLog, "remove padding, set length %zdB.", static_cast<ssize_t>(declared));
        packet->length = declared;
      } else {
        QLLog(kGlobalLinkDataLog, "drop channel data due to packet length mismatch (%u != %zd).",
              static_cast<unsigned>(declared), static_cast<ssize_t>(packet->length));
        return true;
      }
    }
    channel = firstTwo;
    // Runs after the header and padding are gone, so the handler sees the bare payload. The packet
    // then continues through the normal matching below.
    if (HVXSimpleUInt16ListContains(&reallocChannelList_, channel)) {
      _processReallocChannelDataChannelNumber(packet, channel, now);
    }
  } else if (bytes[0] & 0xC0) {
    if (isPelluxCall_ && std::memcmp(bytes, kGlobalLinkBasebandMarker, 4) == 0) {
      channel = basebandPacketChannelNumber_;
      baseband = true;
      QLLog(kGlobalLinkDataLog, "receive baseband notification packet.");
    }
  } else if (length < 20) {
    if (length == 16) {
      if (std::memcmp(bytes, kGlobalLinkNexnatResponse, 4) == 0) _processNexnatResponse(packet);
      return true;
    }
  } else if (std::memcmp(bytes + 4, kGlobalLinkStunCookie, 4) == 0) {
    _processStunPacketFromDeviceUniqueIDCbuuidArrivalTime(packet, deviceUniqueID, cbuuid, now);
    return true;
  }

  const auto* local = reinterpret_cast<const sockaddr*>(&packet->localAddress);
  const auto* remote = reinterpret_cast<const sockaddr*>(&packet->remoteAddress);
  // All three must match. A packet between the default addresses but on another channel belongs to
  // a pair and is looked up by key.
  if (HVXSockAddrIsEqual(local, reinterpret_cast<const sockaddr*>(&defaultSource_)) &&
      HVXSockAddrIsEqual(remote, reinterpret_cast<const sockaddr*>(&defaultDestination_)) &&
      channel == defaultChannelNumber_) {
    // Baseband notifications don't count as traffic from the peer, so they leave the last-incoming
    // time alone, here and for pairs.
    if (!baseband) lastIncomingPacket_ = now;
    if (isPelluxCall_) packet->linkID = defaultLinkID_;
  } else {
    const std::string key = channelKey(local, remote, channel);
    auto found = channelToCandidatePairs_.find(key);
    if (found == channelToCandidatePairs_.end()) {
      QLLog(kGlobalLinkDataLog, "drop incoming packet %zuB on %s.", static_cast<size_t>(packet->length), key.c_str());
      return true;
    }
    if (!baseband) found->second->setLastIncomingPacketTime(now);
    if (isPelluxCall_) packet->linkID = found->second->linkID();
  }
  if (!baseband && QLWillLog(kGlobalLinkDataLog, hvx::LogLevel::Info)) {
    QLLog(kGlobalLinkDataLog, "GLR %zdB (%1d,%2d).", static_cast<ssize_t>(packet->length), channel != 0 ? 1 : 0,
          static_cast<int>(packet->linkID));
  }
  // Set before the delegate sees the packet. The delegate is held weakly; once it is gone, the
  // packet ends here and still returns true.
  packet->fromGlobalLink = 1;
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), packet, deviceUniqueID, cbuuid);
  }
  return true;
}

std::optional<std::string> HVXGlobalLink::generateLinkReportIsCurrentLink(double now, bool isCurrentLink) {
  platform::transportQueue().assertCurrent();
  // States past Disconnected are not passed to the name lookup and get a fixed text instead.
  const char* stateText = state_ <= HVXLinkStateDisconnected ? HVXLinkStateString(state_) : "UnexpectedState";
  return traffic_.reportLine(now, isCurrentLink, std::string("GlobalLink(") + stateText + ") ");
}

hvx::ValueDictionary HVXGlobalLink::copyLinkStatsDict() { return traffic_.statsDictionary(); }

// Runs from the first client send. It derives the setup spans from the milestones, logs them,
// gives the accept delay to the delegate on the initiator side, and submits the durations as
// metrics.
void HVXGlobalLink::_reportSessionSetupTime() {
  const SetupMilestones& m = milestones_;
  // The session clock starts at a different milestone for each role, so the connected span is not
  // the same measure on both sides.
  const double start = isInitiator_ ? m.skeStartTime : m.allocbindEndTime;
  const int32_t connected = globalLinkDataOrZero(globalLinkDataMilliseconds(m.linkConnectTime, start));
  const int32_t waitAfter = globalLinkDataOrZero(globalLinkDataMilliseconds(firstClientPacketTime_, m.linkConnectTime));
  uint64_t localRAT = 0;
  uint64_t remoteRAT = 0;
  int64_t transport = 0;
  // Radio types and transport come from the pair with link ID 1. If there is none, all three are
  // reported as 0.
  if (auto first = linkIDToCandidatePairs_.find(1); first != linkIDToCandidatePairs_.end()) {
    localRAT = first->second->local()->radioAccessTechnology();
    remoteRAT = first->second->remote()->radioAccessTechnology();
    transport = first->second->local()->transport();
  }
  bool realloc = false;
  for (const auto& [token, pair] : tokenToCandidatePairs_) realloc = realloc || pair->pendingRealloc();
  int32_t total = 0;
  int32_t inviteTime = 0;
  if (isInitiator_) {
    // When SKE started no earlier than the allocbind end, the total is the sum of the two spans:
    // start 10.0, connect 10.25 and first packet 10.75 give 250 + 500 = 750 ms. Otherwise it is
    // measured directly from the SKE start to the first packet.
    total = m.skeStartTime >= m.allocbindEndTime
                ? globalLinkDataClampedSum({connected, waitAfter})
                : globalLinkDataOrZero(globalLinkDataMilliseconds(firstClientPacketTime_, m.skeStartTime));
    // The delay is 16.16 fixed-point seconds: 0x00018000 is 1.5, which reaches the delegate as
    // 1500 ms.
    const double acceptDelay = (m.acceptDelayU32 >> 16) + (m.acceptDelayU32 & 0xFFFF) / 65536.0;
    // Both must be checked here. Subtracting the delay would turn an unset start of 0 into a
    // non-zero value and slip past the zero test in the helper. A start of 20, a delay of 1.5 and
    // an invite at 18 give 500 ms.
    if (m.skeStartTime != 0 && m.inviteSentTime != 0) {
      inviteTime = globalLinkDataOrZero(globalLinkDataMilliseconds(m.skeStartTime - acceptDelay, m.inviteSentTime));
    }
    QLLog(kGlobalLinkDataLog,
          "got first client packet %d ms after Accept. (Initiator:%s, localRAT:%s, remoteRAT:%s, invite_time:%d ms, "
          "session_connected:%d ms, wait_after:%d ms, realloc:%s).",
          total, "YES", globalLinkDataRATName(localRAT), globalLinkDataRATName(remoteRAT), inviteTime, connected,
          waitAfter, realloc ? "YES" : "NO");
    if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkDidReceiveReportEvent(
          shared_from_this(), hvx::ValueDictionary{{HVXGlobalLinkAttributeAcceptDelayKey, hvx::Value(acceptDelay * 1000)}});
    }
  } else {
    const int32_t allocbind =
        globalLinkDataOrZero(globalLinkDataMilliseconds(m.allocbindEndTime, m.allocbindStartTime));
    // On this side the connected span begins where allocbind ends, so the three spans follow one
    // another and can be added.
    total = globalLinkDataClampedSum({connected, allocbind, waitAfter});
    QLLog(kGlobalLinkDataLog,
          "got first client packet %d ms after Accept. (Initiator:%s, localRAT:%s, remoteRAT:%s, allocbind:%d ms, "
          "session_connected:%d ms, wait_after:%d ms, realloc:%s).",
          total, "NO", globalLinkDataRATName(localRAT), globalLinkDataRATName(remoteRAT), allocbind, connected,
          waitAfter, realloc ? "YES" : "NO");
  }
  std::shared_ptr<HVXQMTLogging> metrics = HVXQMTLogging::sharedInstance();
  if (!metrics) return;
  auto submit = [&](uint32_t subType, int32_t duration) {
    // Negative durations are raised to 0 before the unsigned cast, which would otherwise turn -1
    // into a huge number. An empty app name is sent as absent.
    metrics->HVXTrexaEventTypeEventSubTypeDurationResultCodeTransportTypeInterfaceTypeSkeEnabledIsInitiatorProtocolVersionRetryCountServiceNameSubServiceName(
        hvx::Value(static_cast<uint64_t>(3)), hvx::Value(static_cast<uint64_t>(subType)),
        hvx::Value(static_cast<uint64_t>(duration < 0 ? 0 : duration)), hvx::Value(), hvx::Value(transport),
        hvx::Value(static_cast<uint64_t>(localRAT)), hvx::Value(enableSKE_), hvx::Value(isInitiator_),
        hvx::Value(static_cast<uint64_t>(protocolVersion_)), hvx::Value(),
        appName_.empty() ? std::nullopt : std::optional<std::string>(appName_), std::nullopt);
  };
  submit(1, total);
  submit(5, connected);
  submit(3, waitAfter);
  if (isInitiator_) submit(6, inviteTime);
}

// ---- call-only operations ----

void HVXGlobalLink::setDefaultUnderlyingLink(int8_t linkID) {
  platform::transportQueue().assertCurrent();
  if (!isPelluxCall_ || !isInitiator_) {
    QLLog(kGlobalLinkDataLog, "set default underlying link (linkID:%d) failed (isPellux:%s, isInitiator:%s).",
          static_cast<int>(linkID), isPelluxCall_ ? "YES" : "NO", isInitiator_ ? "YES" : "NO");
    return;
  }
  auto found = linkIDToCandidatePairs_.find(linkID);
  if (found == linkIDToCandidatePairs_.end()) {
    QLLog(kGlobalLinkDataLog, "failed to find candidate pair for linkID:%d.", static_cast<int>(linkID));
    return;
  }
  _nominateCandidatePair(found->second->candidatePairToken());
}

// Besides programming the monitor, this stores the channel that the receive path gives to marked
// baseband packets. Disabling also needs a link ID with a known pair, though the removal itself
// names no link.
void HVXGlobalLink::setPacketNotificationFilterUniqueTagIsEnabled(int8_t linkID, uint32_t uniqueTag, bool isEnabled) {
  platform::transportQueue().assertCurrent();
  if (!isPelluxCall_) {
    QLLog(kGlobalLinkDataLog, "set packet filter failed, not a Pellux call.");
    return;
  }
  auto found = linkIDToCandidatePairs_.find(linkID);
  if (found == linkIDToCandidatePairs_.end()) {
    QLLog(kGlobalLinkDataLog, "failed to find candidate pair for linkID:%d.", static_cast<int>(linkID));
    return;
  }
  std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance();
  if (isEnabled) {
    // Stored even without a monitor, so that marked packets are matched against this pair's
    // channel.
    basebandPacketChannelNumber_ = found->second->channelNumber();
    if (monitor) {
      monitor->setPacketNotificationFilterRemoteUniqueTag(found->second->local()->address(),
                                                          found->second->remote()->external(), uniqueTag);
    }
  } else {
    if (monitor) monitor->removePacketNotificationFilter();
    basebandPacketChannelNumber_ = 0;
  }
}

void HVXGlobalLink::dropIPPacketsPayloadArray(int8_t linkID, const std::vector<hvx::ValueDictionary>& payloadArray) {
  platform::transportQueue().assertCurrent();
  if (!isPelluxCall_) {
    QLLog(kGlobalLinkDataLog, "baseband queue flush failed, not a Pellux call.");
    return;
  }
  auto found = linkIDToCandidatePairs_.find(linkID);
  if (found == linkIDToCandidatePairs_.end()) {
    QLLog(kGlobalLinkDataLog, "failed to find candidate pair for linkID:%d.", static_cast<int>(linkID));
    return;
  }
  if (std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance()) {
    monitor->dropIPPacketsLocalAddressRemoteAddressIsRelay(payloadArray, found->second->local()->address(),
                                                           found->second->remote()->external(),
                                                           found->second->local()->isRelayStunCandidate());
  }
}

void HVXGlobalLink::updateProtocolQualityOfServiceIsGood(int8_t linkID, bool isGood) {
  platform::transportQueue().assertCurrent();
  if (!isPelluxCall_) {
    QLLog(kGlobalLinkDataLog, "ignore updateProtocolQualityOfService, not a Pellux call.");
    return;
  }
  auto found = linkIDToCandidatePairs_.find(linkID);
  if (found == linkIDToCandidatePairs_.end()) {
    QLLog(kGlobalLinkDataLog, "failed to find candidate pair for linkID:%d.", static_cast<int>(linkID));
    return;
  }
  if (std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance()) {
    monitor->updateProtocolQualityOfServiceLocalAddress(isGood, found->second->local()->address());
  }
}

void HVXGlobalLink::stopKeepAlive(const std::vector<int8_t>& linkIDs) {
  platform::transportQueue().assertCurrent();
  if (!isPelluxCall_) {
    QLLog(kGlobalLinkDataLog, "ignore stopKeepAlive, not a Pellux call.");
    return;
  }
  std::string list;
  for (int8_t id : linkIDs) {
    if (!list.empty()) list += ',';
    // to_string widens the int8_t to int, so IDs appear as digits and not as characters: 1 and 3
    // give "1,3".
    list += std::to_string(id);
  }
  QLLog(kGlobalLinkDataLog, "stop heart beat for linkIDs:(%s)", list.c_str());
}

// The three outputs are left untouched when the call is rejected or there is no monitor, so
// callers should set them beforehand.
void HVXGlobalLink::currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* signalRaw, int32_t* signalStrength,
                                                                           int32_t* signalGrade) {
  platform::transportQueue().assertCurrent();
  if (!isPelluxCall_) {
    QLLog(kGlobalLinkDataLog, "ignore currentCellularSignalStrength, not a Pellux call.");
    return;
  }
  if (!signalRaw || !signalStrength || !signalGrade) {
    QLLog(kGlobalLinkDataLog, "currentCellularSignalStrength failed due to invalid parameter.");
    return;
  }
  if (std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance()) {
    monitor->currentCellularSignalStrengthSignalStrengthSignalGrade(signalRaw, signalStrength, signalGrade);
  }
}

// ---- the connection work of later stages: logged only for now ----




void HVXGlobalLink::handleCellularRATChange() {
  platform::transportQueue().assertCurrent();
  std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance();
  const uint64_t rat = monitor ? monitor->radioAccessTechnology() : 8;
  QLLog(kGlobalLinkDataLog, "handle cellular RAT change (newRAT:%s).", HVXStunCandidate::radioAccessTechnologyName(rat));
  // Outside a Pellux call the change is only logged: neither the delegate nor the candidates' MTU
  // is updated.
  if (!isPelluxCall_) return;
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    QLLog(kGlobalLinkDataLog, "send didRATChange, newRAT:%s.", HVXStunCandidate::radioAccessTechnologyName(rat));
    delegate->linkDidRATChange(shared_from_this(), static_cast<uint8_t>(rat));
  }
  // Without a monitor the 0 passed here leaves every MTU as it is.
  _updateCellularMTUFromMonitor(monitor ? monitor->cellularMTU() : 0);
}

// The cellular candidates take the radio's new MTU; only a change to a local candidate tells the
// owner (a pair's own copy of the candidate follows quietly). An MTU of 0 is unknown: kept as is.
void HVXGlobalLink::_updateCellularMTUFromMonitor(uint32_t mtu) {
  if (mtu == 0) return;
  bool changed = false;
  for (const std::shared_ptr<HVXStunCandidate>& candidate : localCandidateList_) {
    // Comparing first means that a repeated report of the same MTU raises no event.
    if (candidate && candidate->isCellularStunCandidate() && candidate->mtu() != mtu) {
      candidate->setMtu(mtu);
      changed = true;
    }
  }
  for (const auto& entry : tokenToCandidatePairs_) {
    if (!entry.second) continue;
    const std::shared_ptr<HVXStunCandidate>& local = entry.second->local();
    if (local && local->isCellularStunCandidate() && local->mtu() != mtu) local->setMtu(mtu);
  }
  if (!changed) return;
  QLLog(kGlobalLinkDataLog, "send cellular MTU change event with new MTU %uB.", mtu);
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidCellularMTUChange(shared_from_this(), static_cast<uint16_t>(mtu));
  }
}





}  // namespace hvx::globallink
