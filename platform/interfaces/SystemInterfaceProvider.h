#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/interfaces/InterfaceKindsFile.h"
#include "platform/interfaces/InterfaceProvider.h"

namespace platform {

// The host's interfaces: getifaddrs for the list, if_nametoindex for indexes, the interface file
// (read when the provider is made) for functional types, extended flags and BSSIDs, and an
// rtnetlink address dump for the states of IPv6 addresses. An interface the file gives
// "addresses=" is listed with exactly those addresses, up and not loopback. Any thread.
class SystemInterfaceProvider : public InterfaceProvider {
 public:
  explicit SystemInterfaceProvider(std::map<std::string, InterfaceKinds> kinds);
  // The provider of the current root's conf/network-interfaces (none there: no interface is of a
  // kind the link layer takes). A refused line is logged.
  static std::shared_ptr<InterfaceProvider> forCurrentRoot();

  std::optional<std::vector<InterfaceEntry>> interfaceList(int* errorNumber) override;
  std::optional<uint32_t> functionalType(const std::string& name) override;
  std::optional<uint64_t> extendedFlags(const std::string& name, int family, int* errorNumber) override;
  std::optional<uint32_t> ipv6Flags(const std::string& name, const sockaddr_in6& address, int* errorNumber) override;
  uint32_t interfaceIndex(const std::string& name) override;

  // The kinds the file gave (for the network-configuration store's Wi-Fi entities).
  const std::map<std::string, InterfaceKinds>& kinds() const { return kinds_; }

 private:
  const std::map<std::string, InterfaceKinds> kinds_;
};

}  // namespace platform
