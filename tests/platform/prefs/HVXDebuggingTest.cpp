/*
 * Checks the debugging overrides by writing preferences through a store and reading them back
 * through free functions. Those functions take no arguments, so the fixture installs its store as
 * the shared one and they find the values the test has just set. A switch is on only for a stored
 * bool of true, a number that is absent or refused reads as 0, and a change to the file's mode or
 * contents must show at the next call.
 */
#include "platform/prefs/HVXDebugging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "platform/prefs/SharedPreferenceStore.h"
#include "tests/platform/prefs/PrefsTestSupport.h"

namespace {

using platform::PreferenceStore;
using platform::SharedPreferenceStore;

class HVXDebuggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = PreferenceStore::open(root_.path() / "prefs");
    ASSERT_NE(store_, nullptr);
    // Installing comes last because a failed ASSERT returns from SetUp, so a null store never gets
    // this far.
    SharedPreferenceStore::install(store_);
  }
  // The installed store is process-wide state; taking it out here keeps one test's values from
  // reaching the next.
  void TearDown() override { SharedPreferenceStore::install(nullptr); }

  void set(const std::string& key, hvx::Value value) {
    ASSERT_TRUE(store_->setValueForKey(kHVXDebuggingPreferencesDomain, key, value));
  }
  // Must name the file the store writes for kHVXDebuggingPreferencesDomain, because the mode test
  // changes that file behind the store's back.
  std::filesystem::path file() const { return root_.path() / "prefs" / "com.vexlo.registration.plist"; }

  prefs_test::TemporaryRoot root_;
  std::shared_ptr<PreferenceStore> store_;
};

struct SwitchCase {
  const char* key;
  std::function<bool()> read;
};

const SwitchCase kSwitches[] = {
    {"FakeIdentityRegeneration", HVXDebuggingFakeIdentityRegeneration},
    {"ForcePhoneRepairTimer", HVXDebuggingShouldForcePhoneRepairTimer},
    {"FakePhoneNumberChallenge", HVXDebuggingShouldFakePhoneNumberChallenge},
    {"FakeEmailChallenge", HVXDebuggingShouldFakeEmailChallenge},
    {"OverrideGDRResponseCode", HVXDebuggingShouldOverrideGDRResponseCode},
    {"FakeBadSIM", HVXDebuggingShouldFakeBadSIM},
    {"FakeSMSCharge", HVXDebuggingShouldFakeSMSCharge},
};

TEST_F(HVXDebuggingTest, EachSwitchReadsItsOwnKeyAndIsOffByDefault) {
  for (const SwitchCase& s : kSwitches) {
    SCOPED_TRACE(s.key);
    EXPECT_FALSE(s.read());
    set(s.key, hvx::Value(true));
    EXPECT_TRUE(s.read());
    // With one switch on, the other six must stay off, which catches a function wired to a
    // neighbour's key.
    for (const SwitchCase& other : kSwitches) {
      // The string_view makes this compare characters; two plain char pointers would compare
      // addresses.
      if (std::string_view(other.key) != s.key) {
        EXPECT_FALSE(other.read()) << other.key;
      }
    }
    set(s.key, hvx::Value(int64_t{1}));
    EXPECT_FALSE(s.read()) << "an integer is not a bool";
    // Removing the key puts the switch back to absent, so the next round starts with all of them
    // off.
    ASSERT_TRUE(store_->setValueForKey(kHVXDebuggingPreferencesDomain, s.key, std::nullopt));
  }
}

TEST_F(HVXDebuggingTest, TheNumbersTakeTheirKeysAndRefuseNonsense) {
  EXPECT_EQ(HVXDebuggingPhoneRepairTimerOverride(), 0);
  EXPECT_EQ(HVXDebuggingGDRReponseCodeOverride(), 0);
  set("PhoneRepairTimerOverride", hvx::Value(90.5));
  set("GDRResponseCodeOverride", hvx::Value(int64_t{5032}));
  EXPECT_EQ(HVXDebuggingPhoneRepairTimerOverride(), 90.5);
  EXPECT_EQ(HVXDebuggingGDRReponseCodeOverride(), 5032);

  set("PhoneRepairTimerOverride", hvx::Value(int64_t{600}));
  EXPECT_EQ(HVXDebuggingPhoneRepairTimerOverride(), 600) << "whole seconds serve";
  // The override was 600 just before, so reading 0 shows that the bad value is refused and that
  // the earlier one is not kept.
  for (const hvx::Value& nonsense : {hvx::Value(-1.0), hvx::Value(std::numeric_limits<double>::infinity()),
                                     hvx::Value(std::numeric_limits<double>::quiet_NaN()), hvx::Value("600")}) {
    set("PhoneRepairTimerOverride", nonsense);
    EXPECT_EQ(HVXDebuggingPhoneRepairTimerOverride(), 0) << nonsense.description();
  }
  set("GDRResponseCodeOverride", hvx::Value(3.0));
  // 3.0 is whole but stored as a double, and the response code takes only an integer. The timer is
  // laxer and takes both kinds.
  EXPECT_EQ(HVXDebuggingGDRReponseCodeOverride(), 0);
}

TEST_F(HVXDebuggingTest, AFileOthersCanWriteSwitchesEveryOverrideOff) {
  set("FakeSMSCharge", hvx::Value(true));
  set("GDRResponseCodeOverride", hvx::Value(int64_t{5032}));
  // 0620 is 0600 plus the group's write bit. Both values stay in the file, yet they read as unset
  // until the mode is put back.
  ASSERT_EQ(::chmod(file().c_str(), 0620), 0);
  EXPECT_FALSE(HVXDebuggingShouldFakeSMSCharge());
  EXPECT_EQ(HVXDebuggingGDRReponseCodeOverride(), 0);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_TRUE(HVXDebuggingShouldFakeSMSCharge()) << "the change of mode is seen at the next call";
  EXPECT_EQ(HVXDebuggingGDRReponseCodeOverride(), 5032);
}

TEST_F(HVXDebuggingTest, AChangeByAnotherProcessIsSeenAtTheNextCall) {
  EXPECT_FALSE(HVXDebuggingShouldFakeBadSIM());
  // This second store has its own cache, so the installed store can learn of the write only from
  // the file.
  ASSERT_TRUE(PreferenceStore::open(root_.path() / "prefs")
                  ->setValueForKey(kHVXDebuggingPreferencesDomain, "FakeBadSIM", hvx::Value(true)));
  EXPECT_TRUE(HVXDebuggingShouldFakeBadSIM());
}

}  // namespace
