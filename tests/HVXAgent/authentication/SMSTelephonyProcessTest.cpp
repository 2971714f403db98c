// The real halvixd's telephony simulator, driven with hvxctl under the daemon's test hooks: its
// state, a telephony daemon restart (the identification center reconnects and subscribes
// again) and a number change (the center hears of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Sets no answer mode, so the state check below expects the simulator to report "normal". Both
// streams are temporaries that close at the end of their statement, so the files are complete
// before the daemon is started on this root.
void writeConf(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "conf");
  std::ofstream(root / "conf" / "device.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>supportsSMSIdentification</key><true/><key>SIMInserted</key><true/></dict></plist>\n";
  std::ofstream(root / "conf" / "telephony.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>PhoneNumber</key><string>+15550109999</string><key>SignalGrade</key><integer>4</integer>"
         "</dict></plist>\n";
}

// The index of the first line at or after `from` holding `text`; the line count when none does.
size_t lineWith(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  // The search includes `from` itself. A miss returns the line count, and a search started there
  // misses too, so chained calls carry an earlier miss through to the last result.
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

TEST(SMSTelephonyProcessTest, HvxctlDrivesTheDaemonsTelephonySimulator) {
  hvx::test::TemporaryDirectory root("hvx-sms-process");
  writeConf(root.path());
  const std::vector<std::string> environment = hvx::test::environmentWith("HALVIX_TEST_HOOKS=1");
  hvx::test::HalvixdDaemon daemon(root.path(), &environment);
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();

  const hvx::test::HvxctlRun state = daemon.hvxctl({"telephony", "state"});
  EXPECT_EQ(state.exitCode, 0) << state.output;
  for (const char* line : {"answer: normal", "signal-grade: 4", "daemon-starts: 1", "connections: 1", "requests: 0"}) {
    EXPECT_NE(state.output.find(line), std::string::npos) << line << "\n" << state.output;
  }
  EXPECT_EQ(state.output.find("+15550109999"), std::string::npos) << "the number is shown truncated";

  const hvx::test::HvxctlRun restart = daemon.hvxctl({"telephony", "restart"});
  EXPECT_EQ(restart.exitCode, 0);
  // Start 2, because the state above already counted the daemon's first start as daemon-starts: 1.
  EXPECT_EQ(restart.output, "telephony daemon restarted (start 2)\n");
  // After the ready callback's line, in this order: unsubscribed, then subscribed again.
  auto resubscribed = [](const std::vector<std::string>& lines) {
    // Each search begins where the previous one ended, so a registration logged at startup, before
    // the ready line, does not count. With 50 lines and no unregistering line, the second search
    // gives 50, the third starts at 50 and gives 50, and 50 < 50 is false. The capital R keeps the
    // last search from matching the "Unregistering" line it starts on.
    const size_t ready = lineWith(lines, "Telephony daemon ready notification: com.vexlo.telephony.daemon-ready");
    const size_t unregistering = lineWith(lines, "Unregistering <HVXVexloSMSRegistrationCenter", ready);
    return lineWith(lines, "Registering <HVXVexloSMSRegistrationCenter", unregistering) < lines.size();
  };
  // Takes a new copy of the lines at every check, since the log may still be growing after hvxctl
  // has returned. The state is asked for after this wait, so that the second connection is there
  // to be counted.
  EXPECT_TRUE(daemon.process().waitUntil([&] { return resubscribed(daemon.process().lines()); }))
      << daemon.process().output();
  const hvx::test::HvxctlRun reconnected = daemon.hvxctl({"telephony", "state"});
  EXPECT_NE(reconnected.output.find("connections: 2"), std::string::npos) << reconnected.output;
  EXPECT_NE(reconnected.output.find("daemon-starts: 2"), std::string::npos) << reconnected.output;

  const hvx::test::HvxctlRun changed = daemon.hvxctl({"telephony", "number", "+15550100000"});
  EXPECT_EQ(changed.exitCode, 0);
  EXPECT_EQ(changed.output, "phone number changed\n");
  EXPECT_FALSE(daemon.waitForLineWith("CT Phone number changed").empty());
  const hvx::test::HvxctlRun after = daemon.hvxctl({"telephony", "state"});
  EXPECT_NE(after.output.find("last-outcome: phone number changed"), std::string::npos) << after.output;

  // Bad arguments must come back as exit code 1 from hvxctl; the daemon keeps running and answers
  // the next command.
  const hvx::test::HvxctlRun bad = daemon.hvxctl({"telephony", "answer", "sometimes"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.output.find("unknown answer"), std::string::npos) << bad.output;
  const hvx::test::HvxctlRun notNumber = daemon.hvxctl({"telephony", "number", "call-me"});
  EXPECT_EQ(notNumber.exitCode, 1);
  // Checked last so that it covers the daemon's output from the whole run, including the number
  // change above.
  EXPECT_EQ(daemon.process().output().find("+15550100000"), std::string::npos) << "numbers are logged truncated";
}

}  // namespace
