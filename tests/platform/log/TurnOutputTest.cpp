// When the stderr sink writes: a turn's lines together when it ends, a line outside any turn at
// once, and every line still waiting when the process exits, before it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/log/StreamLogSink.h"
#include "platform/process/Process.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/Turn.h"

namespace {

constexpr hvx::LogHandle kTurnLog = OSLogHandleForHVXCategory("TurnTest");

// Reads the sink's output back through a pipe, so a test can ask at a given moment what has been
// written. The sink gets the bare descriptor while writeEnd_ owns it; TearDown takes the sink out
// of the shared logger before the members close the pipe.
class TurnOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // O_NONBLOCK makes a read from an empty pipe fail at once, which is what ends the loop in
    // written(); a blocking pipe would hang there while the write end is open.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    readEnd_ = hvx::UniqueFd(fds[0]);
    writeEnd_ = hvx::UniqueFd(fds[1]);
    // The long-turn test logs over 200000 bytes before its callback reads anything, and a default
    // Linux pipe of 64 KiB would fill up first.
    ASSERT_GE(::fcntl(writeEnd_.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);  // room for a long turn
    hvx::Logger::shared().resetSettingsForTesting();
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    sink_ = std::make_shared<hvx::StreamLogSink>(writeEnd_.get());
    hvx::Logger::shared().addSink(sink_);
  }
  void TearDown() override {
    hvx::Logger::shared().removeSink(sink_.get());
    hvx::Logger::shared().resetSettingsForTesting();
    // The hook refers to locals of the test that set it, so it must not outlive that test.
    platform::Process::setExitHookForTesting(nullptr);
  }

  // What has been written so far, and how many reads it took to drain it.
  std::string written(int* reads = nullptr) {
    std::string all;
    char buffer[65536];
    int count = 0;
    // Reading also removes the text from the pipe, so a later call returns just what was written
    // since.
    for (ssize_t n; (n = ::read(readEnd_.get(), buffer, sizeof buffer)) > 0; ++count) {
      all.append(buffer, static_cast<size_t>(n));
    }
    if (reads) *reads = count;
    return all;
  }

  static size_t linesIn(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

  platform::TestEngine engine_;
  hvx::UniqueFd readEnd_;
  hvx::UniqueFd writeEnd_;
  std::shared_ptr<hvx::StreamLogSink> sink_;
};

TEST_F(TurnOutputTest, ALineOutsideAnyTurnIsWrittenAtOnce) {
  QLLog(kTurnLog, "start-up line");
  const std::string text = written();
  EXPECT_NE(text.find("Default HVX:TurnTest: start-up line\n"), std::string::npos) << text;
}

TEST_F(TurnOutputTest, TheLinesOfOneTurnGoOutTogetherInOrderWhenItEnds) {
  std::string duringTheTurn = "not run";
  // The block runs inside runReady() below, so its references to locals stay valid and its log
  // calls share one turn.
  platform::Queue::main().async([&] {
    QLLog(kTurnLog, "first");
    QLWarn(kTurnLog, "second");
    QLLog(kTurnLog, "third");
    duringTheTurn = written();
  });
  engine_.runReady();
  EXPECT_EQ(duringTheTurn, "") << "nothing is written while the turn runs";
  int reads = 0;
  const std::string text = written(&reads);
  EXPECT_EQ(reads, 1) << "one write for the turn";
  ASSERT_EQ(linesIn(text), 3u) << text;
  const size_t first = text.find("Default HVX:TurnTest: first\n");
  const size_t second = text.find("Warning HVX:TurnTest: second\n");
  const size_t third = text.find("Default HVX:TurnTest: third\n");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(TurnOutputTest, ALongTurnIsWrittenInPiecesOfBoundedSize) {
  const std::string text(1000, 'x');
  std::string during;
  platform::Queue::main().async([&] {
    for (int i = 0; i < 200; ++i) QLLog(kTurnLog, "%@", text);
    during = written();
  });
  engine_.runReady();
  EXPECT_GE(during.size(), hvx::StreamLogSink::kDeferredBytes) << "a long turn does not hold every line back";
  // The 200 texts alone are 200000 bytes, so less than that here means part of the turn was still
  // waiting when the callback read the pipe.
  EXPECT_LT(during.size(), 200 * text.size());
  // The text in during has already left the pipe, so this second read returns the rest, and the
  // sum shows neither loss nor repetition.
  EXPECT_EQ(linesIn(during) + linesIn(written()), 200u) << "every line, once";
}

TEST_F(TurnOutputTest, AnExitInsideATurnWritesTheTurnsLinesBeforeItEnds) {
  std::vector<int> statuses;
  std::string atExit;
  // The hook stands in for the real exit, so the process and the turn carry on after it. Draining
  // the pipe inside it captures what was out at that point and leaves afterExit to show later
  // lines alone.
  platform::Process::setExitHookForTesting([&](int status) {
    statuses.push_back(status);
    atExit = written();
  });
  std::string afterExit;
  platform::Queue::main().async([&] {
    QLLog(kTurnLog, "performed a request");
    QLLog(kTurnLog, "about to exit");
    platform::Process::exit(0);
    QLLog(kTurnLog, "after the exit hook");
    afterExit = written();
  });
  engine_.runReady();
  ASSERT_EQ(statuses, std::vector<int>{0});
  EXPECT_NE(atExit.find("performed a request\n"), std::string::npos) << atExit;
  EXPECT_NE(atExit.find("about to exit\n"), std::string::npos) << atExit;
  EXPECT_EQ(afterExit, "") << "once the test's hook returns, lines wait for the turn's end again";
  EXPECT_NE(written().find("after the exit hook\n"), std::string::npos);
}

TEST_F(TurnOutputTest, ASinkRemovedWithLinesWaitingStillWritesThem) {
  platform::Queue::main().async([&] {
    QLLog(kTurnLog, "waiting line");
    // The turn has not ended, so the line is still waiting when its sink goes; removal must not
    // drop it.
    hvx::Logger::shared().removeSink(sink_.get());
  });
  engine_.runReady();
  EXPECT_NE(written().find("waiting line\n"), std::string::npos);
}

}  // namespace
