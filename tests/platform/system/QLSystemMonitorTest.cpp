/*
 * Checks that the system monitor changes its state at once, tells its listeners later on the main
 * queue, and keeps the credential protection in step with the lock. The fixture registers one
 * early and one plain listener that write to a single log, so a test can compare both content and
 * order. A test drives the monitor, then calls heard() to run the queue and collect what was said.
 * A parameterised suite covers single changes, separate tests cover listener lifetime and
 * ordering, and the last ones read the initial state from dictionaries, files and the root's
 * configuration.
 */
#include "platform/system/QLSystemMonitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/platform/system/RecordingListener.h"

namespace {

using platform::SettableProtectionState;
using Strings = std::vector<std::string>;

class QLSystemMonitorTest : public ::testing::Test {
 protected:
  // The monitor does not keep its listeners alive, so early_ and late_ own them. Both are
  // registered before a test drives anything, and creating the monitor announces nothing by
  // itself.
  std::shared_ptr<QLSystemMonitor> makeMonitor(const QLSystemMonitorState& initial = {}) {
    monitor_ = QLSystemMonitor::create(initial, protection_);
    monitor_->addEarlyListener(early_);
    monitor_->addListener(late_);
    return monitor_;
  }

  // What the listeners heard once the main queue has run.
  Strings heard() {
    // Callbacks sit in the queue until this runs. The log is emptied after copying, so each call
    // returns only what was heard since the previous one.
    engine_.runReady();
    Strings out = *log_;
    log_->clear();
    return out;
  }

  // Each callback as the early listener and then the late one hear it.
  static Strings both(const Strings& callbacks) {
    // For {"a", "b"} this gives "early a", "late a", "early b", "late b": a callback reaches both
    // listeners before the next one starts.
    Strings out;
    for (const std::string& callback : callbacks) {
      out.push_back("early " + callback);
      out.push_back("late " + callback);
    }
    return out;
  }

  // Declared first so that the engine is there before the monitor is created and is destroyed
  // after it.
  platform::TestEngine engine_;
  std::shared_ptr<SettableProtectionState> protection_ = std::make_shared<SettableProtectionState>();
  // One log for both listeners; with a log each, the order between early and late could not be
  // seen.
  std::shared_ptr<Strings> log_ = std::make_shared<Strings>();
  std::shared_ptr<hvxtest::RecordingListener> early_ = std::make_shared<hvxtest::RecordingListener>("early", log_);
  std::shared_ptr<hvxtest::RecordingListener> late_ = std::make_shared<hvxtest::RecordingListener>("late", log_);
  std::shared_ptr<QLSystemMonitor> monitor_;
};

TEST_F(QLSystemMonitorTest, DefaultsAreThoseOfAHostThatIsUp) {
  makeMonitor();
  EXPECT_FALSE(monitor_->systemIsShuttingDown());
  EXPECT_FALSE(monitor_->isUnderFirstDataProtectionLock());
  EXPECT_FALSE(monitor_->isUnderDataProtectionLock());
  EXPECT_TRUE(monitor_->isSetup());
  EXPECT_TRUE(monitor_->isScreenLit());
  EXPECT_FALSE(monitor_->isAsleep());
  EXPECT_TRUE(protection_->allows(platform::ProtectionClass::A));
}

TEST_F(QLSystemMonitorTest, StateChangesAtOnceAndListenersHearOnMainAfterwards) {
  makeMonitor();
  // The return value says whether the state changed. The getter already shows the new state while
  // the log is still empty, since delivery needs the queue to run.
  EXPECT_TRUE(monitor_->lock());
  EXPECT_TRUE(monitor_->isUnderDataProtectionLock());
  EXPECT_TRUE(log_->empty()) << "callbacks wait for the main queue";
  EXPECT_EQ(heard(), both({"systemDidLock", "systemDidEnterDataProtectionLock"}));
  EXPECT_FALSE(early_->calledOffMain());
  EXPECT_FALSE(late_->calledOffMain());
}

// One drive of a monitor that starts in a given state. The callbacks are listed without a tag;
// both() adds the early and late forms.
struct DriveCase {
  const char* name;
  QLSystemMonitorState initial;
  // Cases whose method returns nothing wrap it and return true, so for those the changed flag
  // proves nothing and the callbacks are the real check.
  std::function<bool(QLSystemMonitor&)> drive;
  bool changed;
  Strings callbacks;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

QLSystemMonitorState underFirstLock() {
  QLSystemMonitorState state;
  state.unlockedSinceBoot = false;
  state.locked = true;
  return state;
}

// unlockedSinceBoot keeps its default of true, which is what sets this state apart from
// underFirstLock().
QLSystemMonitorState lockedAfterFirstUnlock() {
  QLSystemMonitorState state;
  state.locked = true;
  return state;
}

// Takes a pointer to member, so with(&QLSystemMonitorState::asleep, true) gives the default state
// with that one field changed.
QLSystemMonitorState with(bool QLSystemMonitorState::*field, bool value) {
  QLSystemMonitorState state;
  state.*field = value;
  return state;
}

class QLSystemMonitorDriving : public QLSystemMonitorTest, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(QLSystemMonitorDriving, AnnouncesWhatChanged) {
  makeMonitor(GetParam().initial);
  EXPECT_EQ(GetParam().drive(*monitor_), GetParam().changed);
  EXPECT_EQ(heard(), both(GetParam().callbacks));
}

// An unlock out of the first lock announces two things, the first lock's end and then the lock's
// end; a later unlock announces only the second. Asking for the state already held returns false
// and is silent, while wake and finishMigration announce without any prior change. A changed state
// need not be announced: lighting the screen, shutting down and returning to the first lock return
// true here with no callback.
INSTANTIATE_TEST_SUITE_P(
    Cases, QLSystemMonitorDriving,
    ::testing::Values(
        DriveCase{"lock_when_locked", lockedAfterFirstUnlock(), [](QLSystemMonitor& m) { return m.lock(); }, false, {}},
        DriveCase{"first_unlock", underFirstLock(), [](QLSystemMonitor& m) { return m.unlock(); }, true,
                  {"systemDidLeaveFirstDataProtectionLock", "systemDidLeaveDataProtectionLock"}},
        DriveCase{"later_unlock", lockedAfterFirstUnlock(), [](QLSystemMonitor& m) { return m.unlock(); }, true,
                  {"systemDidLeaveDataProtectionLock"}},
        DriveCase{"unlock_when_unlocked", {}, [](QLSystemMonitor& m) { return m.unlock(); }, false, {}},
        DriveCase{"first_unlock_command", underFirstLock(), [](QLSystemMonitor& m) { return m.firstUnlock(); }, true,
                  {"systemDidLeaveFirstDataProtectionLock", "systemDidLeaveDataProtectionLock"}},
        DriveCase{"first_unlock_after_it", lockedAfterFirstUnlock(), [](QLSystemMonitor& m) { return m.firstUnlock(); },
                  false, {}},
        DriveCase{"sleep", {}, [](QLSystemMonitor& m) { return m.sleep(); }, true, {"systemWillSleep"}},
        DriveCase{"sleep_when_asleep", with(&QLSystemMonitorState::asleep, true),
                  [](QLSystemMonitor& m) { return m.sleep(); }, false, {}},
        DriveCase{"wake_without_sleep", {}, [](QLSystemMonitor& m) { m.wake(); return true; }, true, {"systemDidWake"}},
        DriveCase{"memory_pressure", {}, [](QLSystemMonitor& m) { return m.setUnderMemoryPressure(true); }, true,
                  {"systemDidEnterMemoryPressure"}},
        DriveCase{"memory_pressure_ends", with(&QLSystemMonitorState::underMemoryPressure, true),
                  [](QLSystemMonitor& m) { return m.setUnderMemoryPressure(false); }, true,
                  {"systemDidLeaveMemoryPressure"}},
        DriveCase{"migration_every_time", {}, [](QLSystemMonitor& m) { m.finishMigration(); return true; }, true,
                  {"systemDidFinishMigration"}},
        DriveCase{"backup", {}, [](QLSystemMonitor& m) { return m.setBackingUp(true); }, true, {"systemDidStartBackup"}},
        DriveCase{"backup_ends", with(&QLSystemMonitorState::backingUp, true),
                  [](QLSystemMonitor& m) { return m.setBackingUp(false); }, true, {"systemDidStopBackup"}},
        DriveCase{"setup_again", {}, [](QLSystemMonitor& m) { return m.setSetup(false); }, true,
                  {"systemRestoreStateDidChange"}},
        DriveCase{"screen_dark", {}, [](QLSystemMonitor& m) { return m.setScreenLit(false); }, true,
                  {"systemScreenDidPowerDown"}},
        DriveCase{"screen_lit", with(&QLSystemMonitorState::screenLit, false),
                  [](QLSystemMonitor& m) { return m.setScreenLit(true); }, true, {}},
        DriveCase{"shutting_down_is_silent", {}, [](QLSystemMonitor& m) { return m.setShuttingDown(true); }, true, {}},
        DriveCase{"restart_is_silent", {}, [](QLSystemMonitor& m) { m.returnToFirstLock(); return true; }, true, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(QLSystemMonitorTest, ChangesAreHeardInTheOrderTheyWereMade) {
  makeMonitor(underFirstLock());
  // The four calls queue 2, 1, 1 and 2 callbacks, so the log holds twelve lines, and nothing is
  // merged although sleep and wake cancel out.
  monitor_->unlock();
  monitor_->sleep();
  monitor_->wake();
  monitor_->lock();
  EXPECT_EQ(heard(), both({"systemDidLeaveFirstDataProtectionLock", "systemDidLeaveDataProtectionLock",
                           "systemWillSleep", "systemDidWake", "systemDidLock", "systemDidEnterDataProtectionLock"}));
}

TEST_F(QLSystemMonitorTest, LockStateDrivesTheCredentialStoresProtection) {
  makeMonitor(underFirstLock());
  // Class D is open even before the first unlock, C opens with the first unlock and stays open
  // through a later lock, and A is open only while unlocked. returnToFirstLock() closes C again,
  // as after a boot.
  EXPECT_FALSE(protection_->allows(platform::ProtectionClass::C));
  EXPECT_TRUE(protection_->allows(platform::ProtectionClass::D));
  monitor_->unlock();
  EXPECT_TRUE(protection_->allows(platform::ProtectionClass::A));
  monitor_->lock();
  EXPECT_FALSE(protection_->allows(platform::ProtectionClass::A));
  EXPECT_TRUE(protection_->allows(platform::ProtectionClass::C));
  monitor_->returnToFirstLock();
  EXPECT_FALSE(protection_->allows(platform::ProtectionClass::C));
  EXPECT_TRUE(monitor_->isUnderFirstDataProtectionLock());
}

TEST_F(QLSystemMonitorTest, AStateBeforeTheFirstUnlockIsLocked) {
  // A contradictory state: not unlocked since boot, yet not locked. The monitor takes it as
  // locked, which is why unlock() below still counts as a change.
  QLSystemMonitorState odd;
  odd.unlockedSinceBoot = false;
  odd.locked = false;
  makeMonitor(odd);
  EXPECT_TRUE(monitor_->isUnderDataProtectionLock());
  EXPECT_TRUE(monitor_->unlock());
}

TEST_F(QLSystemMonitorTest, ListenerGoneOrRemovedBeforeDeliveryIsNotCalled) {
  makeMonitor();
  // Queues callbacks while both listeners are registered. Who gets them is settled at delivery, so
  // the two removals below still take effect.
  monitor_->lock();
  late_.reset();                            // gone while the callbacks wait
  monitor_->removeEarlyListener(early_.get());  // removed while they wait
  EXPECT_TRUE(heard().empty());
}

TEST_F(QLSystemMonitorTest, ListenerInBothListsHearsOnceAsAnEarlyOne) {
  makeMonitor();
  // late_ is already a plain listener through makeMonitor(), so it now stands in both lists. The
  // early entry wins and the plain one is skipped for that callback; taking the early entry away
  // leaves the plain one working.
  monitor_->addEarlyListener(late_);
  monitor_->addListener(late_);  // already there: no second entry
  monitor_->sleep();
  EXPECT_EQ(heard(), (Strings{"early systemWillSleep", "late systemWillSleep"}));
  monitor_->removeEarlyListener(late_.get());
  monitor_->wake();
  EXPECT_EQ(heard(), both({"systemDidWake"})) << "still a plain listener";
}

TEST_F(QLSystemMonitorTest, ListenerRemovedByAnEarlierOneDuringDeliveryIsSkipped) {
  // Writes nothing to the log, so its own call does not appear in what heard() returns.
  struct Remover : QLSystemMonitorListener {
    std::function<void()> action;
    void systemWillSleep() override { action(); }
  };
  makeMonitor();
  auto remover = std::make_shared<Remover>();
  // Runs inside heard(), after early_ has been told and before the plain listeners get their turn.
  // late_ must then be passed over, although it was registered when sleep() was called.
  remover->action = [&] { monitor_->removeListener(late_.get()); };
  monitor_->addEarlyListener(remover);
  monitor_->sleep();
  EXPECT_EQ(heard(), (Strings{"early systemWillSleep"}));
}

TEST_F(QLSystemMonitorTest, ScreenDateFollowsTheWallClock) {
  makeMonitor();
  const double before = monitor_->dateScreenLightLastChanged().secondsSince2001;
  // Moves the wall clock by 100 seconds before the screen goes dark; the recorded date must move
  // by the same amount.
  engine_.setWallClock(before + 100);
  monitor_->setScreenLit(false);
  EXPECT_DOUBLE_EQ(monitor_->dateScreenLightLastChanged().secondsSince2001, before + 100);
}

TEST_F(QLSystemMonitorTest, MonitorGoneBeforeDeliveryCallsNobody) {
  makeMonitor();
  monitor_->lock();
  // This was the only owner in the test, so the queued callbacks must neither keep the monitor
  // alive nor use it once it is gone.
  monitor_.reset();
  EXPECT_TRUE(heard().empty());
}

TEST(QLSystemMonitorState, ReadsBooleansAndNamesWhatItSkips) {
  std::string warning;
  // "setup" holds a string, so it is named in the warning and keeps its default of true. No
  // "locked" key is given; it becomes true because unlockedSinceBoot is false.
  QLSystemMonitorState state = QLSystemMonitorState::fromDictionary(
      {{"unlockedSinceBoot", hvx::Value(false)}, {"setup", hvx::Value("no")}, {"colour", hvx::Value(true)}}, &warning);
  EXPECT_FALSE(state.unlockedSinceBoot);
  EXPECT_TRUE(state.locked) << "before the first unlock the device is locked";
  EXPECT_TRUE(state.setup);
  EXPECT_NE(warning.find("\"setup\" is not a boolean"), std::string::npos) << warning;
  EXPECT_NE(warning.find("unknown key \"colour\""), std::string::npos) << warning;
  // Writing the state out and reading it back must lose nothing, including the derived lock.
  EXPECT_EQ(QLSystemMonitorState::fromDictionary(state.toDictionary()), state);
}

TEST(QLSystemMonitorState, FileGivesTheInitialStateOrTheDefaults) {
  hvx::test::TemporaryRoot root;
  const auto file = root.path() / "system-monitor.plist";
  std::string warning;
  // An absent file is a normal start: defaults and no warning. Text that cannot be parsed, further
  // down, also gives the defaults but does warn.
  EXPECT_EQ(QLSystemMonitorState::fromFile(file, &warning), QLSystemMonitorState{});
  EXPECT_TRUE(warning.empty());

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // fromFile() reads it. Opening it again later replaces the content.
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>locked</key><true/>"
                         "<key>shuttingDown</key><true/></dict></plist>";
  QLSystemMonitorState state = QLSystemMonitorState::fromFile(file, &warning);
  EXPECT_TRUE(state.locked);
  EXPECT_TRUE(state.shuttingDown);
  EXPECT_TRUE(warning.empty()) << warning;

  std::ofstream(file) << "not xml";
  EXPECT_EQ(QLSystemMonitorState::fromFile(file, &warning), QLSystemMonitorState{});
  EXPECT_FALSE(warning.empty());
}

TEST(QLSystemMonitorShared, StartsFromTheRootsConfiguration) {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root;
  // The configuration has to be in place before the first sharedInstance() call, which builds the
  // monitor from it; the second call returns the same object.
  std::filesystem::create_directories(root.path() / "conf");
  std::ofstream(root.path() / "conf" / "system-monitor.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>unlockedSinceBoot</key><false/></dict></plist>";
  auto monitor = QLSystemMonitor::sharedInstance();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor, QLSystemMonitor::sharedInstance());
  EXPECT_TRUE(monitor->isUnderFirstDataProtectionLock());
  EXPECT_FALSE(SettableProtectionState::processDefault()->allows(platform::ProtectionClass::C));
  // The shared monitor and the process-wide protection outlive this test, so both are put back.
  // Otherwise later tests in the same process would start under the first lock.
  hvx::Instances::resetForTesting();
  SettableProtectionState::processDefault()->restart(SettableProtectionState::LockState::unlocked);
}

}  // namespace
