// Feeds a client's destination list to the account's destination forms, the self-token filter
// and the destination split. The first byte picks what the account and its service allow (bit 0
// local delivery, bit 1 proximity delivery, bit 2 the disabling preference, bit 3 a default
// paired device record, bit 4 the class form with a session); the rest is the destinations,
// one a line.
//
// Whatever they say: a parsed token destination rebuilds to itself; the filter hands back a
// destination unchanged or a token destination; the split hands out at most one result per
// destination, never sends the paired device's constant or a placeholder URI to the server, and
// every local entry names its device and Bluetooth identifier.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/delivery/destinations/DestinationForms.h"
#include "HVXAgent/delivery/destinations/DestinationSplit.h"
#include "fuzz/support/AnswerInput.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/TokenURIs.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

void check(bool condition) {
  if (!condition) std::abort();
}

ValueDictionary record(hvx::Data token, const std::string& uniqueID, bool defaultPaired) {
  ValueDictionary device;
  device.set(std::string(HVXDevicePropertyPushToken), Value(std::move(token)));
  device.set(std::string(HVXDevicePropertyIdentities),
             Value(Value::Array{Value(ValueDictionary{{std::string(HVXDevicePropertyIdentitiesURI),
                                                       Value("mailto:me@example.com")}})}));
  device.set(std::string(HVXDevicePropertyPrivateDeviceData),
             Value(ValueDictionary{{std::string(HVXPrivateDeviceDataUniqueID), Value(uniqueID)}}));
  device.set(std::string(HVXDevicePropertyBTUUID), Value("BT-" + uniqueID));
  if (defaultPaired) device.set(std::string(HVXDevicePropertyDefaultPairedDevice), Value(true));
  return device;
}

void checkForms(const std::string& destination) {
  if (std::optional<hvx::delivery::TokenDestinationParts> parts = hvx::delivery::parseTokenDestination(destination)) {
    check(!parts->uri.empty() && !parts->token.empty());
    std::optional<std::string> rebuilt = HVXCopyIDForTokenWithURI(parts->token, parts->uri);
    check(rebuilt && hvx::delivery::parseTokenDestination(*rebuilt) == parts);
  }
  if (std::optional<hvx::delivery::SelfTokenDestination> self = hvx::delivery::parseSelfTokenDestination(destination)) {
    check(!self->uri || !self->uri->empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::fuzz::prepareProcess();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<std::string> destinations;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty() && destinations.size() < 64) {
    const size_t end = rest.find('\n');
    destinations.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  const ValueDictionary paired = record({0xAA, 0x01}, "Paired-UID", true);
  const ValueDictionary other = record({0xBB, 0x02}, "Other-UID", false);
  hvx::delivery::SelfTokenFacts selfFacts{Value::Array{Value(paired), Value(other)}, std::nullopt,
                                          {"mailto:me@example.com"}};
  std::vector<std::string> filtered;
  for (const std::string& destination : destinations) {
    checkForms(destination);
    std::optional<std::string> resolved = hvx::delivery::resolveSelfTokenDestination(destination, selfFacts);
    if (!hvx::delivery::parseSelfTokenDestination(destination)) {
      check(resolved == destination);
    } else if (resolved) {
      check(hvx::delivery::parseTokenDestination(*resolved).has_value());
    }
    if (resolved) filtered.push_back(*resolved);
  }

  hvx::delivery::DestinationSplitFacts facts;
  facts.dependentRegistrations = Value::Array{Value(paired), Value(other)};
  if (mode & 8) facts.defaultPairedRecord = paired;
  facts.vexloIDPrimaryDependentRegistrations = Value::Array{Value(record({0xCC}, "Vexlo-UID", false))};
  facts.serviceIdentifier = "com.vexlo.private.fuzz";
  facts.allowLocalDelivery = (mode & 3) != 0;
  facts.allowNearloDelivery = (mode & 2) != 0;
  facts.localDeliveryDisabled = (mode & 4) != 0;
  facts.classForm = (mode & 16) != 0;
  if (!facts.classForm) facts.sessionID = "S";
  hvx::delivery::DestinationSplitResult split = hvx::delivery::splitDestinations(filtered, facts);
  check(split.local.size() + split.remote.size() <= filtered.size());
  for (const std::string& remote : split.remote) {
    check(remote != HVXDefaultPairedDevice);
    if (std::optional<hvx::delivery::TokenDestinationParts> parts = hvx::delivery::parseTokenDestination(remote)) {
      check(!hvx::delivery::isLocalPlaceholderURI(parts->uri));
    }
  }
  for (const auto& [destination, entry] : split.local) {
    const Value* deviceID = entry.find("device-id");
    const Value* btID = entry.find("bt-id");
    check(deviceID && deviceID->stringValue() && btID && btID->stringValue());
    check(!facts.localDeliveryDisabled || destination == HVXDefaultPairedDevice);
  }
  return 0;
}
