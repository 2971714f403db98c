/*
 * Holds one address a device can be reached at and decides how it relates to others. Construction
 * derives the priority from the type and passes both socket addresses through one copy filter.
 * Later updates of the external address use the same filter, so each stored address is either all
 * zero or one that was accepted. The equality, compatibility and text methods read only those
 * stored copies. Compatibility is directional: it sets this candidate's own address against the
 * other's external one.
 */
#include "HVXAgent/globallink/candidates/HVXStunCandidate.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "platform/foundation/HVXSockAddr.h"

namespace {

// Leaves `into` untouched when `from` is null or has no address, so a refused update keeps the
// earlier external address.
void stunCandidateCopyIfAddress(sockaddr_storage& into, const sockaddr* from) {
  if (!from || !HVXSockAddrHasAddress(from)) return;
  // Clearing first matters when a shorter IPv4 address replaces an IPv6 one, whose tail would
  // otherwise remain in the storage.
  std::memset(&into, 0, sizeof(into));
  // Everything but AF_INET is copied at sockaddr_in6 size, so `from` must have that many readable
  // bytes.
  std::memcpy(&into, from, from->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

bool stunCandidateIsPrivateIPv4(const sockaddr* sa) {
  if (sa->sa_family != AF_INET) return false;
  // Host order puts the first octet in the top bits, which the shifts below depend on.
  const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  // Compares the top 8, 12 and 16 bits. The middle test wants 0xAC1, so 172.16 to 172.31 match,
  // while 172.32 gives 0xAC2 and does not.
  return (address >> 24) == 10 || (address >> 20) == (172u << 4 | 1) || (address >> 16) == (192u << 8 | 168);
}

uint64_t stunCandidatePriorityOf(uint64_t type) {
  switch (type) {
    case HVXStunCandidate::kTypeHost:
      return 100;
    case HVXStunCandidate::kTypeServerReflexive:
      return 90;
    case HVXStunCandidate::kTypePeerReflexive:
      return 80;
    case HVXStunCandidate::kTypeRelay:
      return 50;
    default:
      return 0;
  }
}

}  // namespace

std::shared_ptr<HVXStunCandidate>
HVXStunCandidate::candidateWithTypeTransportRadioAccessTechnologyMtuIndexAddressExternal(
    uint64_t type, int64_t transport, uint64_t radioAccessTechnology, uint32_t mtu, int32_t index,
    const sockaddr* address, const sockaddr* external) {
  return std::make_shared<HVXStunCandidate>(type, transport, radioAccessTechnology, mtu, index, address, external);
}

HVXStunCandidate::HVXStunCandidate(uint64_t type, int64_t transport, uint64_t radioAccessTechnology, uint32_t mtu,
                                   int32_t index, const sockaddr* address, const sockaddr* external)
    : type_(type),
      priority_(stunCandidatePriorityOf(type)),
      transport_(transport),
      radioAccessTechnology_(radioAccessTechnology),
      mtu_(mtu),
      index_(index) {
  stunCandidateCopyIfAddress(address_, address);
  stunCandidateCopyIfAddress(external_, external);
}

void HVXStunCandidate::setExternal(const sockaddr* external) { stunCandidateCopyIfAddress(external_, external); }

bool HVXStunCandidate::isEqual(const HVXStunCandidate& other) const {
  return isRelayStunCandidate() == other.isRelayStunCandidate() && HVXSockAddrIsEqual(address(), other.address()) &&
         HVXSockAddrIsEqual(external(), other.external());
}

bool HVXStunCandidate::isCompatibleWithStunCandidate(const HVXStunCandidate& other) const {
  if (transport_ != other.transport_) return false;
  // An external address that was never set has family 0, so it fails here against an IPv4 or IPv6
  // address.
  if (other.external()->sa_family != address()->sa_family) return false;
  // Private addresses work only inside a shared network, and a cellular and a non-cellular
  // interface are taken not to share one.
  if (address()->sa_family == AF_INET && isCellularStunCandidate() != other.isCellularStunCandidate() &&
      hasNATIPv4Address() && other.hasNATIPv4External()) {
    return false;
  }
  if (isRelayStunCandidate() != other.isRelayStunCandidate()) return false;
  return isLinkLocalStunCandidate() == other.isLinkLocalStunCandidate();
}

bool HVXStunCandidate::isLinkLocalStunCandidate() const { return HVXSockAddrIsLinkLocal(address()); }
bool HVXStunCandidate::hasNATIPv4Address() const { return stunCandidateIsPrivateIPv4(address()); }
bool HVXStunCandidate::hasNATIPv4External() const { return stunCandidateIsPrivateIPv4(external()); }

const char* HVXStunCandidate::typeName(uint64_t type) {
  static const char* const kNames[] = {"HOST", "SRLX", "PRLX", "RELY"};
  // The type is unsigned, so one upper bound is enough to protect the index.
  return type < 4 ? kNames[type] : "UNKN";
}

const char* HVXStunCandidate::radioAccessTechnologyName(uint64_t radioAccessTechnology) {
  static const char* const kNames[] = {"NONE", "UMTS", "GSM", "CDMA2000", "1x", "LTE", "HSPA+", "TDSCDMA", "Unknown"};
  return radioAccessTechnology < 9 ? kNames[radioAccessTechnology] : "Invalid";
}

std::string HVXStunCandidate::description() const {
  char addressText[kHVXSockAddrStringSize] = "";
  char externalText[kHVXSockAddrStringSize] = "";
  HVXSockAddrToString(addressText, address());
  HVXSockAddrToString(externalText, external());
  // Besides the two addresses the text needs at most 29 characters: 6 of punctuation, 4 of type,
  // 11 of index and 8 of radio name.
  char text[2 * kHVXSockAddrStringSize + 64];
  std::snprintf(text, sizeof(text), "[%s/%s/%s/%1d/%s]", addressText, externalText, typeName(type_),
                static_cast<int>(index_), radioAccessTechnologyName(radioAccessTechnology_));
  return text;
}
