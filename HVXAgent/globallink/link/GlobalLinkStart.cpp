// Creation, start options, interface sockets, sub-link choice, queries and invalidation.
#include <arpa/inet.h>

#include <cstring>

#include "HVXAgent/globallink/api/HVXStunConnectionDataController.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/globallink/support/HVXGlobalLinkKey.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/UUIDData.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/TransportThread.h"

namespace {

constexpr hvx::LogHandle kGlobalLinkStartLog = OSLogHandleForTransportCategory("GL");
constexpr const char* kGlobalLinkStartPreferenceDomain = "com.vexlo.hvx";

// A missing key and a value that does not convert to bool both read as false. An option that is
// absent, malformed or explicitly false therefore looks the same to startWithOptions, which then
// falls back to a stored preference where it has one.
bool globalLinkStartBool(const hvx::ValueDictionary& options, const char* key) {
  const hvx::Value* value = options.find(key);
  return value && value->as<bool>().value_or(false);
}

// Zero stands for a missing key as well as for a value that does not convert, so a client type of
// 0 in startWithOptions also means that no type was given.
uint64_t globalLinkStartUnsigned(const hvx::ValueDictionary& options, const char* key) {
  const hvx::Value* value = options.find(key);
  return value ? value->as<uint64_t>().value_or(0) : 0;
}

// Version 1 is IPv6 and any other value reads as IPv4. startWithOptions passes 0 and 1 in the same
// coding, and the choice between the udp and udpv6 sub-links follows it.
const char* globalLinkIPVersionName(uint32_t ipVersion) { return ipVersion == 1 ? "IPv6" : "IPv4"; }

}  // namespace

// Returns the full length of the packet at the front of a relay stream, header included. The
// result is -1 while too few bytes have arrived to tell, and -2 when the bytes are neither channel
// data nor STUN. It may exceed the length passed in, as the body need not have arrived. With 0x01
// 0x2C in bytes 2 and 3 the declared length is 300, which gives 304 for channel data and 320 for a
// STUN message.
int64_t HVXGlobalLinkRelayStreamPacketLength(const HVXSimpleUInt16List& channels, const uint8_t* bytes, size_t length,
                                             bool* isChannelData) {
  // Cleared before the first return, so the caller's flag is defined on the -1 and -2 paths too.
  if (isChannelData) *isChannelData = false;
  // Four bytes cover the channel number or message type plus the length field, which are read
  // without further checks below.
  if (length < 4) return -1;
  uint16_t firstTwo = 0;
  std::memcpy(&firstTwo, bytes, 2);  // as it lies in memory: the list keeps network order too
  const int64_t declared = (static_cast<int64_t>(bytes[2]) << 8) | bytes[3];
  // The channel list has to be consulted before the bit test below. A channel such as 0x4001 has
  // one of the top two bits set and would be rejected as an unknown packet if that test came
  // first.
  if (HVXSimpleUInt16ListContains(&channels, firstTwo)) {
    if (isChannelData) *isChannelData = true;
    return 4 + declared;
  }
  // A STUN message starts with two zero bits. Bytes that fail this and match no known channel
  // leave no way to find the next packet boundary, hence -2 rather than a request for more data.
  if (bytes[0] & 0xC0) {
    QLLog(kGlobalLinkStartLog, "unknown packet, %04x", static_cast<unsigned>((bytes[0] << 8) | bytes[1]));
    return -2;
  }
  // The STUN length field counts only what follows the 20-byte header, so the header size is added
  // to it.
  if (length < 20) return -1;
  return 20 + declared;
}

namespace hvx::globallink {

// Builds the link in two steps, the constructor and then createSubLinks, and chooses the
// control-message key last. The result is null when there is no maker or when the maker leaves out
// any of the links or functions checked below.
std::shared_ptr<HVXGlobalLink> HVXGlobalLink::create(const std::optional<std::string>& deviceUniqueID,
                                                     const std::string& cbuuid,
                                                     const HVXGlobalLinkSubLinkMaker& subLinks,
                                                     const HVXGlobalLinkPairingKeyMaterial& pairingKeyMaterial) {
  if (!subLinks) return nullptr;
  // The shared_ptr must own the object before createSubLinks runs, because weak_from_this gives an
  // empty pointer inside the constructor and the framing and delegates would then never reach the
  // link.
  std::shared_ptr<HVXGlobalLink> link(new HVXGlobalLink(deviceUniqueID, cbuuid));
  link->createSubLinks(subLinks);
  // Later code dereferences the UDP links and calls openSocket, removeSocket and isInvalidated
  // without testing them, so an incomplete set is refused here once.
  if (!link->subLinks_.udp || !link->subLinks_.udpv6 || !link->subLinks_.tcp || !link->subLinks_.tcpSSL ||
      !link->subLinks_.openSocket || !link->subLinks_.removeSocket || !link->subLinks_.isInvalidated) {
    QLLog(kGlobalLinkStartLog, "failed to create the sub-links of %s.", cbuuid.c_str());
    link->invalidateSubLinks();
    return nullptr;
  }
  // The control-message key. A session's identifier is a UUID the two ends share privately;
  // the default paired device's identifier is a constant, so its key comes from the pairing.
  if (cbuuid == kHVXDefaultPairedDeviceID) {
    // The provider itself may be absent, and material that is present but empty counts as none.
    // Both cases take the branch that derives the key from the identifier alone.
    std::optional<hvx::Data> material = pairingKeyMaterial ? pairingKeyMaterial() : std::nullopt;
    if (material && !material->empty()) {
      link->controlMessageKey_ = HVXGlobalLinkKeyForDeviceIdentifier(cbuuid, *material);
    } else {
      link->controlMessageKey_ = HVXGlobalLinkKeyForDeviceIdentifier(cbuuid);
      QLWarn(kGlobalLinkStartLog,
             "no pairing key material yet: control messages of %s use a key anyone knowing the identifier has.",
             cbuuid.c_str());
    }
  } else {
    link->controlMessageKey_ = HVXGetUUIDData(cbuuid);
  }
  return link;
}

HVXGlobalLink::HVXGlobalLink(const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid)
    : LinkEndpoints(deviceUniqueID, cbuuid) {
  traffic_.beginReportAt(HVXMonotonicTimeGetSeconds());
  HVXSimpleUInt16ListInit(&channelNumberList_, 16);
  HVXSimpleUInt16ListInit(&reallocChannelList_, 16);
}

// Hands the maker the stream framing, then makes this link the delegate of the sub-links that came
// back. The framing holds the link weakly, since the link owns its sub-links and a strong
// reference kept by one of them would form a cycle that never frees.
void HVXGlobalLink::createSubLinks(const HVXGlobalLinkSubLinkMaker& maker) {
  std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
  // The framing reads the channel list; a link gone (or invalidated) ends the stream.
  auto framing = [weak](HVXLinkPacketBuffer* packet, bool* isChannelData) -> int64_t {
    std::shared_ptr<HVXGlobalLink> self = weak.lock();
    if (!self || self->isInvalidated_) return -2;
    // A negative packet length is turned into 0 before the cast, which would otherwise make it a
    // huge unsigned number. Zero then yields -1, the answer for too little data.
    return HVXGlobalLinkRelayStreamPacketLength(self->channelNumberList_, packet->data,
                                                packet->length < 0 ? 0 : static_cast<size_t>(packet->length),
                                                isChannelData);
  };
  subLinks_ = maker(deviceUniqueID_, cbuuid_, framing);
  for (const std::shared_ptr<HVXLink>& sub : subLinkList()) sub->setDelegate(weak);
}

// Leaves out links that are null, so it also works on the incomplete set that create has to tear
// down.
std::vector<std::shared_ptr<HVXLink>> HVXGlobalLink::subLinkList() const {
  std::vector<std::shared_ptr<HVXLink>> list;
  for (const std::shared_ptr<HVXLink>& sub : {subLinks_.udp, subLinks_.udpv6, subLinks_.tcp, subLinks_.tcpSSL}) {
    if (sub) list.push_back(sub);
  }
  return list;
}

// Only passes the call on to the sub-links. The isInvalidated_ flag belongs to invalidate(), which
// sets it before coming here.
void HVXGlobalLink::invalidateSubLinks() {
  for (const std::shared_ptr<HVXLink>& sub : subLinkList()) sub->invalidate();
}

// A link that went through invalidate() has already shut its sub-links down, so the flag prevents
// a second round. The channel lists are freed here and not in invalidate(), because the object
// stays usable as memory until its last owner lets go.
HVXGlobalLink::~HVXGlobalLink() {
  QLLog(kGlobalLinkStartLog, "Dealloc HVXGlobalLink %s.", cbuuid_.c_str());
  if (!isInvalidated_) invalidateSubLinks();
  HVXSimpleUInt16ListDestroy(&channelNumberList_);
  HVXSimpleUInt16ListDestroy(&reallocChannelList_);
}

void HVXGlobalLink::setState(HVXLinkState state) {
  if (state == state_) return;
  QLLog(kGlobalLinkStartLog, "update GL state (%s->%s).", HVXLinkStateString(state_), HVXLinkStateString(state));
  state_ = state;
}

// Must run on the transport queue. The order matters: the port range and the client UUID are
// settled before the sockets are opened, because opening them reads startPort_, portRange_ and
// clientUUID_. The network restrictions are read first for the same reason.
void HVXGlobalLink::startWithOptions(const hvx::ValueDictionary& options) {
  platform::transportQueue().assertCurrent();
  if (isInvalidated_) return;
  disallowWiFi_ = globalLinkStartBool(options, HVXGlobalLinkOptionDisallowWiFiKey);
  if (disallowWiFi_) QLLog(kGlobalLinkStartLog, "client disallows WiFi.");
  disallowCellular_ = globalLinkStartBool(options, HVXGlobalLinkOptionDisallowCellularKey);
  if (disallowCellular_) QLLog(kGlobalLinkStartLog, "client disallows Cellular.");
  preferCellularForCallSetup_ = globalLinkStartBool(options, HVXGlobalLinkOptionPreferCellularForCallSetupKey);
  if (preferCellularForCallSetup_) QLLog(kGlobalLinkStartLog, "client prefers using cellular for call setup.");

  const uint64_t clientType = globalLinkStartUnsigned(options, HVXGlobalLinkOptionClientTypeKey);
  // Type 1 is a call by definition. Any other type, including the 0 of a missing option, turns on
  // secure control messages, which makes the STUN dispatcher check binding messages against
  // controlMessageKey_.
  if (clientType == 1) {
    isPelluxCall_ = true;
  } else {
    // The preference can give a client of another type the call port range as well. It wins over
    // the game range below, so type 2 with the preference set binds to call ports.
    isPelluxCall_ = QLGetCachedDomainBoolForKey(kGlobalLinkStartPreferenceDomain, "UsePelluxPortRange");
    useSecureControlMessage_ = true;
    QLLog(kGlobalLinkStartLog, "enable secure control message for client type: %u.",
          static_cast<unsigned>(clientType));
  }
  QLLog(kGlobalLinkStartLog, "Start GL %s (Pellux:%s).", cbuuid_.c_str(), isPelluxCall_ ? "YES" : "NO");
  if (isPelluxCall_) {
    startPort_ = kHVXGlobalLinkCallStartPort;
    portRange_ = kHVXGlobalLinkCallPortRange;
    // Only a true option decides by itself. If it is false or missing, the stored preference has
    // the last word.
    if (globalLinkStartBool(options, HVXGlobalLinkOptionEnableSKEKey)) {
      enableSKE_ = true;
      QLLog(kGlobalLinkStartLog, "Enable SKE for Pellux call.");
    } else {
      enableSKE_ = QLGetCachedDomainBoolForKey(kGlobalLinkStartPreferenceDomain, "EnableSKE");
      QLLog(kGlobalLinkStartLog, "Found EnableSKE user defaults, enable SKE for Pellux: %s.", enableSKE_ ? "YES" : "NO");
    }
  } else if (clientType == 2 || clientType == 3) {
    // Types 2 and 3 get the game range. Other types that are not calls leave startPort_ alone, and
    // while that is 0 the socket code skips the range and asks for any free port.
    startPort_ = kHVXGlobalLinkGameStartPort;
    portRange_ = kHVXGlobalLinkGamePortRange;
    QLLog(kGlobalLinkStartLog, "Use Ludrix port range for clientType %u.", static_cast<unsigned>(clientType));
  }

  const hvx::Value* clientUUID = options.find(HVXGlobalLinkOptionClientUUIDKey);
  if (clientUUID) {
    // A value that is present but is no string is passed on as the text "null". That fails to
    // parse and gets logged as invalid, whereas a missing key clears the UUID silently.
    const std::string* text = clientUUID->stringValue();
    _parseClientUUID(text ? std::optional<std::string>(*text) : std::optional<std::string>("null"));
  } else {
    _parseClientUUID(std::nullopt);
  }

  // IPv4 is opened first, so its addresses come before the IPv6 ones in interfaceAddressArray_. A
  // failure in one family is logged and does not keep the other from being tried.
  _addSocketAndInterfaceAddressWantsWiFiWantsCellular(0, !disallowWiFi_, !disallowCellular_);
  // Only the value 1 turns IPv6 off. A missing option reads as 0 and opens both families.
  if (globalLinkStartUnsigned(options, HVXGlobalLinkOptionPreferredAddressFamilyKey) == 1) {
    QLLog(kGlobalLinkStartLog, "client prefers IPv4, disable IPv6.");
  } else {
    _addSocketAndInterfaceAddressWantsWiFiWantsCellular(1, !disallowWiFi_, !disallowCellular_);
  }

  if (globalLinkStartBool(options, HVXGlobalLinkOptionForceRelayKey)) {
    forceTrexa_ = true;
    QLLog(kGlobalLinkStartLog, "found forceRelay key, disable link selection.");
  } else {
    forceTrexa_ = QLGetCachedDomainBoolForKey(kGlobalLinkStartPreferenceDomain, "forceTrexa");
    if (forceTrexa_) QLLog(kGlobalLinkStartLog, "forceTrexa is set to YES, disable link selection.");
  }
}

// The stored UUID is zeroed first, so a missing or invalid text leaves zeros and not the value of
// an earlier start.
void HVXGlobalLink::_parseClientUUID(const std::optional<std::string>& uuidText) {
  clientUUID_.fill(0);
  if (!uuidText) return;
  std::optional<hvx::Data> bytes = HVXGetUUIDData(*uuidText);
  // The size test protects the copy into the fixed-size array, and the optional covers text that
  // is no UUID.
  if (bytes && bytes->size() == clientUUID_.size()) {
    std::memcpy(clientUUID_.data(), bytes->data(), clientUUID_.size());
    QLLog(kGlobalLinkStartLog, "Client UUID: %s", uuidText->c_str());
  } else {
    QLLog(kGlobalLinkStartLog, "Invalid client UUID: %s", uuidText->c_str());
  }
}

// Appends to the array and leaves earlier entries in place, which lets the two address families be
// added one after the other.
void HVXGlobalLink::_addSocketAndInterfaceAddressWantsWiFiWantsCellular(uint32_t ipVersion, bool wantsWiFi,
                                                                        bool wantsCellular) {
  std::optional<HVXInterfaceAddressList> addresses =
      _createInterfaceAddressArrayWantsWiFiWantsCellular(ipVersion, wantsWiFi, wantsCellular);
  if (!addresses) {
    QLLog(kGlobalLinkStartLog, "failed to create interface address array for %s.", globalLinkIPVersionName(ipVersion));
    return;
  }
  interfaceAddressArray_.insert(interfaceAddressArray_.end(), addresses->begin(), addresses->end());
}

// Tries the ports of the configured range in ascending order and keeps the first that opens, then
// falls back to a port picked by the system. The result is nullopt only when that last attempt
// fails too.
std::optional<HVXInterfaceAddressList> HVXGlobalLink::_createInterfaceAddressArrayWantsWiFiWantsCellular(
    uint32_t ipVersion, bool wantsWiFi, bool wantsCellular) {
  HVXLink& link = ipVersion == 1 ? *subLinks_.udpv6 : *subLinks_.udp;
  const char* versionName = globalLinkIPVersionName(ipVersion);
  if (startPort_ != 0) {
    // The last port is inclusive and serves the log lines only. A start of 5000 with a range of 10
    // gives 5009, matching the loop's offsets 0 to 9.
    const uint16_t lastPort = static_cast<uint16_t>(startPort_ + portRange_ - 1);
    QLLog(kGlobalLinkStartLog, "use port range [%u, %u] for IPVersion %d.", static_cast<unsigned>(startPort_),
          static_cast<unsigned>(lastPort), static_cast<int>(ipVersion));
    for (int32_t offset = 0; offset < portRange_; ++offset) {
      const auto port = static_cast<uint16_t>(startPort_ + offset);
      std::optional<HVXInterfaceAddressList> addresses =
          subLinks_.openSocket(link, ipVersion, port, wantsWiFi, wantsCellular, clientUUID_);
      if (addresses) {
        QLLog(kGlobalLinkStartLog, "bind to udp port %u succeeded for %s.", static_cast<unsigned>(port), versionName);
        return addresses;
      }
      // A failed attempt is cleaned up before the next port is tried, so the sub-link does not
      // carry its socket over.
      subLinks_.removeSocket(link);
    }
    QLLog(kGlobalLinkStartLog, "all tries failed to bind port range [%u,%u] for %s, trying random port.",
          static_cast<unsigned>(startPort_), static_cast<unsigned>(lastPort), versionName);
  }
  // Port 0 asks the system to pick a free port. This is the first and only attempt when no range
  // is configured.
  std::optional<HVXInterfaceAddressList> addresses =
      subLinks_.openSocket(link, ipVersion, 0, wantsWiFi, wantsCellular, clientUUID_);
  if (addresses) {
    QLLog(kGlobalLinkStartLog, "bind to random port succeeded for %s.", versionName);
    return addresses;
  }
  QLLog(kGlobalLinkStartLog, "failed binding to random port, remove socket.");
  subLinks_.removeSocket(link);
  return std::nullopt;
}

// Compares nothing but the IP version; no network state is consulted. For hasReachableInterface an
// interface thus counts as soon as a socket was opened on it.
bool HVXGlobalLink::_isReachableInterfaceInterfaceIPVersion(const HVXInterfaceAddress& address, int ipVersion) const {
  return static_cast<int>(address.IPVersion()) == ipVersion;
}

bool HVXGlobalLink::hasReachableInterface(int ipVersion) const {
  platform::transportQueue().assertCurrent();
  for (const std::shared_ptr<HVXInterfaceAddress>& address : interfaceAddressArray_) {
    if (address && _isReachableInterfaceInterfaceIPVersion(*address, ipVersion)) return true;
  }
  return false;
}

// The two stream transports have one sub-link each, whatever the address family. Otherwise only
// AF_INET selects the IPv4 link, so AF_UNSPEC, which the send path uses for a null source, ends up
// on udpv6.
std::shared_ptr<HVXLink> HVXGlobalLink::_getLinkStunTransport(int addressFamily, int64_t stunTransport) const {
  if (stunTransport == kHVXStunTransportSSLRelay) return subLinks_.tcpSSL;
  if (stunTransport == kHVXStunTransportTCPRelay) return subLinks_.tcp;
  return addressFamily == AF_INET ? subLinks_.udp : subLinks_.udpv6;
}

// Counts the relay pairs on one transport and reports through linkOK whether at least one has
// reached the succeeded state or a later one. A count above zero with linkOK false therefore means
// the transport was tried and has not worked so far.
size_t HVXGlobalLink::_getLinkInformationLinkOK(int64_t stunTransport, bool* linkOK) const {
  size_t count = 0;
  bool ok = false;
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (!pair->isRelayStunCandidatePair() || pair->local()->transport() != stunTransport) continue;
    ++count;
    if (pair->state() >= HVXStunCandidatePair::kStateSucceeded) ok = true;
  }
  if (linkOK) *linkOK = ok;
  return count;
}

// Steps down from UDP to TCP to SSL as relay attempts fail to succeed. With one UDP relay pair
// that has not succeeded and no TCP pair, the answer is TCP; once a TCP pair exists that has not
// succeeded either, it is SSL. A connected relay pair keeps the choice at UDP.
int64_t HVXGlobalLink::_stunTransportWithSessionInfo(const HVXGlobalLinkSessionInfo& sessionInfo) const {
  const hvx::Value* override = sessionInfo.values.find("link-protocol");
  const int64_t overrideTransport = override ? override->as<int64_t>().value_or(0) : 0;
  // Only the TCP and SSL relay values are honoured as an override. Anything else, a UDP value
  // included, falls through to the normal choice.
  if (overrideTransport == kHVXStunTransportTCPRelay || overrideTransport == kHVXStunTransportSSLRelay) {
    QLLog(kGlobalLinkStartLog, "found override tranpsort [%s].",
          overrideTransport == kHVXStunTransportTCPRelay ? "TCPRelay" : "SSLRelay");
    return overrideTransport;
  }
  const hvx::Value* initiator = sessionInfo.values.find("IsInitiator");
  const bool isInitiator = initiator && initiator->as<bool>().value_or(false);
  if ((isInitiator && !acceptedRelaySessionID_) || _hasConnectedRelayCandidatePair()) return kHVXStunTransportUDPRelay;
  bool udpOK = false;
  // UDP is chosen when it has not been tried or when it has worked. The call fills udpOK before
  // the right side of the || reads it, so the two operands must keep this order.
  if (_getLinkInformationLinkOK(kHVXStunTransportUDPRelay, &udpOK) == 0 || udpOK) return kHVXStunTransportUDPRelay;
  bool tcpOK = false;
  if (_getLinkInformationLinkOK(kHVXStunTransportTCPRelay, &tcpOK) > 0 && !tcpOK) return kHVXStunTransportSSLRelay;
  return kHVXStunTransportTCPRelay;
}

HVXLinkType HVXGlobalLink::defaultLinkType() const {
  platform::transportQueue().assertCurrent();
  // An index of -1 marks that no default pair has been chosen. The allocbind response handler
  // tests the same value before it sets the first one.
  if (defaultSourceIfIndex_ == -1) {
    QLLog(kGlobalLinkStartLog, "no default link is specified yet.");
    return HVXLinkTypeNone;
  }
  // The key is built from source, destination and channel number, so the lookup succeeds only
  // while a pair is registered under exactly these three values.
  const std::string key = channelKey(reinterpret_cast<const sockaddr*>(&defaultSource_),
                                     reinterpret_cast<const sockaddr*>(&defaultDestination_), defaultChannelNumber_);
  auto found = channelToCandidatePairs_.find(key);
  if (found == channelToCandidatePairs_.end()) {
    QLLog(kGlobalLinkStartLog, "failed to find default link for %s.", key.c_str());
    return HVXLinkTypeNone;
  }
  return found->second->local()->isCellularStunCandidate() ? HVXLinkTypeTrexaWWAN : HVXLinkTypeTrexaWiFi;
}

void HVXGlobalLink::invalidate() {
  platform::transportQueue().assertCurrent();
  QLLog(kGlobalLinkStartLog, "Invalidate HVXGlobalLink %s.", cbuuid_.c_str());
  isInvalidated_ = true;
  invalidateSubLinks();
  for (auto& [token, pair] : tokenToCandidatePairs_) pair->stopSessionConnectedTimer();
  tokenToCandidatePairs_.clear();
  linkIDToCandidatePairs_.clear();
  channelToCandidatePairs_.clear();
  nonAcceptedTXSessions_.clear();
  _endUnansweredConnect();
  connectReadyHandler_ = nullptr;
  disconnectCompletionHandler_ = nullptr;
  defaultLink_.reset();
  stunRequestToID_.clear();
  transcationIDToToken_.clear();
  tokenToStunCheckPairs_.clear();
  runningBindingChecks_.clear();
  nonceToRequest_.clear();
  tokenToReallocBlocks_.clear();
  _stopDisconnectTimer();
  for (auto& [id, timer] : stunResendTimers_) timer->invalidate();
  stunResendTimers_.clear();
  for (auto& [key, timer] : commandResendTimers_) timer->invalidate();
  commandResendTimers_.clear();
  tokenToSessionMessages_.clear();
  _stopActivityTimer();
  // The connection data cached for this link's peer goes with it.
  if (std::shared_ptr<::HVXStunConnectionDataController> controller =
          ::HVXStunConnectionDataController::sharedInstance()) {
    controller->removeData(cbuuid_);
  }
}

namespace {

// Keeps the makers and the key provider, so callers need to give only the two identifiers. Either
// method can return null: the first when create refuses the sub-links, the second when no UDP
// maker was installed.
class GlobalLinkFactory final : public ::HVXGlobalLinkFactory {
 public:
  GlobalLinkFactory(HVXGlobalLinkSubLinkMaker subLinks, HVXGlobalLinkPairingKeyMaterial material,
                    HVXUDPGlobalLinkMaker udpLinks)
      : subLinks_(std::move(subLinks)), material_(std::move(material)), udpLinks_(std::move(udpLinks)) {}
  std::shared_ptr<::HVXGlobalLink> globalLinkWithDeviceUniqueIDCbuuid(const std::optional<std::string>& deviceUniqueID,
                                                                      const std::string& cbuuid) override {
    return HVXGlobalLink::create(deviceUniqueID, cbuuid, subLinks_, material_);
  }
  std::shared_ptr<HVXUDPGlobalLink> udpGlobalLinkWithDeviceUniqueIDCbuuid(const std::optional<std::string>& deviceUniqueID,
                                                                          const std::string& cbuuid) override {
    return udpLinks_ ? udpLinks_(deviceUniqueID, cbuuid) : nullptr;
  }

 private:
  HVXGlobalLinkSubLinkMaker subLinks_;
  HVXGlobalLinkPairingKeyMaterial material_;
  HVXUDPGlobalLinkMaker udpLinks_;
};

}  // namespace

std::shared_ptr<::HVXGlobalLinkFactory> makeGlobalLinkFactory(HVXGlobalLinkSubLinkMaker subLinks,
                                                               HVXGlobalLinkPairingKeyMaterial pairingKeyMaterial,
                                                               HVXUDPGlobalLinkMaker udpLinks) {
  return std::make_shared<GlobalLinkFactory>(std::move(subLinks), std::move(pairingKeyMaterial), std::move(udpLinks));
}

void installGlobalLinkFactory(HVXGlobalLinkSubLinkMaker subLinks, HVXGlobalLinkPairingKeyMaterial pairingKeyMaterial,
                              HVXUDPGlobalLinkMaker udpLinks) {
  // The captured makers are const inside this lambda and are copied into the factory, not moved.
  // The lambda can thus run more than once and produce a complete factory each time.
  Instances::setFactory<::HVXGlobalLinkFactory>(
      [subLinks = std::move(subLinks), material = std::move(pairingKeyMaterial), udpLinks = std::move(udpLinks)]()
          -> std::shared_ptr<::HVXGlobalLinkFactory> { return makeGlobalLinkFactory(subLinks, material, udpLinks); });
}

}  // namespace hvx::globallink
