/*
 * Drives read sources from the test's own thread: watchSet()->dispatch looks for events, and
 * runReady runs the handlers that were posted to queues. Most tests put a source on one end of a
 * socket pair, write to the other end and count handler calls, so posting a handler and running it
 * can be checked apart. The last test turns to transport blocks still queued when their engine
 * ends.
 */
#include "platform/runtime/ReadSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/FdWatchSet.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "tests/platform/runtime/DescriptorBehaviour.h"

namespace hvxtest {

INSTANTIATE_TEST_SUITE_P(Engines, DescriptorBehaviour, ::testing::Values(EngineKind::Test),
                         [](const auto& testInfo) { return engineKindName(testInfo.param); });

class ReadSourceTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the descriptors in pair_ go while the engine is still
  // there.
  platform::TestEngine engine_;
  SocketPair pair_;
};

TEST_F(ReadSourceTest, SuspendedReadingReportsNothingUntilResumed) {
  int calls = 0;
  auto source = platform::ReadSource::create(pair_.ours, platform::Queue::main(), [&] {
    char buffer[16];
    // MSG_DONTWAIT makes recv fail on an empty socket rather than block the only thread. "data"
    // comes in one read, the next read fails, and nothing is left to report.
    while (::recv(pair_.ours, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    ++calls;
  });
  ASSERT_TRUE(source);
  source->setReading(false);
  pair_.send("data");
  engine_.runReady();
  EXPECT_EQ(calls, 0);
  source->setReading(true);
  engine_.runReady();
  EXPECT_EQ(calls, 1);
  engine_.runReady();
  EXPECT_EQ(calls, 1) << "drained: not reported again";
}

TEST_F(ReadSourceTest, AWaitingHandlerIsNotPostedTwice) {
  int calls = 0;
  auto source = platform::ReadSource::create(pair_.ours, platform::Queue::main(), [&] {
    // One byte a call: "abc" leaves two after the first call and one after the second, so only
    // repeated reports can bring the count to 3.
    char byte;
    if (::recv(pair_.ours, &byte, 1, MSG_DONTWAIT) == 1) ++calls;
  });
  ASSERT_TRUE(source);
  pair_.send("abc");
  // The descriptor stays readable, but until its handler has run it is not reported again.
  engine_.watchSet()->dispatch(0);
  // The handler of the first look is still queued here; posting it again would make the pending
  // count 2.
  engine_.watchSet()->dispatch(0);
  EXPECT_EQ(engine_.pendingTaskCount(), 1u);
  engine_.runReady();
  EXPECT_EQ(calls, 3) << "re-armed after each call while data is left";
}

TEST_F(ReadSourceTest, MoreWaitingHandlersThanOneBatchOfEventsEndTheLook) {
  // Readable descriptors whose handlers wait are reported again by the kernel; more of them
  // than one batch of events must not keep a look going for ever.
  constexpr size_t kPairs = 70;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<platform::ReadSource>> sources;
  size_t calls = 0;
  for (size_t i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    const int fd = pairs.back()->ours;
    // fd is copied because it ends with this turn of the loop, while the handler runs after the
    // loop.
    sources.push_back(platform::ReadSource::create(fd, platform::Queue::main(), [fd, &calls] {
      char buffer[16];
      while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
      ++calls;
    }));
    ASSERT_TRUE(sources.back());
    pairs.back()->send("x");
  }
  // That this call returns is part of the check: no handler can run before runReady, so all 70
  // descriptors stay readable through both looks.
  engine_.watchSet()->dispatch(0);
  engine_.watchSet()->dispatch(0);
  EXPECT_EQ(engine_.pendingTaskCount(), kPairs) << "each handler posted once";
  engine_.runReady();
  EXPECT_EQ(calls, kPairs);
}

TEST_F(ReadSourceTest, CancelledSourcesReportNothing) {
  int calls = 0;
  auto source = platform::ReadSource::create(pair_.ours, platform::Queue::main(), [&] { ++calls; });
  ASSERT_TRUE(source);
  pair_.send("x");
  // The unread byte keeps the descriptor readable, so a source still being watched would raise the
  // count. The second cancel must change nothing.
  source->cancel();
  source->cancel();
  engine_.runReady();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(engine_.watchSet()->watchCount(), 0u);
}

TEST_F(ReadSourceTest, AReadableEventTakenBeforeCancelIsDropped) {
  int calls = 0;
  auto source = platform::ReadSource::create(pair_.ours, platform::Queue::main(), [&] { ++calls; });
  pair_.send("x");
  // The event is taken and its handler posted; cancelling before the task runs wins.
  engine_.watchSet()->dispatch(0);
  source->cancel();
  engine_.runReady();
  EXPECT_EQ(calls, 0);
}

TEST_F(ReadSourceTest, DescriptorsThatCannotBePolledAreRefused) {
  char path[] = "/tmp/hvx-readsource-XXXXXX";
  // A regular file must be refused with a null source and a filled error. mkstemp writes the final
  // name into path, which is why path is a writable array.
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  std::string error;
  EXPECT_EQ(platform::ReadSource::create(file, platform::Queue::main(), [] {}, nullptr, &error), nullptr);
  EXPECT_NE(error, "");
  ::close(file);
  ::unlink(path);
  EXPECT_EQ(platform::ReadSource::create(-1, platform::Queue::main(), [] {}, nullptr, &error), nullptr);
  EXPECT_EQ(platform::ReadSource::create(pair_.ours, platform::Queue(), [] {}, nullptr, &error), nullptr);
}

TEST_F(ReadSourceTest, OnTheTestEngineAQueueWatchedDescriptorJoinsTheOnePollSet) {
  platform::Queue queue = platform::Queue::serial("com.example.own-watch");
  int calls = 0;
  auto source = platform::ReadSource::createWatchedByQueue(pair_.ours, queue, [&] {
    EXPECT_TRUE(queue.isCurrent());
    char buffer[16];
    while (::recv(pair_.ours, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    ++calls;
  });
  ASSERT_TRUE(source);
  EXPECT_EQ(engine_.watchSet()->watchCount(), 1u);
  pair_.send("x");
  engine_.runReady();
  EXPECT_EQ(calls, 1);
  // Dropping the source, with no cancel before it, also takes its watch out of the set.
  source.reset();
  EXPECT_EQ(engine_.watchSet()->watchCount(), 0u);
  std::string error;
  EXPECT_EQ(platform::ReadSource::createWatchedByQueue(pair_.ours, platform::Queue(), [] {}, nullptr, &error), nullptr);
  EXPECT_NE(error, "");
}

TEST(TransportThreadLifetime, BlocksPendingWhenTheEngineGoesAreToldTheyWereCancelled) {
  // Lives outside the engine's scope because the engine's end still calls the two queued blocks,
  // which write here.
  std::vector<bool> flags;
  {
    platform::TestEngine engine;
    HVXTransportThreadAddBlock([&](bool cancelled) { flags.push_back(cancelled); });
    engine.runReady();
    HVXTransportThreadAddBlock([&](bool cancelled) { flags.push_back(cancelled); });
    HVXTransportThreadAddBlock([&](bool cancelled) { flags.push_back(cancelled); });
  }
  EXPECT_EQ(flags, (std::vector<bool>{false, true, true}));
}

}  // namespace hvxtest
