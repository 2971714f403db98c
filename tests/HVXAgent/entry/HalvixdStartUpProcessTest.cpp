#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/HVXNotificationNames.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/notify/NotifyFileName.h"
#include "platform/notify/NotifyStateDirectory.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/PacketPipeRoot.h"

namespace {

using hvx::test::ChildProcess;

bool hasLineEndingWith(const ChildProcess& child, const std::string& text) { return child.countLinesEndingWith(text) > 0; }

// The classes halvixd leaves without a factory on purpose (docs/formats.md, "Single instances"):
// none.
const std::set<std::string> kDeliberatelyAbsent = {};

// The classes named by "No factory installed for <type>, giving no instance" lines that are not
// deliberately absent.
std::set<std::string> unexpectedlyAbsent(const ChildProcess& child) {
  const std::string marker = "No factory installed for ";
  std::set<std::string> absent;
  for (const std::string& line : child.lines()) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const size_t start = at + marker.size();
    const std::string type = line.substr(start, line.find(',', start) - start);
    if (!kDeliberatelyAbsent.count(type)) absent.insert(type);
  }
  return absent;
}

// The real halvixd on a temporary root: it logs its launch, finishes the deferred step of its
// start-up (the endpoints open) and posts the launched notification afterwards.
TEST(HalvixdStartUp, ReachesTheEndOfTheDeferredStepAndPostsTheLaunchedNotification) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-start");
  ASSERT_FALSE(root.path().empty());
  const platform::NotifyStateDirectory notify(root.path() / "run" / "notify");
  const std::string launchedFile = *platform::NotifyFileName::forName(kHVXDaemonLaunchedDistNotification);

  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  EXPECT_TRUE(daemon.countLinesEndingWith("Opening up the grant MIG port") > 0) << daemon.output();

  // Posted three seconds after the deferred step: wait for it, within the child's bound.
  ASSERT_TRUE(daemon.waitUntil([&] { return notify.read(launchedFile).generation >= 1; })) << daemon.output();
  EXPECT_EQ(notify.read(launchedFile).generation, 1u);
  EXPECT_TRUE(hasLineEndingWith(daemon, "Done loading services")) << daemon.output();

  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
  EXPECT_EQ(unexpectedlyAbsent(daemon), std::set<std::string>()) << daemon.output();
}

// The HTTP stack (libcurl and the libraries it needs) is opened on its first use: a daemon that
// has started and loaded nothing over HTTP has none of it mapped.
TEST(HalvixdStartUp, LeavesTheHttpStackUnmappedUntilItsFirstUse) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-http-stack");
  ASSERT_FALSE(root.path().empty());
  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()},
                      ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  std::ifstream maps("/proc/" + std::to_string(daemon.pid()) + "/maps");
  ASSERT_TRUE(maps.is_open());
  std::vector<std::string> http;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libcurl") != std::string::npos) http.push_back(line);
  }
  EXPECT_EQ(http, std::vector<std::string>());
  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}

// The registration controller of the real halvixd publishes, at start, that the device is
// registered for no kind of service: each of the four feature states is set to 0 and posted
// under its user-scoped name.
TEST(HalvixdStartUp, PublishesTheFourFeatureStatesAtStart) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-features");
  ASSERT_FALSE(root.path().empty());
  const platform::NotifyStateDirectory notify(root.path() / "run" / "notify");
  std::vector<std::string> files;
  for (const char* name : {"kQalmoChangedNotification", "kScreenSharingChangedNotification",
                           "kPelluxChangedNotification", "kCallingChangedNotification"}) {
    files.push_back(*platform::NotifyFileName::forName(QLUserScopedNotification(name)));
  }

  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(std::filesystem::exists(notify.path() / file));
    EXPECT_EQ(notify.read(file).state, 0u);
    EXPECT_GE(notify.read(file).generation, 1u);
  }
  EXPECT_TRUE(daemon.countLinesEndingWith("Registration controller starting up (Linux 1.0 (1A100) Linux)") > 0)
      << daemon.output();

  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
}

// The credential store's own diagnostics are lines of the daemon's log: here the refusal of a
// store whose key file is damaged, met when the current-device identifier is read at start.
TEST(HalvixdStartUp, CredentialStoreDiagnosticsAreLogWarnings) {
  hvx::test::TemporaryDirectory root("hvx-halvixd-keychain");
  ASSERT_FALSE(root.path().empty());
  std::filesystem::create_directories(root.path() / "state");
  std::ofstream(root.path() / "state" / "credentials.key", std::ios::binary) << "damaged";

  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
  size_t warnings = 0;
  for (const std::string& line : daemon.lines()) {
    warnings += line.find(" Warning HVX:Keychain: cannot open the store") != std::string::npos;
  }
  EXPECT_GE(warnings, 1u) << daemon.output();
}

// The device heartbeat of the real halvixd removes, during start-up, the heartbeat date item an
// older heartbeat kept in the credential store.
TEST(HalvixdStartUp, RemovesTheOldDeviceHeartbeatItem) {
  hvx::test::TemporaryRoot root("hvx-halvixd-device-hbi");
  ASSERT_TRUE(root.ready());
  ASSERT_TRUE(QLSetKeychainData({0x01, 0x02}, "com.vexlo.hvx", "DeviceHBI", std::nullopt));
  ASSERT_TRUE(QLGetKeychainData(nullptr, "com.vexlo.hvx", "DeviceHBI", std::nullopt));

  ChildProcess daemon({HVX_HALVIXD, "--root", hvx::test::rootWithPacketPipes(root.path()).string()}, ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.waitForLineEndingWith("Now accepting query grants, setup complete")) << daemon.output();
  int32_t status = 0;
  EXPECT_FALSE(QLGetKeychainData(nullptr, "com.vexlo.hvx", "DeviceHBI", std::nullopt, &status));
  EXPECT_EQ(status, -25300) << daemon.output();

  daemon.deliver(SIGTERM);
  EXPECT_EQ(daemon.waitForExitCode(), 0) << daemon.output();
  hvx::Instances::resetForTesting();
}

}  // namespace
