// The invitation push handler on the push connection's stand-in and the test clock: its
// registration, its listener list and the guard around each listener.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/push/HVXInvitationPushHandler.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/Base64Data.h"

namespace {

// Drives the handler through the push connection it registers with: a test builds a handler from
// these topics, registers it, adds listeners and delivers a payload, and the test engine then runs
// what the delivery posted. The handler reads the payload's "c" number as a command and calls
// those listeners that say they implement it. The recording listener notes the command and the
// storage of its decoded token, so tests can tell who was called and what was shared. Fixture and
// handler meet at one shared push connection found by port name, which is why teardown resets the
// instances.
const std::vector<std::string> kInvitationHandlerTopics = {"com.vexlo.qvt", "com.vexlo.private.kq",
                                                           "com.vexlo.private.ferrix.invitation.screensharing"};

// Records the commands it gets, of those it implements; may fail or act inside a call.
class InvitationHandlerRecordingListener final : public HVXInvitationPushHandlerListener {
 public:
  explicit InvitationHandlerRecordingListener(std::set<HVXInvitationPushCommand> implemented)
      : implemented_(std::move(implemented)) {}

  bool implementsInvitationPushCommand(HVXInvitationPushCommand command) const override {
    return implemented_.count(command) != 0;
  }
  Result handlerSessionInitated(const Handler&, const HVXInvitationInitiateArguments& a) override {
    return record(HVXInvitationPushCommand::initiate, a.sessionToken);
  }
  Result handlerSessionCancelled(const Handler&, const HVXInvitationCancelArguments& a) override {
    return record(HVXInvitationPushCommand::cancel, a.sessionToken);
  }
  Result handlerIncomingMessage(const Handler&, const HVXInvitationSendMessageArguments& a) override {
    return record(HVXInvitationPushCommand::sendMessage, a.sessionToken);
  }
  // The commands the cases do not implement never reach the listener.
  Result handlerSessionAccepted(const Handler&, const HVXInvitationAcceptArguments&) override { return unexpected(); }
  Result handlerSessionRejected(const Handler&, const HVXInvitationRejectArguments&) override { return unexpected(); }
  Result handlerRelayInitiated(const Handler&, const HVXInvitationRelayInitiateArguments&) override {
    return unexpected();
  }
  Result handlerRelayUpdated(const Handler&, const HVXInvitationRelayUpdateArguments&) override { return unexpected(); }
  Result handlerRelayCancelled(const Handler&, const HVXInvitationRelayCancelArguments&) override {
    return unexpected();
  }

  std::vector<HVXInvitationPushCommand> received;
  // Grows in step with received, with a null entry for a push without a token. Two different
  // addresses show that two listeners did not get the same decoded object.
  std::vector<const void*> tokenStorage;  // the storage of each call's decoded "s"
  bool fails = false;
  // Runs inside the operation, so a test can change the listener list while the handler is still
  // walking it.
  std::function<void()> duringCall;

 private:
  Result record(HVXInvitationPushCommand command, const HVXInvitationField& token) {
    received.push_back(command);
    tokenStorage.push_back(token ? token->storageIdentity() : nullptr);
    if (duringCall) duringCall();
    if (fails) return HVXError("TestDomain", 7);
    return std::nullopt;
  }
  Result unexpected() {
    ADD_FAILURE() << "a command this listener does not handle reached it";
    return std::nullopt;
  }
  std::set<HVXInvitationPushCommand> implemented_;
};

class InvitationPushHandlerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Posted work runs while the shared instances still exist; after the reset it would find the
    // push connection it was posted for already dropped.
    engine_.runReady();
    hvx::Instances::resetForTesting();
  }
  std::shared_ptr<HVXPushHandler> push() { return HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps"); }
  // Returns how many deliveries the connection posted, then runs the engine, so the listeners have
  // been called by the time the caller checks them.
  size_t deliver(hvx::ValueDictionary payload, std::string topic = "com.vexlo.qvt") {
    const size_t posted = push()->deliverPushForTesting(std::move(payload), std::move(topic));
    engine_.runReady();
    return posted;
  }
  // Command 4 is the one that arrives as cancel. The token goes in as base64 text, so the handler
  // has something to decode for each listener.
  static hvx::ValueDictionary cancelPush() {
    return {{"c", hvx::Value(4)}, {"s", hvx::Value(PXStringFromBaseData({1, 2, 3, 4}))}, {"I", hvx::Value("peer")}};
  }
  size_t addListenerCalls() {
    size_t count = 0;
    // Each comparison adds 0 or 1. The sum covers the whole test, while listenerCount tells only
    // who is listening now.
    for (const HVXPushHandlerCall& call : push()->calls()) count += call.kind == HVXPushHandlerCall::Kind::addListener;
    return count;
  }

  platform::TestEngine engine_;
};

}  // namespace

TEST_F(InvitationPushHandlerFixture, RegisteringListensForTheEightCommandsOnce) {
  auto handler = HVXInvitationPushHandler::initWithTopics(kInvitationHandlerTopics);
  // Building a handler leaves the push connection alone; listening starts with setRegistered.
  EXPECT_EQ(push()->listenerCount(), 0u);
  handler->setRegistered(true);
  // A repeated registration must add nothing: with a second entry, each push would come in twice.
  handler->setRegistered(true);
  EXPECT_TRUE(handler->registered());
  EXPECT_TRUE(handler->isListening());
  EXPECT_EQ(addListenerCalls(), 1u);
  EXPECT_EQ(push()->commandsForListener(handler.get()), (HVXPushHandler::Commands{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(push()->topicsForListener(handler.get()),
            HVXPushHandler::Topics(kInvitationHandlerTopics.begin(), kInvitationHandlerTopics.end()));

  handler->setRegistered(false);
  EXPECT_FALSE(handler->isListening());
  EXPECT_EQ(push()->listenerCount(), 0u);
}

TEST_F(InvitationPushHandlerFixture, UnregisteringANeverRegisteredHandlerOrOneWithoutTopicsListensNowhere) {
  auto never = HVXInvitationPushHandler::initWithTopics(kInvitationHandlerTopics);
  // Unregistering from the initial state makes no call on the connection at all, not even a
  // removal.
  never->setRegistered(false);
  EXPECT_TRUE(push()->calls().empty());

  auto empty = HVXInvitationPushHandler::initWithTopics({});
  // The registered flag and the listening state are separate: without topics the flag is set, but
  // there is nothing to listen for.
  empty->setRegistered(true);
  EXPECT_TRUE(empty->registered());
  EXPECT_FALSE(empty->isListening());
  EXPECT_EQ(push()->listenerCount(), 0u);
}

TEST_F(InvitationPushHandlerFixture, PushTokenOnlyWhileRegistered) {
  push()->setPushToken(hvx::Data{5, 6});
  auto handler = HVXInvitationPushHandler::initWithTopics(kInvitationHandlerTopics);
  EXPECT_FALSE(handler->pushToken().has_value());
  handler->setRegistered(true);
  EXPECT_EQ(handler->pushToken(), (hvx::Data{5, 6}));
}

TEST_F(InvitationPushHandlerFixture, AHandlerReleasedWhileRegisteredLeavesNoListener) {
  auto handler = HVXInvitationPushHandler::initWithTopics(kInvitationHandlerTopics);
  handler->setRegistered(true);
  ASSERT_EQ(push()->listenerCount(), 1u);
  // Dropping the last reference has to take the handler off the connection without a
  // setRegistered(false) first; an entry left behind would point at a destroyed handler.
  handler.reset();
  EXPECT_EQ(push()->listenerCount(), 0u);
}

// Three payloads miss the listener for three reasons: "4" as text is not the number 4, command 1
// is known but not implemented by this listener, and 9 is no known command. The plain cancel at
// the end shows that the route itself works.
TEST_F(InvitationPushHandlerFixture, OnlyANumberedCommandReachesItsListeners) {
  auto handler = HVXInvitationPushHandler::initWithTopics(kInvitationHandlerTopics);
  handler->setRegistered(true);
  auto cancelOnly = std::make_shared<InvitationHandlerRecordingListener>(
      std::set<HVXInvitationPushCommand>{HVXInvitationPushCommand::cancel});
  handler->addListener(cancelOnly);

  hvx::ValueDictionary textCommand = cancelPush();
  textCommand.set("c", hvx::Value("4"));
  // Called directly, past the push connection, so that the handler's own check of "c" decides and
  // not the commands it subscribed to.
  handler->handlerDidReceiveMessageForTopicFromIDMessageContext(push(), textCommand, "com.vexlo.qvt", {}, {});
  hvx::ValueDictionary initiate = cancelPush();
  initiate.set("c", hvx::Value(1));
  deliver(initiate);
  hvx::ValueDictionary unknown = cancelPush();
  unknown.set("c", hvx::Value(9));
  handler->handlerDidReceiveMessageForTopicFromIDMessageContext(push(), unknown, "com.vexlo.qvt", {}, {});
  EXPECT_TRUE(cancelOnly->received.empty());

  EXPECT_EQ(deliver(cancelPush()), 1u);
  EXPECT_EQ(cancelOnly->received, std::vector<HVXInvitationPushCommand>{HVXInvitationPushCommand::cancel});
}

TEST_F(InvitationPushHandlerFixture, ListenersAreKeptOnceByIdentityAndNotOwned) {
  auto handler = HVXInvitationPushHandler::initWithTopics(kInvitationHandlerTopics);
  handler->setRegistered(true);
  auto listener = std::make_shared<InvitationHandlerRecordingListener>(
      std::set<HVXInvitationPushCommand>{HVXInvitationPushCommand::cancel});
  handler->addListener(listener);
  handler->addListener(listener);
  EXPECT_EQ(handler->copyHandlersForEnumerating().size(), 1u);
  deliver(cancelPush());
  EXPECT_EQ(listener->received.size(), 1u);

  // Removal goes by address and leaves no mark, so the same object can be added again afterwards.
  handler->removeListener(listener.get());
  EXPECT_TRUE(handler->copyHandlersForEnumerating().empty());
  handler->addListener(listener);
  EXPECT_EQ(handler->copyHandlersForEnumerating().size(), 1u);

  std::weak_ptr<InvitationHandlerRecordingListener> weak = listener;
  // The handler still has the listener in its list but does not own it, so this reset destroys it,
  // and the next delivery must pass over the dead entry.
  listener.reset();
  EXPECT_TRUE(weak.expired());
  deliver(cancelPush());  // a listener gone away is skipped
}

TEST_F(InvitationPushHandlerFixture, AFailingListenerDoesNotStopTheNextAndEachDecodesForItself) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  // The sink must be in place before the delivery, because a listener's failure shows up only as
  // log text.
  const hvx::ScopedLogSink scoped(sink);
  auto handler = HVXInvitationPushHandler::initWithTopics(kInvitationHandlerTopics);
  handler->setRegistered(true);
  const std::set<HVXInvitationPushCommand> cancel{HVXInvitationPushCommand::cancel};
  auto failing = std::make_shared<InvitationHandlerRecordingListener>(cancel);
  failing->fails = true;
  auto second = std::make_shared<InvitationHandlerRecordingListener>(cancel);
  // The failing listener is added first, so a call to the second one proves that the walk goes on
  // after an error.
  handler->addListener(failing);
  handler->addListener(second);

  deliver(cancelPush());
  EXPECT_EQ(failing->received.size(), 1u);
  ASSERT_EQ(second->received.size(), 1u);
  EXPECT_TRUE(sink->containsText("Exception: "));
  EXPECT_TRUE(sink->containsText("while executing: handler:sessionCancelled:"));
  EXPECT_NE(failing->tokenStorage[0], second->tokenStorage[0]) << "each listener gets its own decoded objects";

  // A decode that fails is logged the same way and the operation is not called.
  sink->clear();
  hvx::ValueDictionary badReason = cancelPush();
  // A cancel without "y" decodes, as the first push showed, but bytes in that field make the
  // decode fail. The second listener therefore stays at the one call it had.
  badReason.set("y", hvx::Value(hvx::Data{1}));
  deliver(badReason);
  EXPECT_EQ(second->received.size(), 1u);
  EXPECT_TRUE(sink->containsText("Exception: "));
}

// The handler walks a copy of its list, so changes made during a push count from the next one. The
// first push reaches first and second; the next reaches second and late, which leaves first and
// late with one call each.
TEST_F(InvitationPushHandlerFixture, AListenerMayRemoveItselfAndAddAnotherDuringACall) {
  auto handler = HVXInvitationPushHandler::initWithTopics(kInvitationHandlerTopics);
  handler->setRegistered(true);
  const std::set<HVXInvitationPushCommand> cancel{HVXInvitationPushCommand::cancel};
  auto first = std::make_shared<InvitationHandlerRecordingListener>(cancel);
  auto second = std::make_shared<InvitationHandlerRecordingListener>(cancel);
  auto late = std::make_shared<InvitationHandlerRecordingListener>(cancel);
  handler->addListener(first);
  handler->addListener(second);
  first->duringCall = [&] {
    handler->removeListener(first.get());
    handler->addListener(late);
  };
  deliver(cancelPush());
  EXPECT_EQ(second->received.size(), 1u) << "the snapshot still holds the second listener";
  EXPECT_TRUE(late->received.empty()) << "one added during the walk waits for the next push";
  deliver(cancelPush());
  EXPECT_EQ(first->received.size(), 1u);
  EXPECT_EQ(late->received.size(), 1u);
}
