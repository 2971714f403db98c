// The delivery controller's choice of destination devices for one send over a token table of
// 1000 devices (100 URIs of 10 devices), with no registration properties and with 3 and 10 of
// them spread over the interesting, required and unwanted lists, each asked of the peer-ID cache
// that holds the devices, and the will-send report kept. Against a plain loop that copies every
// device of the same table into the destination list.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/controller/DeliveryTokenSelection.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "bench/support/BaselineRatioReporter.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/log/Logger.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// The cache is filled, the table read and each property asked under this URI together with
// kMessaging, so the three places have to keep using the same pair.
constexpr const char* kMe = "mailto:me@example.com";
constexpr const char* kMessaging = "com.vexlo.torvik";
// The product of the two counts, 100 * 10 = 1000, is the table size Select insists on, the number
// of picks it expects and the items reported per iteration.
constexpr int kURIs = 100;
constexpr int kDevicesPerURI = 10;

hvx::Data bytes(const std::string& text) { return hvx::Data(text.begin(), text.end()); }

// The order matters: propertiesOf takes names from the front and an index decides which list a
// name joins. A count passed there may not exceed the ten names here, since the indexing is
// unchecked.
const std::vector<std::string>& capabilityNames() {
  static const std::vector<std::string> names{
      std::string(HVXRegistrationPropertySupportsInlineAttachments),
      std::string(HVXRegistrationPropertySupportsKeepReceipts),
      std::string(HVXRegistrationPropertySupportsLocationSharing),
      std::string(HVXRegistrationPropertySupportsStickersV1),
      std::string(HVXRegistrationPropertySupportsChatAppsV1),
      std::string(HVXRegistrationPropertySupportsBubbleEditingV1),
      std::string(HVXRegistrationPropertySupportsAcknowledgementsV1),
      std::string(HVXRegistrationPropertySupportsFullScreenMomentsV1),
      std::string(HVXRegistrationPropertySupportsInvisibleInkV1),
      std::string(HVXRegistrationPropertySupportsImpactEffectsV1),
  };
  return names;
}

// The first `count` capabilities, dealt in turn to interesting, required and unwanted.
HVXRegistrationProperties propertiesOf(size_t count) {
  HVXRegistrationProperties properties;
  // Each list is engaged even when it stays empty, so the dereferences in the loop are valid for a
  // count of 0 as well.
  properties.interesting.emplace();
  properties.requireAll.emplace();
  properties.lackAll.emplace();
  for (size_t i = 0; i < count; ++i) {
    // Indexes 0, 3, 6 and 9 go to interesting, 1, 4 and 7 to required, 2, 5 and 8 to unwanted. A
    // count of 3 thus gives one name to each list, and a count of 10 gives 4, 3 and 3.
    std::vector<std::string>& list = i % 3 == 0 ? *properties.interesting
                                     : i % 3 == 1 ? *properties.requireAll
                                                  : *properties.lackAll;
    list.push_back(capabilityNames()[i]);
  }
  return properties;
}

// The peer-ID cache filled as answers fill it: every device has every capability but those
// that some list of propertiesOf(10) does not want, so each device is picked.
struct World {
  // Members are built in declaration order, so the engine and the temporary root exist before the
  // constructor body creates the cache.
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{"hvx-bench-token-selection"};
  std::shared_ptr<hvx::encryption::HVXPeerIDManager> peers;
  std::vector<std::string> uris;
  hvx::PeerSessionTokensByURI table;

  World() {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    (void)root.ready();
    // This process's own push token differs from the tokens of the table, which all have the form
    // "push-<u>-<d>", such as "push-3-7".
    HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps")->setPushToken(bytes("push-self"));
    engine.runReady();
    peers = hvx::encryption::HVXPeerIDManager::initWithMessageDeliveryDualMessageDelivery(
        std::make_shared<hvx::delivery::RecordingMessageDelivery>(), nullptr);
    // The full set of ten decides the device capabilities. The unwanted names for a count of 3
    // (index 2) are among those for 10 (indexes 2, 5 and 8), so one table suits both runs.
    const HVXRegistrationProperties all = propertiesOf(capabilityNames().size());
    for (int u = 0; u < kURIs; ++u) {
      const std::string uri = "mailto:peer" + std::to_string(u) + "@example.com";
      Value::Array devices;
      for (int d = 0; d < kDevicesPerURI; ++d) {
        const std::string n = std::to_string(u) + "-" + std::to_string(d);
        ValueDictionary clientData{{std::string(HVXIdentityClientInfoNameString()), Value(bytes("key-" + n))}};
        // Everything is set to 1 first and the unwanted names are then overwritten with 0; in the
        // reverse order the 1 would win and the devices would carry capabilities that the request
        // rejects.
        for (const std::string& name : capabilityNames()) clientData.set(name, Value(int64_t{1}));
        for (const std::string& unwanted : *all.lackAll) clientData.set(unwanted, Value(int64_t{0}));
        devices.push_back(Value(ValueDictionary{{"push-token", Value(bytes("push-" + n))},
                                                {"session-token", Value(bytes("session-" + n))},
                                                {"session-token-expires-seconds", Value(int64_t{86400})},
                                                {"session-token-refresh-seconds", Value(int64_t{43200})},
                                                {"client-data", Value(std::move(clientData))}}));
      }
      // One answer per URI, shaped as URI, then "identities", then the array of ten devices. The
      // URI is both the key in the answer and the argument that names whose entry is stored.
      peers->_setIdentityInfoForURIFromURIService(
          Value(ValueDictionary{{uri, Value(ValueDictionary{{"identities", Value(std::move(devices))}})}}), uri, kMe,
          kMessaging);
      uris.push_back(uri);
    }
    // Read once, after the last URI is stored, so that the timed loops work on a finished table
    // and the lookup that builds it is not measured.
    table = peers->sessionTokensForURIsFromURIServiceFromIdentityIncludeSelfDeviceFullyRemoveSelfDevice(
        uris, kMe, kMessaging, Value(), false, false);
  }

  // Counts devices rather than URIs: 100 entries with 10 push tokens each give 1000.
  size_t tableSize() const {
    size_t size = 0;
    for (const auto& [uri, devices] : table) size += devices.pushTokens.size();
    return size;
  }
};

World& world() {
  // Built on the first call and shared by both benchmarks, which call it ahead of their timed
  // loops, so filling the cache is not part of a measurement.
  static World* w = new World();  // lives for the run: the engine outlives main
  return *w;
}

void Select(benchmark::State& state) {
  World& w = world();
  // Items are reported as 1000 per iteration whatever the table holds, so a smaller table would
  // make the rate wrong.
  if (w.tableSize() != kURIs * kDevicesPerURI) {
    state.SkipWithError("the peer-ID cache did not keep every device");
    return;
  }
  const size_t count = static_cast<size_t>(state.range(0));
  const HVXRegistrationProperties properties = propertiesOf(count);
  hvx::delivery::TokenSelectionRequest request;
  request.table = &w.table;
  // A count of 0 passes no properties at all, which is a different request from an object with
  // three empty lists.
  request.properties = count ? &properties : nullptr;
  request.report = true;
  // The request keeps pointers and references to the table, the properties and the world; the
  // properties and the request are locals of this function, and the world lives on.
  request.hasProperty = [&w](const std::string& property, const std::string& uri, const hvx::Data& token) {
    return w.peers->hasPropertyForURIPushTokenFromURIService(property, uri, token, kMe, kMessaging);
  };
  for (auto _ : state) {
    hvx::delivery::TokenSelection selection = hvx::delivery::selectDestinationTokens(request);
    // A skipped device would mean less copying than in the baseline, and the ratio would compare
    // unequal work.
    if (selection.picked.size() != kURIs * kDevicesPerURI) {
      state.SkipWithError("a device was skipped");
      return;
    }
    benchmark::DoNotOptimize(selection);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kURIs * kDevicesPerURI);
}

// The argument is not read here: the copy is the same for 0, 3 and 10, and the three runs stand
// beside the Select runs with the same argument.
void Select_Baseline(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<hvx::delivery::PickedDestination> picked;
    for (const auto& [uri, devices] : w.table) {
      // The push tokens, session tokens and expiry dates are parallel arrays: one index describes
      // one device, so all three must have equal length.
      for (size_t i = 0; i < devices.pushTokens.size(); ++i) {
        picked.push_back({uri, devices.pushTokens[i], devices.sessionTokens[i], devices.expireDates[i], {}});
      }
    }
    benchmark::DoNotOptimize(picked);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kURIs * kDevicesPerURI);
}

BENCHMARK(Select_Baseline)->Arg(0)->Arg(3)->Arg(10);
BENCHMARK(Select)->Arg(0)->Arg(3)->Arg(10);

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
