#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/HVXEntitlements.h"
#include "platform/value/ValueDictionary.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::test::ChildProcess;
using hvx::test::HalvixdDaemon;

// A root whose device has no usable Wi-Fi and whose policy lets hvxctl ask the query endpoint.
void prepareRoot(const std::filesystem::path& root) {
  ValueDictionary device;
  device.set("isWiFiUsable", Value(false));
  ASSERT_TRUE(hvx::test::writeConfDictionary(root / "conf" / "device.plist", device));
  ValueDictionary granted;
  granted.set(std::string(kHVXIDQueryCacheEntitlement), Value(true));
  ValueDictionary perUid;
  perUid.set("*", Value(granted));
  ValueDictionary policy;
  policy.set(std::filesystem::canonical(HVX_HVXCTL).string(), Value(perUid));
  const std::filesystem::path policyFile = root / "conf" / "entitlements.plist";
  ASSERT_TRUE(hvx::test::writeConfDictionary(policyFile, policy));
  ::chmod(policyFile.c_str(), 0644);
}

// hvxctl id-status and phone-call against a daemon without any account: the request reaches the
// query endpoint and is answered (without a status, which needs a registered account); during a
// phone call without usable Wi-Fi the request is held and answered once the call ends.
TEST(HalvixdIDStatus, HvxctlAsksTheQueryEndpointAndWaitsOutACall) {
  hvx::test::TemporaryRoot root("hvx-halvixd-id-status");
  ASSERT_TRUE(root.ready());
  prepareRoot(root.path());
  HalvixdDaemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  struct Refusal {
    std::vector<std::string> arguments;
    int exitCode;
  };
  for (const Refusal& refusal : std::vector<Refusal>{{{"id-status"}, 2},
                                                     {{"id-status", "com.vexlo.torvik"}, 2},
                                                     {{"phone-call"}, 1},
                                                     {{"phone-call", "maybe"}, 1},
                                                     {{"phone-call", "on", "off"}, 1}}) {
    const hvx::test::HvxctlRun run = daemon.hvxctl(refusal.arguments);
    EXPECT_EQ(run.exitCode, refusal.exitCode) << refusal.arguments.size() << " " << run.output;
  }

  // Not on a call: the query runs at once, and with no account there is no status to print.
  hvx::test::HvxctlRun run = daemon.hvxctl({"id-status", "com.vexlo.torvik", "tel:+15550002"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("the daemon gave no status"), std::string::npos) << run.output;
  EXPECT_FALSE(daemon.waitForLineWith("processing query immediately (On call: NO").empty());

  run = daemon.hvxctl({"phone-call", "on"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "on a call\n");
  run = daemon.hvxctl({"phone-call", "on"});
  EXPECT_EQ(run.output, "on a call (unchanged)\n");

  ChildProcess held({HVX_HVXCTL, "--root", root.path().string(), "id-status", "com.vexlo.torvik", "tel:+15550002"},
                    ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(held.started());
  EXPECT_FALSE(daemon.waitForLineWith("on a call and wifi isn't usable, enqueuing query").empty())
      << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("Sending id status results"), 0u) << daemon.process().output();

  run = daemon.hvxctl({"phone-call", "off"});
  EXPECT_EQ(run.output, "off a call\n");
  EXPECT_EQ(held.waitForExitCode(), 1) << held.output();
  EXPECT_NE(held.output().find("the daemon gave no status"), std::string::npos) << held.output();
  EXPECT_FALSE(daemon.waitForLineWith("no longer on a call, processing 1 pending queries!").empty());
}

}  // namespace
