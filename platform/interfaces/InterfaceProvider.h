#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/interfaces/InterfaceEntry.h"

namespace platform {

// The host's network interfaces as the link layer reads them. In production the interface list
// comes from getifaddrs, the functional type and the extended flags from the root's interface
// file (conf/network-interfaces), and the IPv6 address states from rtnetlink; tests install a
// FakeInterfaceProvider (platform/interfaces/fake). Every method runs on any thread and may block
// briefly.
class InterfaceProvider : public hvx::SharedInstance<InterfaceProvider> {
 public:
  virtual ~InterfaceProvider() = default;

  // The interface list, one entry per address, in the platform's order. None on failure, with
  // the errno in `errorNumber`.
  virtual std::optional<std::vector<InterfaceEntry>> interfaceList(int* errorNumber) = 0;
  // The interface's functional type (kInterfaceFunctionalTypeWiFi, ...Cellular, another value
  // for any other kind). None when it cannot be read.
  virtual std::optional<uint32_t> functionalType(const std::string& name) = 0;
  // The interface's extended flags (kInterfaceExtendedFlag...). None with the errno on failure.
  virtual std::optional<uint64_t> extendedFlags(const std::string& name, int family, int* errorNumber) = 0;
  // The states of one IPv6 address of the interface (kIPv6AddressFlag...). None with the errno
  // on failure.
  virtual std::optional<uint32_t> ipv6Flags(const std::string& name, const sockaddr_in6& address,
                                            int* errorNumber) = 0;
  // The index of the interface with that name; 0 when there is none.
  virtual uint32_t interfaceIndex(const std::string& name) = 0;
};

}  // namespace platform
