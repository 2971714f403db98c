#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "platform/foundation/HVXNotificationNames.h"
#include "platform/notify/NotifyFileName.h"
#include "platform/notify/NotifyStateDirectory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::test::ChildProcess;

bool hasLineEndingWith(const ChildProcess& child, const std::string& text) { return child.countLinesEndingWith(text) > 0; }

// The real halvixd on a temporary root: it logs its launch, finishes the deferred step of its
// start-up (the endpoints open) and posts the launched notification afterwards.
TEST(HalvixdStartUp, ReachesTheEndOfTheDeferredStepAndPostsTheLaunchedNotification) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-start");
  ASSERT_FALSE(root.path().empty());
  const platform::NotifyStateDirectory notify(root.path() / "run" / "notify");
  const std::string launchedFile = *platform::NotifyFileName::forName(kHVXDaemonLaunchedDistNotification);

  ChildProcess daemon({HVX_HALVIXD, "--root", root.path().string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  EXPECT_TRUE(daemon.countLinesEndingWith("Opening up the grant MIG port") > 0) << daemon.output();

  // Posted three seconds after the deferred step: wait for it, within the child's bound.
  ASSERT_TRUE(daemon.waitUntil([&] { return notify.read(launchedFile).generation >= 1; })) << daemon.output();
  EXPECT_EQ(notify.read(launchedFile).generation, 1u);
  EXPECT_TRUE(hasLineEndingWith(daemon, "Done loading services")) << daemon.output();

  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}

}  // namespace
