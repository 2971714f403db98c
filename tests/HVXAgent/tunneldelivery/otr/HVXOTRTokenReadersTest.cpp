#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/pairing/api/HVXOTRSessionToken.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRTokenReaders.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

namespace {

using namespace hvx::tunneldelivery;

class HVXOTRTokenReaderTable : public ::testing::Test {
 protected:
  // Must stay declared before scoped_, which is initialised from it; members are constructed in
  // declaration order.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{log_};
};

}  // namespace

TEST_F(HVXOTRTokenReaderTable, EachReaderAnswersItsComponentOrWarnsAndFallsBack) {
  const struct {
    const char* token;
    std::optional<std::string> topic;
    int32_t priority;
    int32_t dataProtectionClass;
    std::string connectionID;
  } cases[] = {
      {"hvxotr-300-1", "hvxotr", 300, 1, ""},
      {"hvxotr-100-0-UTunDelivery_Default_Sync", "hvxotr", 100, 0, "UTunDelivery_Default_Sync"},
      {"com.vexlo.madrid-200-1", "com.vexlo.madrid", 200, 1, ""},
      {"com.vexlo-madrid-300-1", "com.vexlo-madrid", 300, 1, ""},
      {"a-b-c-100-0", "a-b-c", 100, 0, ""},
      {"hvxotr-300", std::nullopt, 200, 3, ""},
      {"hvxotr", std::nullopt, 200, 3, ""},
      {"", std::nullopt, 200, 3, ""},
      {"hvxotr-200-0-a-b-c", "hvxotr", 200, 0, "a_b_c"},
      {"hvxotr-abc-x", "hvxotr", 0, 0, ""},
      {"hvxotr-12x- 2y", "hvxotr", 12, 2, ""},
      {"hvxotr-+7-1", "hvxotr", 7, 1, ""},
      {"hvxotr-2147483647-4294967296", "hvxotr", 2147483647, 2147483647, ""},
      {"hvxotr-99999999999999999999-1", "hvxotr", 2147483647, 1, ""},
      {"--", "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    log_->clear();
    EXPECT_EQ(HVXOTRTopicFromToken(c.token), c.topic);
    EXPECT_EQ(HVXOTRPriorityFromToken(c.token), c.priority);
    EXPECT_EQ(HVXOTRDataProtectionClassFromToken(c.token), c.dataProtectionClass);
    EXPECT_EQ(HVXOTRConnectionIDFromToken(c.token), c.connectionID);
    const bool tooShort = !c.topic.has_value();
    const std::string token = c.token;
    EXPECT_EQ(log_->containsText("_topicFromToken: invalid OTR token " + token), tooShort);
    EXPECT_EQ(log_->containsText("_priorityFromToken: invalid OTR token " + token), tooShort);
    EXPECT_EQ(log_->containsText("_dataProtectionClassFromToken: invalid OTR token " + token), tooShort);
    EXPECT_EQ(log_->containsText("_connectionIDFromToken: invalid OTR token " + token), c.connectionID.empty());
  }
}

TEST_F(HVXOTRTokenReaderTable, BuiltTokensReadBackAndTheStoreReaderWarnsInItsOwnWords) {
  const std::string named = HVXOTRNamedSessionTokenCreate(100, 0, "UTunDelivery_Default_Sync");
  EXPECT_EQ(HVXOTRSessionTokenCreate(300, 1), "hvxotr-300-1");
  EXPECT_EQ(named, "hvxotr-100-0-UTunDelivery_Default_Sync");
  EXPECT_EQ(HVXOTRConnectionIDFromToken(named), "UTunDelivery_Default_Sync");
  EXPECT_EQ(HVXOTRStoreTopicFromToken("hvxotr-300-1"), "hvxotr");
  EXPECT_EQ(HVXOTRStoreTopicFromToken("hvxotr-300"), std::nullopt);
  EXPECT_TRUE(log_->containsText("OTRStore: invalid OTR token hvxotr-300"));
  EXPECT_FALSE(log_->containsText("_topicFromToken"));
}

TEST(HVXOTRTokenComponentValueTable, SaturatesAtBothLimits) {
  // Leading spaces and one sign are accepted and parsing stops at the first non-digit, so "12x"
  // gives 12 while "- 5" gives 0. The lower limit is written as -2147483647 - 1 because the
  // literal 2147483648 does not fit a 32-bit int before the minus is applied.
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"", 0},          {"abc", 0},          {"12x", 12},       {"  42", 42},           {"+5", 5},
      {"-5", -5},       {"- 5", 0},          {"2147483647", 2147483647},                {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1},      {"-2147483649", -2147483647 - 1},         {"-99999999999999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(HVXOTRTokenComponentValue(c.text), c.value) << c.text;
}
