// The transport thread never waits: a synchronous perform on another queue called from it stops
// the process naming the caller and the queue (the check is the queue's own, whatever engine
// runs it); its own synchronous blocks and waits of other queues for it go on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"

namespace {

using platform::Queue;

void readStateOfMain() { Queue::main().sync([] {}); }
void readStateOfWorker() { Queue::serial("test.worker").sync([] {}); }

class TransportThreadWaitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void onTransportThread(const std::function<void()>& work) {
    platform::transportQueue().async([work] { work(); });
    engine_.runReady();
  }
  platform::TestEngine engine_;
};

TEST_F(TransportThreadWaitDeathTest, ASynchronousPerformFromTheTransportThreadAbortsNamingItsCaller) {
  EXPECT_DEATH(onTransportThread(readStateOfMain),
               "readStateOfMain: synchronous perform on main from the transport thread");
  EXPECT_DEATH(onTransportThread(readStateOfWorker),
               "readStateOfWorker: synchronous perform on test.worker from the transport thread");
}

TEST_F(TransportThreadWaitDeathTest, ItsOwnSynchronousBlocksAndOtherQueuesWaitingForItGoOn) {
  bool ranInline = false;
  onTransportThread([&] { HVXTransportThreadAddSyncBlock([&](bool cancelled) { ranInline = !cancelled; }); });
  EXPECT_TRUE(ranInline) << "a synchronous block of its own runs inline";

  bool waited = false;
  Queue::serial("test.waiter").async([&] {
    platform::transportQueue().sync([] {});
    waited = true;
  });
  engine_.runReady();
  EXPECT_TRUE(waited) << "another queue may wait for it";
}

}  // namespace
