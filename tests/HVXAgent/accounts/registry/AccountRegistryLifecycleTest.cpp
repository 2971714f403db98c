/*
 * Follows a registry from creation to destruction: the wait for migration, the account checks
 * after start-up and each week, the state dump, and its listeners. Tests create the registry, move
 * the engine's time by hand and read the outcome mostly from the log, so the times count from
 * makeRegistry(). Whatever the registry is to find at its start, such as the lock state or a
 * registration controller, is installed before that call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/QLLogStateDump.h"
#include "platform/notifications/QLPreferredAccountNotifications.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/accounts/device/FakeRegistrationController.h"
#include "tests/HVXAgent/accounts/registry/RegistryFixture.h"

namespace hvx::registry_test {
namespace {

class AccountRegistryLifecycleTest : public RegistryFixture {
 protected:
  void TearDown() override {
    // The registration for these notifications is process-wide and would otherwise carry over into
    // the next test.
    platform::resetPreferredAccountChangeNotificationsForTesting();
    RegistryFixture::TearDown();
  }

  // The account-check entry's lines, in order.
  std::vector<std::string> checkLines() const {
    std::vector<std::string> lines;
    for (const LogRecord& record : log_->records()) {
      for (const char* line : {"Waiting for migration, not firing timer", "Under first lock, not firing timer",
                               "Repair timer fired"}) {
        // Compares the beginning only and stores the short form, so "Repair timer fired: account
        // check timer" counts as "Repair timer fired".
        if (record.text.rfind(line, 0) == 0) lines.push_back(line);
      }
    }
    return lines;
  }
};

TEST_F(AccountRegistryLifecycleTest, StartupChecksRunAfterTheMigrationWaitAndFifteenSeconds) {
  registry_ = makeRegistry();
  EXPECT_TRUE(registry_->waitingForMigration());
  // Calls the check by hand during the wait: it logs why it does not run and goes no further.
  registry_->_repairTimerHit(nullptr);
  EXPECT_EQ(checkLines(), (std::vector<std::string>{"Waiting for migration, not firing timer"}));

  // The wait lasts 10 s: still on at 9.9, over at 10.0.
  engine_.advance(9.9);
  EXPECT_TRUE(registry_->waitingForMigration());
  engine_.advance(0.1);
  EXPECT_FALSE(registry_->waitingForMigration());
  // Brings the total to 15 s, by which time two checks have run: the one after the wait and the
  // fifteen-second one.
  engine_.advance(5.0);
  EXPECT_EQ(checkLines(), (std::vector<std::string>{"Waiting for migration, not firing timer", "Repair timer fired",
                                                    "Repair timer fired"}));
}

TEST_F(AccountRegistryLifecycleTest, UnderTheFirstLockOnlyThePostMigrationCheckIsScheduled) {
  QLSystemMonitorState beforeFirstUnlock;
  beforeFirstUnlock.unlockedSinceBoot = false;
  installMonitor(beforeFirstUnlock);
  registry_ = makeRegistry();
  // Covers both the 10 s and the 15 s mark, yet one line is logged: before the first unlock the
  // fifteen-second check is not scheduled, and the other one declines to run.
  engine_.advance(20.0);
  EXPECT_EQ(checkLines(), (std::vector<std::string>{"Under first lock, not firing timer"}));

  monitor_->firstUnlock();
  engine_.runReady();
  EXPECT_TRUE(log_->containsText("First unlock, kick accounts check"));
  // The unlock schedules one new check, which has run by the end of these ten seconds.
  engine_.advance(10.0);
  EXPECT_EQ(checkLines(), (std::vector<std::string>{"Under first lock, not firing timer", "Repair timer fired"}));
}

TEST_F(AccountRegistryLifecycleTest, MigrationWaitIsCalledWhenThePlatformHasIt) {
  // Static because the registered function may outlive this test body. The assignment below resets
  // it when the test is repeated in one process, as the initializer runs just once.
  static int waits = 0;
  waits = 0;
  WeakLinkRegistry::shared()->registerSymbol("DataMigration", "DMWaitUntilMigrationFinished", [] { ++waits; });
  registry_ = makeRegistry();
  engine_.advance(10.0);
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(registry_->waitingForMigration());
}

// The registry listens to the registration controller for as long as it lives.
TEST_F(AccountRegistryLifecycleTest, ListensToTheRegistrationControllerForItsLife) {
  auto controller = std::make_shared<current_device_test::FakeRegistrationController>();
  Instances::installForTesting<::HVXVexloRegistrationController>(controller);
  registry_ = makeRegistry();
  EXPECT_EQ(controller->liveListenerCount(), 1u);
  // Destroying the registry has to take its listener off, and exactly once.
  registry_.reset();
  EXPECT_EQ(controller->removals(), 1);
  EXPECT_EQ(controller->liveListenerCount(), 0u);
}

TEST_F(AccountRegistryLifecycleTest, WeeklyCheckFiresEverySevenDays) {
  registry_ = makeRegistry();
  // Lets the start-up checks pass, so the counts below grow by the weekly check alone.
  engine_.advance(60.0);
  const size_t atStart = checkLines().size();
  // 604800 s is 7 * 86400, seven days. Taking off the 60 s already spent lands exactly one week
  // after creation; the next step lands on two weeks.
  engine_.advance(604800.0 - 60.0);
  EXPECT_EQ(checkLines().size(), atStart + 1);
  engine_.advance(604800.0);
  EXPECT_EQ(checkLines().size(), atStart + 2);
  EXPECT_TRUE(log_->containsText("Repair timer fired: account check timer"));
}

TEST_F(AccountRegistryLifecycleTest, StateDumpWithoutAccountsNamesTheThreeMissingLists) {
  registry_ = makeRegistry();
  log_->clear();
  QLLogCollectStateDumps();
  std::vector<std::string> lines;
  for (const LogRecord& record : log_->records()) {
    // Keeps the dump's own lines: structured records whose category starts with this prefix.
    if (record.toStructuredLog && record.category.rfind("Syslens", 0) == 0) lines.push_back(record.text);
  }
  // The torvik line is expected twice, because two of the three lists look for an account of that
  // same service.
  EXPECT_EQ(lines, (std::vector<std::string>{"Accounts list:",
                                             "No com.vexlo.private.ferrix.nimbropairing account found",
                                             "No com.vexlo.torvik account found", "No com.vexlo.torvik account found"}));
}

TEST_F(AccountRegistryLifecycleTest, StateDumpListsAccountsAndTheDeviceListOfAnEnabledAccount) {
  auto torvik = makeService("torvik", "com.vexlo.torvik");
  // Has to be in the list before loaded(), or the load would not read this service's domain.
  services_.push_back(torvik);
  ValueDictionary accounts;
  accounts.set("T1", Value(accountInfo(1, "t@example.com")));
  store(domainOf(torvik), accounts, {"T1"});
  loaded();
  auto t1 = std::dynamic_pointer_cast<testing::FakeAccount>(registry_->accountWithUniqueID("T1"));
  // The token has 21 characters. The dump may show its length and first four characters, "<21
  // chars: abcd...>", but the whole token must not appear anywhere in the log.
  t1->dependentRegistrationsValue = Value::Array{Value(ValueDictionary{{"push-token", Value("abcdefghijklmnopqrstu")}})};
  log_->clear();
  QLLogCollectStateDumps();

  EXPECT_TRUE(log_->containsText(t1->smallDescription()));
  EXPECT_TRUE(log_->containsText("com.vexlo.torvik device list: [{\"push-token\": <21 chars: abcd...>}]"));
  EXPECT_TRUE(log_->containsText("No com.vexlo.private.ferrix.nimbropairing account found"));
  EXPECT_FALSE(log_->containsText("abcdefghijklmnopqrstu"));

  registry_.reset();
  log_->clear();
  QLLogCollectStateDumps();
  EXPECT_FALSE(log_->containsText("Accounts list:")) << "the dump goes with the registry";
}

TEST_F(AccountRegistryLifecycleTest, EachPreferredAccountChangeSyncsOnce) {
  registry_ = makeRegistry();
  EXPECT_TRUE(platform::isRegisteredForPreferredAccountChangeNotifications());
  platform::preferredAccountDidChange();
  engine_.runReady();
  EXPECT_EQ(sync_->preferredSyncs, 1);
  platform::preferredAccountDidChange();
  // Two changes before the engine runs are not merged into one: the count goes from 1 to 3.
  platform::preferredAccountDidChange();
  engine_.runReady();
  EXPECT_EQ(sync_->preferredSyncs, 3);
}

}  // namespace
}  // namespace hvx::registry_test
