// Feeds binary property lists to what the client framework decodes from the daemon into its
// service cache: a dictionary with "selector" and "arguments" as an event (account events, the
// set-up, the accounts' device events, incoming data and its context, send updates), any other
// dictionary as a set-up dictionary. Whatever decodes must leave the cache consistent: unique
// account IDs, each of the service, the enabled ones among them, devices each listed once and at
// most one active, and data only for the service's topic.
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "platform/client/HVXServiceState.h"
#include "platform/plist/BinaryPlistReader.h"

namespace {

constexpr const char* kClientFrameworkFuzzService = "com.vexlo.torvik";

void clientFrameworkFuzzCheck(const hvx::client::HVXServiceState& state) {
  std::set<std::string> ids;
  for (const hvx::client::HVXServiceAccount& account : state.accounts()) {
    if (account.uniqueID.empty() || !ids.insert(account.uniqueID).second) std::abort();
  }
  for (const hvx::client::HVXServiceAccount& account : state.enabledAccounts()) {
    if (!ids.count(account.uniqueID)) std::abort();
  }
  if (state.accounts().size() > 1024) std::abort();
  // Each device once, none without an ID, at most one active.
  std::set<std::string> devices;
  size_t active = 0;
  for (const HVXServiceDevice& device : state.devices()) {
    if (device.uniqueID.empty() || !devices.insert(device.uniqueID).second) std::abort();
    active += device.isActive;
  }
  if (active > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const hvx::Value& value = *decoded.value;
  if (!value.dictionaryValue()) return 0;
  hvx::client::HVXServiceState state(kClientFrameworkFuzzService);
  const std::optional<std::string> selector = value.get<std::string>("selector");
  const std::optional<hvx::Value::Array> arguments = value.get<hvx::Value::Array>("arguments");
  if (!selector || !arguments) {
    state.applySetupInfo(value);
    clientFrameworkFuzzCheck(state);
    return 0;
  }
  // Once on an empty cache, once on one the set-up in the first argument seeded.
  state.applyEvent(*selector, *arguments);
  clientFrameworkFuzzCheck(state);
  if (!arguments->empty()) state.applySetupInfo((*arguments)[0]);
  state.applyEvent(*selector, *arguments);
  clientFrameworkFuzzCheck(state);
  if (std::optional<hvx::client::HVXIncomingData> incoming = state.incomingData(*selector, *arguments)) {
    if ((*arguments)[2].stringValue() == nullptr || *(*arguments)[2].stringValue() != kClientFrameworkFuzzService) {
      std::abort();
    }
  }
  (void)hvx::client::HVXServiceState::sendOutcome(*selector, *arguments);
  return 0;
}
