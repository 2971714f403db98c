// Relay sessions: connecting one (its pair and first allocbind), disconnecting the link, the
// interface an allocation leaves from, and NAT64 synthesis of the relay address.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "HVXAgent/globallink/api/HVXGlobalLinkConnectError.h"
#include "HVXAgent/globallink/link/GlobalLink.h"
#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/foundation/HVXNTPTimeOffset.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/nat64/NAT64PrefixDiscovery.h"
#include "platform/nat64/NAT64Synthesis.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/TransportThread.h"

namespace {

// Turns the session information of a relay allocation into a bound candidate pair, and takes the
// link down again. A connect runs through fixed stages that fill one RelayConnect: interface,
// NAT64 prefix, session fields, role, remote address, then the pair with its allocbind. An IPv6
// interface without a known prefix suspends the connect, which later starts again from the top.
// Callers' handlers gather in connectReadyHandler_ and disconnectCompletionHandler_, where later
// ones are chained behind the first, and they are called on the main queue. Link state is touched
// on the transport queue.
constexpr hvx::LogHandle kRelayConnectLog = OSLogHandleForTransportCategory("GL");
constexpr const char* kRelayConnectInvalidSessionInfo = "Invalid session info";
constexpr const char* kRelayConnectNoPrefix = "Cannot get NAT64 prefix";

// The keys of the session information a relay allocation gives its connect.
constexpr const char* kRelayConnectRequestIDKey = "U";
constexpr const char* kRelayConnectSessionIDKey = "txsi";
constexpr const char* kRelayConnectSessionTokenKey = "txst";
constexpr const char* kRelayConnectSessionKeyKey = "txsk";
constexpr const char* kRelayConnectSoftwareIDKey = "tx-software-id";
constexpr const char* kRelayConnectPortKey = "txp";
constexpr const char* kRelayConnectAddressKey = "txip";
constexpr const char* kRelayConnectProtocolVersionKey = "txpv";
constexpr const char* kRelayConnectIsInitiatorKey = "IsInitiator";
constexpr const char* kRelayConnectLinkProtocolKey = "link-protocol";
constexpr const char* kRelayConnectUseSecureControlMessageKey = "HVXGlobalLinkOptionUseSecureControlMessageKey";
constexpr const char* kRelayConnectInviteSentTimeKey = "HVXGlobalLinkOptionInviteSentTimeKey";
constexpr const char* kRelayConnectInviteRecvTimeKey = "HVXGlobalLinkOptionInviteRecvTimeKey";

// The description travels in the error's value dictionary; the code is derived from the enum.
HVXError relayConnectError(HVXGlobalLinkConnectError error, const std::string& description) {
  return HVXError("GlobalLink", HVXGlobalLinkConnectErrorCode(error),
                  {{kHVXErrorDescriptionKey, hvx::Value(description)}});
}

// A TCP or TLS relay, reached over a stream connection of its own.
bool relayConnectIsStream(int64_t transport) {
  return transport == kHVXStunTransportTCPRelay || transport == kHVXStunTransportSSLRelay;
}

const char* relayConnectTransportName(int64_t transport) {
  switch (transport) {
    case kHVXStunTransportUDP:
      return "UDP";
    case kHVXStunTransportUDPRelay:
      return "UDPRelay";
    case kHVXStunTransportTCPRelay:
      return "TCPRelay";
    case kHVXStunTransportSSLRelay:
      return "SSLRelay";
    default:
      return "Unknown";
  }
}

// The request ID as text: a string as it is, a number or data in their descriptions.
std::optional<std::string> relayConnectRequestID(const hvx::Value* value) {
  // The text has to equal the IDs kept in targetedAllocations_ and requestIDToInterfaces_, which
  // are searched by it. Data becomes two lower-case hex digits a byte, so 0x3F gives 3f. A missing
  // value or one of another kind gives none.
  if (!value) return std::nullopt;
  if (const std::string* text = value->stringValue()) return *text;
  if (const hvx::Data* bytes = value->dataValue()) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : *bytes) {
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
    return text;
  }
  if (std::optional<int64_t> number = value->as<int64_t>()) return std::to_string(*number);
  return std::nullopt;
}

// The pointer leads into the dictionary, so it is good only as long as that lives. A missing key
// and a value that is not data both give null.
const hvx::Data* relayConnectData(const hvx::ValueDictionary& values, const char* key) {
  const hvx::Value* value = values.find(key);
  return value ? value->dataValue() : nullptr;
}

// Missing and unconvertible values both read as 0, so callers treat 0 as absent.
uint64_t relayConnectUnsigned(const hvx::ValueDictionary& values, const char* key) {
  const hvx::Value* value = values.find(key);
  return value ? value->as<uint64_t>().value_or(0) : 0;
}

double relayConnectDouble(const hvx::ValueDictionary& values, const char* key) {
  const hvx::Value* value = values.find(key);
  return value ? value->as<double>().value_or(0) : 0;
}

// 32.32 NTP time of monotonic seconds, shifted to 16.16.
uint64_t relayConnectNTP16(double seconds) {
  // Multiplying by 2^32 makes fixed point of the seconds, and the shift drops the low 16 fraction
  // bits. Leaving the offset aside, 1.5 s is 0x180000000 and becomes 0x18000.
  const auto ntp = static_cast<uint64_t>(seconds * 4294967296.0) + HVXNTPTimeOffset();
  return ntp >> 16;
}

// Indexed by radio access technology, 0 to 8. A value above 8 must be capped before the lookup.
const char* const kRelayConnectRATNames[] = {"NONE", "UMTS", "GSM", "CDMA2000", "1x", "LTE", "HSPA+", "TDSCDMA",
                                             "Unknown"};

}  // namespace

// The accept delay of a receiver in 1/65536 s: allocbind start minus invitation receipt, both
// as 64-bit NTP time shifted right by 16, the low 32 bits of the difference.
uint32_t HVXGlobalLinkAcceptDelay(double inviteRecvTime, double allocbindStartTime) {
  // A gap of 2.5 s gives 163840, or 0x28000. The cast keeps the low 32 bits, so a start one second
  // before the receipt comes out as 0xFFFF0000 and not as a negative number.
  return static_cast<uint32_t>(relayConnectNTP16(allocbindStartTime) - relayConnectNTP16(inviteRecvTime));
}

// Rewrites an IPv4 `address` as the IPv6 address the first usable prefix gives it; leaves it
// (with a log line) when it is IPv6 already or no prefix works.
void HVXGlobalLinkSynthesizeIPv6UsingNat64Prefix(const HVXNAT64Prefix* prefix, sockaddr_storage* address) {
  if (!address) return;
  if (address->ss_family == AF_INET6) {
    QLLog(kRelayConnectLog, "Remote address is IPv6, no need to synthesize.");
    return;
  }
  uint32_t count = 0;
  const HVXNAT64PrefixEntry* prefixes = HVXNAT64PrefixGetPrefixes(prefix, &count);
  if (address->ss_family == AF_INET) {
    // Copied out first, because the storage it came from is overwritten below.
    const sockaddr_in v4 = *reinterpret_cast<const sockaddr_in*>(address);
    for (uint32_t index = 0; index < count; ++index) {
      std::optional<std::array<uint8_t, 16>> synthesized =
          platform::synthesizeNAT64Address(prefixes[index].data, prefixes[index].length, v4.sin_addr);
      // A prefix that yields no address is passed over and the next one is tried; the first that
      // works ends the search.
      if (!synthesized) continue;
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = v4.sin_port;
      std::memcpy(&v6.sin6_addr, synthesized->data(), 16);
      // The whole storage is cleared before the IPv6 form goes in, so nothing of the IPv4 form is
      // left behind. The port was copied in network order and needs no conversion.
      std::memset(address, 0, sizeof *address);
      std::memcpy(address, &v6, sizeof v6);
      return;
    }
  }
  // Reached with no prefixes, with none that fits, and for a family that is neither IPv4 nor IPv6.
  // The address is unchanged in each case.
  QLLog(kRelayConnectLog, "Cannot synthesize IPv6 address, %u", static_cast<unsigned>(count));
}

namespace hvx::globallink {

// What one stage of a relay connect hands the next.
struct HVXGlobalLink::RelayConnect {
  std::optional<std::string> requestID;
  int64_t transport = 0;
  std::shared_ptr<const HVXInterfaceAddress> interface;
  int32_t interfaceIndex = 0;
  sockaddr_storage localAddress{};
  bool isIPv6 = false;
  // Set only for an IPv6 interface; when it is null the remote address stays IPv4.
  std::shared_ptr<HVXNAT64Prefix> prefix;
  // The relay session's fields; the data points into the session information.
  std::string relaySessionID;
  // Must not outlive the connect call. The wait for a NAT64 prefix therefore captures a copy of
  // the session information and reads the fields anew, rather than keeping this struct.
  const hvx::Data* token = nullptr;
  const hvx::Data* key = nullptr;
  // Host byte order; converted when the remote address is built.
  uint16_t port = 0;
  const hvx::Data* relayAddress = nullptr;
  // The last field found missing or invalid: each check that fails replaces the code.
  std::optional<HVXGlobalLinkConnectError> error;
  sockaddr_storage remoteAddress{};
  bool accepted = false;
};

// The handler never runs inside the connect itself but in a later block on the main queue, so the
// description is copied into a string the block owns. Without a handler nothing happens.
void HVXGlobalLink::completeConnectWithError(const ErrorHandler& handler, HVXGlobalLinkConnectError error,
                                             const char* description) {
  if (!handler) return;
  platform::Queue::main().async([handler, error, text = std::string(description)] {
    handler(relayConnectError(error, text));
  });
}

void HVXGlobalLink::callConnectReadyHandler(const std::optional<HVXError>& error) {
  if (!connectReadyHandler_) return;
  // Read by _endUnansweredConnect to tell whether the waiting caller has had an outcome. The
  // handler is copied below, not moved, so it stays in place and a further outcome reaches it too.
  connectReadyHandlerCalled_ = true;
  platform::Queue::main().async([handler = connectReadyHandler_, error] { handler(error); });
}

// Must run on the transport queue. Stages that return false have already completed the handler or
// taken it over, so the connect just returns. After a NAT64 wait the same session information
// comes through here a second time, now with interface and prefix given.
void HVXGlobalLink::connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(
    const HVXGlobalLinkSessionInfo& sessionInfo, std::shared_ptr<const HVXInterfaceAddress> interfaceAddress,
    std::shared_ptr<const HVXNAT64Prefix> nat64Prefix, ErrorHandler completionHandler) {
  platform::transportQueue().assertCurrent();
  if (isInvalidated_) {
    completeConnectWithError(completionHandler, HVXGlobalLinkConnectError::kLinkInvalidated, "Link invalidated");
    return;
  }
  alternateDelegate_ = sessionInfo.alternateDelegate;
  const hvx::ValueDictionary& values = sessionInfo.values;
  RelayConnect connect;
  connect.requestID = relayConnectRequestID(values.find(kRelayConnectRequestIDKey));
  if (!connect.requestID) {
    QLLog(kRelayConnectLog, "failed to get allocate-request-id from sessionInfo.");
    // Recorded but not returned yet: the interface and prefix stages run first, and a later field
    // error can replace this one.
    connect.error = HVXGlobalLinkConnectError::kMissingRequestID;
  }
  connect.transport = _stunTransportWithSessionInfo(sessionInfo);
  // A stream relay adds nothing to a link that is already connected, so no connection is opened. A
  // UDP relay goes on, since it can add a further pair.
  if (relayConnectIsStream(connect.transport) && state_ == HVXLinkStateConnected) {
    QLLog(kRelayConnectLog, "skip %s for allocation request %s, link is connected.",
          relayConnectTransportName(connect.transport), connect.requestID.value_or("(null)").c_str());
    // The link already is what the caller waits for: it hears so at once.
    if (completionHandler) platform::Queue::main().async([handler = std::move(completionHandler)] { handler({}); });
    return;
  }
  if (!_chooseRelayConnectInterface(connect, std::move(interfaceAddress), completionHandler)) return;
  if (!_findRelayConnectPrefix(connect, sessionInfo, std::move(nat64Prefix), completionHandler)) return;
  _readRelaySessionInfo(values, connect);
  // Past this check the request ID, token, key and four-byte address are known to be present, and
  // the later stages dereference them without testing.
  if (connect.error) {
    completeConnectWithError(completionHandler, *connect.error, kRelayConnectInvalidSessionInfo);
    return;
  }
  // The role comes first: the remote address stage needs isInitiator_ to judge acceptance, and the
  // allocbind note needs the invitation times read here.
  _readRelayConnectRole(values);
  _chooseRelayRemoteAddress(values, connect);
  _noteAllocbindStart();
  // The relay's address, translated to IPv6 if need be, is the external address of this candidate,
  // which has no address of its own. Radio technology 8 is the Unknown entry of the names table.
  auto remote = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      HVXStunCandidate::kTypeRelay, connect.transport, 8, 1450, -1, nullptr,
      reinterpret_cast<const sockaddr*>(&connect.remoteAddress));
  QLLog(kRelayConnectLog, "*** connect as %s, %s, session %s, accepted %s.", isInitiator_ ? "Initiator" : "Receiver",
        relayConnectTransportName(connect.transport), connect.relaySessionID.c_str(), connect.accepted ? "YES" : "NO");
  // The awaited session information has arrived, so _setupRelayConnectionIfNecessary may ask for
  // another relay. Clearing it before the duplicate check covers a session the link already holds.
  hasPendingAllocation_ = false;
  if (_joinExistingRelaySession(connect.relaySessionID, completionHandler)) return;
  // Limited to these two states, so a link that is connected and gains another relay does not fall
  // back to connecting.
  if (state_ == HVXLinkStateNotReady || state_ == HVXLinkStateCantConnect) setState(HVXLinkStateConnecting);
  // Before the pair is made, since a stream connection can change the local address the pair is
  // built from.
  _allocateRelayConnection(connect);
  _bindRelayPair(connect, std::move(remote), std::move(completionHandler));
}

// The interface the allocation leaves from: the one given, else the allocation's own, IPv4
// before IPv6.
bool HVXGlobalLink::_chooseRelayConnectInterface(RelayConnect& connect,
                                                 std::shared_ptr<const HVXInterfaceAddress> interfaceAddress,
                                                 const ErrorHandler& completionHandler) {
  connect.interface = std::move(interfaceAddress);
  if (!connect.interface) {
    // An empty key keeps the selection from reading or writing the per-request interface map.
    const std::string key = connect.requestID.value_or("");
    connect.interface = _selectInterfaceForAllocationStunTransportInterfaceIPVersion(key, connect.transport, 0);
    if (!connect.interface) {
      connect.interface = _selectInterfaceForAllocationStunTransportInterfaceIPVersion(key, connect.transport, 1);
    }
    if (!connect.interface) {
      QLLog(kRelayConnectLog, "Found no local interface available for TX.");
      completeConnectWithError(completionHandler, HVXGlobalLinkConnectError::kNoLocalInterface,
                               "No local interface available");
      return false;
    }
  }
  const HVXInterfaceAddress& interface = *connect.interface;
  connect.interfaceIndex = static_cast<int32_t>(interface.index());
  // The storage starts zeroed, and the address gives its own length, so IPv4 and IPv6 both fit.
  std::memcpy(&connect.localAddress, interface.address().sa(), interface.address().length());
  connect.isIPv6 = interface.IPVersion() == HVXInterfaceAddressIPVersion6;
  QLLog(kRelayConnectLog, "selected %s interface [%s] for [%s] allocation %s.", connect.isIPv6 ? "v6" : "v4",
        interface.name().value_or("").c_str(), relayConnectTransportName(connect.transport),
        connect.requestID.value_or("(null)").c_str());
  return true;
}

// An IPv6 interface reaches the IPv4 relay through its NAT64 prefix: the one given (kept for
// the interface), the cached one, else the connect waits for discovery and starts again.
bool HVXGlobalLink::_findRelayConnectPrefix(RelayConnect& connect, const HVXGlobalLinkSessionInfo& sessionInfo,
                                            std::shared_ptr<const HVXNAT64Prefix> nat64Prefix,
                                            ErrorHandler& completionHandler) {
  // True lets the connect go on; false means the handler has been moved into the wait and the
  // caller must not use it.
  if (!connect.isIPv6) return true;
  if (!nat64PrefixCache_) nat64PrefixCache_ = HVXNAT64PrefixCacheCreate();
  if (nat64Prefix) {
    connect.prefix = std::const_pointer_cast<HVXNAT64Prefix>(nat64Prefix);
    // Kept by interface, so later relays over the same one skip discovery.
    HVXNAT64PrefixCacheInsert(nat64PrefixCache_.get(), connect.prefix);
    return true;
  }
  if ((connect.prefix = HVXNAT64PrefixCacheFind(nat64PrefixCache_.get(), connect.interfaceIndex))) {
    QLLog(kRelayConnectLog, "NAT64 prefix cache hit for %d", static_cast<int>(connect.interfaceIndex));
    return true;
  }
  _waitForRelayConnectPrefix(connect, sessionInfo, std::move(completionHandler));
  return false;
}

// Parks the connect until a prefix for the interface is known. Session information, interface and
// handler are carried along by value; the link is held weakly, so discovery does not keep it
// alive.
void HVXGlobalLink::_waitForRelayConnectPrefix(const RelayConnect& connect,
                                               const HVXGlobalLinkSessionInfo& sessionInfo,
                                               ErrorHandler completionHandler) {
  const int32_t interfaceIndex = connect.interfaceIndex;
  QLLog(kRelayConnectLog, "Wait for NAT64Prefix resolution %u", static_cast<unsigned>(interfaceIndex));
  std::weak_ptr<HVXGlobalLink> weak = weak_from_this();
  auto resume = [weak, sessionInfo, interface = connect.interface, interfaceIndex,
                 handler = std::move(completionHandler)](std::shared_ptr<HVXNAT64Prefix> record) mutable {
    // The connect asserts the transport queue, so the result is taken there whichever thread
    // discovery answers on.
    HVXTransportThreadAddBlock([weak, sessionInfo, interface, interfaceIndex, handler = std::move(handler),
                                record = std::move(record)](bool cancelled) mutable {
      std::shared_ptr<HVXGlobalLink> self = weak.lock();
      if (cancelled || !self || self->isInvalidated_) {
        // No caller is left waiting for a link that went away.
        if (handler) {
          platform::Queue::main().async([handler = std::move(handler)] {
            handler(relayConnectError(HVXGlobalLinkConnectError::kNoLocalInterface, kRelayConnectNoPrefix));
          });
        }
        return;
      }
      if (record) {
        QLLog(kRelayConnectLog, "getNAT64Prefix done, re-enter connectWithSessionInfo");
        // Passing the same interface and the found prefix back in makes the second run skip both
        // the selection and the wait, so it cannot end up waiting again.
        self->connectWithSessionInfoInterfaceAddressNat64PrefixCompletionHandler(sessionInfo, interface, record,
                                                                               std::move(handler));
      } else {
        QLLog(kRelayConnectLog, "failed to get NAT64 prefix for interface %d.", static_cast<int>(interfaceIndex));
        self->completeConnectWithError(handler, HVXGlobalLinkConnectError::kNoLocalInterface, kRelayConnectNoPrefix);
      }
    });
  };
  // A discovery function set on the link takes precedence over the shared one.
  if (nat64Discovery_) {
    nat64Discovery_(static_cast<uint32_t>(interfaceIndex), std::move(resume));
  } else if (std::shared_ptr<platform::NAT64PrefixDiscovery> discovery =
                 platform::NAT64PrefixDiscovery::sharedInstance()) {
    discovery->discoverPrefixesForInterface(
        static_cast<uint32_t>(interfaceIndex),
        [resume = std::move(resume), interfaceIndex](std::vector<platform::NAT64PrefixRecord> found) mutable {
          QLLog(kRelayConnectLog, "NAT64 prefix count: %d", static_cast<int>(found.size()));
          std::vector<HVXNAT64PrefixEntry> entries;
          for (const platform::NAT64PrefixRecord& record : found) {
            HVXNAT64PrefixEntry entry{};
            // Copies as many bytes as the entry holds, so the record must have at least that many.
            // The length beside it is counted in bits.
            std::memcpy(entry.data, record.bytes.data(), sizeof entry.data);
            entry.length = record.lengthBits;
            entries.push_back(entry);
          }
          resume(HVXNAT64PrefixCreate(entries.data(), static_cast<uint32_t>(entries.size()), interfaceIndex));
        });
  } else {
    // With no discovery at hand the connect still fails through the same block, so its handler
    // hears the missing prefix error.
    resume(nullptr);
  }
}

// The relay session's fields, each checked in turn; the software name and the protocol version
// are taken even from an information that fails.
void HVXGlobalLink::_readRelaySessionInfo(const hvx::ValueDictionary& values, RelayConnect& connect) {
  // The checks go on after a failure and each one overwrites the code: with both the token and the
  // port missing, the missing port is what gets reported.
  if (const hvx::Value* value = values.find(kRelayConnectSessionIDKey); value && value->stringValue()) {
    connect.relaySessionID = *value->stringValue();
  } else {
    QLLog(kRelayConnectLog, "failed to get relay-session-id from sessionInfo.");
    connect.error = HVXGlobalLinkConnectError::kMissingRelaySessionID;
  }
  connect.token = relayConnectData(values, kRelayConnectSessionTokenKey);
  if (!connect.token) {
    QLLog(kRelayConnectLog, "failed to get relay-session-token from sessionInfo.");
    connect.error = HVXGlobalLinkConnectError::kMissingRelaySessionToken;
  }
  connect.key = relayConnectData(values, kRelayConnectSessionKeyKey);
  if (!connect.key) {
    QLLog(kRelayConnectLog, "failed to get relay-session-key from sessionInfo.");
    connect.error = HVXGlobalLinkConnectError::kMissingRelaySessionKey;
  }
  // Taken from the first information that has one; later sessions leave the name alone.
  if (!softwareData_) {
    if (const hvx::Data* software = relayConnectData(values, kRelayConnectSoftwareIDKey)) {
      softwareData_ = *software;
      appName_.assign(software->begin(), software->end());
      QLLog(kRelayConnectLog, "update TX application name %s.", appName_.c_str());
    }
  }
  // Cut to 16 bits before the test, so 65536 turns into 0 and is reported as a missing port.
  connect.port = static_cast<uint16_t>(relayConnectUnsigned(values, kRelayConnectPortKey));
  if (connect.port == 0) {
    QLLog(kRelayConnectLog, "failed to get relay-port from sessionInfo.");
    connect.error = HVXGlobalLinkConnectError::kMissingRelayPort;
  }
  connect.relayAddress = relayConnectData(values, kRelayConnectAddressKey);
  // Four raw bytes, an IPv4 address. Another size is treated as missing, which is what lets the
  // remote address stage copy exactly four.
  if (!connect.relayAddress || connect.relayAddress->size() != 4) {
    QLLog(kRelayConnectLog, "failed to get relay-address from sessionInfo.");
    connect.error = HVXGlobalLinkConnectError::kMissingRelayAddress;
    connect.relayAddress = nullptr;
  }
  // Cut to 8 bits, so 256 reads as 0. A version of 0 is an error and leaves protocolVersion_ as it
  // was.
  const auto version = static_cast<uint8_t>(relayConnectUnsigned(values, kRelayConnectProtocolVersionKey));
  if (version == 0) {
    QLLog(kRelayConnectLog, "invalid TX protocol version.");
    connect.error = HVXGlobalLinkConnectError::kInvalidProtocolVersion;
  } else if (version != protocolVersion_) {
    protocolVersion_ = version;
    QLLog(kRelayConnectLog, "update TX protocol version %u.", static_cast<unsigned>(version));
  }
}

// Which side of the session this link is, and that side's milestones and options.
void HVXGlobalLink::_readRelayConnectRole(const hvx::ValueDictionary& values) {
  const hvx::Value* initiator = values.find(kRelayConnectIsInitiatorKey);
  // A missing or unreadable flag makes this link the receiver.
  isInitiator_ = initiator && initiator->as<bool>().value_or(false);
  if (isInitiator_) {
    // Kept from the first session that brings a time, so further relays of the same call do not
    // move it.
    if (milestones_.inviteSentTime == 0) milestones_.inviteSentTime = relayConnectDouble(values, kRelayConnectInviteSentTimeKey);
    return;
  }
  if (milestones_.inviteRecvTime == 0) milestones_.inviteRecvTime = relayConnectDouble(values, kRelayConnectInviteRecvTimeKey);
  const hvx::Value* secure = values.find(kRelayConnectUseSecureControlMessageKey);
  // Only a receiver turns the option on from session information, and once on it is not turned off
  // here.
  if (!useSecureControlMessage_ && secure && secure->as<bool>().value_or(false)) {
    useSecureControlMessage_ = true;
    QLLog(kRelayConnectLog, "enable secure control message for Receiver.");
  }
}

// The relay's address and port as this interface reaches it, and whether the peer accepted
// the allocation this initiator targeted.
void HVXGlobalLink::_chooseRelayRemoteAddress(const hvx::ValueDictionary& values, RelayConnect& connect) {
  // The session's port serves a stream relay only if link-protocol names that same transport. A
  // session port of 5000 for a TCP relay without link-protocol becomes 80; for a TLS relay it
  // becomes 443. A UDP relay uses the session's port.
  uint16_t relayPort = connect.port;
  if (relayConnectIsStream(connect.transport)) {
    const hvx::Value* protocol = values.find(kRelayConnectLinkProtocolKey);
    if (!protocol || protocol->as<int64_t>().value_or(0) != connect.transport) {
      relayPort = connect.transport == kHVXStunTransportTCPRelay ? 80 : 443;
    }
    QLLog(kRelayConnectLog, "use port %u for %s.", static_cast<unsigned>(relayPort),
          relayConnectTransportName(connect.transport));
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&connect.remoteAddress);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(relayPort);
  std::memcpy(&v4->sin_addr, connect.relayAddress->data(), 4);
  if (connect.prefix) {
    const std::string before = HVXSockAddrText(reinterpret_cast<const sockaddr*>(&connect.remoteAddress));
    HVXGlobalLinkSynthesizeIPv6UsingNat64Prefix(connect.prefix.get(), &connect.remoteAddress);
    QLLog(kRelayConnectLog, "Remote address was translated from %s to %s", before.c_str(),
          HVXSockAddrText(reinterpret_cast<const sockaddr*>(&connect.remoteAddress)).c_str());
  }
  // A session counts as accepted only on the initiator, and only if requestAdditionalAllocation
  // recorded its request ID. A receiver gets false whatever the list holds.
  connect.accepted = isInitiator_ && std::find(targetedAllocations_.begin(), targetedAllocations_.end(),
                                               *connect.requestID) != targetedAllocations_.end();
}

void HVXGlobalLink::_noteAllocbindStart() {
  // Only the first relay of the link sets the start time and the accept delay; later relays leave
  // both alone.
  if (milestones_.allocbindStartTime != 0) return;
  milestones_.allocbindStartTime = HVXMonotonicTimeGetSeconds();
  if (isInitiator_) {
    QLLog(kRelayConnectLog, "invite sent: %.6f, allocbind start: %.6f.", milestones_.inviteSentTime,
          milestones_.allocbindStartTime);
    return;
  }
  // No delay without the invitation's time (the report counts only milestones that are set).
  milestones_.acceptDelayU32 = milestones_.inviteRecvTime == 0
                                   ? 0
                                   : HVXGlobalLinkAcceptDelay(milestones_.inviteRecvTime, milestones_.allocbindStartTime);
  QLLog(kRelayConnectLog, "invite recv: %.6f, allocbind start: %.6f, accept delay: %08x/%.6f",
        milestones_.inviteRecvTime, milestones_.allocbindStartTime, milestones_.acceptDelayU32,
        milestones_.acceptDelayU32 / 65536.0);
}

// A relay session the link already has: the caller hears the outcome of the one under way.
bool HVXGlobalLink::_joinExistingRelaySession(const std::string& relaySessionID, ErrorHandler& completionHandler) {
  for (const auto& [heldToken, pair] : tokenToCandidatePairs_) {
    // Sessions are matched by ID whatever state their pair is in. Returning true keeps a repeated
    // session from making a second pair and sending a second allocbind.
    if (pair->sessionID() != relaySessionID) continue;
    QLLog(kRelayConnectLog, "relay session %s already exists, ignore.", relaySessionID.c_str());
    if (completionHandler) {
      // A connected link is itself the outcome. Otherwise the handler joins those waiting, behind
      // one that is there already.
      if (state_ == HVXLinkStateConnected) {
        platform::Queue::main().async([handler = std::move(completionHandler)] { handler({}); });
      } else if (!connectReadyHandler_) {
        connectReadyHandler_ = std::move(completionHandler);
      } else {
        chainConnectReadyHandler(std::move(completionHandler));
      }
    }
    return true;
  }
  return false;
}

// A TCP or TLS relay is reached over the sub-link's connection, which may be bound to another
// port than the interface's when that one is taken for TCP: the pair is made from the address
// it was bound to, which the sub-link knows it by.
void HVXGlobalLink::_allocateRelayConnection(RelayConnect& connect) {
  if (!relayConnectIsStream(connect.transport)) return;
  const std::shared_ptr<HVXLink>& tcp =
      connect.transport == kHVXStunTransportTCPRelay ? subLinks_.tcp : subLinks_.tcpSSL;
  const auto* remoteAddress = reinterpret_cast<const sockaddr*>(&connect.remoteAddress);
  const auto* localAddress = reinterpret_cast<const sockaddr*>(&connect.localAddress);
  // Goes in as the interface's address and comes back as the one really bound, so the two can be
  // compared afterwards.
  sockaddr_storage boundAddress = connect.localAddress;
  // A failed connection, or no connect function at all, is logged and does not end the connect:
  // the pair is still made with the interface's own address.
  if (!subLinks_.connectTCP ||
      !subLinks_.connectTCP(*tcp, static_cast<uint32_t>(connect.interfaceIndex), &boundAddress,
                            static_cast<uint16_t>(portRange_), remoteAddress, clientUUID_)) {
    QLLog(kRelayConnectLog, "failed to connect %s to %s.", relayConnectTransportName(connect.transport),
          HVXSockAddrText(remoteAddress).c_str());
  } else if (!HVXSockAddrIsEqual(reinterpret_cast<const sockaddr*>(&boundAddress), localAddress)) {
    QLLog(kRelayConnectLog, "%s connection bound to %s in place of %s.", relayConnectTransportName(connect.transport),
          HVXSockAddrText(reinterpret_cast<const sockaddr*>(&boundAddress)).c_str(),
          HVXSockAddrText(localAddress).c_str());
    connect.localAddress = boundAddress;
  }
}

// The relay pair from the local interface to the relay, and its first allocbind; the caller
// hears when the link connects.
void HVXGlobalLink::_bindRelayPair(const RelayConnect& connect, std::shared_ptr<HVXStunCandidate> remote,
                                   ErrorHandler completionHandler) {
  const HVXInterfaceAddress& interface = *connect.interface;
  uint64_t localRAT = 0;
  if (interface.isCellular()) {
    std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance();
    // Without a monitor the technology is 8, the Unknown entry, and higher values are capped to it
    // so the names table is not read past its end. A non-cellular interface keeps 0.
    localRAT = monitor ? monitor->radioAccessTechnology() : 8;
    if (localRAT > 8) localRAT = 8;
    QLLog(kRelayConnectLog, "update RAT %s for interface [%s].", kRelayConnectRATNames[localRAT],
          interface.name().value_or("").c_str());
  }
  const uint32_t mtu = _calculateLocalMTUIsCellularIsRelay(false, interface.isCellular(), true);
  const auto* localAddress = reinterpret_cast<const sockaddr*>(&connect.localAddress);
  auto local = HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
      HVXStunCandidate::kTypeRelay, connect.transport, localRAT, mtu, connect.interfaceIndex, localAddress,
      localAddress);
  auto pair = HVXStunCandidatePair::candidatePairWithLocalCandidateRemoteCandidateSessionID(local, std::move(remote),
                                                                                            connect.relaySessionID);
  // Safe to dereference only because the connect has already stopped on a missing token or key.
  pair->setRelaySessionToken(*connect.token);
  pair->setRelaySessionKey(*connect.key);
  pair->setIsAcceptedRelaySession(connect.accepted);
  const std::string pairToken = pair->candidatePairToken();
  QLLog(kRelayConnectLog, "start allocbind for %s (token %lu bytes, key %lu bytes).", pairToken.c_str(),
        static_cast<unsigned long>(connect.token->size()), static_cast<unsigned long>(connect.key->size()));
  // Added before the allocbind, which names its pair by token alone.
  addCandidatePair(pair);
  // The handler is put in place before the request goes out, so no outcome can come ahead of it.
  // The first connect's handler is kept and later ones are chained to it.
  if (!connectReadyHandler_) {
    connectReadyHandler_ = std::move(completionHandler);
  } else if (completionHandler) {
    chainConnectReadyHandler(std::move(completionHandler));
  }
  _sendAllocbindRequestStunMessageIsRealloc(pairToken, nullptr, false);
}

// A connect that never heard an outcome hears that the link ended first.
void HVXGlobalLink::_endUnansweredConnect() {
  // Skips a link nobody waits on and one whose handler has been called before.
  if (!connectReadyHandler_ || connectReadyHandlerCalled_) return;
  callConnectReadyHandler(
      relayConnectError(HVXGlobalLinkConnectError::kLinkEndedBeforeConnect, "Link ended before it connected."));
}

// A later session's handler hears the first outcome of the kept handler, then nothing more.
void HVXGlobalLink::chainConnectReadyHandler(ErrorHandler handler) {
  // callConnectReadyHandler copies the handler into a block, and each copy would carry its own
  // state. The shared pointer lets all copies see that the pending handler has been used.
  auto pending = std::make_shared<ErrorHandler>(std::move(handler));
  ErrorHandler kept = std::move(connectReadyHandler_);
  connectReadyHandler_ = [kept = std::move(kept), pending](const std::optional<HVXError>& error) {
    // The kept handler hears every outcome, as it did before chaining.
    if (kept) kept(error);
    if (*pending) {
      // Taken out and cleared before the call, so a second outcome, even one raised from inside
      // the handler, finds nothing left to call.
      ErrorHandler once = std::move(*pending);
      *pending = nullptr;
      once(error);
    }
  };
}

std::shared_ptr<HVXInterfaceAddress> HVXGlobalLink::_selectInterfaceForAllocationStunTransportInterfaceIPVersion(
    const std::string& requestID, int64_t stunTransport, int ipVersion) {
  // A request that already has an interface keeps it while that is reachable in the wanted IP
  // version, so repeated connects leave from the same one.
  if (!requestID.empty()) {
    if (auto found = requestIDToInterfaces_.find(requestID); found != requestIDToInterfaces_.end()) {
      if (_isReachableInterfaceInterfaceIPVersion(*found->second, ipVersion)) return found->second;
    }
  }
  // Without a connected relay the call setup setting decides between cellular and not. With one, a
  // stream relay prefers non-cellular, and a UDP relay has no preference and takes the first local
  // address that no pair uses yet.
  bool preferNonCellular = false;
  bool preferCellular = false;
  const bool relayConnected = _hasConnectedRelayCandidatePair();
  if (relayConnected) {
    preferNonCellular = stunTransport == kHVXStunTransportTCPRelay || stunTransport == kHVXStunTransportSSLRelay;
  } else if (preferCellularForCallSetup_) {
    preferCellular = true;
  } else {
    preferNonCellular = true;
  }
  QLLog(kRelayConnectLog, "interface preference for %s: (isTXConnected:%s, preferNonCellular:%s, preferCellular:%s).",
        requestID.c_str(), relayConnected ? "YES" : "NO", preferNonCellular ? "YES" : "NO",
        preferCellular ? "YES" : "NO");
  std::shared_ptr<HVXInterfaceAddress> chosen;
  std::shared_ptr<HVXInterfaceAddress> fallback;
  for (const std::shared_ptr<HVXInterfaceAddress>& address : interfaceAddressArray_) {
    if (!address) continue;
    if (address->isPPP() && !address->isCellular()) {
      QLLog(kRelayConnectLog, "skip non cellular PPP interface.");
      continue;
    }
    if (HVXSockAddrIsLinkLocal(address->address().sa())) {
      QLLog(kRelayConnectLog, "skip link-local address.");
      continue;
    }
    if (!HVXSockAddrHasAddress(address->address().sa())) continue;
    if (!_isReachableInterfaceInterfaceIPVersion(*address, ipVersion)) continue;
    // The first usable address is noted before the preference is tested. With non-cellular
    // preferred and only cellular present, the cellular one is therefore returned.
    if (!fallback) fallback = address;
    if ((preferNonCellular && !address->isCellular()) || (preferCellular && address->isCellular()) ||
        (!preferNonCellular && !preferCellular && !_isLocalAddressUsed(address->address().sa()))) {
      chosen = address;
      break;
    }
  }
  std::shared_ptr<HVXInterfaceAddress> result = chosen ? chosen : fallback;
  // Only a found interface is remembered, so a failed IPv4 pass does not get in the way of the
  // IPv6 pass that follows.
  if (result && !requestID.empty()) requestIDToInterfaces_[requestID] = result;
  return result;
}

bool HVXGlobalLink::_isLocalAddressUsed(const sockaddr* address) const {
  // An address that is not filled in counts as unused.
  if (!address || !HVXSockAddrHasAddress(address)) return false;
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (HVXSockAddrIsEqual(pair->local()->address(), address)) return true;
  }
  return false;
}

// Three cases by state: a link that is not connected ends at once, a connected one goes through
// Disconnecting, and one already ending only takes in the new handler. Must run on the transport
// queue.
void HVXGlobalLink::disconnectWithCompletionHandler(ErrorHandler completionHandler) {
  platform::transportQueue().assertCurrent();
  QLLog(kRelayConnectLog, "Disconnecting HVXGlobalLink %s.", cbuuid_.c_str());
  switch (state_) {
    case HVXLinkStateNotReady:
    case HVXLinkStateCantConnect:
    case HVXLinkStateConnecting:
    case HVXLinkStateSuspended: {
      QLLog(kRelayConnectLog, "session is not connected, state [%s].", HVXLinkStateString(state_));
      // Bound relay pairs are released before the link is Disconnected, which stops every
      // later request: otherwise their allocations would stay bound at the relay.
      _discardCandidatePairsWithOption(true);
      setState(HVXLinkStateDisconnected);
      // Queued ahead of the disconnect handler, so a caller still waiting to connect gets its
      // error first.
      _endUnansweredConnect();
      if (completionHandler) {
        platform::Queue::main().async([handler = std::move(completionHandler)] { handler(std::nullopt); });
      } else if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
        // The delegate is told only when no handler was given, and directly on this queue rather
        // than through the main queue.
        delegate->linkDidDisconnectOverCloudCbuuid(shared_from_this(), std::nullopt, cbuuid_);
      }
      return;
    }
    case HVXLinkStateConnected:
      // Stored before the state changes, so the handler is already there when the outcome arrives.
      // It is called later through _callDisconnectCompletionHandler.
      disconnectCompletionHandler_ = std::move(completionHandler);
      setState(HVXLinkStateDisconnecting);
      // The filter and the command both search the candidate pairs, so they run while those are
      // still held.
      _removePacketNotificationFilter();
      _sendSessionDisconnectedCommand();
      _startDisconnectTimer();
      return;
    default:
      QLLog(kRelayConnectLog, "session is already disconnecting, state[%s].", HVXLinkStateString(state_));
      // A second caller hears the outcome of the disconnect under way, or at once when done.
      if (!completionHandler) return;
      if (state_ == HVXLinkStateDisconnected) {
        platform::Queue::main().async([handler = std::move(completionHandler)] { handler(std::nullopt); });
      } else if (!disconnectCompletionHandler_) {
        disconnectCompletionHandler_ = std::move(completionHandler);
      } else {
        // Chained like the connect handlers: the shared pointer makes the added handler run once,
        // even if the combined one is copied and called again.
        auto pending = std::make_shared<ErrorHandler>(std::move(completionHandler));
        ErrorHandler kept = std::move(disconnectCompletionHandler_);
        disconnectCompletionHandler_ = [kept = std::move(kept), pending](const std::optional<HVXError>& error) {
          if (kept) kept(error);
          if (*pending) {
            ErrorHandler once = std::move(*pending);
            *pending = nullptr;
            once(error);
          }
        };
      }
      return;
  }
}

void HVXGlobalLink::_callDisconnectCompletionHandler(const std::optional<HVXError>& error) {
  QLLog(kRelayConnectLog, "call disconnect completion handler %p error:%s",
        static_cast<const void*>(&disconnectCompletionHandler_), error ? error->description().c_str() : "(null)");
  if (disconnectCompletionHandler_) {
    // One audience hears of it: the stored handler on the main queue, or else the delegate, if it
    // still exists, on the current queue.
    platform::Queue::main().async([handler = disconnectCompletionHandler_, error] { handler(error); });
  } else if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkDidDisconnectOverCloudCbuuid(shared_from_this(), std::nullopt, cbuuid_);
  }
}

void HVXGlobalLink::_removePacketNotificationFilter() {
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (!pair->local()->isCellularStunCandidate()) continue;
    // Only the cellular pair whose local address and remote external address equal the default
    // source and destination leads to a removal. The search ends there, so the filter is removed
    // at most once.
    if (!HVXSockAddrIsEqual(pair->local()->address(), reinterpret_cast<const sockaddr*>(&defaultSource_)) ||
        !HVXSockAddrIsEqual(pair->remote()->external(), reinterpret_cast<const sockaddr*>(&defaultDestination_))) {
      continue;
    }
    QLLog(kRelayConnectLog, "remove packet notification filter for %s.", token.c_str());
    if (std::shared_ptr<HVXCellularLinkMonitor> monitor = HVXCellularLinkMonitor::sharedInstance()) {
      monitor->removePacketNotificationFilter();
    }
    return;
  }
}

void HVXGlobalLink::_sendSessionDisconnectedCommand() {
  // One active pair is enough: the command goes over the first one found and the rest are left
  // alone.
  for (const auto& [token, pair] : tokenToCandidatePairs_) {
    if (!pair->isActive()) continue;
    QLLog(kRelayConnectLog, "send session disconnected using %s.", token.c_str());
    _sendCommandMessageOptionsCandidatePairToken(2, {}, token);
    return;
  }
  // With no active pair nothing is sent, and the disconnect still goes on, since the caller starts
  // its timer afterwards.
  QLLog(kRelayConnectLog, "failed to find candidate pair to send session disconnected command.");
}

}  // namespace hvx::globallink
