/*
 * Checks how a suspended, resumed or vanished application gets noticed. A status source reads a
 * pid's state and start time, a table ties bundle IDs to such pid and start time pairs, and the
 * monitor polls the source for the table's processes whose bundle ID is of interest. The first
 * test uses a real child process and signals. The monitor tests use a map of made-up processes and
 * advance a test engine by one poll interval at a time, so each tick stands for one look at the
 * processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "platform/runtime/TestEngine.h"
#include "platform/system/PLSApplicationStateMonitor.h"
#include "platform/system/ProcessStatusSource.h"

namespace {

using platform::ProcessStatus;

TEST(ProcessStatusSource, SeesAStoppedChild) {
  auto source = platform::ProcessStatusSource::system();
  auto self = source->status(::getpid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->stopped());
  EXPECT_GT(self->startTime, 0u);
  EXPECT_FALSE(source->status(-1));

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops its copy of the write end, or its own read would never see end of file. It
    // leaves through _exit so that it neither returns into the test runner nor flushes the stdio
    // buffers it copied from the parent.
    char byte;
    ::close(pipeFds[1]);
    ssize_t n = ::read(pipeFds[0], &byte, 1);  // waits until the parent closes its end
    ::_exit(n < 0 ? 1 : 0);
  }
  ::close(pipeFds[0]);
  // SIGSTOP cannot be caught or ignored, so the child stops even if it has not reached its read
  // yet.
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);  // returns once the child has stopped
  ASSERT_TRUE(WIFSTOPPED(status));
  auto stopped = source->status(child);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped());
  ::kill(child, SIGKILL);
  ::close(pipeFds[1]);
  ::waitpid(child, &status, 0);
  // Asked only after waitpid has reaped the child; until then a killed child would still hold its
  // pid as a zombie.
  EXPECT_FALSE(source->status(child));
}

// Processes as the test says they are.
class FakeProcesses : public platform::ProcessStatusSource {
 public:
  std::optional<ProcessStatus> status(pid_t pid) override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
  std::map<pid_t, ProcessStatus> processes;
};

class ApplicationStateMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start times equal those noted in the table below. A pid counts as the noted process only
    // while both agree.
    processes_->processes[100] = ProcessStatus{'S', 5000};
    processes_->processes[200] = ProcessStatus{'R', 6000};
    table_->noteProcess("com.example.chat", 100, 5000);
    table_->noteProcess("com.example.other", 200, 6000);
    monitor_->setHandler([this](const hvx::ValueDictionary& change) {
      EXPECT_TRUE(monitor_->queue().isCurrent());
      changes_.push_back(change);
    });
    // The empty bundle ID is there to be dropped; interestedBundleIDs() is later expected to hold
    // the chat application alone.
    monitor_->updateInterestedBundleIDs({"com.example.chat", ""});
  }

  void tick() { engine_.advance(PLSApplicationStateMonitor::kPollIntervalSeconds); }

  std::optional<int64_t> stateAt(size_t index) const {
    return changes_.at(index).find(PLSApplicationStateKey)->int64Value();
  }

  // Members are built in this order and destroyed in reverse: the engine exists before the monitor
  // and outlives it, and create() needs processes_ and table_ ready.
  platform::TestEngine engine_;
  std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>();
  std::shared_ptr<platform::ApplicationProcessTable> table_ = std::make_shared<platform::ApplicationProcessTable>();
  std::shared_ptr<PLSApplicationStateMonitor> monitor_ = PLSApplicationStateMonitor::create(processes_, table_);
  std::vector<hvx::ValueDictionary> changes_;
};

TEST_F(ApplicationStateMonitorTest, ReportsASuspendedProcessOnceWithItsIdentity) {
  tick();
  EXPECT_TRUE(changes_.empty()) << "a running process is not news";
  processes_->processes[100].state = 'T';
  // Both polls see 'T', but only the first differs from the last known state, so one change is
  // expected and not two.
  tick();
  tick();
  ASSERT_EQ(changes_.size(), 1u);
  const hvx::ValueDictionary& change = changes_[0];
  EXPECT_EQ(change.find(PLSApplicationStateProcessIDKey)->int64Value(), 100);
  EXPECT_EQ(stateAt(0), PLSApplicationStateSuspended);
  EXPECT_EQ(change.find(PLSApplicationStateBundleIDKey)->as<std::string>(), "com.example.chat");
  EXPECT_EQ(change.find(PLSApplicationStateProcessStartTimeKey)->uint64Value(), 5000u);

  // 'S' was silent at first sight, yet is reported here because it follows a reported suspension.
  processes_->processes[100].state = 'S';
  tick();
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(stateAt(1), PLSApplicationStateRunning);
}

TEST_F(ApplicationStateMonitorTest, AGoneOrReusedPidIsReportedTerminatedOnce) {
  processes_->processes[100].startTime = 9999;  // the pid now names another process
  tick();
  tick();
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(stateAt(0), PLSApplicationStateTerminated);
  // The pid is now gone altogether, but its process was already reported terminated, so the count
  // stays at one.
  processes_->processes.erase(100);
  tick();
  EXPECT_EQ(changes_.size(), 1u);
}

TEST_F(ApplicationStateMonitorTest, OnlyInterestingApplicationsAreReported) {
  processes_->processes[200].state = 'T';
  tick();
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(monitor_->interestedBundleIDs(), std::vector<std::string>{"com.example.chat"});
  // Pid 200 is already stopped when interest turns to it, so the next poll reports it without a
  // new transition.
  monitor_->updateInterestedBundleIDs({"com.example.other"});
  tick();
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].find(PLSApplicationStateProcessIDKey)->int64Value(), 200);
}

TEST_F(ApplicationStateMonitorTest, AlreadyStoppedWhenFirstSeenIsReportedAtOnce) {
  table_->noteProcess("com.example.chat", 300, 7000);
  // Lowercase 't' counts as stopped just like 'T'. Pid 100 shares the bundle ID but still sleeps,
  // so only pid 300 yields a change.
  processes_->processes[300] = ProcessStatus{'t', 7000};
  monitor_->checkNow();
  engine_.runReady();
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(stateAt(0), PLSApplicationStateSuspended);
}

TEST_F(ApplicationStateMonitorTest, NoInterestNoTimerAndInvalidateStopsForGood) {
  monitor_->updateInterestedBundleIDs({});
  EXPECT_EQ(engine_.pendingTaskCount(), 0u) << "nothing to watch, nothing scheduled";
  monitor_->updateInterestedBundleIDs({"com.example.chat"});
  processes_->processes[100].state = 'T';
  // Pid 100 is stopped and of interest at this point, so a poll that still ran, by timer or by
  // checkNow(), would show up in changes_.
  monitor_->invalidate();
  tick();
  monitor_->checkNow();
  engine_.runReady();
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(engine_.pendingTaskCount(), 0u);
}

TEST(ApplicationProcessTable, NotesAndForgetsProcessesByPidAndStartTime) {
  platform::ApplicationProcessTable table;
  table.noteProcess("a", 1, 10);
  table.noteProcess("b", 1, 10);  // the same process: its bundle ID is replaced
  table.noteProcess("a", 2, 20);
  table.noteProcess("", 3, 30);
  // Pid 0 is refused: the lookup below finds pid 1 under "b" and pid 2 under "a", which makes two
  // entries and not three.
  table.noteProcess("a", 0, 30);
  auto all = table.processesFor({"a", "b"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].bundleID, "b");
  table.forgetProcess(2, 99);  // another start time: not that process
  EXPECT_EQ(table.processesFor({"a"}).size(), 1u);
  table.forgetProcess(2, 20);
  EXPECT_TRUE(table.processesFor({"a"}).empty());
}

}  // namespace
