#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/value/Value.h"
#include "tests/e2e/ClientEvents.h"
#include "tests/e2e/CompanionHarness.h"

// What the companion process tests send and hear: a send from a device's Local account to its
// paired device, the client events of what arrives, and the acknowledgements a client gives.
namespace hvx::e2e {
namespace companion {

using hvx::Value;
using hvx::ValueDictionary;

inline constexpr const char* kCompanionUpdateSelector = kClientUpdateSelector;
inline constexpr const char* kCompanionReceivedSelector = kClientReceivedSelector;
inline constexpr const char* kCompanionAcknowledgeSelector =
    "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
    "broadcastID:connectionType:";
inline constexpr const char* kCompanionPayloadKey = "payload";
inline constexpr int64_t kCompanionUrgentPriority = 300;
inline constexpr const char* kCompanionCurrentLinkLine = "set current link from (null) to Fluxar[Connected]";

// The unique ID of the device's Local account on the companion service, as the set-up
// information gives it to a client; empty when it has none.
inline std::string companionLocalAccountOf(const CompanionHarness::Device& device) {
  const hvx::test::HvxctlRun setup = device.hvxctl({"setup", hvx::e2e::kCompanionService});
  const size_t enabled = setup.output.find("enabledAccountsInfo:");
  if (enabled == std::string::npos) return "";
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::smatch match;
  const std::string tail = setup.output.substr(enabled, setup.output.find('\n', enabled) - enabled);
  return std::regex_search(tail, match, uuid) ? match.str() : "";
}

// The bytes of a GUID's text.
inline hvx::Data companionGuidBytes(const std::string& guid) {
  std::string hex;
  std::copy_if(guid.begin(), guid.end(), std::back_inserter(hex), [](char c) { return c != '-'; });
  hvx::Data bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// `size` random bytes behind a marker no other message holds.
inline hvx::Data companionPayload(size_t size, const std::string& marker) {
  hvx::Data bytes(marker.begin(), marker.end());
  std::random_device seed;
  std::mt19937 draw(seed());
  while (bytes.size() < size) bytes.push_back(static_cast<uint8_t>(draw()));
  return bytes;
}

inline std::vector<int64_t> companionFinalCodes(const hvx::e2e::ServiceClient& client, const std::string& identifier) {
  return hvx::e2e::lastCallCodes(client, identifier);
}

// One message a client heard: its payload's bytes and its context.
struct CompanionReceived {
  std::optional<hvx::Data> payload;
  Value context;
};

inline std::vector<CompanionReceived> companionReceivedBy(const hvx::e2e::ServiceClient& client) {
  std::vector<CompanionReceived> received;
  for (const Value::Array& arguments : client.named(kCompanionReceivedSelector)) {
    if (arguments.size() < 7) continue;
    CompanionReceived message;
    if (const Value* bytes = arguments[2].find(kCompanionPayloadKey); bytes && bytes->dataValue()) message.payload = *bytes->dataValue();
    message.context = arguments.back();
    received.push_back(std::move(message));
  }
  return received;
}

// The client's acknowledgement of a message it took, as a messaging client gives it.
inline bool companionAcknowledge(CompanionHarness::Device& device, const std::string& account, const CompanionReceived& message) {
  const Value& context = message.context;
  return device.client &&
         device.client->call(kCompanionAcknowledgeSelector,
                             {Value(context.get<std::string>(HVXMessageContextStorageGuidKey).value_or("")),
                              Value(context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey).value_or("")),
                              Value(account), Value(int64_t{0}), Value(int64_t{0}),
                              Value(context.get<int64_t>(HVXMessageContextPriorityKey).value_or(kCompanionUrgentPriority)),
                              Value(context.get<int64_t>(HVXMessageContextBroadcastIDKey).value_or(0)),
                              Value(context.get<int64_t>(HVXMessageContextConnectionTypeKey).value_or(0))});
}

// A send from the device's Local account to its paired device at priority 300; `content` holds
// what the message carries ("message", "data", "protobuf", "resourcePath", ...).
inline bool companionSend(CompanionHarness::Device& device, const std::string& account, const std::string& identifier,
                   ValueDictionary content) {
  content.set("accountUUID", Value(account));
  content.set("destinations", Value(Value::Array{Value(std::string(HVXDefaultPairedDevice))}));
  content.set("identifier", Value(identifier));
  content.set("messageUUID", Value(companionGuidBytes(identifier)));
  content.set("priority", Value(kCompanionUrgentPriority));
  return device.client && device.client->call("sendMessageWithSendParameters:", {Value(std::move(content))});
}

}  // namespace companion

// One started pair for every case of a suite whose cases need only a paired, linked pair and
// leave it as they found it (a case that stops, kills or corrupts a device has a pair of its own).
// The suite's fixture makes it in SetUpTestSuite; its ctest test runs the fixture's cases in one
// process (hvx_whole_fixture_tests).
struct CompanionSharedPair {
  explicit CompanionSharedPair(CompanionHarness::Options options) : harness(options) { started = harness.start(); }
  CompanionHarness harness;
  bool started = false;
};

class TwoCompanionsTest : public ::testing::Test {
 protected:
  // A pair of the case's own.
  explicit TwoCompanionsTest(CompanionHarness::Options options = CompanionHarness::Options{true})
      : ownHarness_(std::make_unique<CompanionHarness>(options)), harness_(*ownHarness_) {}
  // The suite's pair: each case starts with what both clients heard before forgotten.
  explicit TwoCompanionsTest(CompanionSharedPair& shared) : harness_(shared.harness), shared_(&shared) {}

  void SetUp() override {
    if (!shared_) {
      ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs();
      return;
    }
    ASSERT_TRUE(shared_->started) << "the suite's pair did not start: " << harness_.error() << "\n" << harness_.logs();
    for (CompanionHarness::Device* device : {&harness_.a(), &harness_.b()}) {
      ASSERT_TRUE(device->daemon && device->daemon->ready() && device->client)
          << "device " << device->name << " of the suite's pair is no longer running\n" << harness_.logs();
      device->client->forget();
    }
  }

  // The device's TCP flows inside its namespace, as `ss -tn` prints them.
  static std::string tcpFlowsOf(const CompanionHarness::Device& device) { return device.inside({"/usr/bin/env", "ss", "-tn"}).output; }

  std::unique_ptr<CompanionHarness> ownHarness_;
  CompanionHarness& harness_;
  CompanionSharedPair* shared_ = nullptr;
};

// A fixture whose cases share one pair, started again after the pairing or not.
template <bool kRestartAfterPairing>
class TwoCompanionsSharedPairFixture : public TwoCompanionsTest {
 public:
  static void SetUpTestSuite() { pair_ = new CompanionSharedPair(CompanionHarness::Options{kRestartAfterPairing}); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }

 protected:
  TwoCompanionsSharedPairFixture() : TwoCompanionsTest(*pair_) {}

 private:
  static inline CompanionSharedPair* pair_ = nullptr;
};

// The cases that only look at the paired, linked pair with OTR on from the start.
class TwoCompanionsPairedTest : public TwoCompanionsSharedPairFixture<true> {};

}  // namespace hvx::e2e
