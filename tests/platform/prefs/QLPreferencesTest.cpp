/*
 * Exercises the QL... functions against real preference files under a temporary directory. The
 * functions work through one process-wide shared store, which the fixture installs before each
 * test and drops afterwards, together with the process-wide application domain. Writes made
 * through a second store on the same directory show which reads use the cache and which look at
 * the file again. Deferred synchronization is driven by a test engine, whose clock moves only when
 * a test advances it. The last tests leave the store uninstalled and check how it is made on first
 * use.
 */
#include "platform/prefs/QLPreferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/prefs/PrefsTestSupport.h"

namespace {

using platform::PreferenceStore;
using platform::SharedPreferenceStore;
using Freshness = platform::PreferenceStore::Freshness;

// The QL... functions over a store on a temporary root; `other()` is a second process's view.
class QLPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = PreferenceStore::open(root_.path() / "prefs");
    ASSERT_NE(store_, nullptr);
    SharedPreferenceStore::install(store_);
  }
  void TearDown() override {
    // Both settings outlive the fixture. A store left installed would keep pointing at this test's
    // directory, and a renamed application domain would send the next test's app functions to
    // another file.
    SharedPreferenceStore::install(nullptr);
    SharedPreferenceStore::setApplicationDomain(platform::kDaemonPreferencesDomain);
  }
  // Each call opens a separate store, so nothing that store_ holds in memory is visible through
  // it.
  std::shared_ptr<PreferenceStore> other() const { return PreferenceStore::open(root_.path() / "prefs"); }

  // Members are destroyed in reverse order: the fixture's reference to the store goes first, then
  // the directory, and the engine last.
  platform::TestEngine engine_;
  prefs_test::TemporaryRoot root_;
  std::shared_ptr<PreferenceStore> store_;
};

TEST_F(QLPreferencesTest, AppFunctionsUseTheDaemonsDomain) {
  EXPECT_FALSE(QLGetAppBoolForKey("RegeneratedIdentity"));
  // An absent key gives false from the bool function and an empty result from the untyped one.
  EXPECT_FALSE(QLGetAppValueForKey("RegenerationDate"));
  ASSERT_TRUE(QLSetAppBoolForKey("RegeneratedIdentity", true));
  ASSERT_TRUE(QLSetAppValueForKey("RegenerationDate", hvx::Value(745000000.0)));
  ASSERT_TRUE(QLSetAppIntForKey("TotalRepairCount", 4));

  EXPECT_TRUE(QLGetAppBoolForKey("RegeneratedIdentity"));
  EXPECT_EQ(QLGetAppIntForKey("TotalRepairCount"), 4);
  // Reading by explicit domain name proves where the app functions wrote. The domain also names
  // the file: com.vexlo.hvx becomes com.vexlo.hvx.plist.
  EXPECT_EQ(QLGetDomainValueForKey("com.vexlo.hvx", "RegenerationDate"), hvx::Value(745000000.0));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "prefs" / "com.vexlo.hvx.plist"));

  ASSERT_TRUE(QLRemoveAppValueForKey("RegenerationDate"));
  EXPECT_FALSE(other()->valueForKey("com.vexlo.hvx", "RegenerationDate", Freshness::Cached));
}

TEST_F(QLPreferencesTest, AProgramMayNameItsOwnApplicationDomain) {
  SharedPreferenceStore::setApplicationDomain("com.vexlo.hvx.credentials");
  ASSERT_TRUE(QLSetAppBoolForKey("k", true));
  EXPECT_TRUE(QLGetDomainBoolForKey("com.vexlo.hvx.credentials", "k"));
  // The daemon's domain must stay untouched, or two programs would share their settings.
  EXPECT_FALSE(QLGetDomainBoolForKey("com.vexlo.hvx", "k"));
}

// A stored value read through the typed functions of another kind.
struct KindCase {
  const char* what;
  hvx::Value stored;
  // Expected from the plain and the cached bool function, where a misfit gives false.
  bool asBool;
  // Expected from the plain and the cached integer function, where a misfit gives 0.
  int64_t asInt;
};

TEST_F(QLPreferencesTest, AValueOfTheWrongKindReadsAsAbsent) {
  // Kinds are not converted into each other: integer 1 is not true, real 3.0 is not 3 and the
  // string "7" is not 7. The largest uint64_t is an integer, but it does not fit int64_t, so it
  // reads as 0 instead of wrapping to -1.
  const KindCase cases[] = {
      {"bool true", hvx::Value(true), true, 0},
      {"integer 1", hvx::Value(int64_t{1}), false, 1},
      {"negative integer", hvx::Value(int64_t{-5}), false, -5},
      {"integer above 2^63-1", hvx::Value(std::numeric_limits<uint64_t>::max()), false, 0},
      {"real 3.0", hvx::Value(3.0), false, 0},
      {"string YES", hvx::Value("YES"), false, 0},
      {"string 7", hvx::Value("7"), false, 0},
      {"date", hvx::Value(hvx::Date{1.0}), false, 0},
      {"array", hvx::Value(hvx::Value::Array{hvx::Value(true)}), false, 0},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(QLSetDomainValueForKey("com.vexlo.conference", "k", c.stored));
    EXPECT_EQ(QLGetDomainBoolForKey("com.vexlo.conference", "k"), c.asBool);
    EXPECT_EQ(QLGetCachedDomainBoolForKey("com.vexlo.conference", "k"), c.asBool);
    // With true as the default a misfit shows up as true. The stored integer 1 gives false from
    // the plain function above and true here.
    EXPECT_EQ(QLGetDomainBoolForKeyWithDefaultValue("com.vexlo.conference", "k", true), c.stored.boolValue().value_or(true));
    EXPECT_EQ(QLGetDomainIntForKey("com.vexlo.conference", "k"), c.asInt);
    EXPECT_EQ(QLGetCachedDomainIntForKey("com.vexlo.conference", "k"), c.asInt);
    EXPECT_EQ(QLGetDomainValueForKey("com.vexlo.conference", "k"), c.stored) << "the untyped read gives it as stored";
  }
}

TEST_F(QLPreferencesTest, TheDefaultAppliesOnlyToAnAbsentOrMisfitValue) {
  // Nothing is stored yet, so the same call with either default must hand that default back.
  EXPECT_TRUE(QLGetDomainBoolForKeyWithDefaultValue("com.vexlo.carrier", "AllowQalmo", true));
  EXPECT_FALSE(QLGetDomainBoolForKeyWithDefaultValue("com.vexlo.carrier", "AllowQalmo", false));
  ASSERT_TRUE(QLSetDomainBoolForKey("com.vexlo.carrier", "AllowQalmo", false));
  // A stored false counts as a value, so the default of true must not replace it.
  EXPECT_FALSE(QLGetDomainBoolForKeyWithDefaultValue("com.vexlo.carrier", "AllowQalmo", true));
}

TEST_F(QLPreferencesTest, CachedReadsIgnoreAnotherWriterUntilTheDomainIsSynchronized) {
  ASSERT_TRUE(QLSetDomainIntForKey("com.vexlo.conference", "TotalSMSAttempts", 1));
  ASSERT_TRUE(other()->setValueForKey("com.vexlo.conference", "TotalSMSAttempts", hvx::Value(int64_t{5})));
  // The cache still holds the 1 written through this store, although the file already says 5. The
  // plain read on the next line goes past the cache.
  EXPECT_EQ(QLGetCachedDomainIntForKey("com.vexlo.conference", "TotalSMSAttempts"), 1);
  EXPECT_EQ(QLGetDomainIntForKey("com.vexlo.conference", "TotalSMSAttempts"), 5);

  // Uses a third value because the plain read may already have brought 5 into the cache. A cached
  // 6 can then come only from the synchronization.
  ASSERT_TRUE(other()->setValueForKey("com.vexlo.conference", "TotalSMSAttempts", hvx::Value(int64_t{6})));
  EXPECT_TRUE(QLSyncronizeDomainPreferences("com.vexlo.conference"));
  EXPECT_EQ(QLGetCachedDomainIntForKey("com.vexlo.conference", "TotalSMSAttempts"), 6);
}

TEST_F(QLPreferencesTest, SynchronizingLaterRunsOnceOnTheMainQueue) {
  ASSERT_TRUE(QLSetAppBoolForKey("DisableOTR", false));
  ASSERT_TRUE(other()->setValueForKey("com.vexlo.hvx", "DisableOTR", hvx::Value(true)));
  QLSyncronizeAppPreferencesLater();
  QLSyncronizeAppPreferencesLater();
  QLSyncronizeAppPreferencesLater();
  // The app functions answer from the cache: the file says true by now, yet they still give the
  // false set through this store.
  EXPECT_FALSE(QLGetAppBoolForKey("DisableOTR")) << "nothing re-read before the main queue runs";
  EXPECT_EQ(engine_.runReady(), 1u);
  EXPECT_TRUE(QLGetAppBoolForKey("DisableOTR"));

  ASSERT_TRUE(other()->setValueForKey("com.vexlo.hvx", "DisableOTR", hvx::Value(false)));
  // Half a second after the first run, so the run requested next is due after another half second.
  engine_.advance(0.5);
  QLSyncronizeAppPreferencesLater();
  QLSyncronizeAppPreferencesLater();
  EXPECT_EQ(engine_.runReady(), 0u) << "within a second of the last run, the next one waits";
  EXPECT_TRUE(QLGetAppBoolForKey("DisableOTR"));
  // Advancing runs the task that falls due. The stored false appears without a call to runReady,
  // which afterwards finds nothing left.
  engine_.advance(0.5);
  EXPECT_FALSE(QLGetAppBoolForKey("DisableOTR")) << "one run for both calls, a second after the first run";
  EXPECT_EQ(engine_.runReady(), 0u);

  engine_.advance(5);
  QLSyncronizeAppPreferencesLater();
  EXPECT_EQ(engine_.runReady(), 1u) << "a call long after the last run schedules one at once";
}

// Uses no fixture, because the engine has to end in the middle of the test. The note that a run is
// pending outlives the engine; if the dropped task left it set, the later call would join a task
// that can't run, and runReady would give 0.
TEST(QLPreferencesLaterTest, ADroppedDeferredSynchronizationDoesNotBlockTheNext) {
  prefs_test::TemporaryRoot root;
  SharedPreferenceStore::install(PreferenceStore::open(root.path() / "prefs"));
  {
    platform::TestEngine dropped;
    QLSyncronizeAppPreferencesLater();
  }  // the engine goes away with the task unrun
  platform::TestEngine engine;
  QLSyncronizeAppPreferencesLater();
  EXPECT_EQ(engine.runReady(), 1u);
  SharedPreferenceStore::install(nullptr);
}

TEST_F(QLPreferencesTest, KeyListsAndCopiesOfSeveralKeys) {
  const std::string domain = "com.vexlo.hvx.service.com.vexlo.torvik";
  EXPECT_TRUE(QLCopyDomainKeyList(domain).empty());
  // The first list holds values to store, the second names keys to remove.
  ASSERT_TRUE(QLSetDomainValues(domain,
                                {{"Accounts", hvx::Value(hvx::ValueDictionary{{"u1", hvx::Value("a")}})},
                                 {"EnabledAccounts", hvx::Value(hvx::Value::Array{hvx::Value("u1")})}},
                                {}));
  EXPECT_EQ(QLCopyDomainKeyList(domain), (std::vector<std::string>{"Accounts", "EnabledAccounts"}));
  EXPECT_EQ(QLCopyDomainValues(domain).size(), 2u);
  // A key without a value is left out of the copy, so two requested keys give one entry.
  hvx::ValueDictionary some = QLCopyDomainValuesForKeys(domain, {"EnabledAccounts", "Missing"});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(*some.find("EnabledAccounts"), hvx::Value(hvx::Value::Array{hvx::Value("u1")}));

  ASSERT_TRUE(QLSetDomainValues(domain, {}, {"Accounts", "EnabledAccounts"}));
  EXPECT_TRUE(QLCopyDomainKeyList(domain).empty());
}

TEST_F(QLPreferencesTest, RefusedWritesAnswerFalse) {
  // The domain becomes part of a file name, so a domain with a slash could reach outside the prefs
  // directory.
  EXPECT_FALSE(QLSetDomainBoolForKey("../outside", "k", true));
  EXPECT_FALSE(QLSetDomainValueForKey("com.vexlo.hvx", "k", hvx::Value(hvx::Uid{1})));
  EXPECT_FALSE(QLSyncronizeDomainPreferences("a/b"));
  // The refused write must leave nothing behind under its key.
  EXPECT_FALSE(QLGetDomainValueForKey("com.vexlo.hvx", "k"));
}

TEST(SharedPreferenceStoreTest, TheStoreIsMadeOnTheRootOfItsFirstUseUntilReleased) {
  // Releases what an earlier test may have left, so that the write below is the first use and
  // makes the store.
  SharedPreferenceStore::install(nullptr);
  {
    prefs_test::TemporaryRoot first;
    ASSERT_TRUE(QLSetAppBoolForKey("k", true));
    EXPECT_TRUE(std::filesystem::exists(first.path() / "prefs" / "com.vexlo.hvx.plist"));
    EXPECT_EQ(SharedPreferenceStore::get(), SharedPreferenceStore::get());
  }
  prefs_test::TemporaryRoot second;
  // The shared store still belongs to the first directory, which is gone. Without this release the
  // calls below would keep using it.
  SharedPreferenceStore::install(nullptr);
  EXPECT_FALSE(QLGetAppBoolForKey("k")) << "a new root starts empty";
  ASSERT_TRUE(QLSetAppBoolForKey("k", true));
  EXPECT_TRUE(std::filesystem::exists(second.path() / "prefs" / "com.vexlo.hvx.plist"));
  SharedPreferenceStore::install(nullptr);
}

TEST(SharedPreferenceStoreTest, WithoutARootReadsAreAbsentAndWritesFail) {
  SharedPreferenceStore::install(nullptr);
  // The root is process-wide, so it is kept here and put back at the end for later tests.
  const std::filesystem::path previous = platform::RootDirectory::current();
  platform::RootDirectory::setCurrent({});
  // Must exist before the first use, since that is when the missing root is logged.
  prefs_test::LogCapture log;
  EXPECT_FALSE(QLSetAppBoolForKey("k", true));
  EXPECT_FALSE(QLGetAppBoolForKey("k"));
  EXPECT_TRUE(log.contains("No root directory set"));
  platform::RootDirectory::setCurrent(previous);
  SharedPreferenceStore::install(nullptr);  // forgets the refusal
}

}  // namespace
