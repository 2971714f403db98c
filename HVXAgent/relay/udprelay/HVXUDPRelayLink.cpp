#include "HVXAgent/relay/udprelay/HVXUDPRelayLink.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/relay/api/HVXRelayTestInvitations.h"
#include "HVXAgent/relay/udprelay/HVXUDPRelayFormats.h"
#include "platform/foundation/HVXByteCountFormat.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"
#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"

namespace hvx::relay {
namespace {

constexpr hvx::LogHandle kUDPRelayLinkLog = OSLogHandleForTransportCategory("UDPRelayLink");
// ChannelData starts with a 2-byte channel number and a 2-byte payload length.
constexpr size_t kUDPRelayLinkChannelHeaderLength = 4;
// The size of a bare STUN header; anything shorter cannot be a STUN message.
constexpr size_t kUDPRelayLinkMinStunLength = 20;
// Room for writing a request; the buffer is cut to the written length before it is sent.
constexpr size_t kUDPRelayLinkRequestCapacity = 1500;
constexpr const char* kUDPRelayLinkSelfRelayIPKey = "LDXRelayParameter_SelfRelayIP";
constexpr const char* kUDPRelayLinkSelfRelayPortKey = "LDXRelayParameter_SelfRelayPort";
constexpr const char* kUDPRelayLinkSelfRelayNatIPKey = "LDXRelayParameter_SelfRelayNatIP";
constexpr const char* kUDPRelayLinkSelfRelayNatPortKey = "LDXRelayParameter_SelfRelayNatPort";
constexpr const char* kUDPRelayLinkTestPushTopic = "com.vexlo.qvt";
// Ten 0.5-s rounds make the 5-s limit even when the clock's readings round.
constexpr double kUDPRelayLinkClockSlack = 1e-6;

// Gives 0 when the random generator fails. The top bit is cleared just as HVXNexnatRequest does,
// so the value used as a dictionary key equals the ID on the wire.
uint32_t udpRelayLinkRandom31() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return 0;
  return value & 0x7FFFFFFF;
}

// Reads an address stored as raw bytes in network order and a port stored as a plain number, which
// is why only the port is swapped. Bytes after the fourth are ignored; a missing key, a shorter
// address or a port above 65535 gives none.
std::optional<HVXSockAddrWrapper> udpRelayLinkIPv4(const hvx::ValueDictionary& dictionary, const char* ipKey,
                                                   const char* portKey) {
  const hvx::Value* ip = dictionary.find(ipKey);
  const hvx::Value* port = dictionary.find(portKey);
  const hvx::Data* bytes = ip ? ip->dataValue() : nullptr;
  const std::optional<uint64_t> number = port ? port->uint64Value() : std::nullopt;
  if (!bytes || bytes->size() < 4 || !number || *number > UINT16_MAX) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr.s_addr, bytes->data(), 4);
  address.sin_port = htons(static_cast<uint16_t>(*number));
  return HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace

// Returns null when there is no maker or it makes no sub-link. When the sub-link yields no
// interface addresses the link is still returned, but its NAT probe then has nothing to send from.
std::shared_ptr<HVXUDPRelayLink> HVXUDPRelayLink::initWithDeviceUniqueIDCbuuid(const HVXRelayUDPSubLinkMaker& makeSubLink,
    std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid) {
  std::shared_ptr<HVXUDPRelayLink> link(new HVXUDPRelayLink(deviceUniqueID, cbuuid));
  link->udpLink_ = makeSubLink ? makeSubLink(link->deviceUniqueID_, link->cbuuid_) : nullptr;
  if (!link->udpLink_) return nullptr;
  // The delegate is set here and not in the constructor because it needs the shared_ptr that owns
  // the link.
  link->udpLink_->setDelegate(link);
  link->interfaceIPv4AddressArray_ = link->udpLink_->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(0, false, true, false)
                                         .value_or(HVXInterfaceAddressList{});
  return link;
}

HVXUDPRelayLink::HVXUDPRelayLink(std::optional<std::string> deviceUniqueID, std::optional<std::string> cbuuid)
    : LinkEndpoints(std::move(deviceUniqueID), std::move(cbuuid)) {}

HVXUDPRelayLink::~HVXUDPRelayLink() { QLLog(kUDPRelayLinkLog, "Dealloc UDPRelayLink %@", cbuuid_.value_or("")); }

// Stops the timer and the sub-link without releasing the allocation at the relay or telling the
// delegate; stopLink does both of those and needs a working sub-link for it.
void HVXUDPRelayLink::invalidate() {
  if (refreshTimer_) refreshTimer_->invalidate();
  if (udpLink_) udpLink_->invalidate();
}

// Folds the finer relay stages into the link states that callers know. The other methods compare
// stages with < and >, so a new stage must be placed in the enumeration by its order in the call's
// life and also be given a case here.
HVXLinkState HVXUDPRelayLink::state() const {
  switch (relayState_.load()) {
    case kRelayCreated:
    case kRelayProbing:
    case kRelayInviteReady:
      return HVXLinkStateNotReady;
    case kRelayAllocating:
    case kRelayAllocated:
    case kRelayBinding:
      return HVXLinkStateConnecting;
    case kRelayBound:
      return HVXLinkStateConnected;
    case kRelayStopping:
      return HVXLinkStateDisconnecting;
    case kRelayDiscarded:
      return HVXLinkStateDisconnected;
    default:
      return static_cast<HVXLinkState>(7);
  }
}

// ---- the NAT probe and the invite data ----

bool HVXUDPRelayLink::createInviteDataWithParticipantIDCallIDCompletionHandler(const std::string& participantID,
                                                                             const uint32_t* callID,
                                                                             InviteDataHandler handler) {
  platform::assertMainQueue();
  // A call while a probe is already running is accepted: it replaces the handler and the call ID
  // and starts further probe rounds. Once invite data exists, or without a call ID, the call is
  // refused and the handler is not kept.
  if (relayState_ > kRelayProbing || !callID) {
    QLLog(kUDPRelayLinkLog, "%s - skip due to invalid state [%ld].", std::string(__func__), relayState_.load());
    return false;
  }
  participantID_ = participantID;
  callID_ = *callID;
  // The channel number follows from the call ID alone: 0x12345 AND 0x3FFE is 0x2344, and OR 0x4000
  // makes it 0x6344.
  channelNumber_ = HVXRelayChannelNumberForCallID(callID_);
  // Kept until createInviteData runs it after a response has been read; stopLink drops it.
  inviteDataHandler_ = std::move(handler);
  relayState_ = kRelayProbing;
  startNexnatRequest();
  return true;
}

void HVXUDPRelayLink::startNexnatRequest() {
  const double startTime = HVXMonotonicTimeGetSeconds();
  const std::optional<hvx::Value> setting =
      QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, kNexnatServerAddressKey);
  const std::string* text = setting ? setting->stringValue() : nullptr;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kNexnatServerPort);
  // The setting must be a numeric IPv4 address, since inet_pton resolves no host names. Without
  // one the probe does not start and the state stays at probing.
  if (!text || inet_pton(AF_INET, text->c_str(), &server.sin_addr) != 1) {
    QLLog(kUDPRelayLinkLog, "startNexnatRequest - no NAT-discovery server in \"%s\", bailing ...",
          std::string(kNexnatServerAddressKey));
    return;
  }
  nexnatServerAddress_ = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&server));
  // Must come before the first send: the receiving side recognises a response by the published
  // address and would drop an early one.
  publishServers();
  for (const std::shared_ptr<HVXInterfaceAddress>& interface : interfaceIPv4AddressArray_) {
    if (!interface || interface->address().family() != AF_INET) continue;
    // Each interface gets an ID of its own, because the ID in the response is what tells which
    // interface the external address belongs to. The loop draws again when an ID is already in
    // use.
    uint32_t transactionID = udpRelayLinkRandom31();
    while (nexnatRequestDictionary_.count(transactionID)) transactionID = udpRelayLinkRandom31();
    nexnatRequestDictionary_[transactionID] = interface;
    const std::array<uint8_t, kNexnatMessageLength> request = HVXNexnatRequest(transactionID, *interface->address().sa4());
    // All interfaces share one startTime, so their rounds give up together.
    sendNexnatRound(hvx::Data(request.begin(), request.end()), interface, startTime);
  }
}

void HVXUDPRelayLink::sendNexnatRound(hvx::Data bytes, std::shared_ptr<HVXInterfaceAddress> interface,
                                      double startTime) {
  if (HVXMonotonicTimeGetSeconds() - startTime > kGiveUpSeconds + kUDPRelayLinkClockSlack) {
    QLLog(kUDPRelayLinkLog, "sendNexnatRequestWithPacketBuffer - time out. (#scheduled:%p, %d)", interface->description(),
          int64_t{0});
    return;
  }
  if (relayState_ > kRelayProbing) return;
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(0);
  if (!packet) return;
  std::memcpy(packet->data, bytes.data(), bytes.size());
  packet->length = static_cast<int64_t>(bytes.size());
  packet->localInterfaceIndex = interface->index();
  std::memcpy(&packet->localAddress, interface->address().sa(), interface->address().length());
  std::memcpy(&packet->remoteAddress, nexnatServerAddress_->sa(), nexnatServerAddress_->length());
  const HVXLinkSendResult result = udpLink_->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID_, cbuuid_);
  if (result == HVXLinkSendResultSuccess) {
    traffic_.record(SharedLinkTraffic::Direction::Sent, bytes.size());
  } else {
    QLLog(kUDPRelayLinkLog, "sendPacketBuffer - failed (%lu).\n", uint64_t{result});
  }
  std::weak_ptr<HVXUDPRelayLink> weak = weak_from_this();
  platform::Queue::main().after(kResendInterval, [weak, bytes = std::move(bytes), interface, startTime]() mutable {
    if (std::shared_ptr<HVXUDPRelayLink> link = weak.lock()) link->sendNexnatRound(std::move(bytes), interface, startTime);
  });
}

// Runs on the main queue with a copy of the packet. A matching response records the external
// address on its interface, and the first one also completes the invite data.
bool HVXUDPRelayLink::processNexnatPacket(const hvx::Data& bytes) {
  std::optional<HVXNexnatResponse> response = HVXReadNexnatResponse(bytes.data(), bytes.size());
  if (!response) {
    if (bytes.size() != kNexnatMessageLength) {
      QLLog(kUDPRelayLinkLog, "ProcessSNATMAPResponse - invalid paramter %p", int64_t{static_cast<int64_t>(bytes.size())});
    } else {
      // The length is known to be 16 in this branch, so bytes 2 and 3, the low half of the type,
      // can be read.
      QLLog(kUDPRelayLinkLog, "ProcessSNATMAPResponse - incorrect Nexnat message type(%d)\n",
            int64_t{(int64_t{bytes[2]} << 8) | bytes[3]});
    }
    return false;
  }
  auto found = nexnatRequestDictionary_.find(response->transactionID);
  if (found != nexnatRequestDictionary_.end()) {
    for (const std::shared_ptr<HVXInterfaceAddress>& interface : interfaceIPv4AddressArray_) {
      if (interface && interface->address() == found->second->address()) {
        const HVXSockAddrWrapper external(reinterpret_cast<const sockaddr*>(&response->external));
        QLLog(kUDPRelayLinkLog, "readNexnatResponseWithBuffer - external mapping [%@]->[%@].",
              interface->address().description(), external.description());
        interface->setExternal(external);
      }
    }
  }
  // Only the first response gets in here. With two interfaces probed, the second response still
  // records its external address above but neither builds a second invite nor calls the handler
  // again.
  if (relayState_ <= kRelayProbing) {
    relayState_ = kRelayInviteReady;
    createInviteData();
  }
  return true;
}

// Takes the first interface with an external IPv4 address and makes its local address and index
// the source of the later TURN requests, so they leave from the address whose mapping the blob
// announces. If none has one, the blob is the version byte alone.
void HVXUDPRelayLink::createInviteData() {
  std::optional<sockaddr_in> external;
  for (const std::shared_ptr<HVXInterfaceAddress>& interface : interfaceIPv4AddressArray_) {
    if (interface && interface->external() && interface->external()->family() == AF_INET) {
      external = *interface->external()->sa4();
      relayLocalAddress_ = interface->address();
      relayLocalInterfaceIndex_ = interface->index();
      break;
    }
  }
  hvx::ValueDictionary inviteData{{"InviteDataConnectionBlob", HVXConnectionBlob(external, callID_, udpRelayLinkRandom31())},
                                  {"ConfluoBlockServiceCallID", uint64_t{callID_}}};
  QLLog(kUDPRelayLinkLog, "createInviteData - done. [%@]", hvx::Value(inviteData));
  // Called with no error; the handler stays set until stopLink clears it.
  if (inviteDataHandler_) inviteDataHandler_(inviteData, std::nullopt);
}

// ---- the relay-test session's relay messages ----

bool HVXUDPRelayLink::processRelayRequestResponseWithDictionaryCompletionHandler(
    const std::optional<hvx::ValueDictionary>& dictionary, AllocationHandler handler) {
  platform::assertMainQueue();
  if (!dictionary) {
    QLLog(kUDPRelayLinkLog, "processRelayRequestResponseWithDictionary - invalid parameter.");
    return false;
  }
  if (relayState_ >= kRelayStopping) {
    QLLog(kUDPRelayLinkLog, "processRelayRequestResponseWithDictionary - link is stopped, ignore.");
    return true;
  }
  const hvx::Value* connectionID = dictionary->find(kHVXRelayParameterConnectionIDKey);
  if (hasRequestResponse_) {
    const hvx::Value* held = requestResponseDictionary_.find(kHVXRelayParameterConnectionIDKey);
    if (held && connectionID && held->dataValue() && connectionID->dataValue() &&
        *held->dataValue() == *connectionID->dataValue()) {
      QLLog(kUDPRelayLinkLog, "Duplicate requestResponse dictionary with connectionID %@, ignore", *connectionID);
      return true;
    }
  }
  requestResponseDictionary_ = *dictionary;
  hasRequestResponse_ = true;
  relayServerAddress_ = udpRelayLinkIPv4(*dictionary, kUDPRelayLinkSelfRelayIPKey, kUDPRelayLinkSelfRelayPortKey);
  publishServers();
  allocationHandler_ = std::move(handler);
  allocateAnswered_ = false;
  relayState_ = kRelayAllocating;
  QLLog(kUDPRelayLinkLog, "resolved relay server [%@]",
        relayServerAddress_ ? relayServerAddress_->description() : std::string("(null)"));
  startRelayRequestWithTypeLifeTime(kAllocateRequest, kLifetimeSeconds);
  if (updateHeld_) {
    updateHeld_ = false;
    QLLog(kUDPRelayLinkLog, "processRelayRequestResponseWithDictionary - binding the update that came first");
    bindChannel();
  }
  return true;
}

bool HVXUDPRelayLink::processRelayUpdateWithDictionary(const std::optional<hvx::ValueDictionary>& dictionary) {
  platform::assertMainQueue();
  if (!dictionary) {
    QLLog(kUDPRelayLinkLog, "processRelayUpdateWithDictionary - invalid parameter.");
    return false;
  }
  if (relayState_ >= kRelayStopping) {
    QLLog(kUDPRelayLinkLog, "processRelayUpdateWithDictionary - link is stopped, ignore.");
    return true;
  }
  if (relayState_ >= kRelayBound) {
    QLWarn(kUDPRelayLinkLog, "Relay channel is already bound, duplicte relayUpdate push?");
    return true;
  }
  updateDictionary_ = *dictionary;
  if (relayState_ < kRelayAllocating) {
    // The peer's update overtook this side's relay parameters: with no relay to ask yet, the
    // ChannelBind waits for them instead of being lost.
    QLLog(kUDPRelayLinkLog, "processRelayUpdateWithDictionary - no relay parameters yet, held");
    updateHeld_ = true;
    return true;
  }
  bindChannel();
  return true;
}

void HVXUDPRelayLink::bindChannel() {
  relayState_ = kRelayBinding;
  channelNumber_ = HVXRelayChannelNumberForCallID(callID_);
  QLLog(kUDPRelayLinkLog, "processRelayUpdateWithDictionary - channelNumber (%04X)", int64_t{channelNumber_});
  startRelayRequestWithTypeLifeTime(kChannelBindRequest, kLifetimeSeconds);
}

// ---- TURN requests ----

HVXLinkPacketBuffer* HVXUDPRelayLink::requestBuffer(const hvx::Data& bytes) const {
  // Both addresses are dereferenced unchecked, so the caller must have made sure that they are
  // set, as sendRelayRequestRound does before each send.
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(0);
  if (!packet) return nullptr;
  std::memcpy(packet->data, bytes.data(), bytes.size());
  packet->length = static_cast<int64_t>(bytes.size());
  packet->localInterfaceIndex = relayLocalInterfaceIndex_;
  std::memcpy(&packet->localAddress, relayLocalAddress_->sa(), relayLocalAddress_->length());
  std::memcpy(&packet->remoteAddress, relayServerAddress_->sa(), relayServerAddress_->length());
  return packet;
}

void HVXUDPRelayLink::startRelayRequestWithTypeLifeTime(uint16_t type, int32_t lifeTime) {
  if (!relayLocalAddress_ || !relayServerAddress_) {
    QLWarn(kUDPRelayLinkLog, "startRelayRequestWithType - invalid relay state, bailing ...");
    return;
  }
  HVXStunMessage message(type);
  hvx::Data bytes(kUDPRelayLinkRequestCapacity);
  int32_t length = 0;
  bool sendItNow = false;
  bool written = false;
  switch (type) {
    case kAllocateRequest:
      written = message.allocationRequestWithDictionaryToBufferOutputBufferOutputLengthLifeTime(
          hvx::Value(requestResponseDictionary_), bytes, &length, lifeTime);
      break;
    case kRefreshRequest:
      written = message.refreshRequestToBufferOutputLengthLifeTime(bytes, &length, lifeTime);
      sendItNow = lifeTime == 0;
      break;
    case kChannelBindRequest:
      written = message.channelBindRequestWithDictionaryToBufferOutputBufferOutputLengthChannelNumber(
          hvx::Value(updateDictionary_), bytes, &length, channelNumber_);
      break;
    default:
      QLLog(kUDPRelayLinkLog, "startRelayRequestWithType - invalid message type (%04lX)", int64_t{type});
      return;
  }
  if (!written || !message.transactionID()) return;
  bytes.resize(static_cast<size_t>(length));
  const RequestKey key{type, hvx::Data(message.transactionID()->begin(), message.transactionID()->end())};
  Request& request = stunReqToTransID_[key];  // a request of the same type and ID replaces the older
  request = Request{type, sendItNow, bytes, HVXMonotonicTimeGetSeconds(), nextGeneration_++};
  QLLog(kUDPRelayLinkLog, "startRelayRequestWithType - type(%04lX) [%@]", int64_t{type}, bytes);
  sendRelayRequestRound(key, request.generation);
}

bool HVXUDPRelayLink::requestAnswered(const Request& request) const {
  const int64_t state = relayState_;
  const bool refreshAhead = nextRefreshTime_ - HVXMonotonicTimeGetSeconds() > 1.0;
  switch (request.type) {
    case kAllocateRequest:
      // Not the state: an update can move it to binding before the allocation is answered.
      return allocateAnswered_;
    case kRefreshRequest:
      return state >= kRelayAllocated && refreshAhead && alloclRefreshDone_ &&
             (state == kRelayDiscarded || !request.sendItNow);
    case kChannelBindRequest:
      return state >= kRelayBound && refreshAhead && channelRefreshDone_;
    default:
      return true;
  }
}

void HVXUDPRelayLink::sendRelayRequestRound(const RequestKey& key, uint64_t generation) {
  const hvx::Data& transactionID = key.second;
  auto found = stunReqToTransID_.find(key);
  // Answered and forgotten, or replaced by a newer request of the same ID: this chain ends.
  if (found == stunReqToTransID_.end() || found->second.generation != generation) return;
  Request& request = found->second;
  const double elapsed = HVXMonotonicTimeGetSeconds() - request.startTime;
  if (elapsed > kGiveUpSeconds + kUDPRelayLinkClockSlack) {
    const bool settled = request.settled;
    const int64_t type = request.type;
    const bool release = type == kRefreshRequest && request.sendItNow;
    stunReqToTransID_.erase(found);
    if (settled) return;  // no longer needed: only forgotten
    QLWarn(kUDPRelayLinkLog, "sendRelayRequestWithType - type(%04lX) time out. (#scheduled:%p %d)", type,
           transactionID, int64_t{0});
    if (relayState_ == kRelayStopping || relayState_ == kRelayDiscarded) {
      // Only the release's own time-out ends a stop: another request running out meanwhile does not.
      if (release) discard("time out");
    } else {
      setupRequestTimedOut(static_cast<uint16_t>(type));
    }
    return;
  }
  std::weak_ptr<HVXUDPRelayLink> weak = weak_from_this();
  // A newer request response without a relay server leaves nothing to send to.
  if (request.settled || requestAnswered(request) || !relayLocalAddress_ || !relayServerAddress_) {
    // Sent no more; a late answer still matches until the request's time is up.
    request.settled = true;
    platform::Queue::main().after(kGiveUpSeconds + 2 * kUDPRelayLinkClockSlack - elapsed,
                                  [weak, key, generation]() {
                                    if (std::shared_ptr<HVXUDPRelayLink> link = weak.lock()) {
                                      link->sendRelayRequestRound(key, generation);
                                    }
                                  });
    return;
  }
  const HVXLinkSendResult result =
      udpLink_->sendPacketBufferToDeviceUniqueIDCbuuid(requestBuffer(request.bytes), deviceUniqueID_, cbuuid_);
  if (result == HVXLinkSendResultSuccess) {
    traffic_.record(SharedLinkTraffic::Direction::Sent, request.bytes.size());
  } else {
    QLWarn(kUDPRelayLinkLog, "sendRelayRequestWithType - failed (%lu).\n", uint64_t{result});
  }
  platform::Queue::main().after(kResendInterval, [weak, key, generation]() {
    if (std::shared_ptr<HVXUDPRelayLink> link = weak.lock()) link->sendRelayRequestRound(key, generation);
  });
}

void HVXUDPRelayLink::setupRequestTimedOut(uint16_t type) {
  const int64_t state = relayState_;
  const bool allocating = type == kAllocateRequest && !allocateAnswered_ && state >= kRelayAllocating;
  const bool binding = type == kChannelBindRequest && state == kRelayBinding;
  if (!allocating && !binding) return;  // a refresh of a bound link: the next one tries again
  for (const auto& [key, request] : stunReqToTransID_) {
    if (request.type == type && !request.settled) return;  // a newer one of its kind is under way
  }
  // Left as it is, the call would neither complete nor end: it ends with the relay's allocation.
  QLWarn(kUDPRelayLinkLog, "%s got no answer in %.1f s, relayState (%ld): ending the link",
         std::string(type == kAllocateRequest ? "Allocate" : "ChannelBind"), kGiveUpSeconds, state);
  stopLink();
}

// The single way into kRelayDiscarded. The state is set before the delegate is called, so a
// delegate that asks for state() sees it disconnected, and disconnectReported_ keeps a second
// discard from reporting again.
void HVXUDPRelayLink::discard(const char* why) {
  relayState_ = kRelayDiscarded;
  if (disconnectReported_) return;
  disconnectReported_ = true;
  QLLog(kUDPRelayLinkLog, "HVXUDPRelayLink %s, HVXLinkState (%s)", std::string(why), HVXLinkStateString(state()));
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidDisconnectForDeviceUniqueIDCbuuid(shared_from_this(), deviceUniqueID_, cbuuid_);
  }
}

// ---- receiving ----

void HVXUDPRelayLink::publishServers() {
  // Packets arrive on another thread than the one that sets the server addresses, so that thread
  // reads these locked copies. Call this after each change of either address; otherwise packets
  // from the new server are dropped.
  std::lock_guard<std::mutex> lock(serversLock_);
  receivedRelayServer_ = relayServerAddress_;
  receivedNexnatServer_ = nexnatServerAddress_;
}

bool HVXUDPRelayLink::fromAddress(const HVXLinkPacketBuffer* packet,
                                  const std::optional<HVXSockAddrWrapper>& address) const {
  // With no address published yet nothing matches, so packets that come before a server is known
  // are dropped.
  return address && HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&packet->remoteAddress)) == *address;
}

bool HVXUDPRelayLink::linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                                                   HVXLinkPacketBuffer* packet,
                                                                   const OptionalID& deviceUniqueID,
                                                                   const OptionalID& cbuuid) {
  if (!packet || packet->length <= 0) return false;
  const size_t length = static_cast<size_t>(packet->length);
  traffic_.record(SharedLinkTraffic::Direction::Received, length);
  const uint8_t* bytes = packet->data;
  std::optional<HVXSockAddrWrapper> relayServer;
  std::optional<HVXSockAddrWrapper> nexnatServer;
  {
    std::lock_guard<std::mutex> lock(serversLock_);
    relayServer = receivedRelayServer_;
    nexnatServer = receivedNexnatServer_;
  }
  const bool fromRelay = fromAddress(packet, relayServer);
  std::weak_ptr<HVXUDPRelayLink> weak = weak_from_this();
  if (fromRelay && length >= kUDPRelayLinkChannelHeaderLength && bytes[0] >= 0x40 && bytes[0] <= 0x7F) {
    QLLog(kUDPRelayLinkLog, "didReceivePacket - ChannelData (len:%zd B)", static_cast<int64_t>(length));
    packet->data += kUDPRelayLinkChannelHeaderLength;
    packet->capacity -= kUDPRelayLinkChannelHeaderLength;
    packet->length -= static_cast<int64_t>(kUDPRelayLinkChannelHeaderLength);
    if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
      delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), packet, deviceUniqueID, cbuuid);
    }
    return true;
  }
  if (length == kNexnatMessageLength && fromAddress(packet, nexnatServer)) {
    QLLog(kUDPRelayLinkLog, "didReceivePacket - Nexnat, relayState(%ld)", relayState_.load());
    platform::Queue::main().async([weak, copy = hvx::Data(bytes, bytes + length)] {
      if (std::shared_ptr<HVXUDPRelayLink> link = weak.lock()) link->processNexnatPacket(copy);
    });
    return true;
  }
  if (!fromRelay) {
    QLLog(kUDPRelayLinkLog, "didReceivePacket - %lu B from neither server, dropped", uint64_t{length});
    return true;
  }
  if (length >= kUDPRelayLinkMinStunLength && bytes[0] < 0x40) {
    QLLog(kUDPRelayLinkLog, "didReceivePacket - STUN packet [type:%04X]",
          length > 2 ? int64_t{(int64_t{bytes[1]} << 8) | bytes[2]} : int64_t{0});
    platform::Queue::main().async([weak, copy = hvx::Data(bytes, bytes + length)] {
      if (std::shared_ptr<HVXUDPRelayLink> link = weak.lock()) link->processStunPacket(copy);
    });
    return true;
  }
  QLLog(kUDPRelayLinkLog, "didReceivePacket - data packet");
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(shared_from_this(), packet, deviceUniqueID, cbuuid);
  }
  return true;
}

bool HVXUDPRelayLink::processStunPacket(const hvx::Data& bytes) {
  HVXStunMessage message(0);
  if (bytes.size() > INT32_MAX || !message.readInputLength(bytes.data(), static_cast<int32_t>(bytes.size()))) {
    QLLog(kUDPRelayLinkLog, "processStunPacket failed.");
    return false;
  }
  const hvx::Data transactionID =
      message.transactionID() ? hvx::Data(message.transactionID()->begin(), message.transactionID()->end()) : hvx::Data{};
  // A success (0x01xx) or error (0x011x) answer's request type is its type without those bits.
  const RequestKey key{static_cast<uint16_t>(message.type() & ~0x0110), transactionID};
  auto found = stunReqToTransID_.find(key);
  if (found == stunReqToTransID_.end()) {
    QLWarn(kUDPRelayLinkLog, "processStunPacket - found no matching request, type (%04lX) transID %@", message.type(),
           transactionID);
    return false;
  }
  const int64_t type = message.type();
  // After stopLink only the release is still of interest.
  if (relayState_ >= kRelayStopping && type != kRefreshSuccess) {
    QLLog(kUDPRelayLinkLog, "processStunPacket - stopping, ignore type (%04X)", type);
    return true;
  }
  bool handled = false;
  switch (type) {
    case kAllocateSuccess:
      handled = processAllocateResponse(message);
      break;
    case kRefreshSuccess:
      handled = processRefreshResponse(message);
      break;
    case kChannelBindSuccess:
      handled = processChannelBindResponse(message);
      break;
    case kAllocateError:
    case kRefreshError:
    case kChannelBindError: {
      QLLog(kUDPRelayLinkLog, "processStunPacket - receive error response type (%04X).", type);
      HVXStunAttribute attribute{};
      if (message.getAttributeAttribute(kHVXStunAttrErrorCode, &attribute)) {
        const StunErrorCode& error = attribute.value.errorCode;
        QLLog(kUDPRelayLinkLog, "processStunPacket - error code:(%u) reason:(%s)",
              int64_t{static_cast<uint16_t>(error.errorClass * 100 + error.errorNumber)},
              std::string(error.errorReason, static_cast<size_t>(std::max<int32_t>(0, error.len))));
      }
      break;
    }
    default:
      QLLog(kUDPRelayLinkLog, "processStunPacket - receive invalid STUN message, type (%04X)", type);
      break;
  }
  // Answered: the request is forgotten (its resend chain ends with it).
  if (handled) stunReqToTransID_.erase(key);
  return true;
}

bool HVXUDPRelayLink::processAllocateResponse(const HVXStunMessage& message) {
  HVXStunAttribute mapped{};
  if (!message.getAttributeAttribute(kHVXStunAttrXORMappedAddress, &mapped) || mapped.value.ss.ss_family != AF_INET) {
    QLLog(kUDPRelayLinkLog, "processAllocateResponse - get XOR_MAPPED_ADDRESS failed.");
    return false;
  }
  const auto* address = reinterpret_cast<const sockaddr_in*>(&mapped.value.ss);
  const auto* ip = reinterpret_cast<const uint8_t*>(&address->sin_addr.s_addr);
  requestResponseDictionary_.set(kUDPRelayLinkSelfRelayNatIPKey, hvx::Data(ip, ip + 4));
  requestResponseDictionary_.set(kUDPRelayLinkSelfRelayNatPortKey, int64_t{ntohs(address->sin_port)});
  HVXStunAttribute integrity{};
  if (!message.getAttributeAttribute(kHVXStunAttrMessageIntegrity, &integrity) ||
      integrity.value.binaryData.len < kHVXStunMessageIntegrityLength) {
    QLLog(kUDPRelayLinkLog, "processAllocateResponse - get MESSAGE_INTEGRITY failed.");
    return false;
  }
  const uint8_t* token = integrity.value.binaryData.data;
  requestResponseDictionary_.set(kHVXRelayParameterTokenKey, hvx::Data(token, token + kHVXStunMessageIntegrityLength));
  // The dictionary holds the relay token: only the mapped address is logged.
  QLLog(kUDPRelayLinkLog, "processAllocateResponse - updated requestResponseDict [mapped %@]",
        HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(address)).description());
  alloclRefreshDone_ = true;
  allocateAnswered_ = true;
  if (relayState_ <= kRelayAllocating) relayState_ = kRelayAllocated;
  if (!refreshTimer_) {
    if (relayState_ > kRelayAllocated) {
      QLLog(kUDPRelayLinkLog, "Current relayState (%ld), relayUpdatePush arrived before AllocateResponse.",
            relayState_.load());
    }
    startRelayRefreshTimer();
  }
  if (allocationHandler_) allocationHandler_(requestResponseDictionary_, std::nullopt);
  return true;
}

// Answers both the first bind and the later ones that refresh it. Each marks the period's bind as
// done, but only the first finds a state up to binding and so reports the connection.
bool HVXUDPRelayLink::processChannelBindResponse(const HVXStunMessage& message) {
  if (!message.hasAttribute(kHVXStunAttrMessageIntegrity)) {
    QLLog(kUDPRelayLinkLog, "processChannelBindResponse - get MESSAGE_INTEGRITY failed.");
    return false;
  }
  channelRefreshDone_ = true;
  if (relayState_ <= kRelayBinding) {
    relayState_ = kRelayBound;
    // From here on each data packet carries the 4-byte channel header, which the reported overhead
    // has to include.
    headerOverhead_ = kUDPRelayLinkChannelHeaderLength;
    QLLog(kUDPRelayLinkLog, "processChannelBindResponse - connected to device [%@], HVXLinkState [%s]",
          deviceUniqueID_.value_or(""), HVXLinkStateString(state()));
    tellDelegateConnected();
  }
  return true;
}

void HVXUDPRelayLink::tellDelegateConnected() {
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidConnectForDeviceUniqueIDCbuuid(shared_from_this(), deviceUniqueID_, cbuuid_);
  }
}

// A lifetime of 0 confirms a release and ends the link. Any other lifetime, or none at all, only
// marks this period's refresh as done. The result is true either way, so the request is forgotten.
bool HVXUDPRelayLink::processRefreshResponse(const HVXStunMessage& message) {
  alloclRefreshDone_ = true;
  HVXStunAttribute lifetime{};
  if (message.getAttributeAttribute(kHVXStunAttrLifetime, &lifetime) && lifetime.value.u32 == 0) discard("discarded");
  return true;
}

// ---- refresh and stop ----

void HVXUDPRelayLink::startRelayRefreshTimer() {
  if (refreshTimer_) return;
  // Set before the timer starts, because refreshTick and requestAnswered both rely on it.
  nextRefreshTime_ = HVXMonotonicTimeGetSeconds() + kRefreshInterval;
  std::weak_ptr<HVXUDPRelayLink> weak = weak_from_this();
  refreshTimer_ = platform::Timer::start(platform::Queue::main(), 0, kRefreshInterval, [weak] {
    if (std::shared_ptr<HVXUDPRelayLink> link = weak.lock()) link->refreshTick();
  });
}

void HVXUDPRelayLink::refreshTick() {
  QLLog(kUDPRelayLinkLog, "Refresh Now (%.6f)! Next (%.6f)", HVXMonotonicTimeGetSeconds(), nextRefreshTime_);
  // Cleared before the new requests start. A flag left over from the last period could make
  // requestAnswered settle a request before its first send.
  alloclRefreshDone_ = false;
  channelRefreshDone_ = false;
  const int64_t state = relayState_;
  // The allocation is refreshed from kRelayAllocated on, the channel only once it is bound; until
  // then the first bind request has its own resend chain.
  if (state >= kRelayAllocated && state <= kRelayBound) startRelayRequestWithTypeLifeTime(kRefreshRequest, kLifetimeSeconds);
  if (state == kRelayBound) startRelayRequestWithTypeLifeTime(kChannelBindRequest, kLifetimeSeconds);
  // Moved on after the requests have started, so their first round is still measured against the
  // refresh that is due now.
  nextRefreshTime_ += kRefreshInterval;
}

void HVXUDPRelayLink::stopLink() {
  platform::assertMainQueue();
  QLLog(kUDPRelayLinkLog, "=== stopLink ===");
  if (refreshTimer_) {
    QLLog(kUDPRelayLinkLog, "cancel relay refreshTimer %@...", std::string("refresh"));
    refreshTimer_->invalidate();
    refreshTimer_.reset();
  }
  // Each handler dropped, named by the address it was held at ("(null)" when there was none).
  auto invalidate = [](const char* name, auto& handler) {
    char held[32] = "(null)";
    if (handler) std::snprintf(held, sizeof held, "%p", static_cast<const void*>(&handler));
    QLLog(kUDPRelayLinkLog, "Invalidate %s %@", name, std::string(held));
    handler = nullptr;
  };
  invalidate("inviteDataHandler", inviteDataHandler_);
  invalidate("allocationHandler", allocationHandler_);
  invalidate("cancelHandler", cancelHandler_);
  if (relayState_ >= kRelayStopping) return;  // already releasing or discarded
  relayState_ = kRelayStopping;
  QLLog(kUDPRelayLinkLog, "Discard relay start ... HVXLinkState [%s]", HVXLinkStateString(state()));
  if (!relayLocalAddress_ || !relayServerAddress_) {
    // Nothing was allocated: the caller hears at once instead of waiting for ever.
    discard("has nothing to release");
    return;
  }
  startRelayRequestWithTypeLifeTime(kRefreshRequest, 0);
}

// ---- sending ----

HVXLinkSendResult HVXUDPRelayLink::sendDataToDeviceID(const hvx::Data& data, const std::optional<std::string>& deviceID) {
  if (relayState_ != kRelayBound) {
    QLWarn(kUDPRelayLinkLog, "sendData - HVXUDPRelayLink is not ready.");
    return HVXLinkSendResultUnknownError;
  }
  if (data.empty()) {
    QLWarn(kUDPRelayLinkLog, "sendData - empty data, ignore");
    return HVXLinkSendResultUnknownError;
  }
  if (data.size() > UINT16_MAX || data.size() + kUDPRelayLinkChannelHeaderLength > kHVXLinkPacketBufferMinCapacity) {
    return HVXLinkSendResultMessageTooBig;
  }
  HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(0);
  if (!packet) return HVXLinkSendResultUnknownError;
  packet->data[0] = static_cast<uint8_t>(channelNumber_ >> 8);
  packet->data[1] = static_cast<uint8_t>(channelNumber_);
  packet->data[2] = static_cast<uint8_t>(data.size() >> 8);
  packet->data[3] = static_cast<uint8_t>(data.size());
  std::memcpy(packet->data + kUDPRelayLinkChannelHeaderLength, data.data(), data.size());
  packet->length = static_cast<int64_t>(data.size() + kUDPRelayLinkChannelHeaderLength);
  QLLog(kUDPRelayLinkLog, "sendData - %lu B.", uint64_t{static_cast<uint64_t>(packet->length)});
  const HVXLinkSendResult result = udpLink_->sendPacketBufferDestinationToDeviceID(packet, relayServerAddress_, deviceID);
  if (result == HVXLinkSendResultSuccess) {
    traffic_.record(SharedLinkTraffic::Direction::Sent, data.size() + kUDPRelayLinkChannelHeaderLength);
  }
  return result;
}

HVXLinkSendResult HVXUDPRelayLink::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                          const std::optional<std::string>&,
                                                                          const std::optional<std::string>&) {
  // Sending this way is not supported, yet the buffer is still taken over: it is released here
  // unless the caller has marked it as its own. Payload goes through sendDataToDeviceID.
  if (packet && !packet->callerOwned) HVXLinkPacketBufferRelease(packet);
  return HVXLinkSendResultNotSupported;
}

// ---- the relay test ----

void HVXUDPRelayLink::startRelayTest() {
  // Two preferences choose the part played: with a remote party and a role other than 0 this side
  // calls, otherwise it waits to be called.
  QLLog(kUDPRelayLinkLog, "%s - start", std::string(__func__));
  const std::optional<hvx::Value> remote = QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRemoteParty");
  const int64_t role = QLGetDomainIntForKey(platform::kDaemonPreferencesDomain, "HVXInvitationRole");
  const std::string* remoteParty = remote ? remote->stringValue() : nullptr;
  if (!remoteParty || role == 0) {
    QLLog(kUDPRelayLinkLog, "=== Start relay test as Callee, waiting for remote side ...");
    // The next incoming initiate's session takes this link, so that its accept can leave.
    if (std::shared_ptr<HVXRelayTestInvitations> invitations = HVXRelayTestInvitations::sharedInstance())
      invitations->setCalleeLink(shared_from_this());
    return;
  }
  QLLog(kUDPRelayLinkLog, "=== Start relay test as Caller");
  std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  // A missing controller gives a null service and then an empty account list, so one test below
  // covers all of these cases.
  std::shared_ptr<HVXDService> service = services ? services->serviceWithPushTopic(kUDPRelayLinkTestPushTopic) : nullptr;
  HVXDAccountController::AccountList registered =
      service && accounts ? accounts->registeredAccountsOnService(service) : HVXDAccountController::AccountList{};
  if (registered.empty() || !registered.front()) {
    QLWarn(kUDPRelayLinkLog, "No account is registered for %@, bailing ...", std::string(kUDPRelayLinkTestPushTopic));
    return;
  }
  const std::shared_ptr<HVXDAccount>& account = registered.front();
  QLLog(kUDPRelayLinkLog, "Use account (logID:%@ uniqueID:%@) for %@", account->loginID().value_or(""),
        account->uniqueID(), std::string(kUDPRelayLinkTestPushTopic));
  std::shared_ptr<HVXRelayTestInvitations> invitations = HVXRelayTestInvitations::sharedInstance();
  std::shared_ptr<HVXDInvitationSession> session =
      invitations ? invitations->setupNewInvitationSessionWithAccountDestinationsUniqueID(std::nullopt, {*remoteParty},
                                                                                          account->uniqueID())
                  : nullptr;
  if (!session) {
    QLWarn(kUDPRelayLinkLog, "No invitation session for %@, bailing ...", *remoteParty);
    return;
  }
  // Remembered so that stopRelayTest can end the call before a conference ID is known.
  relayTestSession_ = session;
  // The session gets the link before it sends, so the invitation already has a link to work with.
  session->setHvxLink(shared_from_this());
  session->sendInvitation(hvx::ValueDictionary{{"HVXInvitationRemoteParty", *remoteParty}});
}

void HVXUDPRelayLink::sendTestData() {
  // Ends the chain once the link stops. Before the channel is bound the chain keeps running:
  // sendDataToDeviceID refuses the data, and the next round tries again.
  if (relayState_ > kRelayBound) return;
  QLLog(kUDPRelayLinkLog, "=== sendTestData ===");
  // Two fixed bytes and the channel number, followed by the text of the ID. A 36-character ID
  // makes 40 bytes, 44 with the channel header.
  hvx::Data payload{0xDA, 0x07, static_cast<uint8_t>(channelNumber_ >> 8), static_cast<uint8_t>(channelNumber_)};
  const std::string id = cbuuid_.value_or("");
  payload.insert(payload.end(), id.begin(), id.end());
  sendDataToDeviceID(payload, cbuuid_);
  std::weak_ptr<HVXUDPRelayLink> weak = weak_from_this();
  platform::Queue::main().after(kTestDataInterval, [weak] {
    if (std::shared_ptr<HVXUDPRelayLink> link = weak.lock()) link->sendTestData();
  });
}

void HVXUDPRelayLink::stopRelayTest() {
  std::shared_ptr<HVXRelayTestInvitations> invitations = HVXRelayTestInvitations::sharedInstance();
  if (!invitations) return;
  if (!conferenceID_) {
    // The initiate's delivery names the conference; a stop before it still ends the call.
    if (std::shared_ptr<HVXDInvitationSession> session = relayTestSession_.lock()) {
      QLLog(kUDPRelayLinkLog, "stopRelayTest - no conference yet, ending the session this link started");
      session->endSession();
    }
    return;
  }
  // The session may already be gone; its entry is removed below in either case, after the session
  // has been ended.
  if (std::shared_ptr<HVXDInvitationSession> session = invitations->invitationSessionWithConferenceID(*conferenceID_)) {
    session->endSession();
  }
  invitations->removeInvitationSessionWithConferenceID(*conferenceID_);
}

// ---- the UDP link's events, report and statistics ----

void HVXUDPRelayLink::linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                            const OptionalID&) {
  // The sub-link's own events change nothing here. This link counts as connected through its
  // channel bind and as disconnected through discard, and it tells its delegate from there.
  QLWarn(kUDPRelayLinkLog, "Something is NOT right!");
}

void HVXUDPRelayLink::linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                               const OptionalID&) {
  QLWarn(kUDPRelayLinkLog, "Something is NOT right!");
}

std::optional<std::string> HVXUDPRelayLink::generateLinkReportIsCurrentLink(double now, bool isCurrentLink) {
  return traffic_.reportLine(now, isCurrentLink, std::string("UDPRelay  (") + HVXLinkStateString(state()) + ") ");
}

hvx::ValueDictionary HVXUDPRelayLink::copyLinkStatsDict() { return traffic_.statsDictionary(); }

}  // namespace hvx::relay
