// Two companion devices pair over the simulated radio, bring up the Bluetooth classic link and
// the tunnel over it, and exchange messages through their Local accounts with no server at all
// (CompanionHarness.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/value/Value.h"
#include "tests/e2e/CompanionHarness.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::CompanionHarness;

constexpr const char* kCompanionUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr const char* kCompanionReceivedSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kCompanionAcknowledgeSelector =
    "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
    "broadcastID:connectionType:";
constexpr const char* kCompanionPayloadKey = "payload";
constexpr int64_t kCompanionUrgentPriority = 300;
constexpr const char* kCompanionCurrentLinkLine = "set current link from (null) to Fluxar[Connected]";

// The unique ID of the device's Local account on the companion service, as the set-up
// information gives it to a client; empty when it has none.
std::string companionLocalAccountOf(const CompanionHarness::Device& device) {
  const hvx::test::HvxctlRun setup = device.hvxctl({"setup", hvx::e2e::kCompanionService});
  const size_t enabled = setup.output.find("enabledAccountsInfo:");
  if (enabled == std::string::npos) return "";
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::smatch match;
  const std::string tail = setup.output.substr(enabled, setup.output.find('\n', enabled) - enabled);
  return std::regex_search(tail, match, uuid) ? match.str() : "";
}

// The bytes of a GUID's text.
hvx::Data companionGuidBytes(const std::string& guid) {
  std::string hex;
  std::copy_if(guid.begin(), guid.end(), std::back_inserter(hex), [](char c) { return c != '-'; });
  hvx::Data bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// `size` random bytes behind a marker no other message holds.
hvx::Data companionPayload(size_t size, const std::string& marker) {
  hvx::Data bytes(marker.begin(), marker.end());
  std::random_device seed;
  std::mt19937 draw(seed());
  while (bytes.size() < size) bytes.push_back(static_cast<uint8_t>(draw()));
  return bytes;
}

std::vector<int64_t> companionFinalCodes(const hvx::e2e::ServiceClient& client, const std::string& identifier) {
  std::vector<int64_t> codes;
  for (const Value::Array& arguments : client.named(kCompanionUpdateSelector)) {
    if (arguments.size() < 6 || arguments[0].as<std::string>() != identifier) continue;
    if (arguments[5].as<bool>().value_or(false)) codes.push_back(arguments[3].as<int64_t>().value_or(-1));
  }
  return codes;
}

// One message a client heard: its payload's bytes and its context.
struct CompanionReceived {
  std::optional<hvx::Data> payload;
  Value context;
};

std::vector<CompanionReceived> companionReceivedBy(const hvx::e2e::ServiceClient& client) {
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
bool companionAcknowledge(CompanionHarness::Device& device, const std::string& account, const CompanionReceived& message) {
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

class TwoCompanionsTest : public ::testing::Test {
 protected:
  explicit TwoCompanionsTest(CompanionHarness::Options options = CompanionHarness::Options{true}) : harness_(options) {}
  void SetUp() override { ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs(); }

  // The device's TCP flows inside its namespace, as `ss -tn` prints them.
  static std::string tcpFlowsOf(const CompanionHarness::Device& device) { return device.inside({"/usr/bin/env", "ss", "-tn"}).output; }

  CompanionHarness harness_;
};

TEST_F(TwoCompanionsTest, PairedAndLinked) {
  for (CompanionHarness::Device* device : {&harness_.a(), &harness_.b()}) {
    CompanionHarness::Device& other = harness_.otherOf(*device);
    SCOPED_TRACE("device " + device->name);
    const hvx::test::HvxctlRun paired = device->hvxctl({"call", "getPairedDevicesWithRequestID:", "listed"});
    EXPECT_NE(paired.output.find("[\"listed\", null, [\"" + other.bluetoothID + "\"]]"), std::string::npos)
        << paired.output << harness_.logs();
    EXPECT_TRUE(harness_.waitForLog(*device, kCompanionCurrentLinkLine)) << harness_.logs();
    EXPECT_NE(device->inside({"/usr/bin/env", "ip", "-br", "link", "show", "utun0"}).output.find("utun0"), std::string::npos);
    // The control channel (port 1024) and the priority connections between the tunnel's
    // link-local addresses, established.
    std::string flows;
    harness_.waitFor(*device, [&] {
      flows = tcpFlowsOf(*device);
      return flows.find("%utun0:1024") != std::string::npos && flows.find(":1025") != std::string::npos;
    });
    EXPECT_NE(flows.find("ESTAB"), std::string::npos) << flows;
    EXPECT_NE(flows.find("%utun0:1024"), std::string::npos) << flows;
    EXPECT_NE(flows.find(":1025"), std::string::npos) << flows;
  }
}

// Right after the pairing, before OTR is on.
class TwoCompanionsBeforeOTRTest : public TwoCompanionsTest {
 protected:
  TwoCompanionsBeforeOTRTest() : TwoCompanionsTest(CompanionHarness::Options{false}) {}
};

TEST_F(TwoCompanionsBeforeOTRTest, MessageReachesThePairedDeviceAndItsFinalUpdateComesBack) {
  const std::string account = companionLocalAccountOf(harness_.a());
  ASSERT_FALSE(account.empty()) << "A has no Local account on " << hvx::e2e::kCompanionService;
  const std::string identifier = StringGUID();
  const hvx::Data payload = companionPayload(1024, "marker-" + StringGUID());
  ValueDictionary parameters{
      {"accountUUID", Value(account)},
      {"destinations", Value(Value::Array{Value(std::string(HVXDefaultPairedDevice))})},
      {"identifier", Value(identifier)},
      {"messageUUID", Value(companionGuidBytes(identifier))},
      {"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(payload)}})},
      {"priority", Value(kCompanionUrgentPriority)}};
  ASSERT_TRUE(harness_.a().client->call("sendMessageWithSendParameters:", {Value(std::move(parameters))}));

  ASSERT_TRUE(harness_.waitFor(harness_.b(), [&] { return !companionReceivedBy(*harness_.b().client).empty(); }))
      << harness_.logs();
  const std::vector<CompanionReceived> received = companionReceivedBy(*harness_.b().client);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front().payload, payload);
  ASSERT_TRUE(companionAcknowledge(harness_.b(), companionLocalAccountOf(harness_.b()), received.front()));

  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] {
    return !companionFinalCodes(*harness_.a().client, identifier).empty();
  })) << harness_.logs(100000);
  EXPECT_EQ(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0}) << harness_.logs();
}

}  // namespace
