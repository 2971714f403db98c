#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"

namespace platform {

// One NAT64 prefix: its first 12 bytes (enough for the longest, /96) and its length in bits.
struct NAT64PrefixRecord {
  std::array<uint8_t, 12> bytes{};
  uint8_t lengthBits = 0;
};

// Finds the NAT64 prefixes of an interface. `done` runs once on the main queue, with no
// prefixes when there are none or discovery failed. Any thread.
class NAT64PrefixDiscovery : public hvx::SharedInstance<NAT64PrefixDiscovery> {
 public:
  using Done = std::function<void(std::vector<NAT64PrefixRecord>)>;
  virtual ~NAT64PrefixDiscovery() = default;
  virtual void discoverPrefixesForInterface(uint32_t interfaceIndex, Done done) = 0;
};

// The well-known prefix 64:ff9b::/96 (RFC 6052).
NAT64PrefixRecord wellKnownNAT64Prefix();

// Answers with `prefixes` for every interface, sending nothing anywhere: the provider of tests
// and demos (the roots whose conf/network.plist says "NAT64PrefixDiscovery" = "scripted").
std::shared_ptr<NAT64PrefixDiscovery> makeScriptedNAT64PrefixDiscovery(
    std::vector<NAT64PrefixRecord> prefixes = {wellKnownNAT64Prefix()});

// Asks the system resolver for the IPv6 addresses of ipv4only.arpa (RFC 7050) on the utility
// queue and reads the prefixes off the answers that embed 192.0.0.170 or 192.0.0.171.
std::shared_ptr<NAT64PrefixDiscovery> makeResolverNAT64PrefixDiscovery();

// The prefixes RFC 7050 section 3 finds in `addresses` (16 bytes each): for each length 96, 64,
// 56, 48, 40, 32 in turn, the first whose embedded IPv4 address is a well-known one. Pure.
std::vector<NAT64PrefixRecord> nat64PrefixesFromSynthesizedAddresses(
    const std::vector<std::array<uint8_t, 16>>& addresses);

// Installs the provider a root selects: "scripted" answers 64:ff9b::/96, anything else (or
// nothing) asks the resolver.
void installNAT64PrefixDiscovery(const std::string& mode);

// The mode conf/network.plist of the current root names under "NAT64PrefixDiscovery" (a
// string); empty when the file, the key or a string there is missing or the file is refused.
std::string nat64PrefixDiscoveryModeOfRoot();

}  // namespace platform
