#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLink.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkConnectionData.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkKey.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkTiming.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXNTPTimeOffset.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"
#include "platform/stun/HVXStunMessage.h"

namespace hvx::globallink {
namespace {

constexpr hvx::LogHandle kUDPGlobalLinkLog = OSLogHandleForTransportCategory("GlobalLink");
constexpr int32_t kUDPGlobalLinkInitialPairCapacity = 16;
constexpr uint8_t kUDPGlobalLinkStunPrefix = 0x0F;
// One prefix byte followed by the 20-byte STUN header.
constexpr size_t kUDPGlobalLinkMinStunLength = 21;
constexpr size_t kUDPGlobalLinkPartyIDLookupLength = 8;
constexpr int64_t kUDPGlobalLinkBindingRequest = 0x0001;
constexpr int64_t kUDPGlobalLinkBindingResponse = 0x0101;
constexpr int64_t kUDPGlobalLinkDataIndication = 0x0017;
// Ten 0.5-s rounds make the 5-s limit even when the clock's readings round.
constexpr double kUDPGlobalLinkClockSlack = 1e-6;

std::string udpGlobalLinkAddressText(const void* address) {
  char text[kHVXSockAddrStringSize] = "";
  HVXSockAddrToString(text, static_cast<const sockaddr*>(address));
  return text;
}

bool udpGlobalLinkIsPrivateIPv4(uint32_t addressHostOrder) {
  // Tests the private blocks 10/8, 172.16/12 and 192.168/16 by their leading bits. For example
  // 0xAC14 at the top, which is 172.20, shifts down to 0xAC1 and matches, while 172.32 gives 0xAC2
  // and does not.
  return (addressHostOrder >> 24) == 10 || (addressHostOrder >> 20) == 0xAC1 || (addressHostOrder >> 16) == 0xC0A8;
}

bool udpGlobalLinkIsPrivate(const sockaddr* address) {
  // Other families count as not private, so the pairing and the preference rule treat them like
  // public addresses.
  if (address->sa_family != AF_INET) return false;
  return udpGlobalLinkIsPrivateIPv4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
}

// A new address is preferred over the current one when the current one is IPv6 and the new one
// is not, or both are IPv4 and only the new one is private.
bool udpGlobalLinkIsPreferred(const sockaddr* candidate, const sockaddr* current) {
  if (current->sa_family == AF_INET6) return candidate->sa_family != AF_INET6;
  return current->sa_family == AF_INET && candidate->sa_family == AF_INET && !udpGlobalLinkIsPrivate(current) &&
         udpGlobalLinkIsPrivate(candidate);
}

void udpGlobalLinkCopyAddress(sockaddr_storage* out, const sockaddr* in) {
  // An address that is neither IPv4 nor IPv6 leaves the output all zero.
  std::memset(out, 0, sizeof *out);
  if (in->sa_family == AF_INET) std::memcpy(out, in, sizeof(sockaddr_in));
  else if (in->sa_family == AF_INET6) std::memcpy(out, in, sizeof(sockaddr_in6));
}

const sockaddr* udpGlobalLinkSA(const sockaddr_storage& storage) { return reinterpret_cast<const sockaddr*>(&storage); }

HVXError udpGlobalLinkError(int64_t code, const std::string& text) {
  return HVXError(kHVXUDPGlobalLinkErrorDomain, code, hvx::ValueDictionary{{kHVXErrorDescriptionKey, hvx::Value(text)}});
}

std::optional<std::array<uint8_t, 2>> udpGlobalLinkTimingHalf(const HVXStunMessage& message, int half) {
  HVXStunAttribute timing;
  if (!message.getAttributeAttribute(kHVXStunAttrTiming, &timing)) return std::nullopt;
  // Half 0 needs 2 bytes and half 1 needs 4, so a short attribute can still give its first half.
  // Half 0 carries the sender's time, or its echo in a response; half 1 carries the responder's
  // delay.
  if (timing.value.binaryData.len < 2 * (half + 1)) return std::nullopt;
  return std::array<uint8_t, 2>{timing.value.binaryData.data[2 * half], timing.value.binaryData.data[2 * half + 1]};
}

uint16_t udpGlobalLinkBigEndian(const std::array<uint8_t, 2>& bytes) {
  // Most significant byte first: 01 2C gives 0x012C, which is 300.
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The buffer a send wraps its packet in, one per thread and kept by it: the sub-link sends the
// indication before its call returns, so each packet costs no allocation. Start values again,
// and marked the caller's so that the sub-link leaves it alone.
HVXLinkPacketBuffer* udpGlobalLinkIndicationBuffer() {
  thread_local const hvx::LinkPacketBufferPtr buffer(
      HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom));
  if (!buffer) return nullptr;
  std::memset(static_cast<void*>(buffer.get()), 0, offsetof(HVXLinkPacketBuffer, storage));
  buffer->data = buffer->storage + kHVXLinkPacketBufferCommandHeadroom;
  buffer->capacity = kHVXLinkPacketBufferStorageSize - kHVXLinkPacketBufferCommandHeadroom;
  buffer->callerOwned = 1;
  return buffer.get();
}

}  // namespace

std::shared_ptr<HVXUDPGlobalLink> HVXUDPGlobalLink::create(const std::optional<std::string>& deviceUniqueID,
                                                           const std::string& cbuuid,
                                                           const HVXUDPGlobalLinkSubLinkMaker& makeSubLink,
                                                           std::span<const uint8_t> sharedKeyMaterial) {
  std::shared_ptr<HVXUDPGlobalLinkSubLink> udpLink = makeSubLink ? makeSubLink(deviceUniqueID, cbuuid) : nullptr;
  // No maker, or a maker that returns no sub-link, means no link at all, so a link made here has a
  // sub-link from the start.
  if (!udpLink) return nullptr;
  std::shared_ptr<HVXUDPGlobalLink> link(
      new HVXUDPGlobalLink(deviceUniqueID, cbuuid, std::move(udpLink), sharedKeyMaterial));
  // Done after construction, because a weak pointer to the link needs a shared owner that does not
  // exist inside the constructor. Being weak, it adds no owner, so the sub-link does not keep the
  // link alive.
  link->udpLink_->setDelegate(std::weak_ptr<HVXLinkDelegate>(link));
  return link;
}

HVXUDPGlobalLink::HVXUDPGlobalLink(const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid,
                                   std::shared_ptr<HVXUDPGlobalLinkSubLink> udpLink,
                                   std::span<const uint8_t> sharedKeyMaterial)
    : LinkEndpoints(deviceUniqueID, cbuuid),
      udpLink_(std::move(udpLink)),
      keyData_(udpGlobalLinkKeyData(cbuuid, sharedKeyMaterial)),
      traffic_(HVXMonotonicTimeGetSeconds()) {
  // A session's identifier is a UUID only the session's two ends hold; the default paired
  // device's is a constant anyone knows, a key only until the pairing's material is there.
  if (sharedKeyMaterial.empty() && cbuuid == kHVXDefaultPairedDeviceID) {
    QLWarn(kUDPGlobalLinkLog,
           "UDPGlobalLink for %s keys message integrity with the device identifier: no shared pairing key yet",
           cbuuid.c_str());
  }
  HVXSockAddrPairTable_Init(&sockAddrPairTable_, kUDPGlobalLinkInitialPairCapacity);
  HVXSockAddrPairTable_SetDigestKey(&sockAddrPairTable_, keyData_.data(), static_cast<int32_t>(keyData_.size()));
}

HVXUDPGlobalLink::~HVXUDPGlobalLink() {
  QLLog(kUDPGlobalLinkLog, "Dealloc UDPGlobalLink %@", cbuuid_.value_or(""));
  // The sub-link is invalidated before the pairs go away; invalidate() may already have done this
  // on its own.
  if (udpLink_) udpLink_->invalidate();
  HVXSockAddrPairTable_Release(&sockAddrPairTable_);
}

void HVXUDPGlobalLink::postError(ErrorHandler handler, int64_t code, const std::string& text) {
  QLLog(kUDPGlobalLinkLog, "%s", text.c_str());
  if (!handler) return;
  // Handlers run later on the main queue and not inside the failing call, so a caller is not
  // re-entered. The handler is taken by value, so passing completionHandler_ leaves the member in
  // place.
  platform::Queue::main().async(
      [handler = std::move(handler), error = udpGlobalLinkError(code, text)] { handler(error); });
}

uint16_t HVXUDPGlobalLink::sendTimeNow() const {
  // Arrival times go through the same conversion in _processStunBindingResponse, so the echoed
  // value and the arrival share one scale.
  return udpGlobalLinkSendTime(HVXMonotonicTimeGetSeconds(), HVXNTPTimeOffset());
}

void HVXUDPGlobalLink::scheduleRound(void (HVXUDPGlobalLink::*round)()) {
  // The wait holds the link weakly, so a pending round does not keep a released link alive. The
  // lock is taken on the transport thread and lasts just for that round, and a cancelled block
  // does nothing.
  std::weak_ptr<HVXUDPGlobalLink> weak = weak_from_this();
  platform::Queue::main().after(kHVXUDPGlobalLinkRoundInterval, [weak, round] {
    HVXTransportThreadAddBlock([weak, round](bool cancelled) {
      if (cancelled) return;
      if (std::shared_ptr<HVXUDPGlobalLink> link = weak.lock()) ((*link).*round)();
    });
  });
}

// ---- connection data ----

void HVXUDPGlobalLink::createConnectionDataDataReadyHandler(const std::string& localPartyID,
                                                            DataReadyHandler handler) {
  QLLog(kUDPGlobalLinkLog, "createConnectionData - localPartyID=%@", localPartyID);
  // Connection data can be made once per link, as this call moves the state on. A second call gets
  // an error through its own handler, and the handler stored by the first call stays.
  if (state_ != HVXLinkStateNotReady) {
    const std::string text = std::string("invalid link state ") + HVXLinkStateString(state_);
    QLLog(kUDPGlobalLinkLog, "%s", text.c_str());
    if (handler) {
      platform::Queue::main().async([handler = std::move(handler),
                                     error = udpGlobalLinkError(HVXUDPGlobalLinkErrorInvalidState, text)] {
        handler(std::nullopt, error);
      });
    }
    return;
  }
  // Kept for later: _sendNominateRequest sends this ID as the user name and gives up when it is
  // missing or empty.
  localPartyID_ = localPartyID;
  dataReadyHandler_ = std::move(handler);
  _createSimpleConnectionData();
  // Connecting is the state in which processRemoteConnectionDataCompletionHandler accepts the
  // peer's data. The data handler was only queued above, so it does not run inside this call.
  state_ = HVXLinkStateConnecting;
}

void HVXUDPGlobalLink::_createSimpleConnectionData() {
  // The flags ask for Wi-Fi and not for cellular.
  std::optional<HVXInterfaceAddressList> interfaces =
      udpLink_->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(0, false, true, false);
  std::vector<UDPGlobalLinkConnectionEntry> entries;
  if (interfaces) {
    for (const std::shared_ptr<HVXInterfaceAddress>& interface : *interfaces) {
      // Entries hold a 32-bit address and a port, so only IPv4 interfaces can be listed; null
      // entries are passed over.
      if (!interface || interface->address().family() != AF_INET) continue;
      QLLog(kUDPGlobalLinkLog, "add local adress %@", interface->address().description());
      // Tested before adding, so the list stops at exactly the maximum and the remaining
      // interfaces are left out.
      if (entries.size() >= static_cast<size_t>(kHVXUDPGlobalLinkMaxAddresses)) {
        QLLog(kUDPGlobalLinkLog, "#IPv4 address (%d) reaches max allowed, skip remaining.",
              static_cast<int>(entries.size()));
        break;
      }
      // Address and port stay in network byte order, just as the receiving side copies them back
      // into a sockaddr_in without swapping.
      entries.push_back({interface->address().sa4()->sin_addr.s_addr, interface->address().sa4()->sin_port});
    }
  }
  // Without interfaces, or without an IPv4 one among them, the list is empty but still goes to the
  // encoder; if that returns nothing, the handler gets the error below.
  std::optional<hvx::Data> data = udpGlobalLinkConnectionDataFromEntries(entries);
  DataReadyHandler handler = dataReadyHandler_;
  if (!data) {
    const std::string text = "failed to create connection data";
    QLLog(kUDPGlobalLinkLog, "%s", text.c_str());
    if (handler) {
      platform::Queue::main().async(
          [handler, error = udpGlobalLinkError(HVXUDPGlobalLinkErrorNoConnectionData, text)] {
            handler(std::nullopt, error);
          });
    }
    return;
  }
  QLLog(kUDPGlobalLinkLog, "createConnectionData - done (#ipv4: %d, length: %dB).", static_cast<int>(entries.size()),
        static_cast<int>(data->size()));
  if (handler) platform::Queue::main().async([handler, data = *data] { handler(data, std::nullopt); });
}

void HVXUDPGlobalLink::processRemoteConnectionDataCompletionHandler(const hvx::Data& remoteConnectionData,
                                                                   ErrorHandler handler) {
  // The explicit optional selects the other overload. Passing the data as it is would match this
  // one again and recurse without end.
  processRemoteConnectionDataCompletionHandler(std::optional<hvx::Data>(remoteConnectionData), std::move(handler));
}

void HVXUDPGlobalLink::processRemoteConnectionDataCompletionHandler(
    const std::optional<hvx::Data>& remoteConnectionData, ErrorHandler handler) {
  QLLog(kUDPGlobalLinkLog, "processRemoteConnectionData %@",
        remoteConnectionData ? std::to_string(remoteConnectionData->size()) + "B" : std::string("(null)"));
  // Stored and not just used here, because the outcome comes later, from a binding response or
  // from the check timeout. Another call replaces it.
  completionHandler_ = std::move(handler);
  if (!remoteConnectionData) {
    postError(completionHandler_, HVXUDPGlobalLinkErrorInvalidRemoteData, "invalid remote connection data");
    return;
  }
  if (state_ != HVXLinkStateConnecting) {
    postError(completionHandler_, HVXUDPGlobalLinkErrorInvalidState,
              std::string("invalid link state ") + HVXLinkStateString(state_));
    return;
  }
  const UDPGlobalLinkConnectionDataReading reading = readUDPGlobalLinkConnectionData(*remoteConnectionData);
  if (reading.errorCode != 0) {
    postError(completionHandler_, reading.errorCode, reading.errorText);
    return;
  }
  // When the sub-link has no interface list, the remote entries are only logged, no pair is added,
  // and the call ends in the error below.
  const std::optional<HVXInterfaceAddressList> locals = udpLink_->copyCurrentNetworkInterfaces();
  int added = 0;
  for (size_t i = 0; i < reading.entries.size(); ++i) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = reading.entries[i].addressNetworkOrder;
    remote.sin_port = reading.entries[i].portNetworkOrder;
    char addressText[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &remote.sin_addr, addressText, sizeof addressText);
    QLLog(kUDPGlobalLinkLog, "connection data has IPv4 address (%d/%d) [%s:%u]", static_cast<int>(i + 1),
          static_cast<int>(reading.entries.size()), addressText, static_cast<unsigned>(ntohs(remote.sin_port)));
    const auto* remoteSA = reinterpret_cast<const sockaddr*>(&remote);
    if (!locals) continue;
    for (const std::shared_ptr<HVXInterfaceAddress>& local : *locals) {
      if (!local || local->address().family() != AF_INET) continue;
      const std::string localText = local->address().description();
      const std::string remoteText = udpGlobalLinkAddressText(remoteSA);
      // Pairs private with private and public with public; a mixed pair is skipped as not being on
      // the same network. Two remote and two local addresses, all private, give 4 pairs.
      if (udpGlobalLinkIsPrivate(remoteSA) == udpGlobalLinkIsPrivate(local->address().sa())) {
        QLLog(kUDPGlobalLinkLog, "add address pair [%@-%@]", localText, remoteText);
        if (HVXSockAddrPairTable_AddPair(&sockAddrPairTable_, local->index(), local->address().sa(), remoteSA,
                                         HVXSockAddrPairStateNew, nullptr, 0)) {
          // AddPair also returns 1 for a pair it already holds, so receiving the same data twice
          // does not look like having no usable pair.
          ++added;
        }
      } else {
        QLLog(kUDPGlobalLinkLog, "skip address pair [%@-%@].", localText, remoteText);
      }
    }
  }
  if (added == 0) {
    postError(completionHandler_, HVXUDPGlobalLinkErrorCannotConnect,
              "No addresss pair is on same network, cannot connect.");
    return;
  }
  // Later connection data adds pairs to the round already running.
  if (!connectionRoundsRunning_) _sendConnectionCheckRequest();
}

// ---- rounds ----

void HVXUDPGlobalLink::_sendConnectionCheckRequest() {
  // Cleared on entry and set again only where the next round is scheduled. Each early return thus
  // leaves it false, which lets later connection data start the rounds again, while a true value
  // prevents two chains of rounds side by side.
  connectionRoundsRunning_ = false;
  if (isInvalidated_) {
    QLLog(kUDPGlobalLinkLog, "Link is invalidated, stop sending connection check request");
    return;
  }
  const double now = HVXMonotonicTimeGetSeconds();
  // The start time is taken in the first round only, so the limit below measures from there and
  // not from the latest round.
  if (!connectionRequestStarted_) {
    connectionRequestStarted_ = true;
    connectionRequestStartTime_ = now;
    QLLog(kUDPGlobalLinkLog, "Start connection check.");
  }
  // Tested before the time limit, so a check that finishes just before the last round ends as done
  // and not as timed out.
  if (HVXSockAddrPairTable_AllPairsChecked(&sockAddrPairTable_)) {
    QLLog(kUDPGlobalLinkLog, "Connection check is done.");
    return;
  }
  // With rounds exactly 0.5 s apart, ten of them send, from 0 s to 4.5 s, and the one at 5 s stops
  // here. The slack lets a reading such as 4.9999999 count as 5.
  if (now - connectionRequestStartTime_ >= kHVXUDPGlobalLinkRoundLimit - kUDPGlobalLinkClockSlack) {
    const std::string text = "Connection check is timed out, cannot connect to remote party.";
    // The flag is shared with _processStunBindingResponse, so the completion handler hears either
    // that the peer is reachable or that the check timed out. If one pair has answered and others
    // have not, the timeout is only logged.
    if (completionHandler_ && !notifyReachableDone_) {
      notifyReachableDone_ = true;
      postError(completionHandler_, HVXUDPGlobalLinkErrorCannotConnect, text);
    } else {
      QLLog(kUDPGlobalLinkLog, "%s", text.c_str());
    }
    return;
  }
  // Sends for the pairs still New or Checking; those that have already answered are passed over.
  HVXSockAddrPairTable_SendBindingRequests(&sockAddrPairTable_, udpLink_.get(), cbuuid_, sendTimeNow());
  connectionRoundsRunning_ = true;
  scheduleRound(&HVXUDPGlobalLink::_sendConnectionCheckRequest);
}

void HVXUDPGlobalLink::_sendNominateRequest() {
  if (isInvalidated_) {
    QLLog(kUDPGlobalLinkLog, "Link is invalidated, stop sending nominate request");
    return;
  }
  // The peer compares this ID with the one it expects, so a nomination without it could not be
  // matched.
  if (!localPartyID_ || localPartyID_->empty()) {
    QLLog(kUDPGlobalLinkLog, "_sendNominateRequest failed due to invalid localPartyID %@",
          localPartyID_.value_or("(null)"));
    return;
  }
  const double now = HVXMonotonicTimeGetSeconds();
  if (!nominateRequestStarted_) {
    nominateRequestStarted_ = true;
    nominateRequestStartTime_ = now;
    QLLog(kUDPGlobalLinkLog, "Start nominate request.");
  }
  // A response to the nomination sets this state, and the next round then ends the chain.
  if (HVXSockAddrPairTable_HasNominatedPair(&sockAddrPairTable_)) {
    QLLog(kUDPGlobalLinkLog, "Nominate request is done.");
    return;
  }
  // Measured from the first nomination round, apart from the connection check's own limit. Running
  // out is only logged; no handler is called.
  if (now - nominateRequestStartTime_ >= kHVXUDPGlobalLinkRoundLimit - kUDPGlobalLinkClockSlack) {
    QLLog(kUDPGlobalLinkLog, "Nominate request timed out, cannot connect to remote party.");
    return;
  }
  // Sends nothing while no pair has succeeded yet. The next round is scheduled all the same, so
  // nomination may start before the checks have found a working pair.
  HVXSockAddrPairTable_SendNominateRequest(&sockAddrPairTable_, udpLink_.get(), cbuuid_,
                                           reinterpret_cast<const uint8_t*>(localPartyID_->data()),
                                           static_cast<int32_t>(localPartyID_->size()), sendTimeNow());
  scheduleRound(&HVXUDPGlobalLink::_sendNominateRequest);
}

// ---- connecting ----

void HVXUDPGlobalLink::startConnectionForDeviceIsInitiatorRemotePartyIDUseStunMICheck(const std::string& deviceID,
                                                                                     bool isInitiator,
                                                                                     const std::string& remotePartyID,
                                                                                     bool useStunMICheck) {
  if (deviceID.empty()) {
    QLLog(kUDPGlobalLinkLog, "startConnectionForDevice failed due to invalid deviceID=%@", deviceID);
    return;
  }
  QLLog(kUDPGlobalLinkLog, "startConnectionForDevice - deviceID=%@ isInitiator=%@ remotePartyID=%@ stunMICheck=%@",
        deviceID, isInitiator ? "YES" : "NO", remotePartyID, useStunMICheck ? "YES" : "NO");
  // Set for both roles. From here on incoming STUN messages must pass the integrity check, and
  // outgoing packets are wrapped in data indications, apart from the exception in the send method.
  useStunMICheck_ = useStunMICheck;
  // One side nominates and the other decides: the side that is not the initiator sends
  // nominations, and the initiator goes on to accept them.
  if (!isInitiator) {
    _sendNominateRequest();
    return;
  }
  if (remotePartyID.empty()) {
    QLLog(kUDPGlobalLinkLog, "startConnectionForDevice failed due to invalid remotePartyID=%@", remotePartyID);
    return;
  }
  // Must be set before the replay below, because _processStunBindingRequest turns away nominations
  // as long as no remote party ID is known.
  remotePartyID_ = remotePartyID;
  // Taken out of the member first, so the loop walks a list that nothing it calls can change.
  std::vector<DeferredNomination> deferred = std::move(nominateBlocks_);
  nominateBlocks_.clear();
  for (const DeferredNomination& nomination : deferred) {
    QLLog(kUDPGlobalLinkLog, "process delayed nomination request block %p.", static_cast<const void*>(&nomination));
    HVXStunMessage message(0);
    // Parsed again from the saved bytes; an entry that cannot be read is skipped and the others
    // still run.
    if (!message.readInputLength(nomination.packet.data(), static_cast<int32_t>(nomination.packet.size()))) continue;
    // Keeps the original arrival time, so the delay reported in the response includes the time the
    // request waited here.
    Arrival arrival{nomination.ifIndex, nomination.localAddress, nomination.remoteAddress, nomination.arrivalTime};
    _processStunBindingRequest(message, nomination.fromDevice, arrival);
  }
  // Only the first 8 bytes of the party ID are used for the lookup, and a shorter ID is padded
  // with zeros. A 36-character ID is therefore matched on its first 8 characters.
  uint8_t lookup[kUDPGlobalLinkPartyIDLookupLength] = {};
  std::memcpy(lookup, remotePartyID.data(), std::min(remotePartyID.size(), sizeof lookup));
  uint32_t ifIndex = 0;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  if (HVXSockAddrPairTable_FindNominatedPair(&sockAddrPairTable_, lookup, sizeof lookup, &ifIndex,
                                             reinterpret_cast<sockaddr*>(&local), sizeof local,
                                             reinterpret_cast<sockaddr*>(&remote), sizeof remote)) {
    QLLog(kUDPGlobalLinkLog, "Nominated connection matches remotePartyID %s.", remotePartyID.c_str());
    // If the replay has just connected the link over this same pair, neither address is preferred
    // over itself and the call changes nothing.
    _updateLinkTransportAddressLocalAddressRemoteAddress(ifIndex, udpGlobalLinkSA(local), udpGlobalLinkSA(remote));
  }
}

bool HVXUDPGlobalLink::isConnectedAddressing() const {
  // Both ends must be known; this is how the update below tells a first connection from a change
  // of path.
  return HVXSockAddrHasAddress(udpGlobalLinkSA(sourceAddress_)) &&
         HVXSockAddrHasAddress(udpGlobalLinkSA(destinationAddress_));
}

void HVXUDPGlobalLink::_updateLinkTransportAddressLocalAddressRemoteAddress(uint32_t ifIndex, const sockaddr* local,
                                                                           const sockaddr* remote) {
  if (!local || !remote) return;
  // First accepted path: the addresses, the state and the sub-link's destination are all set
  // before the delegate is told, so a delegate that sends from its callback finds the link ready.
  if (!isConnectedAddressing()) {
    sourceInterfaceIndex_ = ifIndex;
    udpGlobalLinkCopyAddress(&sourceAddress_, local);
    udpGlobalLinkCopyAddress(&destinationAddress_, remote);
    state_ = HVXLinkStateConnected;
    QLLog(kUDPGlobalLinkLog, "add result: src[%s], dst[%s].", udpGlobalLinkAddressText(local).c_str(),
          udpGlobalLinkAddressText(remote).c_str());
    udpLink_->setDestinationAddressIsFixedDestinationFromAddress(HVXSockAddrWrapper(remote), false, std::nullopt);
    if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkDidConnectForDeviceUniqueIDCbuuid(shared_from_this(), deviceUniqueID_, cbuuid_);
    }
    return;
  }
  // A later path replaces the current one if either of its ends is preferred, and then both ends
  // change together. A link on public addresses moves to a private pair this way, but not back.
  // The delegate is not called for such a change.
  if (!udpGlobalLinkIsPreferred(local, udpGlobalLinkSA(sourceAddress_)) &&
      !udpGlobalLinkIsPreferred(remote, udpGlobalLinkSA(destinationAddress_))) {
    return;
  }
  sourceInterfaceIndex_ = ifIndex;
  udpGlobalLinkCopyAddress(&sourceAddress_, local);
  udpGlobalLinkCopyAddress(&destinationAddress_, remote);
  QLLog(kUDPGlobalLinkLog, "update result: src[%s], dst[%s].", udpGlobalLinkAddressText(local).c_str(),
        udpGlobalLinkAddressText(remote).c_str());
  udpLink_->setDestinationAddressIsFixedDestinationFromAddress(HVXSockAddrWrapper(remote), false, std::nullopt);
}

void HVXUDPGlobalLink::invalidate() {
  QLLog(kUDPGlobalLinkLog, "Invalidate UDPGlobalLink");
  // Nominations still waiting are dropped, so a later start does not replay them.
  nominateBlocks_.clear();
  if (udpLink_) udpLink_->invalidate();
  // Checked at the top of both round methods: a round already scheduled still runs, but it stops
  // there and schedules no other.
  isInvalidated_ = true;
}

// ---- receiving ----

bool HVXUDPGlobalLink::linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                                                   HVXLinkPacketBuffer* packet,
                                                                   const OptionalID& deviceUniqueID,
                                                                   const OptionalID& cbuuid) {
  if (!traffic_.recordReceived(packet)) return false;
  if (packet->data[0] != kUDPGlobalLinkStunPrefix) {
    _forwardPacketBuffer(packet, deviceUniqueID, cbuuid);
    return true;
  }
  const size_t length = static_cast<size_t>(packet->length);
  if (length < kUDPGlobalLinkMinStunLength) {
    QLLog(kUDPGlobalLinkLog, "didReceivePacket - unknown packet (%zdB)", static_cast<ssize_t>(length));
    return true;
  }
  if ((packet->data[1] & 0xC0) != 0) return true;
  const unsigned type = (static_cast<unsigned>(packet->data[1]) << 8) | packet->data[2];
  // Each packet's own lines are debug lines: a data indication carries every packet of the link.
  QLLogDebug(kUDPGlobalLinkLog, "didReceivePacket - STUN packet (%zdB) [type:%04X %@]", static_cast<ssize_t>(length),
             type, cbuuid.value_or("(null)"));
  Arrival arrival{packet->localInterfaceIndex, packet->localAddress, packet->remoteAddress,
                  HVXMonotonicTimeGetSeconds()};
  _processStunPacket(packet->data, length, cbuuid, arrival, packet, deviceUniqueID, cbuuid);
  return true;
}

bool HVXUDPGlobalLink::_processStunPacket(const uint8_t* bytes, size_t length,
                                          const std::optional<std::string>& fromDevice, const Arrival& arrival,
                                          HVXLinkPacketBuffer* packet, const OptionalID& fromDeviceUniqueID,
                                          const OptionalID& fromCbuuid) {
  // On the stack as the sends' messages are: a heap message of every attribute's room would
  // cost each received packet an allocation.
  HVXStunMessage message(0);
  if (!message.readInputLength(bytes, static_cast<int32_t>(length))) {
    QLLog(kUDPGlobalLinkLog, "_processStunPacket failed.");
    return false;
  }
  const unsigned type = static_cast<unsigned>(message.type());
  if (useStunMICheck_) {
    if (!HVXStunMessage::verifyMessageIntegrityWithKeyInputBufferInputLength(keyData_, bytes,
                                                                            static_cast<int32_t>(length))) {
      QLLog(kUDPGlobalLinkLog, "failed to verify message intergrity for stun packet type %04x.", type);
      return false;
    }
    QLLogDebug(kUDPGlobalLinkLog, "### stun packet type %04x passed MI check.", type);
  }
  switch (message.type()) {
    case kUDPGlobalLinkBindingResponse:
      _processStunBindingResponse(message, arrival);
      break;
    case kUDPGlobalLinkDataIndication:
      _processStunDataIndication(message, packet, fromDeviceUniqueID, fromCbuuid, arrival);
      break;
    case kUDPGlobalLinkBindingRequest:
      if (message.hasAttribute(kHVXStunAttrNominationCount) && message.hasAttribute(kHVXStunAttrUserName) &&
          !remotePartyID_) {
        if (nominateBlocks_.size() >= kHVXUDPGlobalLinkMaxDeferredNominations) {
          QLLog(kUDPGlobalLinkLog, "drop nomination request before Accept, %d already wait.",
                static_cast<int>(nominateBlocks_.size()));
          break;
        }
        QLLog(kUDPGlobalLinkLog, "delay nomination request before Accept.");
        DeferredNomination deferred;
        deferred.packet.assign(bytes, bytes + length);
        deferred.fromDevice = fromDevice;
        deferred.ifIndex = arrival.ifIndex;
        deferred.localAddress = arrival.localAddress;
        deferred.remoteAddress = arrival.remoteAddress;
        deferred.arrivalTime = arrival.time;
        nominateBlocks_.push_back(std::move(deferred));
        break;
      }
      _processStunBindingRequest(message, fromDevice, arrival);
      break;
    default:
      QLLog(kUDPGlobalLinkLog, "_processStunPacket - receive invalid STUN message, type (%04X)", type);
      break;
  }
  return true;
}

void HVXUDPGlobalLink::_processStunBindingRequest(const HVXStunMessage& message,
                                                  const std::optional<std::string>& fromDevice,
                                                  const Arrival& arrival) {
  const sockaddr* local = udpGlobalLinkSA(arrival.localAddress);
  const sockaddr* remote = udpGlobalLinkSA(arrival.remoteAddress);
  QLLog(kUDPGlobalLinkLog, "receive binding request %@ for [%s(%u)-%s].", message.description(),
        udpGlobalLinkAddressText(local).c_str(), arrival.ifIndex, udpGlobalLinkAddressText(remote).c_str());
  int32_t nominateCount = 0;
  HVXStunAttribute countAttribute;
  HVXStunAttribute userName;
  // Both attributes make a request a nomination. With either one missing it is treated as a plain
  // check, and the count stays 0.
  if (message.getAttributeAttribute(kHVXStunAttrNominationCount, &countAttribute) &&
      message.getAttributeAttribute(kHVXStunAttrUserName, &userName)) {
    if (!remotePartyID_) {
      QLLog(kUDPGlobalLinkLog, "process nomination request before Accept, this should NOT happen.");
      return;
    }
    const int32_t count = static_cast<int32_t>(countAttribute.value.u32);
    const int32_t nameLength = userName.value.binaryData.len;
    const size_t prefixLength = remotePartyID_->size();
    // The name is stored as the pair's party ID, which has room for 128 bytes; a longer one is
    // refused before anything is compared or stored.
    if (nameLength > kHVXSockAddrPairPartyIDCapacity) {
      QLLog(kUDPGlobalLinkLog, "refuse nomination request, USERNAME of %dB.", nameLength);
      return;
    }
    // The expected ID must be a prefix of the user name, so a longer name still matches. With an
    // 8-byte ID, a 36-byte name is compared on its first 8 bytes and a 7-byte name fails. The
    // length tests come first, so the comparison does not read past the name.
    const bool matches = count >= 1 && nameLength >= 1 && static_cast<size_t>(nameLength) >= prefixLength &&
                         std::memcmp(userName.value.binaryData.data, remotePartyID_->data(), prefixLength) == 0;
    if (!matches) {
      QLLog(kUDPGlobalLinkLog, "receive nomination request with invalid remotePartyID, ignore.");
      return;
    }
    QLLog(kUDPGlobalLinkLog, "receive nominate binding request with remotePartyID %s.", remotePartyID_->c_str());
    // Takes the path the request came in on, which need not be one of the pairs built from
    // connection data. The stored user name is what FindNominatedPair later looks for.
    if (!HVXSockAddrPairTable_AddPair(&sockAddrPairTable_, arrival.ifIndex, local, remote,
                                      HVXSockAddrPairStateNominated, userName.value.binaryData.data, nameLength)) {
      QLLog(kUDPGlobalLinkLog, "refuse nomination request, USERNAME of %dB.", nameLength);
      return;
    }
    QLLog(kUDPGlobalLinkLog, "nominate request with count(%d) matches remoteID %s", count, remotePartyID_->c_str());
    // Comes before the test below, so that a first accepted nomination finds the link connected
    // over its own path and gets its answer.
    _updateLinkTransportAddressLocalAddressRemoteAddress(arrival.ifIndex, local, remote);
    nominateCount = count;
  }
  const bool connected = state_ == HVXLinkStateConnected;
  // Once connected, only requests from the chosen destination on the chosen interface are
  // answered. The silence on other paths keeps the peer from taking them as accepted.
  if (connected && (arrival.ifIndex != sourceInterfaceIndex_ ||
                    !HVXSockAddrIsEqual(remote, udpGlobalLinkSA(destinationAddress_)))) {
    QLLog(kUDPGlobalLinkLog, "skip binding response to %s, socket on if_index %d is already connected to %s.",
          udpGlobalLinkAddressText(remote).c_str(), static_cast<int>(sourceInterfaceIndex_),
          udpGlobalLinkAddressText(&destinationAddress_).c_str());
    return;
  }
  uint16_t echoTime = 0;
  uint16_t delay = 0;
  // Echoes the sender's time and adds how long the request was held here, so the sender can take
  // that wait out of its round trip. Without a timing attribute both values stay 0.
  if (std::optional<std::array<uint8_t, 2>> sent = udpGlobalLinkTimingHalf(message, 0)) {
    echoTime = udpGlobalLinkBigEndian(*sent);
    delay = udpGlobalLinkDelayUnits(HVXMonotonicTimeGetSeconds() - arrival.time);
  }
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom));
  // The response must repeat the request's transaction ID, since that is how the sender finds its
  // pair; without one no response is sent.
  if (!buffer || !message.transactionID()) return;
  const hvx::Data transactionID(message.transactionID()->begin(), message.transactionID()->end());
  HVXStunMessage response(kUDPGlobalLinkBindingResponse);
  int32_t written = 0;
  // The count goes back to the sender, whose response handler takes only a positive one as
  // acceptance of its nomination.
  if (!response.bindingResponseToBufferOutputLengthTransactionIDNominateCountEchoTimeDelayKeyData(
          std::span<uint8_t>(buffer->data, buffer->capacity), &written, &transactionID, nominateCount, echoTime,
          delay, &keyData_)) {
    return;
  }
  buffer->length = written;
  // Before the connection the sub-link has no destination from this link, so the buffer names the
  // path the request came by. Afterwards the destination set by the address update is used.
  if (!connected) {
    buffer->localInterfaceIndex = arrival.ifIndex;
    buffer->localAddress = arrival.localAddress;
    buffer->remoteAddress = arrival.remoteAddress;
  }
  QLLog(kUDPGlobalLinkLog, "send binding response %@ for [%s(%u)-%s].", response.description(),
        udpGlobalLinkAddressText(local).c_str(), arrival.ifIndex, udpGlobalLinkAddressText(remote).c_str());
  // release() gives up ownership of the buffer, so it must not be touched after this call,
  // whatever the result.
  const HVXLinkSendResult result =
      udpLink_->sendPacketBufferToDeviceUniqueIDCbuuid(buffer.release(), deviceUniqueID_, fromDevice);
  if (result != HVXLinkSendResultSuccess) {
    QLLog(kUDPGlobalLinkLog, "send binding response failed with %s", HVXLinkSendResultString(result));
  }
}

void HVXUDPGlobalLink::_processStunBindingResponse(const HVXStunMessage& message, const Arrival& arrival) {
  const sockaddr* local = udpGlobalLinkSA(arrival.localAddress);
  const sockaddr* remote = udpGlobalLinkSA(arrival.remoteAddress);
  double rtt = 0;
  const std::optional<std::array<uint8_t, 2>> echo = udpGlobalLinkTimingHalf(message, 0);
  const std::optional<std::array<uint8_t, 2>> delay = udpGlobalLinkTimingHalf(message, 1);
  // Needs both halves of the timing attribute. The value is only logged; no decision depends on
  // it, and it stays 0 when the timing is missing.
  if (echo && delay) {
    rtt = udpGlobalLinkRTTMilliseconds(udpGlobalLinkSendTime(arrival.time, HVXNTPTimeOffset()),
                                       udpGlobalLinkBigEndian(*echo), udpGlobalLinkBigEndian(*delay));
  }
  QLLog(kUDPGlobalLinkLog, "receive binding response %@ for [%s(%u)-%s], RTT(%.3f ms)", message.description(),
        udpGlobalLinkAddressText(local).c_str(), arrival.ifIndex, udpGlobalLinkAddressText(remote).c_str(), rtt);
  if (!message.transactionID()) return;
  const uint8_t* transactionID = message.transactionID()->data();
  HVXStunAttribute countAttribute;
  if (message.getAttributeAttribute(kHVXStunAttrNominationCount, &countAttribute)) {
    const int32_t count = static_cast<int32_t>(countAttribute.value.u32);
    // Only an answer to a nomination this link sent connects it.
    if (count <= 0 ||
        !HVXSockAddrPairTable_UpdatePairState(&sockAddrPairTable_, transactionID, HVXSockAddrPairStateNominated)) {
      return;
    }
    QLLog(kUDPGlobalLinkLog, "Nominated connection(%d) is accepted by remoteParty.", count);
    // Connects over the path the response came in on, not over the addresses stored in the pair.
    _updateLinkTransportAddressLocalAddressRemoteAddress(arrival.ifIndex, local, remote);
    // Falling through would match the same transaction ID again and set the pair back from
    // Nominated to Succeeded.
    return;
  }
  // The state is updated first, for every plain response, and the flag limits only the report.
  // With three pairs answering, three become Succeeded and the handler is called once.
  if (HVXSockAddrPairTable_UpdatePairState(&sockAddrPairTable_, transactionID, HVXSockAddrPairStateSucceeded) &&
      completionHandler_ && !notifyReachableDone_) {
    notifyReachableDone_ = true;
    QLLog(kUDPGlobalLinkLog, "Notifying remote party is reachable for ACCEPT.");
    platform::Queue::main().async([handler = completionHandler_] { handler(std::nullopt); });
  }
}

bool HVXUDPGlobalLink::_processStunDataIndication(const HVXStunMessage& message, HVXLinkPacketBuffer* packet,
                                                  const OptionalID& fromDeviceUniqueID, const OptionalID& fromCbuuid,
                                                  const Arrival& arrival) {
  // Taken where it stands: a copy would move the attribute's whole room.
  const HVXStunAttribute* data = message.firstAttribute(kHVXStunAttrData);
  if (!data) {
    QLLog(kUDPGlobalLinkLog, "receive invalid data indication.");
    return false;
  }
  // The reader bounded the value by the bytes received; it is handed up from the buffer's start.
  const int32_t length = data->value.binaryData.len;
  if (length < 1 || length != data->len || static_cast<uint64_t>(length) > packet->capacity) {
    QLLog(kUDPGlobalLinkLog, "invalid data attr length (%dB).", length);
    return false;
  }
  std::memmove(packet->data, data->value.binaryData.data, static_cast<size_t>(length));
  packet->length = length;
  if (QLWillLog(kUDPGlobalLinkLog, hvx::LogLevel::Debug)) {  // the addresses' texts cost more than the move
    QLLogDebug(kUDPGlobalLinkLog, "receive indication data (%zdB) for [%s(%u)-%s].", static_cast<ssize_t>(length),
               udpGlobalLinkAddressText(&arrival.localAddress).c_str(), arrival.ifIndex,
               udpGlobalLinkAddressText(&arrival.remoteAddress).c_str());
  }
  return _forwardPacketBuffer(packet, fromDeviceUniqueID, fromCbuuid);
}

bool HVXUDPGlobalLink::_forwardPacketBuffer(HVXLinkPacketBuffer* packet, const OptionalID& fromDeviceUniqueID,
                                            const OptionalID& fromCbuuid) {
  std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock();
  // Without a delegate the packet goes nowhere and the caller is told false. The buffer is not
  // released here.
  if (!delegate) return false;
  return delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), packet, fromDeviceUniqueID,
                                                                fromCbuuid);
}

// ---- sending and reports ----

HVXLinkSendResult HVXUDPGlobalLink::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                          const std::optional<std::string>& deviceUniqueID,
                                                                          const std::optional<std::string>& cbuuid) {
  if (!packet) return HVXLinkSendResultInvalidParameter;
  const int64_t length = packet->length;
  const bool encryptedTunnelPacket = length >= 2 && packet->data[0] == 0xE0 && packet->data[1] == 0x00;
  HVXLinkSendResult result;
  int64_t sentLength = length;
  if (useStunMICheck_ && !encryptedTunnelPacket) {
    HVXLinkPacketBuffer* wrapped = udpGlobalLinkIndicationBuffer();
    HVXStunMessage indication(kUDPGlobalLinkDataIndication);
    int32_t written = 0;
    // One DATA attribute holds at most 1472 bytes: a longer packet is refused, never sent bare.
    const bool built =
        wrapped && length >= 1 && length <= kHVXStunBinaryDataCapacity &&
        indication.dataIndicationToBufferOutputLengthDataDataLenKeyData(
            std::span<uint8_t>(wrapped->data, wrapped->capacity), &written, packet->data,
            static_cast<int32_t>(length), &keyData_);
    if (!packet->callerOwned) HVXLinkPacketBufferRelease(packet);
    if (!built) {
      result = length > kHVXStunBinaryDataCapacity ? HVXLinkSendResultMessageTooBig : HVXLinkSendResultInvalidParameter;
      QLLog(kUDPGlobalLinkLog, "sending a packet (%zdB) = %s", static_cast<ssize_t>(length),
            HVXLinkSendResultString(result));
      return result;
    }
    wrapped->length = written;
    sentLength = written;
    QLLogDebug(kUDPGlobalLinkLog, "send stun data indication (new:%zdB old:%zdB).", static_cast<ssize_t>(written),
               static_cast<ssize_t>(length));
    result = udpLink_->sendPacketBufferToDeviceUniqueIDCbuuid(wrapped, deviceUniqueID, cbuuid);
  } else {
    result = udpLink_->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID, cbuuid);
  }
  if (result == HVXLinkSendResultSuccess) {
    traffic_.record(LinkTraffic::Direction::Sent, static_cast<uint64_t>(sentLength > 0 ? sentLength : 0));
  }
  if (result == HVXLinkSendResultSuccess) {
    QLLogDebug(kUDPGlobalLinkLog, "sending a packet (%zdB) = %s", static_cast<ssize_t>(sentLength),
               HVXLinkSendResultString(result));
  } else {
    QLLog(kUDPGlobalLinkLog, "sending a packet (%zdB) = %s", static_cast<ssize_t>(sentLength),
          HVXLinkSendResultString(result));
  }
  return result;
}

uint64_t HVXUDPGlobalLink::headerOverhead() const {
  // IP header plus the 8-byte UDP header: 20 + 8 for IPv4 and 40 + 8 for IPv6. Until a path is
  // chosen the family is unset and 255 is returned. The bytes added by STUN wrapping are not part
  // of this.
  if (sourceAddress_.ss_family == AF_INET) return 28;
  if (sourceAddress_.ss_family == AF_INET6) return 48;
  return 255;
}

hvx::ValueDictionary HVXUDPGlobalLink::copyLinkStatsDict() { return traffic_.statsDictionary(); }

std::optional<std::string> HVXUDPGlobalLink::generateLinkReportIsCurrentLink(double now, bool isCurrentLink) {
  // A link made while the clock read 0 keeps no report interval: it never reports.
  if (!traffic_.hasReportStart()) return std::nullopt;
  return traffic_.reportLine(now, isCurrentLink, std::string("Global    (") + HVXLinkStateString(state_) + ") ");
}

}  // namespace hvx::globallink
