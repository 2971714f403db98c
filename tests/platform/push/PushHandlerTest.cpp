#include "platform/push/HVXPushHandler.h"

#include <gtest/gtest.h>

#include "platform/instances/Instances.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/push/fakes/RecordingPushHandlerDelegate.h"

namespace {

using Topics = HVXPushHandler::Topics;
using Commands = HVXPushHandler::Commands;
using RecordingListener = platform::push::testing::RecordingPushHandlerDelegate;

class PushHandlerTest : public ::testing::Test {
 protected:
  // The shared instances outlive the fixture; without the reset a later test in the same process
  // would get this handler back, with its listeners and recorded calls.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  static hvx::ValueDictionary push(int64_t command) { return hvx::ValueDictionary{{"c", hvx::Value(command)}}; }

  // Declared first, so that the engine exists before the handler is made and is destroyed after
  // it.
  platform::TestEngine engine_;
  std::shared_ptr<HVXPushHandler> handler_ = HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps");
  std::shared_ptr<RecordingListener> daemon_ = std::make_shared<RecordingListener>();
};

TEST_F(PushHandlerTest, OneHandlerPerPortUntilTheInstancesAreReset) {
  EXPECT_EQ(HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps"), handler_);
  EXPECT_NE(HVXPushHandler::sharedInstanceWithPortName("com.vexlo.other"), handler_);
  EXPECT_EQ(handler_->portName(), "com.vexlo.halvixd.vps");
  hvx::Instances::resetForTesting();
  // handler_ still owns the old instance, so the new one cannot land at the same address and
  // comparing pointers is enough.
  EXPECT_NE(HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps"), handler_);
}

TEST_F(PushHandlerTest, TopicsAreHeldBackUntilReleasedAndEveryCallIsRecorded) {
  handler_->setShouldWaitToSetTopics(true);
  handler_->addListenerTopicsCommandsQueue(daemon_, {"com.vexlo.torvik"}, {101, 104}, platform::Queue::main());
  handler_->setTopicsForListener({"com.vexlo.torvik", "com.vexlo.qvt"}, daemon_.get());
  handler_->setCommandsForListener({101, 104, 250}, daemon_.get());
  handler_->configureAsTarvoNotificationCenterObserver("com.vexlo.MobileQalmo");
  EXPECT_TRUE(handler_->topicPublications().empty()) << "nothing reaches the connection while waiting";
  // The request is kept up to date while publishing is held back, so nothing has to be set again
  // on release.
  EXPECT_EQ(handler_->requestedTopics(), (Topics{"com.vexlo.torvik", "com.vexlo.qvt"}));

  handler_->setShouldWaitToSetTopics(false);
  // Release publishes once, with the latest union; the earlier set holding only com.vexlo.torvik
  // is skipped.
  EXPECT_EQ(handler_->topicPublications(), std::vector<Topics>{(Topics{"com.vexlo.torvik", "com.vexlo.qvt"})});
  handler_->setTopicsForListener({"com.vexlo.qvt"}, daemon_.get());
  handler_->setTopicsForListener({"com.vexlo.qvt"}, daemon_.get());
  // Two publications: one on release, one for the first of the two equal calls above.
  EXPECT_EQ(handler_->topicPublications().size(), 2u) << "an unchanged set is not given again";
  EXPECT_EQ(handler_->topicPublications().back(), Topics{"com.vexlo.qvt"});

  std::vector<HVXPushHandlerCall> calls = handler_->calls();
  // Wait on, add, topics, commands, observer, wait off and twice topics make 8; the repeated call
  // is recorded although it published nothing.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].kind, HVXPushHandlerCall::Kind::setShouldWaitToSetTopics);
  EXPECT_TRUE(calls[0].flag);
  EXPECT_EQ(calls[1].kind, HVXPushHandlerCall::Kind::addListener);
  EXPECT_EQ(calls[1].listener, daemon_.get());
  // A record holds the topics as they were passed in that call; the listener's own set has since
  // become com.vexlo.qvt.
  EXPECT_EQ(calls[1].topics, Topics{"com.vexlo.torvik"});
  EXPECT_EQ(calls[1].commands, (Commands{101, 104}));
  EXPECT_EQ(calls[1].queueName, platform::Queue::main().name());
  EXPECT_EQ(calls[2].kind, HVXPushHandlerCall::Kind::setTopics);
  EXPECT_EQ(calls[3].kind, HVXPushHandlerCall::Kind::setCommands);
  EXPECT_EQ(calls[3].commands, (Commands{101, 104, 250}));
  EXPECT_EQ(calls[4].kind, HVXPushHandlerCall::Kind::configureAsTarvoNotificationCenterObserver);
  EXPECT_EQ(calls[4].bundleIdentifier, "com.vexlo.MobileQalmo");
  EXPECT_EQ(handler_->tarvoNotificationCenterBundleIdentifier(), "com.vexlo.MobileQalmo");
  EXPECT_EQ(handler_->commandsForListener(daemon_.get()), (Commands{101, 104, 250}));
}

TEST_F(PushHandlerTest, PushesReachTheListenersOfTheirTopicAndCommandOnTheirQueue) {
  platform::Queue pushQueue = platform::Queue::serial("com.vexlo.test.registration-push");
  auto registration = std::make_shared<RecordingListener>();
  handler_->addListenerTopicsCommandsQueue(daemon_, {"com.vexlo.torvik"}, {101}, platform::Queue::main());
  handler_->addListenerTopicsCommandsQueue(registration, {"com.vexlo.torvik", "com.vexlo.qvt"}, {32}, pushQueue);

  // Topic and command must both match the same listener. Command 32 on com.vexlo.qvt reaches only
  // `registration`; com.vexlo.private.kq is nobody's topic and 999 nobody's command, so those two
  // reach 0.
  struct Case {
    int64_t command;
    std::string topic;
    size_t reached;
  } cases[] = {{101, "com.vexlo.torvik", 1}, {32, "com.vexlo.qvt", 1}, {32, "com.vexlo.private.kq", 0},
               {999, "com.vexlo.torvik", 0}};
  // The return value counts the matching listeners right away, while their callbacks still wait on
  // the queues.
  for (const Case& c : cases) EXPECT_EQ(handler_->deliverPushForTesting(push(c.command), c.topic), c.reached);
  EXPECT_EQ(handler_->deliverPushForTesting({}, "com.vexlo.torvik"), 0u) << "a push without a command";
  EXPECT_TRUE(daemon_->pushes.empty()) << "delivered from the listener's queue, not inside the call";

  engine_.runReady();
  ASSERT_EQ(daemon_->pushes.size(), 1u);
  EXPECT_EQ(daemon_->pushes[0].command, 101);
  EXPECT_EQ(daemon_->pushes[0].queueName, platform::Queue::main().name());
  ASSERT_EQ(registration->pushes.size(), 1u);
  EXPECT_EQ(registration->pushes[0].topic, "com.vexlo.qvt");
  EXPECT_EQ(registration->pushes[0].queueName, "com.vexlo.test.registration-push");
}

TEST_F(PushHandlerTest, ADirectPushIgnoresTheFilters) {
  // With empty topic and command sets no push would match this listener by filter, so an arrival
  // can only come from the direct path.
  handler_->addListenerTopicsCommandsQueue(daemon_, {}, {}, platform::Queue::main());
  EXPECT_TRUE(handler_->deliverPushToListenerForTesting(daemon_.get(), push(255), "com.vexlo.hvx.query",
                                                        "token:00/mailto:a@example.com"));
  engine_.runReady();
  ASSERT_EQ(daemon_->pushes.size(), 1u);
  EXPECT_EQ(daemon_->pushes[0].fromID, "token:00/mailto:a@example.com");
  // The listener is looked up by address, so a plain local object that was never added is enough
  // to get false.
  RecordingListener stranger;
  EXPECT_FALSE(handler_->deliverPushToListenerForTesting(&stranger, push(255), "com.vexlo.torvik"));
}

TEST_F(PushHandlerTest, ListenersAreHeldWeakly) {
  auto shortLived = std::make_shared<RecordingListener>();
  handler_->addListenerTopicsCommandsQueue(daemon_, {"com.vexlo.torvik"}, {101}, platform::Queue::main());
  handler_->addListenerTopicsCommandsQueue(shortLived, {"com.vexlo.qvt"}, {101}, platform::Queue::main());
  // The delivery counts as 1 but stays posted, so the last strong reference goes away before the
  // queue gets to it.
  EXPECT_EQ(handler_->deliverPushForTesting(push(101), "com.vexlo.qvt"), 1u);
  std::weak_ptr<RecordingListener> watch = shortLived;
  shortLived.reset();
  EXPECT_TRUE(watch.expired()) << "the handler keeps no strong reference";
  engine_.runReady();  // the push posted before it went away is dropped without a crash

  // The dead listener is gone from the count, and its com.vexlo.qvt from the requested union,
  // without a removeListener() call.
  EXPECT_EQ(handler_->listenerCount(), 1u);
  EXPECT_EQ(handler_->requestedTopics(), Topics{"com.vexlo.torvik"});
  EXPECT_EQ(handler_->deliverPushForTesting(push(101), "com.vexlo.qvt"), 0u);
}

TEST_F(PushHandlerTest, RemovingAListenerDropsWhatWasOnItsWay) {
  handler_->addListenerTopicsCommandsQueue(daemon_, {"com.vexlo.torvik"}, {101}, platform::Queue::main());
  // The engine is not run before the removal, so the push is still on its way when its listener
  // leaves.
  handler_->deliverPushForTesting(push(101), "com.vexlo.torvik");
  handler_->removeListener(daemon_.get());
  engine_.runReady();
  EXPECT_TRUE(daemon_->pushes.empty());
  // An unknown listener gives nullopt, which differs from a known one with an empty set.
  EXPECT_EQ(handler_->topicsForListener(daemon_.get()), std::nullopt);
  // Removing the only listener publishes the empty set, which withdraws its topic.
  EXPECT_EQ(handler_->topicPublications().back(), Topics{});
  EXPECT_EQ(handler_->calls().back().kind, HVXPushHandlerCall::Kind::removeListener);
}

TEST_F(PushHandlerTest, AddingAListenerAgainReplacesItsFilters) {
  handler_->addListenerTopicsCommandsQueue(daemon_, {"com.vexlo.torvik"}, {101}, platform::Queue::main());
  // The same listener object is the key, so the second call overwrites topics and commands instead
  // of merging them: 101 on com.vexlo.torvik matched before and now reaches nobody.
  handler_->addListenerTopicsCommandsQueue(daemon_, {"com.vexlo.qvt"}, {104}, platform::Queue::main());
  EXPECT_EQ(handler_->listenerCount(), 1u);
  EXPECT_EQ(handler_->topicsForListener(daemon_.get()), Topics{"com.vexlo.qvt"});
  EXPECT_EQ(handler_->deliverPushForTesting(push(101), "com.vexlo.torvik"), 0u);
}

TEST_F(PushHandlerTest, TokenAndConnectionChangesReachEveryListenerOnce) {
  auto center = std::make_shared<RecordingListener>();
  handler_->addListenerTopicsCommandsQueue(daemon_, {"com.vexlo.torvik"}, {101}, platform::Queue::main());
  handler_->addListenerTopicsCommandsQueue(center, {}, {}, platform::Queue::main());
  EXPECT_EQ(handler_->pushToken(), std::nullopt);

  const hvx::Data token{0x0a, 0x0b, 0xff};
  handler_->setPushToken(token);
  handler_->setPushToken(token);
  handler_->setConnected(true);
  handler_->setConnected(true);
  EXPECT_EQ(handler_->pushToken(), token);
  EXPECT_TRUE(handler_->isConnected());
  engine_.runReady();
  for (const auto& listener : {daemon_, center}) {
    EXPECT_EQ(listener->tokens, std::vector<std::optional<hvx::Data>>{token});
    EXPECT_EQ(listener->connections, std::vector<bool>{true});
  }
}

}  // namespace
