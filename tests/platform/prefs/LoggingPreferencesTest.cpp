/*
 * Checks that logging preferences on disk reach the shared logger. Each test writes the settings
 * through a separate store, calls QLSyncLoggingSettings to apply them, then asks the logger what
 * it would log. Nothing changes in the logger until that call, so it has to follow every write.
 * The logger and the installed store are both process-wide, so the fixture resets them around each
 * test.
 */
#include "platform/prefs/LoggingPreferences.h"

#include <gtest/gtest.h>

#include "platform/log/QLLog.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "tests/platform/prefs/PrefsTestSupport.h"

namespace {

using platform::PreferenceStore;
using platform::SharedPreferenceStore;

class LoggingPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings left by an earlier test in the same process would otherwise decide the first
    // expectations.
    hvx::Logger::shared().resetSettingsForTesting();
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    store_ = PreferenceStore::open(root_.path() / "prefs");
    ASSERT_NE(store_, nullptr);
    SharedPreferenceStore::install(store_);
  }
  void TearDown() override {
    SharedPreferenceStore::install(nullptr);
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // hvxctl or a person changing the settings on disk.
  void setOnDisk(const hvx::ValueDictionary& values) {
    // The empty last argument removes nothing, so keys written by an earlier call stay in the
    // domain unless they are named again.
    ASSERT_TRUE(PreferenceStore::open(root_.path() / "prefs")->setValues(kLoggingPreferencesDomain, values, {}));
  }

  prefs_test::TemporaryRoot root_;
  std::shared_ptr<PreferenceStore> store_;
};

TEST_F(LoggingPreferencesTest, TheLegacySwitchFollowsItsPreference) {
  QLSyncLoggingSettings();
  EXPECT_FALSE(hvx::Logger::shared().legacyLoggingEnabled()) << "off without the preference";

  setOnDisk({{kLegacyLoggingEnabledKey, hvx::Value(true)}});
  QLSyncLoggingSettings();
  ASSERT_TRUE(hvx::Logger::shared().legacyLoggingEnabled());
  // Two parent_path() steps drop the file name and one directory, so the log sits one level below
  // Halvix.
  EXPECT_EQ(hvx::Logger::shared().legacyLogPath().parent_path().parent_path(), root_.path() / "Library" / "Halvix");
  QLLog("written to the legacy file");
  EXPECT_NE(prefs_test::readText(hvx::Logger::shared().legacyLogPath()).find("written to the legacy file"),
            std::string::npos);

  setOnDisk({{kLegacyLoggingEnabledKey, hvx::Value(false)}});
  QLSyncLoggingSettings();
  EXPECT_FALSE(hvx::Logger::shared().legacyLoggingEnabled());
}

TEST_F(LoggingPreferencesTest, LevelAndTransportSettingsApply) {
  setOnDisk({{kLegacyLoggingEnabledKey, hvx::Value(true)},
             {kLegacyLogLevelKey, hvx::Value("warning")},
             {kLegacyTransportLoggingKey, hvx::Value(false)}});
  QLSyncLoggingSettings();
  hvx::Logger& logger = hvx::Logger::shared();
  // With the level at "warning", Default lines are dropped and Warning lines pass, unless they are
  // transport lines, which have their own switch.
  EXPECT_FALSE(logger.willLogLegacy(hvx::LogLevel::Default));
  EXPECT_TRUE(logger.willLogLegacy(hvx::LogLevel::Warning));
  EXPECT_FALSE(logger.willLogLegacy(hvx::LogLevel::Warning, hvx::Logger::LegacyLine::Transport));

  // The enabling key is still true from the first write. "NO" is a string and not a bool, so
  // transport logging returns to its default, which is on.
  setOnDisk({{kLegacyLogLevelKey, hvx::Value("Debug")}, {kLegacyTransportLoggingKey, hvx::Value("NO")}});
  QLSyncLoggingSettings();
  EXPECT_TRUE(logger.willLogLegacy(hvx::LogLevel::Debug));
  EXPECT_TRUE(logger.willLogLegacy(hvx::LogLevel::Debug, hvx::Logger::LegacyLine::Transport))
      << "a setting of the wrong kind counts as absent";
}

TEST_F(LoggingPreferencesTest, AnUnknownLevelIsLoggedAndTheDefaultUsed) {
  setOnDisk({{kLegacyLoggingEnabledKey, hvx::Value(true)}, {kLegacyLogLevelKey, hvx::Value("Loud")}});
  // The capture must exist before the sync, since the complaint about the level is logged during
  // it.
  prefs_test::LogCapture log;
  QLSyncLoggingSettings();
  EXPECT_TRUE(log.contains("Unknown legacy log level \"Loud\""));
  // "Loud" falls back to the Default level, so Info is filtered out while Default still passes.
  EXPECT_FALSE(hvx::Logger::shared().willLogLegacy(hvx::LogLevel::Info));
  EXPECT_TRUE(hvx::Logger::shared().willLogLegacy(hvx::LogLevel::Default));
  DrovikSyncLoggingsPreferences();  // follows the same settings; nothing of its own to apply
}

}  // namespace
