/*
 * Checks how the logging calls are routed and gated by the shared Logger, with a recording sink
 * standing at the end of the path. One parameterized test makes a single call per row and compares
 * the level, the destinations and the names in the resulting record. The gate tests pass an object
 * that counts how often it is described, which shows whether a refused line was formatted at all.
 * The last test covers the cut made to very long text. Settings live in the shared Logger, so the
 * fixture resets them around each test.
 */
#include "platform/log/Logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/log/HVXLog.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "tests/platform/log/LogTestSupport.h"

using hvx::LogFamily;
using hvx::LogLevel;
using hvx::LogRecord;

namespace {

// One logging call and the record it should produce. The family and category matter when
// structured is true, and the facility, component and subcategory when legacy is true; the test
// skips the group that does not apply.
struct SinkCase {
  const char* name;
  std::function<void()> log;
  bool structured;
  bool legacy;
  LogLevel level;
  LogFamily family;
  std::string category;
  std::string facility;
  std::string component;
  std::string subcategory;
  bool event = false;
};

void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface and not TestWithParam, because LogTest already derives from
// ::testing::Test and a second Test base would be ambiguous.
class CategoryReachesSink : public LogTest, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(CategoryReachesSink, WithLegacyLogOn) {
  const SinkCase& c = GetParam();
  hvx::Logger::shared().setDefaultCategory("HVXDaemon");
  // Has to come before the call: with the legacy log off, the legacy-only rows would produce no
  // record.
  enableLegacyLog();
  c.log();
  auto records = recording_->records();
  // A line bound for both logs is still one record with both flags set, not two.
  ASSERT_EQ(records.size(), 1u);
  const LogRecord& r = records[0];
  EXPECT_EQ(r.text, "line 7");
  EXPECT_EQ(r.level, c.level);
  EXPECT_EQ(r.toStructuredLog, c.structured);
  EXPECT_EQ(r.toLegacyLog, c.legacy);
  EXPECT_EQ(r.legacyEvent, c.event);
  if (c.structured) {
    EXPECT_EQ(r.family, c.family);
    EXPECT_EQ(r.category, c.category);
  }
  if (c.legacy) {
    EXPECT_EQ(r.facility, c.facility);
    EXPECT_EQ(r.component, c.component);
    EXPECT_EQ(r.subcategory, c.subcategory);
  }
}

// A QLLog without a handle takes the default category set in the test, HVXDaemon, as both its
// category and its facility, while QLWarn uses "Warning" for both. With a handle, the handle's
// category fills both places. The calls that take a facility as text go to the legacy log alone.
INSTANTIATE_TEST_SUITE_P(
    Calls, CategoryReachesSink,
    ::testing::Values(
        SinkCase{"log_default_registration",
                 [] { hvx::logDefault(OSLogHandleForRegistrationCategory("GDR"), "line %d", 7); }, true, false,
                 LogLevel::Default, LogFamily::Registration, "GDR", "", "", ""},
        SinkCase{"log_warning_transport",
                 [] { hvx::logWarning(OSLogHandleForTransportCategory("Warning"), "line %d", 7); }, true, false,
                 LogLevel::Warning, LogFamily::Transport, "Warning", "", "", ""},
        SinkCase{"log_at_always_product",
                 [] { hvx::logAt(LogLevel::Always, OSLogHandleForHVXCategory("Syslens"), "line %@", 7); }, true,
                 false, LogLevel::Always, LogFamily::HVX, "Syslens", "", "", ""},
        SinkCase{"ql_log", [] { QLLog("line %d", 7); }, true, true, LogLevel::Default, LogFamily::HVX, "HVXDaemon",
                 "HVXDaemon", "", ""},
        SinkCase{"ql_log_with_handle", [] { QLLog(OSLogHandleForRegistrationCategory("Syslens"), "line %d", 7); },
                 true, true, LogLevel::Default, LogFamily::Registration, "Syslens", "Syslens", "", ""},
        SinkCase{"ql_warn", [] { QLWarn("line %d", 7); }, true, true, LogLevel::Warning, LogFamily::HVX, "Warning",
                 "Warning", "", ""},
        SinkCase{"ql_always_log", [] { QLAlwaysLog(OSLogHandleForHVXCategory("VQ"), "line %d", 7); }, true, true,
                 LogLevel::Always, LogFamily::HVX, "VQ", "VQ", "", ""},
        SinkCase{"ql_log_string", [] { QLLogString("Registration", "NotificationDelegatePlugin", "line %d", 7); },
                 false, true, LogLevel::Default, LogFamily::HVX, "", "Registration", "",
                 "NotificationDelegatePlugin"},
        SinkCase{"hvx_log_v",
                 [] { HVXLogV(LogLevel::Default, "Registration", "HVXAgent", "GDR", "line %d", 7); }, false, true,
                 LogLevel::Default, LogFamily::HVX, "", "Registration", "HVXAgent", "GDR"},
        SinkCase{"hvx_warn_v", [] { HVXWarnV("Registration", "HVXAgent", "", "line %d", 7); }, false, true,
                 LogLevel::Warning, LogFamily::HVX, "", "Registration", "HVXAgent", ""},
        SinkCase{"hvx_log_transport",
                 [] { HVXLogTransport(LogLevel::Default, "Transport", "HVXAgent", "Links", "line %d", 7); }, false,
                 true, LogLevel::Default, LogFamily::HVX, "", "Transport", "HVXAgent", "Links"},
        SinkCase{"hvx_log_event", [] { HVXLogEventV("HVXFoundation", "Registration", "line %d", 7); }, false, true,
                 LogLevel::Always, LogFamily::HVX, "", "HVXFoundation", "", "Registration", true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A closed gate costs no formatting: descriptions are never asked for.
class LogGates : public LogTest {
 protected:
  struct Counting {
    // A pointer, so the count reaches the fixture even if the object is copied on its way to the
    // formatter.
    int* calls;
    std::string description() const {
      ++*calls;
      return "c";
    }
  };
  int calls_ = 0;
  // Bound to this fixture's own counter; gtest builds a new fixture for each test, so counts start
  // at zero.
  Counting counting_{&calls_};
};

TEST_F(LogGates, ClosedGatesFormatNothing) {
  // Debug and info lie below the start-up minimum level, so these two lines stop at the structured
  // gate.
  hvx::logDebug(OSLogHandleForHVXCategory("HVXDaemon"), "%@", counting_);
  hvx::logInfo(OSLogHandleForHVXCategory("HVXDaemon"), "%@", counting_);
  HVXLogV(LogLevel::Warning, "F", "C", "S", "%@", counting_);  // legacy log is off
  HVXLogEventV("F", "S", "%@", counting_);
  QLLogString("F", "S", "%@", counting_);
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(recording_->records().empty());
  EXPECT_FALSE(QLShouldLog());
  // Always passes the level checks, but it cannot open a legacy log that is switched off.
  EXPECT_FALSE(HVXShouldLog(LogLevel::Always));
  EXPECT_FALSE(HVXWillLog());
}

TEST_F(LogGates, QLLogWithLegacyOffStillReachesTheStructuredLog) {
  QLWarn("Warning, missing %@ to add to %s", "service-identifier", "dict");
  auto records = recording_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].toStructuredLog);
  EXPECT_FALSE(records[0].toLegacyLog);
  EXPECT_EQ(records[0].text, "Warning, missing service-identifier to add to dict");
}

TEST_F(LogGates, MinimumLevelAndCategoryOverride) {
  hvx::Logger& logger = hvx::Logger::shared();
  EXPECT_FALSE(QLWillLog("PeerCache", LogLevel::Info));
  logger.setMinimumLevelForCategory("PeerCache", LogLevel::Debug);
  EXPECT_TRUE(QLWillLog("PeerCache", LogLevel::Debug));
  // The override for PeerCache leaves other categories at the general minimum.
  EXPECT_FALSE(QLWillLog("Other", LogLevel::Info));
  // An override can also raise the bar: at Warning, the query without a level is refused for VQ.
  logger.setMinimumLevelForCategory("VQ", LogLevel::Warning);
  EXPECT_FALSE(QLWillLog(OSLogHandleForHVXCategory("VQ")));
  EXPECT_TRUE(QLWillLog("VQ", LogLevel::Always)) << "always lines pass every level";

  hvx::logDebug(OSLogHandleForHVXCategory("PeerCache"), "%@", counting_);
  EXPECT_EQ(calls_, 1);
  // Passing nullopt removes the override, so the next debug line falls back to the general minimum
  // and the count stays at 1.
  logger.setMinimumLevelForCategory("PeerCache", std::nullopt);
  hvx::logDebug(OSLogHandleForHVXCategory("PeerCache"), "%@", counting_);
  EXPECT_EQ(calls_, 1);

  logger.setMinimumLevel(LogLevel::Warning);
  QLLog("dropped %@", counting_);
  QLAlwaysLog("kept");
  EXPECT_EQ(calls_, 1);
  auto records = recording_->records();
  // The debug line let through by the override is record 0 and "kept" is record 1; the dropped
  // line was neither recorded nor formatted.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].text, "kept");
}

TEST_F(LogGates, DefaultCategoryOverrideGatesQLLog) {
  hvx::Logger& logger = hvx::Logger::shared();
  logger.setDefaultCategory("HVXDaemon");
  // QLLog without a handle is checked against the override of the default category: Warning blocks
  // it here, and Debug lets it through further down.
  logger.setMinimumLevelForCategory("HVXDaemon", LogLevel::Warning);
  QLLog("%@", counting_);
  EXPECT_EQ(calls_, 0);
  logger.setMinimumLevelForCategory("HVXDaemon", LogLevel::Debug);
  QLLog("%@", counting_);
  EXPECT_EQ(calls_, 1);
}

TEST_F(LogGates, LegacyLevelsAndTransportSwitch) {
  enableLegacyLog();
  hvx::Logger& logger = hvx::Logger::shared();
  EXPECT_TRUE(QLShouldLog());
  EXPECT_FALSE(HVXShouldLog(LogLevel::Info));
  EXPECT_TRUE(HVXWillLog());
  logger.setLegacyMinimumLevel(LogLevel::Warning);
  EXPECT_FALSE(HVXShouldLog());
  EXPECT_TRUE(HVXShouldLog(LogLevel::Warning));
  // Sent while the legacy minimum is Warning; this is the one record the test expects at the end.
  HVXLogEventV("F", "S", "event passes any level");
  // Lowered again so that the level cannot be what blocks the transport calls below, leaving the
  // transport switch as the cause.
  logger.setLegacyMinimumLevel(LogLevel::Default);
  EXPECT_TRUE(HVXShouldLogTransport());
  logger.setLegacyTransportLoggingEnabled(false);
  EXPECT_FALSE(HVXShouldLogTransport());
  // Warning is above the minimum, so an unformatted argument here is due to the switch alone.
  HVXLogTransport(LogLevel::Warning, "F", "C", "S", "%@", counting_);
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(HVXShouldLog());
  auto records = recording_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "event passes any level");
}

TEST_F(LogGates, RemovedSinkReceivesNothing) {
  auto second = std::make_shared<hvx::RecordingLogSink>();
  {
    // Both sinks are attached inside this block, so "one" reaches both; "two" comes after the
    // scope ends and reaches just the fixture's sink.
    hvx::ScopedLogSink scoped(second);
    QLWarn("one");
  }
  QLWarn("two");
  ASSERT_EQ(second->records().size(), 1u);
  EXPECT_EQ(second->records()[0].text, "one");
  EXPECT_EQ(recording_->records().size(), 2u);
}

}  // namespace

namespace {

// However long the text a caller formats, a record carries at most kMaxTextBytes of it, cut
// where a UTF-8 character starts, to stderr and to the legacy file alike.
TEST_F(LogGates, ALongTextIsCutAtACharacterBoundaryWithItsLength) {
  enableLegacyLog();
  const size_t limit = hvx::Logger::kMaxTextBytes;
  // "é" is two bytes; the limit falls in the middle of one.
  const std::string text = std::string(limit - 1, 'a') + "\xC3\xA9" + std::string(1000, 'b');
  QLLog("%@", text);
  QLLog("%@", std::string(limit, 'c'));  // exactly the limit: kept whole

  auto records = recording_->records();
  ASSERT_EQ(records.size(), 2u);
  // The cut moves back from the limit to limit - 1, where the two-byte character starts. The
  // dropped part is that character plus the 1000 letters after it, 2 + 1000 = 1002 bytes, and the
  // note is added after the kept text.
  EXPECT_EQ(records[0].text, std::string(limit - 1, 'a') + " <cut 1002 bytes>");
  EXPECT_EQ(records[1].text, std::string(limit, 'c'));
  const std::filesystem::path file = hvx::Logger::shared().legacyLogPath();
  ASSERT_FALSE(file.empty());
  // The first text is limit - 1 bytes plus a 17-byte note and the second is limit bytes, 2 * limit
  // + 16 together. The rest of the 1024 leaves room for line prefixes and newlines.
  EXPECT_LT(std::filesystem::file_size(file), 2 * limit + 1024);
}

}  // namespace
