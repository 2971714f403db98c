#include "platform/nat64/NAT64PrefixDiscovery.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/files/PropertyListFile.h"
#include "platform/instances/Instances.h"
#include "platform/nat64/NAT64Synthesis.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Queue.h"

namespace platform {
namespace {

class ScriptedNAT64PrefixDiscovery final : public NAT64PrefixDiscovery {
 public:
  explicit ScriptedNAT64PrefixDiscovery(std::vector<NAT64PrefixRecord> prefixes) : prefixes_(std::move(prefixes)) {}
  void discoverPrefixesForInterface(uint32_t, Done done) override {
    // Queued although the answer is known, so `done` does not run inside the call, just as with
    // the resolver. The list is copied into the block, which therefore does not depend on this
    // object's lifetime.
    Queue::main().async([done = std::move(done), prefixes = prefixes_] { done(prefixes); });
  }

 private:
  std::vector<NAT64PrefixRecord> prefixes_;
};

class ResolverNAT64PrefixDiscovery final : public NAT64PrefixDiscovery {
 public:
  void discoverPrefixesForInterface(uint32_t, Done done) override {
    // The resolver blocks: it runs on the utility queue and hands the answer to the main queue.
    Queue::global(QualityOfService::Utility).async([done = std::move(done)]() mutable {
      addrinfo hints{};
      hints.ai_family = AF_INET6;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* found = nullptr;
      std::vector<std::array<uint8_t, 16>> addresses;
      if (getaddrinfo("ipv4only.arpa", nullptr, &hints, &found) == 0) {
        for (addrinfo* entry = found; entry; entry = entry->ai_next) {
          if (entry->ai_family != AF_INET6) continue;
          std::array<uint8_t, 16> bytes{};
          std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
          addresses.push_back(bytes);
        }
        freeaddrinfo(found);
      }
      Queue::main().async([done = std::move(done), prefixes = nat64PrefixesFromSynthesizedAddresses(addresses)] {
        done(prefixes);
      });
    });
  }
};

}  // namespace

// This is 64:ff9b::/96.
NAT64PrefixRecord wellKnownNAT64Prefix() {
  NAT64PrefixRecord record;
  record.bytes[0] = 0x00;
  record.bytes[1] = 0x64;
  record.bytes[2] = 0xff;
  record.bytes[3] = 0x9b;
  record.lengthBits = 96;
  return record;
}

std::vector<NAT64PrefixRecord> nat64PrefixesFromSynthesizedAddresses(
    const std::vector<std::array<uint8_t, 16>>& addresses) {
  std::vector<NAT64PrefixRecord> prefixes;
  const in_addr wellKnown[2] = {{htonl(0xC00000AA)}, {htonl(0xC00000AB)}};
  for (const std::array<uint8_t, 16>& address : addresses) {
    // Tries the longest prefix first and stops at the first match, so an address contributes at
    // most one prefix.
    for (uint8_t length : {96, 64, 56, 48, 40, 32}) {
      bool matched = false;
      for (const in_addr& v4 : wellKnown) {
        std::optional<std::array<uint8_t, 16>> again = synthesizeNAT64Address(address.data(), length, v4);
        if (again && *again == address) matched = true;
      }
      if (!matched) continue;
      NAT64PrefixRecord record;
      // Copies only the prefix, 12 bytes for length 96, and leaves out the embedded IPv4 address.
      // The answers for .170 and .171 thus give equal records, and the check below keeps one.
      std::memcpy(record.bytes.data(), address.data(), length / 8);
      record.lengthBits = length;
      bool known = false;
      for (const NAT64PrefixRecord& held : prefixes) {
        known = known || (held.lengthBits == record.lengthBits && held.bytes == record.bytes);
      }
      if (!known) prefixes.push_back(record);
      break;
    }
  }
  return prefixes;
}

std::shared_ptr<NAT64PrefixDiscovery> makeScriptedNAT64PrefixDiscovery(std::vector<NAT64PrefixRecord> prefixes) {
  return std::make_shared<ScriptedNAT64PrefixDiscovery>(std::move(prefixes));
}

std::shared_ptr<NAT64PrefixDiscovery> makeResolverNAT64PrefixDiscovery() {
  return std::make_shared<ResolverNAT64PrefixDiscovery>();
}

// Any mode other than "scripted", the empty string included, selects the resolver.
void installNAT64PrefixDiscovery(const std::string& mode) {
  if (mode == "scripted") {
    hvx::Instances::setFactory<NAT64PrefixDiscovery>([] { return makeScriptedNAT64PrefixDiscovery(); });
  } else {
    hvx::Instances::setFactory<NAT64PrefixDiscovery>([] { return makeResolverNAT64PrefixDiscovery(); });
  }
}

// A file that does not load, a missing key and a value that is not a string all give an empty
// string, which installNAT64PrefixDiscovery treats as the resolver mode.
std::string nat64PrefixDiscoveryModeOfRoot() {
  PropertyListFile::Result file = PropertyListFile::read(RootDirectory::conf() / "network.plist");
  if (file.status != PropertyListFile::Status::loaded) return {};
  const hvx::Value* mode = file.dictionary.find("NAT64PrefixDiscovery");
  const std::string* text = mode ? mode->stringValue() : nullptr;
  return text ? *text : std::string();
}

}  // namespace platform
