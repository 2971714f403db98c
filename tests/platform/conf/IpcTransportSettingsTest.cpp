/*
 * Writes a property list into a temporary directory, has the settings reader parse it, and
 * compares the two time limits and the presence of a reason with what a case expects. Each row of
 * the table becomes a test of its own. Together the rows show that the two keys are judged
 * separately, and that a missing file or key is no error while a wrong value or an unparsable file
 * gives a reason.
 */
#include "platform/conf/IpcTransportSettings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ipc/IpcLimits.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::IpcTransportSettings;

struct IpcSettingsCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  double idle;
  double frameTimeLimit;
  bool reasonGiven;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
// dumping the bytes of the struct.
void PrintTo(const IpcSettingsCase& c, std::ostream* os) { *os << c.name; }

std::string ipcPlist(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

class IpcTransportSettingsRead : public ::testing::TestWithParam<IpcSettingsCase> {};

// The time limits of unfinished frames conf/ipc.plist sets; each value it does not set, or sets
// wrong, keeps its default.
TEST_P(IpcTransportSettingsRead, GivesTheTimeLimitsOrKeepsTheDefaults) {
  const IpcSettingsCase& c = GetParam();
  hvx::test::TemporaryDirectory root("hvx-ipc-settings");
  const std::filesystem::path file = root.path() / IpcTransportSettings::kFileName;
  if (c.file) hvx::test::writeFile(file, hvx::test::bytesOf(*c.file));
  std::string reason;
  const platform::UnfinishedFrameTimeLimits limits = IpcTransportSettings::read(file, &reason);
  // Exact comparison works here: 0.5 and 2 have exact binary forms, and the defaults come from the
  // same constants.
  EXPECT_EQ(limits.idleSeconds, c.idle);
  EXPECT_EQ(limits.frameTimeLimitSeconds, c.frameTimeLimit);
  EXPECT_EQ(!reason.empty(), c.reasonGiven) << reason;
}

const double kIpcTransportSettingsIdle = platform::IpcLimits::kUnfinishedFrameIdleSeconds;
const double kIpcTransportSettingsFrame = platform::IpcLimits::kFrameTimeLimitSeconds;

// 86401 is one second more than 24 * 3600 = 86400, and the default is kept rather than the value
// being clamped to a day.
INSTANTIATE_TEST_SUITE_P(
    Cases, IpcTransportSettingsRead,
    ::testing::Values(
        IpcSettingsCase{"no_file", std::nullopt, kIpcTransportSettingsIdle, kIpcTransportSettingsFrame, false},
        IpcSettingsCase{"no_key", ipcPlist("<dict/>"), kIpcTransportSettingsIdle, kIpcTransportSettingsFrame, false},
        IpcSettingsCase{"both", ipcPlist("<dict><key>FrameIdleTimeout</key><real>0.5</real>"
                                         "<key>FrameTimeLimit</key><integer>2</integer></dict>"),
                        0.5, 2, false},
        IpcSettingsCase{"bad_idle_keeps_the_limit",
                        ipcPlist("<dict><key>FrameIdleTimeout</key><string>1</string>"
                                 "<key>FrameTimeLimit</key><integer>2</integer></dict>"),
                        kIpcTransportSettingsIdle, 2, true},
        IpcSettingsCase{"limit_past_a_day", ipcPlist("<dict><key>FrameTimeLimit</key><integer>86401</integer></dict>"),
                        kIpcTransportSettingsIdle, kIpcTransportSettingsFrame, true},
        IpcSettingsCase{"not_a_property_list", std::string("FrameTimeLimit=5"), kIpcTransportSettingsIdle, kIpcTransportSettingsFrame, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
