// The real halvixd with its telephony simulator, a started hvx-pushd for its push token and a
// started hvx-directoryd as the simulator's carrier: the identification SMS
// stop at the limit, and neither the account's handling of that failure nor a SIGTERM and a
// restart on the same root frees another one. (That the hold ends after 24 h is shown on the
// test engine: the daemon's clock cannot be advanced from outside.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::HalvixdDaemon;

constexpr double kUnixSecondsAt2001 = 978307200;

// A device that identifies its number by SMS, with the simulator delivering each SMS through
// the carrier and no reply ever coming back: each identification SMS counts and none succeeds.
void writeDevice(const fs::path& root, const std::string& carrierURL) {
  fs::create_directories(root / "conf");
  std::ofstream(root / "conf" / "device.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>supportsSMSIdentification</key><true/><key>SIMInserted</key><true/></dict></plist>\n";
  std::ofstream(root / "conf" / "telephony.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>PhoneNumber</key><string>+15550109999</string><key>SignalGrade</key><integer>4</integer>"
         "<key>Answer</key><string>reply-withheld</string><key>CarrierURL</key><string>"
      << carrierURL << "</string></dict></plist>\n";
}

fs::path countFile(const fs::path& root) { return root / "prefs" / "com.vexlo.conference.plist"; }

// The count a daemon left from its earlier runs: `count` SMS, the first counted just now.
void writeCount(const fs::path& root, int64_t count) {
  fs::create_directories(root / "prefs");
  ::chmod((root / "prefs").c_str(), 0700);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - kUnixSecondsAt2001;
  std::ofstream(countFile(root)) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                 << "<key>TotalSMSAttempts</key><integer>" << count << "</integer>"
                                 << "<key>TotalSMSAttemptsStartDate</key><real>" << now << "</real>"
                                 << "</dict></plist>";
  ::chmod(countFile(root).c_str(), 0600);
}

std::optional<int64_t> storedCount(const fs::path& root) {
  std::ifstream in(countFile(root), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  hvx::PlistDictionaryResult result = hvx::decodePlistDictionary(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 1 << 20);
  const hvx::Value* count = result.dictionary ? result.dictionary->find("TotalSMSAttempts") : nullptr;
  return count ? count->int64Value() : std::nullopt;
}

// The simulator's count of identification requests, as hvxctl shows it.
bool requestsAre(HalvixdDaemon& daemon, int requests) {
  const hvx::test::HvxctlRun state = daemon.hvxctl({"telephony", "state"});
  return state.exitCode == 0 && state.output.find("requests: " + std::to_string(requests) + "\n") != std::string::npos;
}

TEST(HalvixdSMSLimit, TheLimitHoldsThroughTheAccountsFailureAndARestart) {
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  hvx::test::DirectoryServerProcess carrier(HVX_DIRECTORYD);
  ASSERT_TRUE(carrier.start());
  hvx::test::TemporaryDirectory scratch("hvx-sms-limit");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  writeDevice(root, carrier.url("carrier/sms"));
  ASSERT_TRUE(pushes.writeRootConfiguration(root));
  writeCount(root, 4);
  const std::vector<std::string> environment = hvx::test::environmentWith("HALVIX_TEST_HOOKS=1");

  // One SMS is left: it goes, is delivered and counts.
  {
    HalvixdDaemon daemon(root, &environment);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Registration request successfully delivered").empty())
        << daemon.process().output();
    EXPECT_TRUE(requestsAre(daemon, 1));
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  EXPECT_EQ(storedCount(root), 5);

  // The next start finds the limit: no SMS, error 3 to the account, and the account's handling
  // of it leaves the count where it is.
  {
    HalvixdDaemon daemon(root, &environment);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Already sent max number of SMSs: 5, deactivating service").empty())
        << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Too many SMSs, deactivating me").empty()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Keeping Phone Number Validation Attempt counter at 5").empty())
        << daemon.process().output();
    EXPECT_TRUE(requestsAre(daemon, 0));
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  EXPECT_EQ(storedCount(root), 5);

  // A SIGTERM and a restart (what a supervisor does in a crash loop) start from the same count.
  {
    HalvixdDaemon daemon(root, &environment);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Phone Number Validation registration agent has sent 5 SMSs").empty())
        << daemon.process().output();
    EXPECT_TRUE(requestsAre(daemon, 0));
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  EXPECT_EQ(storedCount(root), 5);
}

}  // namespace
