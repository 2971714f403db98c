// Feeds arbitrary bytes to the interface-address decoder (the bytes behind a link-manager
// address command). Whatever it accepts must encode and decode back to the same record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/instances/Instances.h"
#include "platform/interfaces/HVXInterfaceAddress.h"
#include "platform/interfaces/fake/FakeInterfaceProvider.h"

namespace {

void installFuzzInterfaceProvider() {
  static bool installed = [] {
    auto provider = std::make_shared<platform::FakeInterfaceProvider>();
    provider->addInterface({.name = "en0", .index = 4});
    hvx::Instances::installForTesting<platform::InterfaceProvider>(provider);
    return true;
  }();
  (void)installed;
}

// A record without a name travels as an empty name (length byte 1) and keeps no BSSID, which
// then travels as an empty one: absent and empty count as one for both.
bool sameRecord(const HVXInterfaceAddress& a, const HVXInterfaceAddress& b) {
  return a.address() == b.address() && a.netmask() == b.netmask() && a.destination() == b.destination() &&
         a.name().value_or("") == b.name().value_or("") && a.bssid().value_or(hvx::Data{}) == b.bssid().value_or(hvx::Data{}) && a.isQuidl() == b.isQuidl() &&
         a.isExpensive() == b.isExpensive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  installFuzzInterfaceProvider();
  // The first byte picks whether a local interface name scopes IPv6 addresses.
  const bool scoped = size > 0 && (data[0] & 1);
  const uint8_t* bytes = size > 0 ? data + 1 : data;
  const size_t length = size > 0 ? size - 1 : 0;
  std::vector<uint8_t> copy(bytes, bytes + length);  // exact bounds for the sanitizer
  auto record = HVXInterfaceAddress::interfaceAddressWithTransmittedBytesLengthWithLocalInterfaceName(
      copy.data(), copy.size(), scoped ? std::optional<std::string>("en0") : std::nullopt);
  if (!record) return 0;
  (void)record->description();
  std::vector<uint8_t> encoded(kHVXInterfaceAddressMaxTransmittedLength);
  encoded.resize(record->getTransmittableBytesWithPrefixByte(encoded.data(), 0x40));
  auto again = HVXInterfaceAddress::interfaceAddressWithTransmittedBytesLengthWithLocalInterfaceName(
      encoded.data() + 1, encoded.size() - 1, std::nullopt);
  if (!again || !sameRecord(*record, *again)) {
    std::fprintf(stderr, "decoded %s, again %s\n", record->description().c_str(), again ? again->description().c_str() : "none");
    std::abort();
  }
  return 0;
}
