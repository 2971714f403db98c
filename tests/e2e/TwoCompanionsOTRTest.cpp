// The companions' messages over OTR: both daemons started again after the pairing, so every
// message to the paired device waits for the OTR session of its priority, which is then kept in
// each daemon's credential store and used again after a restart.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/guid/StringGUID.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/value/Value.h"
#include "tests/e2e/CompanionMessages.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::CompanionHarness;
using hvx::e2e::TwoCompanionsPairedTest;
using namespace hvx::e2e::companion;

constexpr const char* kCompanionOTRNegotiationLine = "OTR session negotiation started";

// Whether the stopped daemon's credential store holds the OTR key item of `className`.
bool companionHoldsOTRKeyItem(const std::filesystem::path& root, const std::string& className) {
  platform::TestEngine engine;
  std::string error;
  auto store = platform::CredentialStore::open(root / "state", std::make_shared<platform::SettableProtectionState>(), &error);
  if (!store) return false;
  platform::SharedCredentialStore::install(store);
  std::vector<uint8_t> data;
  const bool found = QLGetKeychainData(&data, "com.vexlo.hvx.identity", "hvx-otr-key-storage-" + className, std::nullopt) &&
                     !data.empty();
  platform::SharedCredentialStore::install(nullptr);
  return found;
}

class TwoCompanionsOverOTRTest : public hvx::e2e::TwoCompanionsTest {
 protected:
  std::string sendFromA(const hvx::Data& payload) {
    const std::string identifier = StringGUID();
    EXPECT_TRUE(companionSend(harness_.a(), companionLocalAccountOf(harness_.a()), identifier,
                              ValueDictionary{{"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(payload)}})}}));
    return identifier;
  }
  // B's copies of `payload`, each acknowledged.
  size_t takeAtB(const hvx::Data& payload) {
    size_t copies = 0;
    for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
      if (received.payload != payload) continue;
      ++copies;
      EXPECT_TRUE(companionAcknowledge(harness_.b(), companionLocalAccountOf(harness_.b()), received));
    }
    return copies;
  }
  bool heardAtB(const hvx::Data& payload) {
    return harness_.waitFor(harness_.b(), [&] {
      for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
        if (received.payload == payload) return true;
      }
      return false;
    });
  }
  std::vector<int64_t> finalCodesAtA(const std::string& identifier) {
    harness_.waitFor(harness_.a(), [&] { return !companionFinalCodes(*harness_.a().client, identifier).empty(); });
    return companionFinalCodes(*harness_.a().client, identifier);
  }
};

TEST_F(TwoCompanionsOverOTRTest, MessageTravelsOverTheOTRSessionWhoseKeyBothDaemonsKeep) {
  const hvx::Data payload = companionPayload(1024, "otr-" + StringGUID());
  const std::string identifier = sendFromA(payload);
  ASSERT_TRUE(heardAtB(payload)) << harness_.logs();
  EXPECT_EQ(takeAtB(payload), 1u);
  EXPECT_EQ(finalCodesAtA(identifier), std::vector<int64_t>{0}) << harness_.logs();
  // The service has no data-protection class of its own: class C.
  for (CompanionHarness::Device* device : {&harness_.a(), &harness_.b()}) {
    ASSERT_EQ(harness_.stop(*device), 0);
    EXPECT_TRUE(companionHoldsOTRKeyItem(device->root, "ClassC")) << "device " << device->name;
  }
}

// Only looks at the pair: on the pair of the paired-and-linked case.
TEST_F(TwoCompanionsPairedTest, OTRTestRequestAnswersWithATokenAndASetUpTime) {
  ASSERT_TRUE(harness_.a().client->call("startOTRTest:priority:",
                                        {Value(std::string(hvx::e2e::kCompanionService)), Value(int64_t{300})}));
  std::optional<Value::Array> answer;
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] {
    const std::vector<Value::Array> answers = harness_.a().client->named("OTRTestCallback:time:error:");
    if (!answers.empty()) answer = answers.front();
    return answer.has_value();
  })) << harness_.logs();
  ASSERT_GE(answer->size(), 2u);
  EXPECT_FALSE((*answer)[0].as<std::string>().value_or("").empty()) << ::testing::PrintToString(*answer);
  EXPECT_GT((*answer)[1].as<double>().value_or(0), 0.0) << ::testing::PrintToString(*answer);
}

// B stopped in order while A sends: the message arrives once B is back, over the session both
// kept (B negotiates nothing new).
TEST_F(TwoCompanionsOverOTRTest, MessageSentWhileBIsStoppedArrivesOverTheStoredSession) {
  const hvx::Data first = companionPayload(512, "before-stop-" + StringGUID());
  const std::string firstID = sendFromA(first);
  ASSERT_TRUE(heardAtB(first)) << harness_.logs();
  takeAtB(first);
  ASSERT_EQ(finalCodesAtA(firstID), std::vector<int64_t>{0});

  ASSERT_EQ(harness_.stop(harness_.b()), 0);
  const hvx::Data payload = companionPayload(1024, "across-stop-" + StringGUID());
  const std::string identifier = sendFromA(payload);
  ASSERT_TRUE(harness_.restart(harness_.b())) << harness_.error();
  ASSERT_TRUE(heardAtB(payload)) << harness_.logs();
  EXPECT_EQ(takeAtB(payload), 1u);
  EXPECT_EQ(finalCodesAtA(identifier), std::vector<int64_t>{0}) << harness_.logs();
  EXPECT_EQ(harness_.b().countLogged(kCompanionOTRNegotiationLine), 0u) << harness_.logs();
}

// B killed while A sends: A's message ends exactly once, delivered after B is back (0) or
// expired (12).
TEST_F(TwoCompanionsOverOTRTest, MessageSentAcrossBsCrashEndsExactlyOnce) {
  harness_.kill(harness_.b());
  const hvx::Data payload = companionPayload(1024, "across-crash-" + StringGUID());
  const std::string identifier = sendFromA(payload);
  ASSERT_TRUE(harness_.restart(harness_.b())) << harness_.error();
  harness_.waitFor(harness_.b(), [&] {
    for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
      if (received.payload == payload) return true;
    }
    return false;
  });
  const size_t copies = takeAtB(payload);
  const std::vector<int64_t> codes = finalCodesAtA(identifier);
  ASSERT_EQ(codes.size(), 1u) << harness_.logs();
  EXPECT_TRUE((codes[0] == 0 && copies == 1) || (codes[0] == 12 && copies == 0)) << codes[0] << ", " << copies << " copies";
}

}  // namespace
