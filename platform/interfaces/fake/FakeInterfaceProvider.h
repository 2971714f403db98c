#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/interfaces/InterfaceProvider.h"
#include "platform/interfaces/SockAddrText.h"

namespace platform {

// An interface provider for tests: the interfaces and addresses the test adds, in that order,
// with the functional type, extended flags and IPv6 address states it gives them; it can be told
// to fail the list or a query. Any thread.
class FakeInterfaceProvider : public InterfaceProvider {
 public:
  struct Interface {
    std::string name = {};
    uint32_t index = 0;
    uint32_t flags = IFF_UP;
    std::optional<uint32_t> functionalType = std::nullopt;  // none: the query fails
    std::optional<uint64_t> extendedFlags = 0;
  };

  void addInterface(const Interface& interface);
  // Adds an address ("10.0.0.2", "fe80::1") with its netmask ("255.255.255.0", "ffff:ffff::")
  // to a named interface added before; `ipv6Flags` none makes its query fail.
  void addAddress(const std::string& interfaceName, const std::string& address, const std::string& netmask = {},
                  std::optional<uint32_t> ipv6Flags = 0);
  void failInterfaceList(int errorNumber) { std::lock_guard lock(mutex_); listError_ = errorNumber; }

  std::optional<std::vector<InterfaceEntry>> interfaceList(int* errorNumber) override;
  std::optional<uint32_t> functionalType(const std::string& name) override;
  std::optional<uint64_t> extendedFlags(const std::string& name, int family, int* errorNumber) override;
  std::optional<uint32_t> ipv6Flags(const std::string& name, const sockaddr_in6& address, int* errorNumber) override;
  uint32_t interfaceIndex(const std::string& name) override;

 private:
  struct Address {
    std::string interfaceName;
    InterfaceEntry entry;
    std::optional<uint32_t> ipv6Flags;
  };
  const Interface* findInterface(const std::string& name) const;

  mutable std::mutex mutex_;
  std::vector<Interface> interfaces_;
  std::vector<Address> addresses_;
  int listError_ = 0;
};

}  // namespace platform
