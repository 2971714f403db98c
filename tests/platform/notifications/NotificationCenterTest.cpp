/*
 * Checks which observers a post reaches, on which queue and at what moment. Observers register
 * with a name, an optional sender and an optional queue; a post calls those without a queue, or
 * already on theirs, directly and queues the others until the engine runs. Most tests record calls
 * in one shared list and compare it before and after runReady. The removal and owner tests show
 * that a queued call is still dropped if its observer has gone by then.
 */
#include "platform/notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/TestEngine.h"

namespace {

using platform::Notification;
using platform::NotificationCenter;
using platform::NotificationObject;
using platform::Queue;

struct Sender {
  int id = 0;
};

class NotificationCenterTest : public ::testing::Test {
 protected:
  // An observer that records "<tag>:<name>" for every call.
  NotificationCenter::Block recorder(std::string tag) {
    // The tag is copied because the block outlives this call; the fixture is captured by pointer
    // and owns the center that holds the block.
    return [this, tag](const Notification& note) { calls_.push_back(tag + ":" + note.name); };
  }

  // Declared first so that it is destroyed last, after the center whose observers may use its
  // queues.
  platform::TestEngine engine_;
  NotificationCenter center_;
  std::vector<std::string> calls_;
};

TEST_F(NotificationCenterTest, InlineObserversHearMatchingNamesInOrder) {
  center_.addObserver("A", {}, std::nullopt, recorder("first"));
  center_.addObserver("B", {}, std::nullopt, recorder("other"));
  // An empty name matches every post, and the observer keeps its place in registration order, here
  // between "first" and "second".
  center_.addObserver("", {}, std::nullopt, recorder("all"));
  center_.addObserver("A", {}, std::nullopt, recorder("second"));
  center_.postNotificationName("A");
  EXPECT_EQ(calls_, (std::vector<std::string>{"first:A", "all:A", "second:A"}));
}

TEST_F(NotificationCenterTest, UserInfoAndObjectReachTheObserver) {
  auto sender = std::make_shared<Sender>(Sender{7});
  std::shared_ptr<Sender> received;
  std::optional<int64_t> count;
  center_.addObserver("A", {}, std::nullopt, [&](const Notification& note) {
    received = note.object.as<Sender>();
    // A missing key gives a null pointer, so it is tested before the value is read.
    count = note.userInfo.find("count") ? note.userInfo.find("count")->int64Value() : std::nullopt;
    EXPECT_EQ(note.object.as<int>(), nullptr) << "an object asked for as another type gives null";
  });
  center_.postNotificationName("A", NotificationObject::of(sender), hvx::ValueDictionary{{"count", hvx::Value(3)}});
  EXPECT_EQ(received, sender);
  EXPECT_EQ(count, 3);
}

TEST_F(NotificationCenterTest, SenderFilterMatchesOnlyThatObjectWhileItLives) {
  auto mine = std::make_shared<Sender>();
  auto theirs = std::make_shared<Sender>();
  center_.addObserver("A", NotificationObject::of(mine), std::nullopt, recorder("mine"));
  center_.postNotificationName("A", NotificationObject::of(theirs));
  // A post without a sender does not match an observer that asked for one either.
  center_.postNotificationName("A");
  EXPECT_TRUE(calls_.empty());
  center_.postNotificationName("A", NotificationObject::of(mine));
  EXPECT_EQ(calls_.size(), 1u);

  // Once the sender is gone nothing matches, whatever object a later post names (a new object
  // may well be made at the old one's address).
  mine.reset();
  // Each new sender dies at the end of its post, so later ones may reuse an address; the count has
  // to stay at the one call made above.
  for (int i = 0; i < 4; ++i) center_.postNotificationName("A", NotificationObject::of(std::make_shared<Sender>()));
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(NotificationCenterTest, QueuedObserverRunsOnItsQueueAfterThePost) {
  Queue worker = Queue::serial("com.example.observer");
  bool onWorker = false;
  center_.addObserver("A", {}, worker, [&](const Notification&) {
    // Read inside the block, since only there can the test see which queue is running it.
    onWorker = worker.isCurrent();
    calls_.push_back("worker");
  });
  center_.postNotificationName("A");
  EXPECT_TRUE(calls_.empty()) << "another queue's observer does not run inside post";
  engine_.runReady();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(onWorker);
}

TEST_F(NotificationCenterTest, ObserverOnThePostersQueueRunsInline) {
  center_.addObserver("A", {}, Queue::main(), recorder("main"));
  center_.postNotificationName("A");  // the test body counts as the main queue
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(NotificationCenterTest, ObserverRemovedBeforeItsQueuedCallIsNotCalled) {
  Queue worker = Queue::serial("com.example.observer");
  auto token = center_.addObserver("A", {}, worker, recorder("worker"));
  center_.postNotificationName("A");
  // The call is already queued at this point, so registration has to be checked again when it
  // runs, not only when the notification is posted.
  center_.removeObserver(token);
  engine_.runReady();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(center_.observerCount(), 0u);
}

TEST_F(NotificationCenterTest, RemovalDuringDeliveryIsSafe) {
  // Both tokens exist before the blocks because the first block captures them by reference; they
  // are assigned by the time a post runs it.
  platform::NotificationObserverToken second;
  platform::NotificationObserverToken first;
  first = center_.addObserver("A", {}, std::nullopt, [&](const Notification&) {
    calls_.push_back("first");
    center_.removeObserver(first);   // itself
    center_.removeObserver(second);  // one still to be called in this delivery
  });
  second = center_.addObserver("A", {}, std::nullopt, recorder("second"));
  // The second observer is skipped even in the delivery under way, unlike a ListenerList, where a
  // listener removed during an event still hears it. The repeated post shows that the first one is
  // gone too.
  center_.postNotificationName("A");
  center_.postNotificationName("A");
  EXPECT_EQ(calls_, (std::vector<std::string>{"first"}));
}

TEST_F(NotificationCenterTest, OwnedObserverStopsWhenItsOwnerGoes) {
  struct Owner {
    std::vector<std::string>* calls;
  };
  auto owner = std::make_shared<Owner>(Owner{&calls_});
  Queue worker = Queue::serial("com.example.observer");
  // The owner is handed to the block as a reference. Capturing the shared pointer instead would
  // keep the owner alive and the observer would never stop.
  center_.addObserver<Owner>(owner, "A", {}, worker,
                             [](Owner& o, const Notification& note) { o.calls->push_back("owner:" + note.name); });
  center_.postNotificationName("A");
  engine_.runReady();
  EXPECT_EQ(calls_.size(), 1u);

  center_.postNotificationName("A");  // queued while the owner lives ...
  owner.reset();                      // ... which is gone before the call runs
  engine_.runReady();
  center_.postNotificationName("A");
  engine_.runReady();
  EXPECT_EQ(calls_.size(), 1u);
  // The registration goes with its owner, without a call to removeObserver.
  EXPECT_EQ(center_.observerCount(), 0u);
}

TEST_F(NotificationCenterTest, EmptyBlockGivesNoToken) {
  EXPECT_FALSE(center_.addObserver("A", {}, std::nullopt, nullptr));
  center_.removeObserver({});  // ignored
}

TEST_F(NotificationCenterTest, MainThreadPostFromAnotherQueueArrivesOnMainLater) {
  bool onMain = false;
  center_.addObserver("HVXDaemonShutdownNotification", {}, std::nullopt, [&](const Notification&) {
    onMain = Queue::current().isMain();
    calls_.push_back("shutdown");
  });
  Queue worker = Queue::serial("com.example.poster");
  // The post happens on the worker queue, so the observer's call has to move to main; the list is
  // therefore still empty right after the post.
  worker.async([&] {
    center_._mainThreadPostNotificationNameObject("HVXDaemonShutdownNotification");
    EXPECT_TRUE(calls_.empty());
  });
  // One run covers both steps, the worker's block and the main-queue call it leads to.
  engine_.runReady();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(onMain);
}

TEST_F(NotificationCenterTest, MainThreadPostOnMainIsInline) {
  center_.addObserver("A", {}, std::nullopt, recorder("inline"));
  // Already on main, the post calls the observer before it returns, so no engine run is needed.
  center_._mainThreadPostNotificationNameObject("A");
  EXPECT_EQ(calls_.size(), 1u);
}

}  // namespace
