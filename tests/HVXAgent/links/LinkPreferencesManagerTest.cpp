// The link preferences manager: which updates it takes, what it sums, and the reset.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/preferences/HVXLinkPreferencesManager.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// An argument left as nullopt leaves its key out of the dictionary instead of storing zero, so
// tests can tell a missing rate from a rate of 0.
ValueDictionary linkPrefs(std::optional<Value> packets, std::optional<Value> input = std::nullopt,
                          std::optional<Value> output = std::nullopt, const char* intent = nullptr) {
  ValueDictionary preferences;
  if (packets) preferences.set(HVXLinkPreferenceOptionPacketsPerSecondKey, *packets);
  if (input) preferences.set(HVXLinkPreferenceOptionInputBytesPerSecondKey, *input);
  if (output) preferences.set(HVXLinkPreferenceOptionOutputBytesPerSecondKey, *output);
  if (intent) preferences.set(HVXLinkPreferenceOptionIntent, Value(intent));
  return preferences;
}

// Dereferences both the lookup and the conversion unchecked, so the key must be present and
// readable as a uint64. The summed dictionary holds the three rate keys even when no service is
// known.
uint64_t linkPrefsSum(const ValueDictionary& summed, const char* key) { return *summed.find(key)->uint64Value(); }

class LinkPreferencesManagerTest : public ::testing::Test {
 public:
  hvx::links::HVXLinkPreferencesManager manager_;
  // Must stay declared before logScope_: members are initialised in declaration order, and
  // logScope_ is built from this pointer.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
};

}  // namespace

TEST_F(LinkPreferencesManagerTest, RatesOfEveryServiceAddUpAndOneForcedIntentIsKept) {
  manager_.updateServiceWithPreferences(
      "a", linkPrefs(Value(int64_t{100}), Value(int64_t{10}), Value(int64_t{1}), "forceBTClassic"));
  // Rates add up to 100 + 150 = 250, 10 + 20 = 30 and 1 + 2 = 3. The intent text given here does
  // not reach the sum; the one from "a" does.
  manager_.updateServiceWithPreferences(
      "b", linkPrefs(Value(int64_t{150}), Value(int64_t{20}), Value(int64_t{2}), "somethingElse"));
  manager_.updateServiceWithPreferences("c", linkPrefs(std::nullopt));  // no rates: zeros
  const ValueDictionary summed = manager_.accumulativePreferencesForAllServices();
  EXPECT_EQ(linkPrefsSum(summed, HVXLinkPreferenceOptionPacketsPerSecondKey), 250u);
  EXPECT_EQ(linkPrefsSum(summed, HVXLinkPreferenceOptionInputBytesPerSecondKey), 30u);
  EXPECT_EQ(linkPrefsSum(summed, HVXLinkPreferenceOptionOutputBytesPerSecondKey), 3u);
  EXPECT_EQ(*summed.find(HVXLinkPreferenceOptionIntent)->stringValue(), "forceBTClassic");
  // Three rates and the intent, with nothing else carried over from the services.
  EXPECT_EQ(summed.size(), 4u);
  EXPECT_TRUE(log_->containsText("SetLinkPreferences for service: a, preferences: "));
  // Only another intent text: no intent.
  manager_.updateServiceWithPreferences("a", linkPrefs(Value(int64_t{100})));
  // The second update for "a" replaced its whole dictionary and did not merge into it, so its
  // earlier intent is gone and only the text from "b" is left, which does not count.
  EXPECT_FALSE(manager_.accumulativePreferencesForAllServices().contains(HVXLinkPreferenceOptionIntent));
}

// Each case first stores a rate of 7 for "svc", then tries one update. A refused update must leave
// the 7 in place, while an accepted one must replace it.
TEST_F(LinkPreferencesManagerTest, UpdatesWithUnusableRatesAreRefusedAndChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string service;
    ValueDictionary preferences;
    bool accepted;
    const char* logged;  // a line the refusal logs; none for a silent one
  };
  // The limits matter because a rate is a 32-bit count: 4294967301 is 2^32 + 5 and would turn into
  // 5 if it were simply cut to 32 bits. The negative check has its own log text, and a missing
  // service name is refused without that log line.
  const Case cases[] = {
      {"a negative input rate", "svc", linkPrefs(Value(int64_t{5}), Value(int64_t{-1})), false, "with negative values"},
      {"a negative double", "svc", linkPrefs(Value(-0.5)), false, "with negative values"},
      {"no service", "", linkPrefs(Value(int64_t{5})), false, nullptr},
      {"2^32+5 is not 5", "svc", linkPrefs(Value(int64_t{4294967301})), false,
       "with rates that are not numbers of 0 to 4294967295"},
      {"1e20", "svc", linkPrefs(std::nullopt, std::nullopt, Value(1e20)), false,
       "with rates that are not numbers of 0 to 4294967295"},
      {"NaN", "svc", linkPrefs(Value(nan)), false, "with rates that are not numbers of 0 to 4294967295"},
      {"a text", "svc", linkPrefs(Value("100")), false, "with rates that are not numbers of 0 to 4294967295"},
      {"a boolean", "svc", linkPrefs(Value(true)), false, "with rates that are not numbers of 0 to 4294967295"},
      {"above 2^63", "svc", linkPrefs(Value(uint64_t{1} << 63)), false,
       "with rates that are not numbers of 0 to 4294967295"},
      {"2^32-1 is the largest", "svc", linkPrefs(Value(int64_t{4294967295})), true, nullptr},
      {"a fraction is taken whole", "svc", linkPrefs(Value(12.7)), true, nullptr},
      {"zero", "svc", linkPrefs(Value(int64_t{0})), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager for each case, so that an update accepted in one case cannot be the stored value
    // seen in the next.
    hvx::links::HVXLinkPreferencesManager manager;
    const ValueDictionary earlier = linkPrefs(Value(int64_t{7}));
    manager.updateServiceWithPreferences("svc", earlier);
    // Drops what the first update logged, so the checks below see only lines from the update under
    // test.
    log_->clear();
    manager.updateServiceWithPreferences(c.service, c.preferences);
    // Looks at "svc" even in the case with an empty service name, where it shows that the refusal
    // did not touch another service. Accepted preferences are compared as given, so 12.7 is stored
    // unrounded.
    EXPECT_EQ(manager.preferencesForService("svc"),
              std::optional<ValueDictionary>(c.accepted ? c.preferences : earlier));
    if (c.logged) {
      EXPECT_TRUE(log_->containsText(std::string("Cannot update preferences for service: svc ") + c.logged));
    } else if (!c.accepted) {
      EXPECT_FALSE(log_->containsText("Cannot update preferences"));
    }
  }
  // The fraction is dropped when the sum is made, not when the update is stored: 12.7 is kept but
  // counts as 12, not 13.
  hvx::links::HVXLinkPreferencesManager fraction;
  fraction.updateServiceWithPreferences("svc", linkPrefs(Value(12.7)));
  EXPECT_EQ(linkPrefsSum(fraction.accumulativePreferencesForAllServices(), HVXLinkPreferenceOptionPacketsPerSecondKey),
            12u);
}

TEST_F(LinkPreferencesManagerTest, SumsWrapModulo2To32) {
  // 4294967295 + 2 is 2^32 + 1, which leaves 1. Each rate alone is within the accepted range; only
  // the total goes past 32 bits.
  manager_.updateServiceWithPreferences("a", linkPrefs(Value(int64_t{4294967295})));
  manager_.updateServiceWithPreferences("b", linkPrefs(Value(int64_t{2})));
  EXPECT_EQ(linkPrefsSum(manager_.accumulativePreferencesForAllServices(), HVXLinkPreferenceOptionPacketsPerSecondKey),
            1u);
}

TEST_F(LinkPreferencesManagerTest, AResetKeepsEveryServiceWithZeroRatesNoIntentAndItsOtherKeys) {
  // With no service at all the sum still has its three rate keys, each zero, and no intent key.
  EXPECT_EQ(manager_.accumulativePreferencesForAllServices(),
            (ValueDictionary{{HVXLinkPreferenceOptionPacketsPerSecondKey, Value(uint64_t{0})},
                             {HVXLinkPreferenceOptionInputBytesPerSecondKey, Value(uint64_t{0})},
                             {HVXLinkPreferenceOptionOutputBytesPerSecondKey, Value(uint64_t{0})}}));
  ValueDictionary withLinkType = linkPrefs(Value(int64_t{9}), std::nullopt, std::nullopt, "forceBTClassic");
  // This key is neither a rate nor the intent, so the reset must leave it alone.
  withLinkType.set(HVXLinkPreferenceOptionLinkTypeKey, Value("bt"));
  manager_.updateServiceWithPreferences("a", withLinkType);
  manager_.updateServiceWithPreferences("b", linkPrefs(Value(int64_t{3})));
  // Taken before the reset, to compare with the original dictionary afterwards.
  const std::optional<ValueDictionary> handedOut = manager_.preferencesForService("a");
  manager_.resetPreferencesForAllServices();
  EXPECT_TRUE(log_->containsText("Resetting preferences for all services"));
  for (const char* service : {"a", "b"}) {
    SCOPED_TRACE(service);
    const std::optional<ValueDictionary> reset = manager_.preferencesForService(service);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->find(HVXLinkPreferenceOptionPacketsPerSecondKey)->int64Value(), 0);
    // Service "b" never gave an output rate, so finding one here shows that the reset writes the
    // rate keys even where they were absent.
    EXPECT_EQ(reset->find(HVXLinkPreferenceOptionOutputBytesPerSecondKey)->int64Value(), 0);
    EXPECT_FALSE(reset->contains(HVXLinkPreferenceOptionIntent));
  }
  EXPECT_EQ(*manager_.preferencesForService("a")->find(HVXLinkPreferenceOptionLinkTypeKey)->stringValue(), "bt");
  EXPECT_EQ(handedOut, std::optional<ValueDictionary>(withLinkType));  // a copy handed out stays as it was
  const ValueDictionary summed = manager_.accumulativePreferencesForAllServices();
  EXPECT_EQ(linkPrefsSum(summed, HVXLinkPreferenceOptionPacketsPerSecondKey), 0u);
  EXPECT_FALSE(summed.contains(HVXLinkPreferenceOptionIntent));
  // An unknown service gives nullopt, not an empty dictionary, and the reset does not create
  // entries for it.
  EXPECT_EQ(manager_.preferencesForService("never"), std::nullopt);
}
