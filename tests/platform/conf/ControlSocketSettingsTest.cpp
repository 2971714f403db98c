/*
 * Checks how the control socket's idle timeout and frame time limit are read from a property list.
 * Each case writes its text to a temporary directory, or leaves the file out, and compares both
 * times and whether a reason was given. Values that cannot be used fall back to the protocol's
 * defaults, which the cases take from ControlProtocol and do not repeat as numbers.
 */
#include "platform/conf/ControlSocketSettings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::ControlProtocol;
using platform::ControlSocketSettings;

struct SettingsCase {
  // Also the last part of the test's name, so it may hold just letters, digits and underscores.
  const char* name;
  std::optional<std::string> file;  // none: no file
  double idleTimeout;
  double frameTimeLimit;
  // True when something in the file was rejected; a missing file or key keeps the default without
  // a reason.
  bool reasonGiven;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

class ControlSocketSettingsRead : public ::testing::TestWithParam<SettingsCase> {};

// The times conf/control.plist sets, and the default kept for every file or value that does not
// set one.
TEST_P(ControlSocketSettingsRead, GivesTheTimesOrKeepsTheDefaults) {
  const SettingsCase& c = GetParam();
  hvx::test::TemporaryDirectory root("hvx-control-settings");
  const std::filesystem::path file = root.path() / ControlSocketSettings::kFileName;
  if (c.file) hvx::test::writeFile(file, hvx::test::bytesOf(*c.file));
  std::string reason;
  const platform::ControlServer::Options options = ControlSocketSettings::read(file, &reason);
  EXPECT_EQ(options.idleTimeoutSeconds, c.idleTimeout);
  EXPECT_EQ(options.frameTimeLimitSeconds, c.frameTimeLimit);
  EXPECT_EQ(!reason.empty(), c.reasonGiven) << reason;
}

const double kIdle = ControlProtocol::kDefaultIdleTimeoutSeconds;
const double kFrame = ControlProtocol::kDefaultFrameTimeLimitSeconds;

// A time must be above zero and at most a day: 86401 is one second more than 24 * 60 * 60 = 86400.
// The string "5" is not converted to a number. Each key is judged on its own, so a FrameTimeLimit
// of 0 gives a reason and the default limit while the IdleTimeout of 3 beside it is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlSocketSettingsRead,
    ::testing::Values(
        SettingsCase{"no_file", std::nullopt, kIdle, kFrame, false},
        SettingsCase{"no_key", plist("<dict/>"), kIdle, kFrame, false},
        SettingsCase{"integer", plist("<dict><key>IdleTimeout</key><integer>3</integer></dict>"), 3, kFrame, false},
        SettingsCase{"real", plist("<dict><key>IdleTimeout</key><real>0.5</real></dict>"), 0.5, kFrame, false},
        SettingsCase{"both", plist("<dict><key>IdleTimeout</key><integer>3</integer>"
                                   "<key>FrameTimeLimit</key><real>1.5</real></dict>"),
                     3, 1.5, false},
        SettingsCase{"zero", plist("<dict><key>IdleTimeout</key><integer>0</integer></dict>"), kIdle, kFrame, true},
        SettingsCase{"negative", plist("<dict><key>IdleTimeout</key><real>-1</real></dict>"), kIdle, kFrame, true},
        SettingsCase{"past_a_day", plist("<dict><key>IdleTimeout</key><integer>86401</integer></dict>"), kIdle,
                     kFrame, true},
        SettingsCase{"text", plist("<dict><key>IdleTimeout</key><string>5</string></dict>"), kIdle, kFrame, true},
        SettingsCase{"bad_limit_keeps_the_idle_time",
                     plist("<dict><key>IdleTimeout</key><integer>3</integer>"
                           "<key>FrameTimeLimit</key><integer>0</integer></dict>"),
                     3, kFrame, true},
        SettingsCase{"not_a_dictionary", plist("<array/>"), kIdle, kFrame, true},
        SettingsCase{"not_a_property_list", std::string("IdleTimeout=5"), kIdle, kFrame, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
