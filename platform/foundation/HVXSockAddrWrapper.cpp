/*
 * Keeps a socket address by value in storage that starts zeroed, and answers questions about it by
 * its family. Equality and hash look at the same fields, which is what lets wrappers serve as keys
 * in hash tables. Changing one without the other would break lookups.
 */
#include "platform/foundation/HVXSockAddrWrapper.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/foundation/HVXSockAddr.h"

HVXSockAddrWrapper::HVXSockAddrWrapper() = default;

HVXSockAddrWrapper::HVXSockAddrWrapper(const sockaddr* sa) {
  if (!sa) return;
  if (sa->sa_family == AF_INET) {
    std::memcpy(&storage_, sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(&storage_, sa, sizeof(sockaddr_in6));
  } else {
    // The size of an unknown family's structure isn't known here, so none of its other bytes are
    // read.
    storage_.ss_family = sa->sa_family;
  }
}

HVXSockAddrWrapper HVXSockAddrWrapper::wrapperWithWrapperAndPortHostOrder(const HVXSockAddrWrapper& wrapper,
                                                                          uint16_t port) {
  // The change is made to a copy, so the argument keeps its port. A family other than the two
  // below has no port field to set and comes back unchanged.
  HVXSockAddrWrapper copy = wrapper;
  if (copy.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&copy.storage_)->sin6_port = htons(port);
  } else if (copy.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&copy.storage_)->sin_port = htons(port);
  }
  return copy;
}

socklen_t HVXSockAddrWrapper::length() const {
  if (family() == AF_INET) return sizeof(sockaddr_in);
  if (family() == AF_INET6) return sizeof(sockaddr_in6);
  return sizeof(sa_family_t);
}

uint16_t HVXSockAddrWrapper::saPortHostOrder() const {
  if (family() == AF_INET6) return ntohs(sa6()->sin6_port);
  if (family() == AF_INET) return ntohs(sa4()->sin_port);
  return 0;
}

std::string HVXSockAddrWrapper::description() const {
  // Tested first because HVXSockAddrToString would print any other family as if it were IPv4.
  if (family() != AF_INET && family() != AF_INET6) return "<no address>";
  char text[kHVXSockAddrStringSize];
  return HVXSockAddrToString(text, sa());
}

size_t HVXSockAddrWrapper::hash() const {
  // FNV-1a over the compared bytes: family, port, address.
  size_t value = 1469598103934665603ull;
  auto mix = [&value](const void* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) value = (value ^ static_cast<const uint8_t*>(bytes)[i]) * 1099511628211ull;
  };
  const sa_family_t familyValue = family();
  mix(&familyValue, sizeof familyValue);
  // Flow information and scope stay out because operator== ignores them; mixing them in would give
  // equal wrappers different hashes.
  if (familyValue == AF_INET6) {
    mix(&sa6()->sin6_port, 2);
    mix(&sa6()->sin6_addr, 16);
  } else if (familyValue == AF_INET) {
    mix(&sa4()->sin_port, 2);
    mix(&sa4()->sin_addr, 4);
  }
  return value;
}

bool HVXSockAddrWrapper::operator==(const HVXSockAddrWrapper& other) const {
  if (family() != other.family()) return false;
  // Other families hold nothing but the family, so two default-made wrappers are equal.
  if (family() != AF_INET && family() != AF_INET6) return true;
  return HVXSockAddrIsEqual(sa(), other.sa());
}
