/*
 * Serves interface queries from two lists filled by addInterface and addAddress, one of interfaces
 * and one of addresses that refer to them by name. The public methods lock mutex_ and look
 * interfaces up through findInterface. Interfaces go in first, because addAddress copies the flags
 * and index it finds at that moment.
 */
#include "platform/interfaces/fake/FakeInterfaceProvider.h"

#include <cerrno>

#include "platform/foundation/HVXSockAddr.h"
#include "platform/interfaces/SockAddrText.h"

namespace platform {

void FakeInterfaceProvider::addInterface(const Interface& interface) {
  std::lock_guard lock(mutex_);
  interfaces_.push_back(interface);
}

void FakeInterfaceProvider::addAddress(const std::string& interfaceName, const std::string& address,
                                       const std::string& netmask, std::optional<uint32_t> ipv6Flags) {
  std::lock_guard lock(mutex_);
  Address added;
  added.interfaceName = interfaceName;
  added.entry.name = interfaceName;
  // With no interface of that name the entry keeps its default flags, and adding the interface
  // later does not change them.
  if (const Interface* interface = findInterface(interfaceName)) added.entry.flags = interface->flags;
  added.entry.address = sockAddrFromText(address);
  if (!netmask.empty()) added.entry.netmask = sockAddrFromText(netmask);
  if (added.entry.address && added.entry.address->family() == AF_INET6 && added.entry.address->sa6()) {
    sockaddr_in6 scoped = *added.entry.address->sa6();
    // A link-local address is only meaningful together with its interface, so it gets the index as
    // scope id: fe80::1 on an interface with index 3 is stored with scope 3.
    if (HVXSockAddrIsLinkLocal(reinterpret_cast<const sockaddr*>(&scoped))) {
      if (const Interface* interface = findInterface(interfaceName)) scoped.sin6_scope_id = interface->index;
      added.entry.address = HVXSockAddrWrapper(reinterpret_cast<const sockaddr*>(&scoped));
    }
  }
  added.ipv6Flags = ipv6Flags;
  addresses_.push_back(std::move(added));
}

std::optional<std::vector<InterfaceEntry>> FakeInterfaceProvider::interfaceList(int* errorNumber) {
  std::lock_guard lock(mutex_);
  // Zero means no failure, so failInterfaceList(0) makes the list readable again.
  if (listError_) {
    if (errorNumber) *errorNumber = listError_;
    return std::nullopt;
  }
  std::vector<InterfaceEntry> entries;
  for (const Address& address : addresses_) entries.push_back(address.entry);
  return entries;
}

std::optional<uint32_t> FakeInterfaceProvider::functionalType(const std::string& name) {
  std::lock_guard lock(mutex_);
  const Interface* interface = findInterface(name);
  return interface ? interface->functionalType : std::nullopt;
}

std::optional<uint64_t> FakeInterfaceProvider::extendedFlags(const std::string& name, int, int* errorNumber) {
  std::lock_guard lock(mutex_);
  const Interface* interface = findInterface(name);
  if (interface && interface->extendedFlags) return interface->extendedFlags;
  // Tells two failures apart: EOPNOTSUPP for a known interface set up without extended flags,
  // ENXIO for an unknown name.
  if (errorNumber) *errorNumber = interface ? EOPNOTSUPP : ENXIO;
  return std::nullopt;
}

std::optional<uint32_t> FakeInterfaceProvider::ipv6Flags(const std::string& name, const sockaddr_in6& address,
                                                         int* errorNumber) {
  std::lock_guard lock(mutex_);
  for (const Address& known : addresses_) {
    if (known.interfaceName != name || !known.entry.address || known.entry.address->family() != AF_INET6) continue;
    if (!HVXSockAddrIsEqualAddress(known.entry.address->sa(), reinterpret_cast<const sockaddr*>(&address))) continue;
    if (known.ipv6Flags) return known.ipv6Flags;
    // The first matching address decides; when it was added without flags, the query fails just as
    // for an unknown address.
    break;
  }
  if (errorNumber) *errorNumber = EADDRNOTAVAIL;
  return std::nullopt;
}

uint32_t FakeInterfaceProvider::interfaceIndex(const std::string& name) {
  std::lock_guard lock(mutex_);
  const Interface* interface = findInterface(name);
  return interface ? interface->index : 0;
}

// Callers hold mutex_ already, and it is not recursive, so this must not lock it. The pointer is
// valid only under that lock, since a later addInterface may move the vector's elements. Among
// duplicate names the first added wins.
const FakeInterfaceProvider::Interface* FakeInterfaceProvider::findInterface(const std::string& name) const {
  for (const Interface& interface : interfaces_) {
    if (interface.name == name) return &interface;
  }
  return nullptr;
}

}  // namespace platform
