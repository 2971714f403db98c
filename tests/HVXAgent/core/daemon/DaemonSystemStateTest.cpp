/*
 * Drives the system monitor through sleep, wake, lock and unlock and checks what the daemon does
 * in answer. The monitor's changes are followed by running the engine's ready work or advancing
 * its clock, because the daemon handles them on a queue and some effects come seconds later.
 * Results show in the daemon's sleep state, in log records and in the order of calls made to the
 * pipeline, the migrator and the delivery controller. Whether the device starts before its first
 * unlock is decided by calling returnToFirstLock() ahead of start().
 */
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDaemon.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/daemon/DaemonFixture.h"

namespace daemon_test {
namespace {

class DaemonSystemStateTest : public DaemonFixture {
 protected:
  // An account must be both in the enabled ID list and in the lookup by ID to be found; the test
  // with the ID "gone" fills only the list. Passing nullopt for the devices differs from passing
  // an empty array.
  std::shared_ptr<hvx::testing::FakeAccount> enabledAccount(const std::string& uniqueID,
                                                           std::optional<hvx::Value::Array> devices) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = uniqueID;
    account->dependentRegistrationsValue = std::move(devices);
    accounts_->enabled.push_back(uniqueID);
    accounts_->byUniqueID[uniqueID] = account;
    return account;
  }
  static hvx::Value::Array oneDevice() { return {hvx::Value(hvx::ValueDictionary{{"push-token", hvx::Value("t")}})}; }
};

// Each step is one monitor call (or a wait), then the sleep state the daemon must show.
struct SleepStep {
  enum Action { sleep, wake, wait } action;
  // Read only by wait steps; sleep and wake steps pass 0 to reach the expected state that follows
  // it.
  double seconds = 0;
  int expectedState;
};

struct SleepCase {
  const char* name;
  std::vector<SleepStep> steps;
  std::vector<int> warnedStates;  // the states the spurious-wake warnings name, in order
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class DaemonSleepStates : public DaemonSystemStateTest, public ::testing::WithParamInterface<SleepCase> {};

// The states seen here are 1 while asleep, 2 in the five seconds after a wake and 3 once settled.
// The state is checked after every step, and the warnings are collected at the end over the whole
// run.
TEST_P(DaemonSleepStates, FollowSleepAndWakeWithTheFiveSecondStep) {
  const SleepCase& c = GetParam();
  start();
  for (const SleepStep& step : c.steps) {
    switch (step.action) {
      case SleepStep::sleep:
        monitor_->sleep();
        engine_.runReady();
        break;
      case SleepStep::wake:
        monitor_->wake();
        engine_.runReady();
        break;
      case SleepStep::wait:
        engine_.advance(step.seconds);
        break;
    }
    EXPECT_EQ(daemon_->deviceIsAsleep(), step.expectedState);
  }
  std::vector<int> warned;
  for (const auto& record : logSink_->records()) {
    const std::string prefix = "HVXDaemon got a wake when it was not asleep! Current sleep state: ";
    // rfind with position 0 matches only at the start of the text, so this is a prefix test. What
    // follows the prefix is the state before the wake, read as a number.
    if (record.toStructuredLog && record.text.rfind(prefix, 0) == 0) warned.push_back(std::stoi(record.text.substr(prefix.size())));
  }
  EXPECT_EQ(warned, c.warnedStates);
}

// The five seconds run from the first wake and a second wake does not restart them: wakes at 0 and
// 2 seconds followed by a wait of 3 reach state 3 at second 5. A sleep in between wins, so the
// state is still 1 when the five seconds have passed. A wake warns when the state was 2 or 3 and
// stays silent when it was 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonSleepStates,
    ::testing::Values(
        SleepCase{"sleep_then_wake_settles_after_five_seconds",
                  {{SleepStep::sleep, 0, 1}, {SleepStep::wake, 0, 2}, {SleepStep::wait, 4.9, 2}, {SleepStep::wait, 0.1, 3}},
                  {}},
        SleepCase{"wake_without_sleep_warns_with_state_three",
                  {{SleepStep::wake, 0, 2}, {SleepStep::wait, 5, 3}},
                  {3}},
        SleepCase{"second_wake_within_five_seconds_warns_with_state_two_and_settles_after_the_first",
                  {{SleepStep::sleep, 0, 1},
                   {SleepStep::wake, 0, 2},
                   {SleepStep::wait, 2, 2},
                   {SleepStep::wake, 0, 2},
                   {SleepStep::wait, 3, 3}},
                  {2}},
        SleepCase{"sleep_within_five_seconds_of_a_wake_stays_asleep",
                  {{SleepStep::sleep, 0, 1}, {SleepStep::wake, 0, 2}, {SleepStep::sleep, 0, 1}, {SleepStep::wait, 5, 1}},
                  {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DaemonSystemStateTest, LockSendsTheNonUrgentMessages) {
  start();
  monitor_->lock();
  engine_.runReady();
  EXPECT_EQ(log_->count("DaemonMessagePipeline._processOutgoingNonUrgentInternetMessages"), 1u);
  EXPECT_EQ(linesContaining("System did lock"), 1u);
}

TEST_F(DaemonSystemStateTest, FirstUnlockWithoutACloudPairingOnlyLogs) {
  monitor_->returnToFirstLock();
  start();
  monitor_->unlock();
  engine_.runReady();
  // Well past the ten seconds that the update takes after a cloud pairing, so a wrongly scheduled
  // update would have shown itself.
  engine_.advance(30);
  EXPECT_EQ(linesContaining("System did leave first unlock, checking pending if we cloud paired before unlock"), 1u);
  EXPECT_EQ(linesContaining("we did!"), 0u);
  EXPECT_EQ(linesContaining("posting deferred device update"), 0u);
}

TEST_F(DaemonSystemStateTest, FirstUnlockAfterACloudPairingUpdatesEveryEnabledAccountTenSecondsLater) {
  auto withDevices = enabledAccount("A", oneDevice());
  auto adHocWithout = std::make_shared<hvx::testing::FakeAccount>();
  adHocWithout->uniqueIDValue = "A-adhoc";
  // The ad-hoc account is reachable only through its parent and is missing from the enabled list,
  // so a warning that names it proves that the update also visits ad-hoc accounts.
  withDevices->adHocAccountsValue = {adHocWithout};
  auto withoutDevices = enabledAccount("B", std::nullopt);
  accounts_->enabled.push_back("gone");  // an enabled ID without an account is skipped
  monitor_->returnToFirstLock();
  start();
  daemon_->setCloudPairingBeforeFirstUnlock(true);

  monitor_->unlock();
  engine_.runReady();
  // The flag is cleared as soon as the unlock is handled, not when the delayed update runs. That
  // is what keeps a later unlock from scheduling another one.
  EXPECT_FALSE(daemon_->cloudPairingBeforeFirstUnlock());
  // The logged text has a no-break space before "in", written here as its two UTF-8 bytes. An
  // ordinary space would not match.
  EXPECT_EQ(linesContaining("   we did! let's update accounts\xC2\xA0in a few seconds"), 1u);
  engine_.advance(9.9);
  EXPECT_EQ(linesContaining("   => posting deferred device update"), 0u);
  engine_.advance(0.1);
  EXPECT_EQ(linesContaining("   => posting deferred device update"), 1u);

  // The ad-hoc account of an account with devices has none: warned once; the account without
  // devices of its own is not.
  EXPECT_EQ(warningsContaining("Broadcasting no devices for account"), 1u);
  EXPECT_EQ(warningsContaining(adHocWithout->smallDescription()), 1u);

  // A second unlock does not repeat it.
  monitor_->lock();
  monitor_->unlock();
  // Twice the delay, so a second update would have been posted by now and the count would be 2.
  engine_.advance(20);
  EXPECT_EQ(linesContaining("   => posting deferred device update"), 1u);
  (void)withoutDevices;
}

TEST_F(DaemonSystemStateTest, DataProtectionUnlockMigratesAndReprocessesOnlyTheFirstTime) {
  start();
  const size_t before = log_->calls.size();
  monitor_->lock();
  monitor_->unlock();
  engine_.runReady();
  monitor_->lock();
  monitor_->unlock();
  engine_.runReady();
  // The first unlock migrates class A, then class C, and only then processes the stored messages
  // again, so these are read after the migration. The second round adds just the line for its
  // lock.
  const std::vector<std::string> expected = {
      "DaemonMessagePipeline._processOutgoingNonUrgentInternetMessages",  // the first lock
      "HVXDMessageStoreMigrator.migrateClassA",
      "HVXDMessageStoreMigrator.migrateClassC",
      "DaemonMessagePipeline._processStoredMessagesIncludingClassD NO",
      "DaemonMessagePipeline._processOutgoingNonUrgentInternetMessages",  // the second lock only
  };
  EXPECT_EQ(callsFrom(before), expected);
  EXPECT_TRUE(daemon_->hasProcessedMessagesAfterFirstUnlock());
}

TEST_F(DaemonSystemStateTest, UsageBudgetResourcesReachThePairedDeviceAndThePipeline) {
  start();
  std::shared_ptr<HVXCadenzInterfaceDelegate> delegate = cadenz_->delegate().lock();
  ASSERT_TRUE(delegate);
  const size_t before = log_->calls.size();
  // The delegate is called directly and the engine is not run afterwards, so both calls must
  // happen before this one returns, the delivery controller first.
  delegate->cadenzInterfaceResourceAvailabilityChangedForIdentifiers(*cadenz_, {"id1", "id2"});
  const std::vector<std::string> expected = {
      "HVXUTunDeliveryController.admissionPolicyChangedForTopicAllowed (none) YES",
      "DaemonMessagePipeline._resourceAvailabilityChanged id1,id2",
  };
  EXPECT_EQ(callsFrom(before), expected);
  EXPECT_EQ(linesContaining("Alerted that cadenz resource availability has changed."), 1u);
}

}  // namespace
}  // namespace daemon_test
