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

namespace {

using platform::PreferenceStore;
using platform::PreferenceWriteStage;
using Freshness = platform::PreferenceStore::Freshness;

constexpr const char* kDomain = "com.vexlo.hvx";

// Runs `body` in a forked child that is SIGKILLed as soon as `body` returns (the body may have
// it killed sooner). Waits for the child's end through a pipe that only the child holds open,
// at most 200 polls of 100 ms. Returns the wait status, or -1 when the child did not end.
int runInChildThenKill(const std::function<void()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    body();
    ::kill(::getpid(), SIGKILL);
    ::_exit(99);
  }
  ::close(fds[1]);
  bool ended = false;
  for (int polls = 0; polls < 200 && !ended; ++polls) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char byte;
    ended = ::read(fds[0], &byte, 1) <= 0;
  }
  ::close(fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return ended ? status : -1;
}

bool killedBySigkill(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

class PreferenceCrashTest : public ::testing::Test {
 protected:
  std::filesystem::path prefs() const { return temp_.path() / "prefs"; }
  std::shared_ptr<PreferenceStore> nextProcess() const { return PreferenceStore::open(prefs()); }

  prefs_test::TemporaryDirectory temp_;
};

TEST_F(PreferenceCrashTest, AWriteThatReturnedSurvivesSigkill) {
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
  const KilledStage cases[] = {
      {PreferenceWriteStage::TemporaryCreated, "old"},
      {PreferenceWriteStage::TemporaryPartlyWritten, "old"},
      {PreferenceWriteStage::TemporarySynced, "old"},
      {PreferenceWriteStage::Renamed, "new"},
  };
  for (const KilledStage& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    ASSERT_TRUE(nextProcess()->setValueForKey(kDomain, "k", hvx::Value("old")));
    const int status = runInChildThenKill([&] {
      auto store = PreferenceStore::open(prefs());
      if (!store) ::_exit(1);
      store->setWriteHookForTesting([&](PreferenceWriteStage stage) {
        if (stage == c.stage) ::kill(::getpid(), SIGKILL);
        return true;
      });
      store->setValueForKey(kDomain, "k", hvx::Value("new"));
      ::_exit(2);  // the hook should have killed it
    });
    ASSERT_TRUE(killedBySigkill(status)) << status;

    hvx::PlistDecodeResult file = hvx::XmlPlistReader::decode(prefs_test::readText(prefs() / "com.vexlo.hvx.plist"));
    ASSERT_TRUE(file) << "the domain file is whole: " << file.error;
    auto store = nextProcess();
    EXPECT_EQ(store->valueForKey(kDomain, "k", Freshness::Cached), hvx::Value(c.expected));
    ASSERT_TRUE(store->setValueForKey(kDomain, "k", hvx::Value("after")));
    EXPECT_FALSE(std::filesystem::exists(prefs() / "com.vexlo.hvx.plist.tmp")) << "the leftover is cleared";
  }
}

}  // namespace
