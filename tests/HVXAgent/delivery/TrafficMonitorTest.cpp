// The daily traffic budgets: counting per service and per service type, the budgets the
// messaging bag sets, the daily reset and the hourly dump on the test engine's clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/budget/HVXTrafficMonitor.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::delivery {
namespace {

// Runs lists of notes through a traffic monitor and compares its answers, counters and log lines
// with the expected ones. Budgets come from a map wrapped as a BudgetSource, except in the last
// test, which reads them from a bag file. A Note names the call to make, noteOn() makes it, and
// answersOf() joins the results into a string such as "YYN". Time moves only when a test advances
// engine_, so resets and dumps happen at exact seconds.
constexpr uint32_t kNone = ::HVXTrafficMonitor::kNoServiceType;

// One value for each counting call that returns an answer; noteOn() maps them. Incoming messages
// have no value here because those calls are tested directly.
enum class Action { Outgoing, Fallback, Server, Query, QueryRequest };

struct Note {
  Action action;
  std::string service;
  // Stays kNone when a note gives no type, and such a note takes part in no per-type budget. Query
  // and QueryRequest notes never pass it on.
  uint32_t type = kNone;
};

// `notes` repeated `times`.
std::vector<Note> times(int count, const Note& note) { return std::vector<Note>(static_cast<size_t>(count), note); }
// Keeps the order of the parts, which matters because an answer depends on the notes counted
// before it.
std::vector<Note> join(std::initializer_list<std::vector<Note>> parts) {
  std::vector<Note> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

bool noteOn(HVXTrafficMonitor& monitor, const Note& note) {
  switch (note.action) {
    case Action::Outgoing:
      return monitor.noteOutgoingMessageForServiceServiceTypeRequestor(note.service, note.type, "client");
    case Action::Fallback:
      return monitor.noteOutgoingFallbackMessageForServiceServiceTypeRequestor(note.service, note.type, "client");
    case Action::Server:
      return monitor.noteOutgoingServerMessageForServiceServiceTypeRequestor(note.service, note.type, "client");
    case Action::Query:
      return monitor.noteQueryForServiceRequestor(note.service, "client");
    case Action::QueryRequest:
      return monitor.noteQueryRequestForServiceRequestor(note.service, "client");
  }
  // Not reached for the five actions above; it gives the function a result on the path after the
  // switch.
  return false;
}

// The answers as a text, one letter per note: Y within budget, N over it.
std::string answersOf(HVXTrafficMonitor& monitor, const std::vector<Note>& notes) {
  std::string answers;
  for (const Note& note : notes) answers += noteOn(monitor, note) ? 'Y' : 'N';
  return answers;
}

// The returned function owns the map, so it stays usable after the caller's map is gone. A key
// that is absent gives nullopt, while a value of the wrong kind is passed on as it is, which lets
// the table test both cases apart.
HVXTrafficMonitor::BudgetSource budgetsFrom(std::map<std::string, Value> values) {
  return [values = std::move(values)](const std::string& key) -> std::optional<Value> {
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

class TrafficMonitorTest : public ::testing::Test {
 protected:
  // The counting lines are debug lines: the tests read them.
  void SetUp() override { hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Debug); }
  void TearDown() override {
    hvx::Logger::shared().resetSettingsForTesting();
    monitor_.reset();
    Instances::resetForTesting();
  }

  // Replaces the monitor held so far. The reference stays valid only until monitor_ is reset or
  // assigned again.
  HVXTrafficMonitor& monitorWith(std::map<std::string, Value> budgets) {
    monitor_ = HVXTrafficMonitor::create(budgetsFrom(std::move(budgets)));
    return *monitor_;
  }

  // Declared first, so it exists before a monitor starts its timers and is destroyed after the
  // monitor has gone.
  platform::TestEngine engine_;
  std::shared_ptr<RecordingLogSink> log_ = std::make_shared<RecordingLogSink>();
  ScopedLogSink logScope_{log_};
  std::shared_ptr<HVXTrafficMonitor> monitor_;
};

struct BudgetCase {
  // Becomes the last part of the generated test name, so it must be unique in the table and use
  // just letters, digits and underscores.
  const char* name;
  std::map<std::string, Value> budgets;
  std::vector<Note> notes;
  // One letter per entry of notes, in the same order; a different length fails the comparison.
  std::string answers;
};

// Joins the fixture's engine, log and monitor with a table row, so each row runs as its own test
// with fresh counters.
class Budgets : public TrafficMonitorTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(Budgets, AllowUpToTheBudgetAndRefuseAfter) {
  const BudgetCase& c = GetParam();
  EXPECT_EQ(answersOf(monitorWith(c.budgets), c.notes), c.answers);
}

const Note kOutS{Action::Outgoing, "S"};
// The notes of A, B and C share type 2, so they add to one global count while their service counts
// stay apart.
const Note kOutA2{Action::Outgoing, "A", 2};
const Note kOutB2{Action::Outgoing, "B", 2};
const Note kFallbackB2{Action::Fallback, "B", 2};
const Note kServerC2{Action::Server, "C", 2};

// In global_10_for_type_2, 4 + 3 + 3 notes reach the budget of 10 and all pass. The 11th,
// outgoing, and the 12th, a fallback, are refused; the server message and the type 3 message after
// them pass. Where both budgets are set, the tighter one decides: with a global budget of 2 and a
// service budget of 1, the second note is within the first but over the second, giving "YNN". A
// fraction is cut to its whole part, so 2.7 allows two notes, and 0.5 becomes 0, which means no
// limit.
INSTANTIATE_TEST_SUITE_P(
    Table, Budgets,
    ::testing::Values(
        BudgetCase{"per_service_3", {{"peer-message-budget-daily-S", int64_t{3}}}, times(5, kOutS), "YYYNN"},
        BudgetCase{"per_service_3_other_service_unlimited",
                   {{"peer-message-budget-daily-S", int64_t{3}}},
                   join({times(3, kOutS), times(4, Note{Action::Outgoing, "T"}), times(1, kOutS)}),
                   "YYYYYYYN"},
        // Ten actions of type 2 across services (server messages count too) use up the global
        // budget; every later outgoing or fallback message of the type is refused, server
        // messages never are.
        BudgetCase{"global_10_for_type_2",
                   {{"peer-message-budget-global-daily-2", int64_t{10}},
                    {"peer-fallback-message-budget-global-daily-2", int64_t{10}},
                    {"peer-message-budget-daily-A", int64_t{100}},
                    {"peer-message-budget-daily-B", int64_t{100}},
                    {"peer-fallback-message-budget-daily-B", int64_t{100}},
                    {"server-message-budget-daily-C", int64_t{100}}},
                   join({times(4, kOutA2), times(3, kOutB2), times(3, kServerC2), times(1, kOutA2),
                         times(1, kFallbackB2), times(1, kServerC2), times(1, Note{Action::Outgoing, "A", 3})}),
                   "YYYYYYYYYYNNYY"},
        BudgetCase{"global_budget_before_the_service_budget",
                   {{"peer-message-budget-global-daily-2", int64_t{2}}, {"peer-message-budget-daily-A", int64_t{1}}},
                   times(3, kOutA2), "YNN"},
        BudgetCase{"global_within_then_service_budget",
                   {{"peer-message-budget-global-daily-2", int64_t{10}}, {"peer-message-budget-daily-A", int64_t{2}}},
                   times(3, kOutA2), "YYN"},
        BudgetCase{"default_per_type",
                   {{"peer-message-budget-default-daily-5", int64_t{2}}},
                   times(3, Note{Action::Outgoing, "D", 5}), "YYN"},
        BudgetCase{"default_not_read_without_a_type",
                   {{"peer-message-budget-default-daily-5", int64_t{2}}},
                   times(3, Note{Action::Outgoing, "D"}), "YYY"},
        BudgetCase{"service_budget_before_the_default",
                   {{"peer-message-budget-default-daily-5", int64_t{1}}, {"peer-message-budget-daily-D", int64_t{3}}},
                   times(4, Note{Action::Outgoing, "D", 5}), "YYYN"},
        BudgetCase{"fallback_budgets_are_their_own",
                   {{"peer-fallback-message-budget-daily-S", int64_t{1}}},
                   join({times(2, Note{Action::Fallback, "S"}), times(3, kOutS)}), "YNYYY"},
        BudgetCase{"fallback_default_per_type",
                   {{"peer-fallback-message-budget-default-daily-4", int64_t{1}}},
                   times(2, Note{Action::Fallback, "S", 4}), "YN"},
        BudgetCase{"zero_is_unlimited", {{"peer-message-budget-daily-S", int64_t{0}}}, times(4, kOutS), "YYYY"},
        BudgetCase{"negative_is_unlimited", {{"peer-message-budget-daily-S", int64_t{-3}}}, times(4, kOutS), "YYYY"},
        BudgetCase{"not_a_number_is_unlimited", {{"peer-message-budget-daily-S", Value("2")}}, times(4, kOutS), "YYYY"},
        BudgetCase{"a_fraction_counts_by_its_whole_part", {{"peer-message-budget-daily-S", 2.7}}, times(3, kOutS), "YYN"},
        BudgetCase{"a_fraction_below_1_is_unlimited", {{"peer-message-budget-daily-S", 0.5}}, times(3, kOutS), "YYY"},
        BudgetCase{"missing_is_unlimited", {}, join({times(3, kOutS), times(3, kServerC2)}), "YYYYYY"},
        BudgetCase{"server_messages", {{"server-message-budget-daily-C", int64_t{1}}}, times(2, kServerC2), "YN"},
        BudgetCase{"queries",
                   {{"query-budget-daily-Q", int64_t{2}}},
                   join({times(3, Note{Action::Query, "Q"}), times(3, Note{Action::QueryRequest, "Q"})}), "YYNYYY"},
        BudgetCase{"query_requests",
                   {{"query-ui-budget-daily-Q", int64_t{1}}},
                   join({times(2, Note{Action::QueryRequest, "Q"}), times(2, Note{Action::Query, "Q"})}), "YNYY"},
        BudgetCase{"empty_service_is_accepted",
                   {{"peer-message-budget-daily-", int64_t{1}}, {"query-budget-daily-", int64_t{1}}},
                   join({times(3, Note{Action::Outgoing, ""}), times(2, Note{Action::Query, ""})}), "YYYYY"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(TrafficMonitorTest, CountsKeepRisingWhileRefused) {
  HVXTrafficMonitor& monitor = monitorWith({{"peer-message-budget-daily-S", int64_t{3}}});
  EXPECT_EQ(answersOf(monitor, times(6, Note{Action::Outgoing, "S", 7})), "YYYNNN");
  // Refused notes are counted too: three allowed and three refused make 6.
  EXPECT_EQ(monitor.countForKeyActionType("S", "outgoing-messages"), 6u);
  // The type's total uses the same text as key and as action type, and it is kept even though no
  // global budget is set for type 7.
  EXPECT_EQ(monitor.countForKeyActionType("global-7", "global-7"), 6u);
  // The count is raised before it is compared, so the first refusal, on the fourth note, reports 4
  // against a budget of 3.
  EXPECT_TRUE(log_->containsText("     **** We are over budget - Server service budget is: 3   Current count is: 4"));
}

TEST_F(TrafficMonitorTest, IncomingMessagesAreCountedAndNeverRefused) {
  HVXTrafficMonitor& monitor = monitorWith({});
  monitor.noteIncomingMessageForService("S");
  monitor.noteIncomingMessageForService("S");
  monitor.noteIncomingLocalMessageForService("S");
  // An empty service name is accepted but leaves no counter behind, as the count of 0 below shows.
  monitor.noteIncomingLocalMessageForService("");
  EXPECT_EQ(monitor.countForKeyActionType("S", "incoming-messages"), 2u);
  EXPECT_EQ(monitor.countForKeyActionType("S", "incoming-local-messages"), 1u);
  EXPECT_EQ(monitor.countForKeyActionType("", "incoming-local-messages"), 0u);
  EXPECT_TRUE(log_->containsText("Requestor: incoming"));
  // Without a service type nothing is counted under a "global-" key.
  EXPECT_EQ(monitor.countForKeyActionType("global-4294967295", "global-4294967295"), 0u);
}

TEST_F(TrafficMonitorTest, TheDayStartsAgainEvery86400SecondsFromCreation) {
  HVXTrafficMonitor& monitor = monitorWith({{"peer-message-budget-daily-S", int64_t{3}}});
  EXPECT_EQ(answersOf(monitor, times(4, kOutS)), "YYYN");
  // One second short of the reset. The count is already 4, so the next note is still refused.
  engine_.advance(HVXTrafficMonitor::kDailyResetSeconds - 1);
  EXPECT_EQ(answersOf(monitor, times(1, kOutS)), "N");
  EXPECT_FALSE(log_->containsText("*** Clearing traffic ***"));

  // Completes the 86400 seconds. The counter is back at 0, and the same four notes give the same
  // answers as on the first day.
  engine_.advance(1);
  EXPECT_TRUE(log_->containsText("*** Clearing traffic ***"));
  EXPECT_EQ(monitor.countForKeyActionType("S", "outgoing-messages"), 0u);
  EXPECT_EQ(answersOf(monitor, times(4, kOutS)), "YYYN");
  EXPECT_TRUE(log_->containsText("(Count: 1, "));

  // The next day, 86400 s later again.
  log_->clear();
  // The log was emptied just before, so the clearing line found next must come from the second
  // reset, which shows that the timer repeats.
  engine_.advance(HVXTrafficMonitor::kDailyResetSeconds);
  EXPECT_TRUE(log_->containsText("*** Clearing traffic ***"));
  EXPECT_EQ(answersOf(monitor, times(1, kOutS)), "Y");
}

TEST_F(TrafficMonitorTest, TheStateIsDumpedEveryHourAndBeforeEachReset) {
  HVXTrafficMonitor& monitor = monitorWith({});
  monitor.noteOutgoingMessageForServiceServiceTypeRequestor("S", 2, "client");
  // Stops one second before the first dump is due, so the step of 1 below proves the exact time.
  engine_.advance(HVXTrafficMonitor::kHourlyDumpSeconds - 1);
  EXPECT_FALSE(log_->containsText("====== HVX Traffic Usage:"));
  engine_.advance(1);
  EXPECT_TRUE(log_->containsText("====== HVX Traffic Usage:"));
  EXPECT_TRUE(log_->containsText("   Service: S"));
  EXPECT_TRUE(log_->containsText("     outgoing-messages: 1"));
  EXPECT_TRUE(log_->containsText("   Service: global-2"));
  EXPECT_TRUE(log_->containsText("     global-2: 1"));
  EXPECT_TRUE(log_->containsText("====== Done"));

  // The dump before the reset still shows the day's counts.
  log_->clear();
  // Moves on by the rest of the day, since one dump interval has already passed; the clock ends
  // exactly at the reset.
  engine_.advance(HVXTrafficMonitor::kDailyResetSeconds - HVXTrafficMonitor::kHourlyDumpSeconds);
  std::vector<LogRecord> records = log_->records();
  // Both positions start at records.size(), meaning not found. The two comparisons at the end then
  // fail if either line is missing, as well as when the order is wrong.
  size_t dumpLine = records.size();
  size_t clearLine = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    // A later match overwrites an earlier one, so this ends at the last dump that still shows the
    // count.
    if (records[i].text.find("     outgoing-messages: 1") != std::string::npos) dumpLine = i;
    if (records[i].text.find("*** Clearing traffic ***") != std::string::npos) clearLine = i;
  }
  EXPECT_LT(dumpLine, clearLine);
  EXPECT_LT(clearLine, records.size());
}

TEST_F(TrafficMonitorTest, ADestroyedMonitorStopsItsTimers) {
  monitorWith({});
  EXPECT_GT(engine_.pendingTaskCount(), 0u);
  monitor_.reset();
  // The fixture drops its reference and no task remains. A timer that held a strong reference
  // would keep the monitor alive and its tasks pending.
  EXPECT_EQ(engine_.pendingTaskCount(), 0u);
  // A full day covers the times of both the hourly dump and the daily reset.
  engine_.advance(HVXTrafficMonitor::kDailyResetSeconds);
  EXPECT_FALSE(log_->containsText("====== HVX Traffic Usage:"));
}

// The daemon's monitor reads the budgets of the messaging bag under conf/.
TEST_F(TrafficMonitorTest, BudgetsComeFromTheMessagingBag) {
  test::TemporaryRoot root;
  ASSERT_TRUE(root.ready());
  const std::filesystem::path file = HVXServerBag::pathForBagType(1);
  std::filesystem::create_directories(file.parent_path());
  ValueDictionary bag{{"peer-message-budget-daily-S", int64_t{2}}, {"query-budget-daily-S", int64_t{1}}};
  test::writeFile(file, *XmlPlistWriter::encode(Value(bag)).bytes);
  // The bag has to be written and loaded before the monitor asks for its budgets; a missing budget
  // means no limit, and the answers below would all be Y.
  ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
  engine_.runReady();

  // Created without a BudgetSource, so it uses its own source, the bag. That is why monitorWith()
  // is not used here.
  monitor_ = HVXTrafficMonitor::create();
  EXPECT_EQ(answersOf(*monitor_, times(3, kOutS)), "YYN");
  // The query budget of 1 is counted apart from the three messages just noted for the same
  // service.
  EXPECT_EQ(answersOf(*monitor_, times(2, Note{Action::Query, "S"})), "YN");
}

}  // namespace
}  // namespace hvx::delivery
