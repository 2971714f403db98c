#include "platform/runtime/SignalSources.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "platform/runtime/Queue.h"
#include "platform/runtime/SignalMask.h"
#include "platform/runtime/TestEngine.h"

// In a program of its own: it changes the process's signal mask and actions.
namespace {

using platform::SignalSources;

class SignalSourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SignalSources::prepareProcess(); }

  void SetUp() override {
    ::sigaction(SIGPIPE, nullptr, &pipeActionBefore_);
    sources_ = SignalSources::start([this](int signal) {
      received_.push_back(signal);
      onMain_ = onMain_ && platform::Queue::main().isCurrent();
    });
    ASSERT_TRUE(sources_);
  }

  bool waitFor(size_t count) {
    return engine_.runUntil([&] { return received_.size() >= count; }, 20);
  }

  platform::TestEngine engine_;
  std::unique_ptr<SignalSources> sources_;
  std::vector<int> received_;
  bool onMain_ = true;
  struct sigaction pipeActionBefore_ {};  // another suite of the program may have set one
};

TEST_F(SignalSourcesTest, BlockedSignalsArriveOnTheMainQueue) {
  for (int signal : {SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, platform::stateDumpSignal()}) {
    received_.clear();
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    ASSERT_TRUE(waitFor(1)) << "signal " << signal;
    EXPECT_EQ(received_, std::vector<int>{signal});
  }
  EXPECT_TRUE(onMain_);
}

TEST_F(SignalSourcesTest, AQueuedBurstOfTheStateDumpSignalIsOneCall) {
  for (int i = 0; i < 5; ++i) {
    union sigval value {};
    ASSERT_EQ(::sigqueue(::getpid(), platform::stateDumpSignal(), value), 0);
  }
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);  // read in the same batch or the next: a fence
  ASSERT_TRUE(engine_.runUntil(
      [&] {
        for (int s : received_) {
          if (s == SIGUSR2) return true;
        }
        return false;
      },
      20));
  size_t dumps = 0;
  for (int s : received_) dumps += s == platform::stateDumpSignal() ? 1 : 0;
  EXPECT_EQ(dumps, 1u);
}

TEST_F(SignalSourcesTest, BrokenPipeIsCaughtAndArmsTheInterruptSignal) {
  EXPECT_FALSE(sources_->interruptArmed());
  // A real broken pipe: the write raises SIGPIPE in this thread.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  ::close(fds[1]);
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(received_, std::vector<int>{SIGPIPE});
  EXPECT_TRUE(sources_->interruptArmed());
  // Now an interrupt is caught rather than ending the process.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(received_, (std::vector<int>{SIGPIPE, SIGINT}));
  ASSERT_EQ(::raise(SIGPIPE), 0);  // a second broken pipe changes nothing further
  ASSERT_TRUE(waitFor(3));
  EXPECT_TRUE(onMain_);
}

TEST_F(SignalSourcesTest, StoppingPutsBackThePreviousActions) {
  struct sigaction during {};
  ::sigaction(SIGPIPE, nullptr, &during);
  EXPECT_NE(during.sa_handler, SIG_DFL);
  EXPECT_NE(during.sa_handler, SIG_IGN);
  sources_.reset();
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, pipeActionBefore_.sa_handler);
}

}  // namespace
