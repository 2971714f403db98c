#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// An IPv4 or IPv6 socket address held by value, for records, tables and keys of the transport
// code. It copies the socket address it is made from (16 bytes for AF_INET, 28 for AF_INET6;
// any other family is kept as a family alone, every other byte 0). Two wrappers are equal when
// HVXSockAddrIsEqual holds (family, port, address; not flow information or scope), and equal
// wrappers hash alike. Immutable; any thread.
class HVXSockAddrWrapper {
 public:
  HVXSockAddrWrapper();  // no address (AF_UNSPEC)
  explicit HVXSockAddrWrapper(const sockaddr* sa);

  static HVXSockAddrWrapper initWithSockAddr(const sockaddr* sa) { return HVXSockAddrWrapper(sa); }
  // A copy of `wrapper` with its port replaced (host byte order).
  static HVXSockAddrWrapper wrapperWithWrapperAndPortHostOrder(const HVXSockAddrWrapper& wrapper, uint16_t port);

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  // The IPv6 form; meaningful only when family() is AF_INET6.
  const sockaddr_in6* sa6() const { return reinterpret_cast<const sockaddr_in6*>(&storage_); }
  const sockaddr_in* sa4() const { return reinterpret_cast<const sockaddr_in*>(&storage_); }
  sa_family_t family() const { return storage_.ss_family; }
  // The structure's size: 16, 28, or sizeof(sa_family_t) for any other family.
  socklen_t length() const;
  uint16_t saPortHostOrder() const;

  // "a.b.c.d:port" or "[v6]:port" (HVXSockAddrToString); "<no address>" for another family.
  std::string description() const;
  size_t hash() const;

  bool operator==(const HVXSockAddrWrapper& other) const;
  bool operator!=(const HVXSockAddrWrapper& other) const { return !(*this == other); }

 private:
  sockaddr_storage storage_{};
};

template <>
struct std::hash<HVXSockAddrWrapper> {
  size_t operator()(const HVXSockAddrWrapper& wrapper) const { return wrapper.hash(); }
};
