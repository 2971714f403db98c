/*
 * Kills a child process with SIGKILL after or during a preference write, then opens a new store in
 * the parent on the same directory and checks what it finds. The temporary directory is what the
 * two sides share, so a value the parent reads has come through the file system and not through
 * the child's cache. One test kills after the writes have returned, the other from inside the
 * write hook at a chosen stage.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/plist/XmlPlistReader.h"
#include "platform/prefs/PreferenceStore.h"
#include "tests/platform/prefs/PrefsTestSupport.h"
#include "tests/support/ForkedChild.h"

namespace {

using platform::PreferenceStore;
using platform::PreferenceWriteStage;
using Freshness = platform::PreferenceStore::Freshness;

constexpr const char* kDomain = "com.vexlo.hvx";

using hvx::test::killedBySigkill;
using hvx::test::runInChildThenKill;

class PreferenceCrashTest : public ::testing::Test {
 protected:
  std::filesystem::path prefs() const { return temp_.path() / "prefs"; }
  std::shared_ptr<PreferenceStore> nextProcess() const { return PreferenceStore::open(prefs()); }

  prefs_test::TemporaryDirectory temp_;
};

TEST_F(PreferenceCrashTest, AWriteThatReturnedSurvivesSigkill) {
  // A failed open or write exits with 1 before the kill, so the SIGKILL check on the status fails
  // instead of hiding it.
  const int status = runInChildThenKill([&] {
    auto store = PreferenceStore::open(prefs());
    if (!store || !store->setValueForKey(kDomain, "RegenerationDate", hvx::Value(745000000.0)) ||
        !store->setValues("com.vexlo.hvx.service.com.vexlo.torvik",
                          {{"Accounts", hvx::Value(hvx::ValueDictionary{{"u1", hvx::Value("a")}})}}, {})) {
      ::_exit(1);
    }
  });
  ASSERT_TRUE(killedBySigkill(status)) << status;
  auto store = nextProcess();
  EXPECT_EQ(store->valueForKey(kDomain, "RegenerationDate", Freshness::Cached), hvx::Value(745000000.0));
  EXPECT_EQ(store->keyList("com.vexlo.hvx.service.com.vexlo.torvik", Freshness::Cached),
            std::vector<std::string>{"Accounts"});
}

struct KilledStage {
  PreferenceWriteStage stage;
  const char* expected;  // what the next process reads
};

TEST_F(PreferenceCrashTest, AWriteKilledHalfWayLeavesTheOldOrTheNewFile) {
  // The rename is the dividing line: at the three stages before it the domain file still holds
  // "old", and once Renamed is reported it holds "new".
  const KilledStage cases[] = {
      {PreferenceWriteStage::TemporaryCreated, "old"},
      {PreferenceWriteStage::TemporaryPartlyWritten, "old"},
      {PreferenceWriteStage::TemporarySynced, "old"},
      {PreferenceWriteStage::Renamed, "new"},
  };
  for (const KilledStage& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    // Each round ends with "after" stored, so the old value has to be set again here.
    ASSERT_TRUE(nextProcess()->setValueForKey(kDomain, "k", hvx::Value("old")));
    const int status = runInChildThenKill([&] {
      auto store = PreferenceStore::open(prefs(), nullptr, [&](PreferenceWriteStage stage) {
        if (stage == c.stage) ::kill(::getpid(), SIGKILL);
        return true;
      });
      if (!store) ::_exit(1);
      store->setValueForKey(kDomain, "k", hvx::Value("new"));
      ::_exit(2);  // the hook should have killed it
    });
    ASSERT_TRUE(killedBySigkill(status)) << status;

    // Decoded directly, because a store would move a broken file aside and read the domain as
    // empty.
    hvx::PlistDecodeResult file = hvx::XmlPlistReader::decode(prefs_test::readText(prefs() / "com.vexlo.hvx.plist"));
    ASSERT_TRUE(file) << "the domain file is whole: " << file.error;
    auto store = nextProcess();
    EXPECT_EQ(store->valueForKey(kDomain, "k", Freshness::Cached), hvx::Value(c.expected));
    ASSERT_TRUE(store->setValueForKey(kDomain, "k", hvx::Value("after")));
    EXPECT_FALSE(std::filesystem::exists(prefs() / "com.vexlo.hvx.plist.tmp")) << "the leftover is cleared";
  }
}

}  // namespace
