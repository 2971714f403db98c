// halvixd's "relay-test" control command through hvxctl: refused while relay testing is off;
// with it on, a callee's start makes a waiting link whose state hvxctl prints, and stop ends it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/prefs/PreferenceStore.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

// Starts a directory server and a push server, prepares one root for them and runs two daemons on
// it in turn. The first sees the root as prepared; the relay-test preferences are written between
// the two, so only the second has them at its start. That one then gets stop, begin, start, state,
// stop and state, and the order matters: the first stop must find nothing started, and each state
// is read after the command whose effect it shows.
TEST(RelayTestControlProcessTest, OffRefusedOnStartsACalleeLinkAndStopsIt) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  hvx::test::TemporaryDirectory scratch("hvx-e2e-relaytest-control");
  ASSERT_FALSE(scratch.path().empty());
  ASSERT_TRUE(hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes));
  {
    // The block ends this daemon's scope before the preferences change and the second daemon takes
    // over the same root.
    hvx::test::HalvixdDaemon off(scratch.path());
    ASSERT_TRUE(off.ready()) << off.process().output();
    const hvx::test::HvxctlRun refused = off.hvxctl({"relay-test", "state"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("relay testing is off"), std::string::npos) << refused.output;
  }
  {
    std::shared_ptr<platform::PreferenceStore> store = platform::PreferenceStore::open(scratch.path() / "prefs");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setValueForKey("com.vexlo.hvx", "HVXRelayTestEnabled", hvx::Value(true)));
    ASSERT_TRUE(store->setValueForKey("com.vexlo.hvx", "HVXInvitationRemoteParty", hvx::Value("+15550100002")));
    // Role 0 is what makes the later start log "as Callee"; a caller has 1.
    ASSERT_TRUE(store->setValueForKey("com.vexlo.hvx", "HVXInvitationRole", hvx::Value(0)));
  }
  hvx::test::HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  const hvx::test::HvxctlRun before = daemon.hvxctl({"relay-test", "stop"});
  EXPECT_NE(before.output.find("no relay test was started"), std::string::npos) << before.output;
  // "begin" is none of the three verbs, so the answer is the usage text.
  EXPECT_NE(daemon.hvxctl({"relay-test", "begin"}).output.find("usage: relay-test start|stop|state"), std::string::npos);

  const hvx::test::HvxctlRun started = daemon.hvxctl({"relay-test", "start"});
  ASSERT_EQ(started.exitCode, 0) << started.output << daemon.process().output();
  EXPECT_NE(daemon.waitForLineWith("Start relay test as Callee"), "") << daemon.process().output();
  const hvx::test::HvxctlRun state = daemon.hvxctl({"relay-test", "state"});
  EXPECT_EQ(state.exitCode, 0) << state.output;
  // Nobody calls this callee, so its link still stands at 0 with no packet received.
  EXPECT_NE(state.output.find("relay state 0"), std::string::npos) << state.output;
  EXPECT_NE(state.output.find("packetsReceived 0"), std::string::npos) << state.output;

  EXPECT_EQ(daemon.hvxctl({"relay-test", "stop"}).exitCode, 0);
  const std::string stopped = daemon.hvxctl({"relay-test", "state"}).output;
  // Either 7 or 8 counts as stopped, and state still answers after the stop.
  EXPECT_TRUE(stopped.find("relay state 7") != std::string::npos || stopped.find("relay state 8") != std::string::npos)
      << stopped;
}
