/*
 * Exercises named notifications, where a name carries a 64-bit state and posts that call the
 * handlers registered for it. The fixture keeps one instance on a directory under a temporary
 * root, and the handler from recorder() gathers the tokens it is called with in calls_. Handlers
 * are called from queues, so a test posts first and then turns the engine through waitForCalls()
 * until enough calls are in. Two instances on one directory stand for two processes, and the last
 * test follows the shared instance across a reset.
 */
#include "platform/notify/SystemNotify.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using platform::Queue;
using platform::SystemNotify;

class SystemNotifyTest : public ::testing::Test {
 protected:
  // Runs the engine (descriptors included) until `count` calls have been recorded, at most 5 s.
  bool waitForCalls(size_t count) {
    // A timeout gives false, so a call that never comes fails the caller's ASSERT_TRUE and does
    // not hang the test.
    return engine_.runUntil([&] { return calls_.size() >= count; }, 5.0);
  }

  SystemNotify::Handler recorder() {
    return [this](SystemNotify::Token token) { calls_.push_back(token); };
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  // Members are built in declaration order, so engine_ and root_ must stay above this line: run()
  // needs the root.
  std::shared_ptr<SystemNotify> notify_ = SystemNotify::create(root_.run() / "notify");
  std::vector<SystemNotify::Token> calls_;
};

TEST_F(SystemNotifyTest, StateIsReadThroughAnyTokenOfTheName) {
  SystemNotify::Token writer = notify_->registerCheck("com.example.state");
  SystemNotify::Token reader = notify_->registerCheck("com.example.state");
  ASSERT_NE(writer, SystemNotify::kInvalidToken);
  EXPECT_NE(writer, reader);
  // A name whose state was never set reads as 0.
  EXPECT_EQ(notify_->getState(reader), 0u);
  // The largest value shows that all 64 bits come back and none is kept for other use.
  EXPECT_TRUE(notify_->setState(writer, UINT64_MAX));
  EXPECT_EQ(notify_->getState(reader), UINT64_MAX);
  EXPECT_EQ(notify_->nameForToken(reader), "com.example.state");
}

TEST_F(SystemNotifyTest, UnknownTokensAndEmptyNamesAreRefused) {
  EXPECT_EQ(notify_->registerCheck(""), SystemNotify::kInvalidToken);
  // A handler and a usable queue are both required: a null handler or a default-made Queue gets
  // the invalid token even with a good name.
  EXPECT_EQ(notify_->registerDispatch("a", Queue::main(), nullptr), SystemNotify::kInvalidToken);
  EXPECT_EQ(notify_->registerDispatch("a", Queue(), recorder()), SystemNotify::kInvalidToken);
  EXPECT_FALSE(notify_->post(""));
  EXPECT_FALSE(notify_->setState(12345, 1));
  EXPECT_FALSE(notify_->getState(12345));
  EXPECT_FALSE(notify_->cancel(12345));
}

TEST_F(SystemNotifyTest, PostReachesTheWatcherOnItsQueue) {
  Queue worker = Queue::serial("com.example.watcher");
  bool onWorker = false;
  SystemNotify::Token token = notify_->registerDispatch("com.example.posted", worker, [&](SystemNotify::Token t) {
    // isCurrent() tells something only while the handler runs, so its answer is saved for the
    // check after the wait.
    onWorker = worker.isCurrent();
    calls_.push_back(t);
  });
  ASSERT_NE(token, SystemNotify::kInvalidToken);
  ASSERT_TRUE(notify_->post("com.example.posted"));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(calls_.front(), token);
  EXPECT_TRUE(onWorker);
}

TEST_F(SystemNotifyTest, SettingAStateIsNotAPost) {
  // If a state change counted as a post, this watcher would add its own token to calls_ and the
  // exact comparison at the end would fail.
  notify_->registerDispatch("com.example.name", Queue::main(), recorder());
  SystemNotify::Token writer = notify_->registerCheck("com.example.name");
  ASSERT_TRUE(notify_->setState(writer, 1));
  // A post of another name, reported after anything the state change could have caused.
  SystemNotify::Token other = notify_->registerDispatch("com.example.other", Queue::main(), recorder());
  ASSERT_TRUE(notify_->post("com.example.other"));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(calls_, std::vector<SystemNotify::Token>{other});
}

TEST_F(SystemNotifyTest, PostsBeforeRegistrationAreNotReported) {
  ASSERT_TRUE(notify_->post("com.example.early"));
  SystemNotify::Token token = notify_->registerDispatch("com.example.early", Queue::main(), recorder());
  // The predicate never holds, so this simply runs the engine for 0.05 s and gives a report of the
  // early post time to show up.
  engine_.runUntil([] { return false; }, 0.05);
  EXPECT_TRUE(calls_.empty());
  // The second post proves that the watcher works, so the silence before it was not a dead
  // registration.
  ASSERT_TRUE(notify_->post("com.example.early"));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(calls_.front(), token);
}

TEST_F(SystemNotifyTest, CancelledWatcherIsNotCalledEvenForAPostAlreadySeen) {
  SystemNotify::Token cancelled = notify_->registerDispatch("com.example.name", Queue::main(), recorder());
  SystemNotify::Token kept = notify_->registerDispatch("com.example.name", Queue::main(), recorder());
  ASSERT_TRUE(notify_->post("com.example.name"));
  // Cancelling after the post but before the engine turns leaves the event pending while one of
  // its two watchers goes away.
  EXPECT_TRUE(notify_->cancel(cancelled));
  ASSERT_TRUE(waitForCalls(1));
  // waitForCalls() stops at the first call, so whatever is still ready is run too; a late call for
  // the cancelled token would then be seen.
  engine_.runReady();
  EXPECT_EQ(calls_, std::vector<SystemNotify::Token>{kept});
}

TEST_F(SystemNotifyTest, TwoInstancesOnOneRootSeeEachOthersStatesAndPosts) {
  // Each instance has its own inotify descriptor, as two processes would.
  auto other = SystemNotify::create(root_.run() / "notify");
  SystemNotify::Token watcher = other->registerDispatch("user.1.device-state", Queue::main(), recorder());
  SystemNotify::Token writer = notify_->registerCheck("user.1.device-state");
  // The state is set before the post, so a watcher woken by the post already reads 6.
  ASSERT_TRUE(notify_->setState(writer, 6));
  ASSERT_TRUE(notify_->post("user.1.device-state"));
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(calls_.front(), watcher);
  EXPECT_EQ(other->getState(watcher), 6u);
}

TEST_F(SystemNotifyTest, TheSharedInstanceIsMadeOnTheRootOfItsFirstUseUntilAReset) {
  auto first = SystemNotify::shared();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, SystemNotify::shared());
  EXPECT_EQ(first->directory(), root_.run() / "notify");
  // The new root becomes the current one, yet the shared instance stays on the directory it was
  // made with.
  hvx::test::TemporaryRoot another;
  EXPECT_EQ(SystemNotify::shared(), first) << "one instance per process, as the daemon has one root";
  hvx::Instances::resetForTesting();
  auto second = SystemNotify::shared();
  EXPECT_NE(first, second);
  EXPECT_EQ(second->directory(), another.run() / "notify");
  // Drops the shared instance again, so that the next test does not get one bound to a root that
  // is gone.
  hvx::Instances::resetForTesting();
}

}  // namespace
