// The real halvixd's link preferences: reset once at start, set by an entitled client through
// the request endpoint, a negative rate refused, and a client without the entitlement ignored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/HVXEntitlements.h"
#include "platform/value/ValueDictionary.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::test::HalvixdDaemon;

constexpr const char* kLinkPrefsService = "com.vexlo.torvik";

// A policy granting hvxctl the link-preferences entitlement for one service.
void grantLinkPreferences(const std::filesystem::path& root) {
  ValueDictionary granted;
  granted.set(std::string(kHVXLinkPreferencesEntitlement), Value(Value::Array{Value(kLinkPrefsService)}));
  ValueDictionary perUid;
  perUid.set("*", Value(granted));
  ValueDictionary policy;
  policy.set(std::filesystem::canonical(HVX_HVXCTL).string(), Value(perUid));
  const std::filesystem::path policyFile = root / "conf" / "entitlements.plist";
  ASSERT_TRUE(hvx::test::writeConfDictionary(policyFile, policy));
  ::chmod(policyFile.c_str(), 0644);
}

}  // namespace

TEST(HalvixdLinkPreferences, ResetAtStartSetByAnEntitledClientAndANegativeRateRefused) {
  hvx::test::TemporaryRoot root("hvx-halvixd-link-prefs");
  ASSERT_TRUE(root.ready());
  grantLinkPreferences(root.path());
  HalvixdDaemon daemon(root.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  EXPECT_FALSE(daemon.waitForLineWith("Resetting preferences for all services").empty()) << daemon.process().output();

  const hvx::test::HvxctlRun set = daemon.hvxctl(
      {"call", "setLinkPreferences:service:", "{PacketsPerSecond=150,Intent=forceBTClassic}", kLinkPrefsService});
  EXPECT_EQ(set.exitCode, 0) << set.output;
  const std::string accepted = daemon.waitForLineWith("SetLinkPreferences for service: com.vexlo.torvik");
  EXPECT_NE(accepted.find("forceBTClassic"), std::string::npos) << daemon.process().output();

  const hvx::test::HvxctlRun negative =
      daemon.hvxctl({"call", "setLinkPreferences:service:", "{InputBytesPerSecond=-1}", kLinkPrefsService});
  EXPECT_EQ(negative.exitCode, 0) << negative.output;
  EXPECT_FALSE(
      daemon.waitForLineWith("Cannot update preferences for service: com.vexlo.torvik with negative values").empty())
      << daemon.process().output();

  // A service the client is not entitled to: nothing is stored, nothing logged for it.
  const hvx::test::HvxctlRun other =
      daemon.hvxctl({"call", "setLinkPreferences:service:", "{PacketsPerSecond=5}", "com.vexlo.other"});
  EXPECT_EQ(other.exitCode, 0) << other.output;
  EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("SetLinkPreferences for service: com.vexlo.other"), 0u);
  EXPECT_EQ(daemon.countLinesWith("Resetting preferences for all services"), 1u);
}
