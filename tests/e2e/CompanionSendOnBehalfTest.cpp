// A client of A has its paired device B send a message for it (command 228: a Local account
// sending to a destination only a server can reach), and what B's client events wait for while
// no client of B listens. B sends on only what came inside the OTR session of A: before OTR is
// on B refuses it with a warning; after both daemons start again with OTR on, B hands it to its
// own phone-number account for the destination.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/HVXClientRouting.h"
#include "platform/guid/StringGUID.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/value/Value.h"
#include "tests/e2e/CompanionMessages.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::CompanionHarness;
using hvx::e2e::ServiceClient;
using namespace hvx::e2e::companion;

constexpr const char* kSendOnBehalfDestination = "tel:+15555550123";
constexpr const char* kSendOnBehalfPhoneNumber = "+15555550100";
constexpr const char* kSendOnBehalfPhoneAccount = "E2E-PHONE-B";
constexpr const char* kSendOnBehalfRegistrationService = "com.vexlo.private.ferrix.companiontest";
constexpr const char* kSendOnBehalfRefusal =
    "Refusing a message to send on the paired device's behalf from";
constexpr const char* kSendOnBehalfSentOn = "Message Send After Transposing";
constexpr const char* kSendOnBehalfProxyStart = "begining proxy transaction";

// The companion service as the harness writes it, with proxy delivery allowed.
void allowProxyDelivery(const CompanionHarness::Device& device) {
  const std::string id = hvx::e2e::kCompanionService;
  std::ofstream(device.root / "conf" / "services" / "companion-test.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      << "<key>Identifier</key><string>" << id << "</string><key>PushTopic</key><string>" << id << "</string>"
      << "<key>ServiceName</key><string>" << id << "</string><key>DisplayName</key><string>Companion Test</string>"
      << "<key>AllowLocalDelivery</key><true/><key>AllowFluxarDelivery</key><true/><key>ProxyDelivery</key><true/>"
      << "<key>AllowedTrafficClasses</key><array><string>" << hvx::e2e::kCompanionTrafficClass << "</string></array>"
      << "</dict></plist>";
}

// Adds an enabled phone-number account to the service's accounts of a stopped daemon's root,
// beside the Local account the pairing made, and makes the device one that identifies phone
// numbers: the account a message sent on the paired device's behalf goes out from.
bool addPhoneNumberAccount(const CompanionHarness::Device& device) {
  std::ofstream(device.root / "conf" / "device.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>supportsSMSIdentification</key><true/>"
      << "<key>isTelephonyDevice</key><true/><key>SIMInserted</key><true/></dict></plist>";
  const std::filesystem::path file =
      device.root / "prefs" / ("com.vexlo.hvx.service." + std::string(hvx::e2e::kCompanionService) + ".plist");
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::string_view(text));
  if (!decoded || !decoded.value->dictionaryValue()) return false;
  ValueDictionary domain = *decoded.value->dictionaryValue();
  const Value* storedAccounts = domain.find("Accounts");
  ValueDictionary accounts = storedAccounts && storedAccounts->dictionaryValue() ? *storedAccounts->dictionaryValue()
                                                                                 : ValueDictionary{};
  // The account registers under an identity-service name (the companion service itself names
  // no registration service).
  accounts.set(kSendOnBehalfPhoneAccount,
               Value(ValueDictionary{{"AccountType", Value(int64_t{0})},
                                     {"LoginAs", Value(std::string(kSendOnBehalfPhoneNumber))},
                                     {"PrimaryServiceName", Value(std::string(kSendOnBehalfRegistrationService))}}));
  domain.set("Accounts", Value(accounts));
  const Value* storedEnabled = domain.find("EnabledAccounts");
  Value::Array enabled =
      storedEnabled && storedEnabled->arrayValue() ? *storedEnabled->arrayValue() : Value::Array{};
  enabled.push_back(Value(std::string(kSendOnBehalfPhoneAccount)));
  domain.set("EnabledAccounts", Value(enabled));
  const hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(Value(domain));
  if (!encoded) return false;
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(encoded.bytes->data()), static_cast<std::streamsize>(encoded.bytes->size()));
  return true;
}

class CompanionSendOnBehalfTest : public hvx::e2e::TwoCompanionsTest {
 protected:
  CompanionSendOnBehalfTest()
      : TwoCompanionsTest(CompanionHarness::Options{.restartAfterPairing = false, .prepareRoot = allowProxyDelivery}) {}

  // A's client sends from A's Local account to a destination only a server reaches: A hands it to
  // B as a message to send on its behalf. The final code A's client hears.
  std::optional<int64_t> sendForA(const std::string& marker) {
    const std::string identifier = StringGUID();
    const hvx::Data payload = companionPayload(64, marker);
    ValueDictionary content{{"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(payload)}})},
                            {"accountUUID", Value(companionLocalAccountOf(harness_.a()))},
                            {"destinations", Value(Value::Array{Value(std::string(kSendOnBehalfDestination))})},
                            {"identifier", Value(identifier)},
                            {"messageUUID", Value(companionGuidBytes(identifier))},
                            {"priority", Value(kCompanionUrgentPriority)}};
    EXPECT_TRUE(harness_.a().client->call("sendMessageWithSendParameters:", {Value(std::move(content))}));
    std::optional<int64_t> code;
    harness_.waitFor(harness_.a(), [&] {
      const std::vector<int64_t> codes = companionFinalCodes(*harness_.a().client, identifier);
      if (!codes.empty()) code = codes.front();
      return code.has_value();
    });
    return code;
  }
};

}  // namespace

TEST_F(CompanionSendOnBehalfTest, ThePairedDeviceSendsOnOnlyWhatCameInsideItsOTRSession) {
  // Right after the pairing OTR is not on yet: B takes the message off the link and refuses it.
  ASSERT_TRUE(sendForA("before-otr").has_value()) << harness_.logs();
  EXPECT_TRUE(harness_.a().logged(kSendOnBehalfProxyStart)) << harness_.logs();
  ASSERT_TRUE(harness_.waitForLog(harness_.b(), kSendOnBehalfRefusal)) << harness_.logs();
  EXPECT_FALSE(harness_.b().logged(kSendOnBehalfSentOn)) << harness_.logs();

  // Both daemons start again as paired devices: OTR is on from their start. B has a phone-number
  // account by then.
  ASSERT_EQ(harness_.stop(harness_.b()), 0);
  ASSERT_TRUE(addPhoneNumberAccount(harness_.b()));
  ASSERT_TRUE(harness_.restart(harness_.a())) << harness_.error();
  ASSERT_TRUE(harness_.restart(harness_.b())) << harness_.error();
  ASSERT_TRUE(sendForA("after-otr").has_value()) << harness_.logs();
  ASSERT_TRUE(harness_.waitForLog(harness_.b(), kSendOnBehalfSentOn)) << harness_.logs();
  EXPECT_EQ(harness_.b().countLogged(kSendOnBehalfRefusal), 0u) << "the new run refused nothing\n" << harness_.logs();
  // B's phone-number account took it for the destination, a remote one; with no server to
  // register at, the account has no caller ID to send it with, and says so naming it.
  EXPECT_TRUE(harness_.b().logged("Split out local destinations (0) remote destinations (1)")) << harness_.logs();
  EXPECT_TRUE(harness_.b().logged(std::string(":PhoneNumber:") + kSendOnBehalfPhoneAccount +
                                  ":NO> Remote send completion block"))
      << harness_.logs();
  // The destination is a handle, so the line names it truncated, by its length and scheme.
  EXPECT_TRUE(harness_.b().logged("Failing message to: (<" + std::to_string(std::string(kSendOnBehalfDestination).size()) +
                                  " chars: tel:...>)"))
      << harness_.logs();
}

// While no client of B listens, the final update of a message B sent (for a client that has
// gone, as hvxctl goes after its call) waits in B's queues; the delivery statistics count it
// under the service until a client of the service comes and takes it.
TEST_F(CompanionSendOnBehalfTest, DeliveryStatisticsCountWhatWaitsForAClient) {
  CompanionHarness::Device& b = harness_.b();
  // The "queuedIncomingMessages" entry of the statistics hvxctl prints ({} without one).
  const auto queuedIncoming = [&]() -> std::string {
    const hvx::test::HvxctlRun stats = b.hvxctl({"call", "getDeliveryStats"});
    const size_t key = stats.output.find("\"queuedIncomingMessages\": ");
    if (key == std::string::npos) return "{}";
    const size_t open = key + std::string("\"queuedIncomingMessages\": ").size();
    return stats.output.substr(open, stats.output.find('}', open) + 1 - open);
  };
  b.client.reset();
  EXPECT_EQ(queuedIncoming(), "{}");

  const std::string identifier = StringGUID();
  const ValueDictionary parameters{
      {"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(companionPayload(64, "waits-" + identifier))}})},
      {"accountUUID", Value(companionLocalAccountOf(b))},
      {"destinations", Value(Value::Array{Value(std::string(HVXDefaultPairedDevice))})},
      {"identifier", Value(identifier)},
      {"messageUUID", Value(companionGuidBytes(identifier))},
      {"priority", Value(kCompanionUrgentPriority)}};
  const hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(Value(parameters));
  ASSERT_TRUE(encoded) << encoded.error;
  const std::filesystem::path file = b.scratch.path() / "send-parameters.plist";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(encoded.bytes->data()), static_cast<std::streamsize>(encoded.bytes->size()));
  const hvx::test::HvxctlRun sent = b.hvxctl({"call", "sendMessageWithSendParameters:", "@" + file.string()});
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] { return !companionReceivedBy(*harness_.a().client).empty(); }))
      << harness_.logs();
  ASSERT_TRUE(companionAcknowledge(harness_.a(), companionLocalAccountOf(harness_.a()),
                                   companionReceivedBy(*harness_.a().client).front()));

  // The update reaches B right after A's client took the message: asked until it is counted, each
  // answer waited for and then an arrival of B's output (or a quiet spell), for up to 30 s. A
  // count of asks alone could run out on a loaded machine before the update has crossed.
  const std::string expected = std::string("{\"") + hvx::e2e::kCompanionService + "\": 1}";
  std::string queued;
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int asked = 0; asked < 300 && std::chrono::steady_clock::now() < giveUpAt; ++asked) {
    queued = queuedIncoming();
    if (queued == expected) break;
    int checks = 0;
    b.daemon->process().waitUntil([&] { return ++checks > 1; });
  }
  EXPECT_EQ(queued, expected) << harness_.logs();

  // A client of the service takes it: nothing waits any more.
  CompanionHarness::useRootOf(b);
  b.client = ServiceClient::listen("companion.b", hvx::e2e::kCompanionService, hvx::e2e::kCompanionClientCapabilities);
  ASSERT_TRUE(b.client);
  ASSERT_TRUE(harness_.waitFor(b, [&] { return !companionFinalCodes(*b.client, identifier).empty(); }))
      << harness_.logs();
  EXPECT_EQ(queuedIncoming(), "{}");
}
