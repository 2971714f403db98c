/*
 * Checks that states published here can be read by a separate process, and that a post made there
 * is heard here. runProgram() starts a helper on the notify directory under the temporary root and
 * returns what it printed, one state a line. Each run of the helper ends before the test goes on,
 * and the engine stands still meanwhile, so a post from it takes effect here only when the engine
 * next runs.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDaemonCapabilities.h"
#include "HVXAgent/core/HVXDevicePropertiesStateNotifier.h"
#include "platform/base/UniqueFd.h"
#include "platform/device/QLCarrierSettings.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// A status of 127 means that the child was started but could not execute the program.
struct ProgramRun {
  int status = -1;  // the exit status, or -1 when it could not be run or did not exit
  std::string output;
};

// Runs the notify program to its end (a few file reads or writes) and collects its output.
ProgramRun runProgram(const std::vector<std::string>& arguments) {
  ProgramRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  // Owned from here on, so that a failed fork closes both ends on return.
  hvx::UniqueFd readEnd(fds[0]);
  hvx::UniqueFd writeEnd(fds[1]);
  std::vector<char*> argv;
  std::string program = HVX_CAPABILITIES_NOTIFY_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  // Taken by reference, because argv keeps pointers into these strings until execv; pointers into
  // loop copies would dangle.
  for (std::string& argument : copies) argv.push_back(argument.data());
  // execv finds the end of the list by this null.
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return run;
  // The argument list was built before the fork, so the child only makes system calls. It leaves
  // with _exit so that the test's exit handlers and buffered output are not run a second time.
  if (pid == 0) {
    ::dup2(writeEnd.get(), STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The read below ends only when every write end is closed, so the parent has to give up its own
  // first.
  writeEnd.reset();
  char buffer[256];
  ssize_t n;
  while ((n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(n));
  int status = 0;
  // Waiting comes after the output has been read to its end, so a child with a full pipe cannot
  // get stuck. A child killed by a signal leaves the status at -1.
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

class CapabilitiesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ready()); }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  std::string notifyDirectory() const { return (root_.path() / "run" / "notify").string(); }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
};

TEST_F(CapabilitiesProcessTest, AnotherProcessReadsTheCarrierAndDeviceStates) {
  // Has to come before the shared instance is made, since that publishes the state at creation.
  ASSERT_TRUE(QLSetDomainBoolForKey(kQLCarrierSettingsDomain, "AllowQalmo", false));
  ASSERT_TRUE(HVXDaemonCapabilities::sharedInstance());
  // Installed before the first call of sharedInstance(), which is to return the daemon's real
  // notifier.
  hvx::Instances::installFactoryForTesting<HVXDevicePropertiesStateNotifier>(
      hvx::core::HVXDevicePropertiesStateNotifier::create);
  std::shared_ptr<HVXDevicePropertiesStateNotifier> notifier = HVXDevicePropertiesStateNotifier::sharedInstance();
  ASSERT_TRUE(notifier);
  notifier->setStateForPropertyDeviceUniqueID(kHVXDeviceStatePropertiesIsNearby | kHVXDeviceStatePropertiesIsConnected,
                                              kHVXDeviceStatePropertiesIsNearby | kHVXDeviceStatePropertiesIsConnected,
                                              "WATCH-1");

  ProgramRun run = runProgram({"read", notifyDirectory(),
                               QLUserScopedNotification(HVXDaemonCapabilities::kQalmoAllowedNotifyName),
                               std::string(HVXDeviceStateTokenPrefix) + "-WATCH-1"});
  ASSERT_EQ(run.status, 0);
  // States are printed in the order of the names: 0 for the carrier that does not allow it, then 3
  // for nearby and connected together.
  EXPECT_EQ(run.output, "0\n3\n");
}

TEST_F(CapabilitiesProcessTest, CarrierChangeFromAnotherProcessIsPublishedOneSecondLater) {
  ASSERT_TRUE(HVXDaemonCapabilities::sharedInstance());
  const std::string allowedName = QLUserScopedNotification(HVXDaemonCapabilities::kQalmoAllowedNotifyName);
  // The setting has not been written yet, and an absent one counts as allowed.
  ASSERT_EQ(runProgram({"read", notifyDirectory(), allowedName}).output, "1\n");
  ASSERT_TRUE(QLSetDomainBoolForKey(kQLCarrierSettingsDomain, "AllowQalmo", false));

  // -1 means that no timer is waiting, so the one seen below must come from the post.
  ASSERT_EQ(engine_.secondsUntilNextTask(), -1.0);
  ASSERT_EQ(runProgram({"post", notifyDirectory(), std::string(HVXDaemonCapabilities::kCarrierChangedNotifyName)}).status, 0);
  ASSERT_TRUE(engine_.runUntil([&] { return engine_.secondsUntilNextTask() > 0.5; }, 10.0))
      << "the other process's carrier change was not heard";
  // The change has been heard but the delay has not passed, so the old state still stands.
  EXPECT_EQ(runProgram({"read", notifyDirectory(), allowedName}).output, "1\n");
  engine_.advance(HVXDaemonCapabilities::kReevaluationDelaySeconds);
  EXPECT_EQ(runProgram({"read", notifyDirectory(), allowedName}).output, "0\n");
}

}  // namespace
