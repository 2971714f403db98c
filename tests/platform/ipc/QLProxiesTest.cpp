/*
 * Drives the proxies that sit between an IPC connection and the objects behind it, using one
 * client and one accepted connection set up for each fixture test. On the way in, a message is
 * decoded into an invocation, queued on a QLLocalObject and performed on the recording target; on
 * the way out, a QLRemoteObject or a broadcast proxy encodes an invocation that the client then
 * receives. Queued work runs when the engine is pumped, so tests enqueue first, then call runReady
 * or runUntil, and only then check. The hello sent in SetUp is already counted when a test body
 * starts.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/ipc/QLBraskDictionary.h"
#include "platform/ipc/QLLocalObject.h"
#include "platform/ipc/QLRemoteObject.h"
#include "platform/ipc/QLRemoteObjectBroadcaster.h"
#include "tests/platform/ipc/IpcServerFixture.h"
#include "tests/platform/ipc/TestProtocol.h"

namespace hvxtest {
namespace {

using Type = platform::IpcPeerEvent::Type;

// Stands in for the real receiver and keeps each performed call with the context and queue it
// arrived on. The explode: selector throws before anything is recorded, so calls holds just the
// invocations that completed.
class RecordingTarget : public QLInvocationTarget {
 public:
  struct Call {
    std::string selector;
    hvx::Value::Array arguments;
    std::shared_ptr<QLMessageContext> context;
    uint64_t queue;
  };
  void performInvocation(QLInvocation& invocation, const std::shared_ptr<QLMessageContext>& context) override {
    if (invocation.selector == "explode:") throw std::runtime_error("boom");
    // The queue id has to be read here, inside the call, because that is the one moment when the
    // current queue is the queue the proxy chose.
    calls.push_back(Call{invocation.selector, invocation.arguments, context, platform::Queue::current().id()});
  }
  std::vector<Call> calls;
};

class QLProxiesTest : public IpcServerFixture {
 protected:
  void SetUp() override {
    IpcServerFixture::SetUp();
    listen();
    client_ = connectAs(tokenFor(1001, 10, "/usr/bin/client"));
    peer_ = accepted_.empty() ? nullptr : accepted_.front();
    client_->send(messageWith("hello", hvx::Value(true)));
    // Delivery needs the engine to run, so the test waits for hello before it takes the server's
    // end from received_; front() on an empty list would be undefined.
    ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 1; }, 5));
    peer_ = received_.front().connection;
  }
  void TearDown() override {
    // The client end is dropped while the fixture is still up, ahead of the base class teardown.
    client_.reset();
    IpcServerFixture::TearDown();
  }

  // The two selector sets share no entry, so ping: is refused by the event table and pong: by the
  // request table.
  std::shared_ptr<TestProtocol> requests_ = std::make_shared<TestProtocol>(std::set<std::string>{"ping:", "explode:"});
  std::shared_ptr<TestProtocol> events_ = std::make_shared<TestProtocol>(std::set<std::string>{"pong:"});
  std::shared_ptr<RecordingTarget> target_ = std::make_shared<RecordingTarget>();
  std::unique_ptr<hvx::client::ServiceConnection> client_;
  std::shared_ptr<platform::IpcConnection> peer_;
};

TEST_F(QLProxiesTest, TheRequestProxyPerformsDecodedCallsOnTheMainQueueWithItsContext) {
  auto local = QLLocalObject::create(target_, peer_, requests_, true);
  ASSERT_TRUE(local);
  EXPECT_EQ(ql_local_object_from_connection(peer_), local);
  // While the first proxy is alive a second create for the same connection gives null and does not
  // replace it, as the lookup above finds a proxy by its connection.
  EXPECT_FALSE(QLLocalObject::create(target_, peer_, requests_, true)) << "one proxy per connection";

  platform::IpcMessage request = TestProtocol::call("ping:", {hvx::Value("x")});
  std::optional<QLInvocation> invocation = QLCreateInvocationFromBraskObjectWithProtocol(request, local, *requests_);
  ASSERT_TRUE(invocation);
  // The message is well formed, with a selector and an argument array, so it is the selector table
  // alone that makes decoding fail.
  platform::IpcMessage unknown = TestProtocol::call("nothing:", {});
  EXPECT_FALSE(QLCreateInvocationFromBraskObjectWithProtocol(unknown, local, *requests_));

  // The context is shared with the target, which is how the test can compare its local object and
  // message id after the call has run.
  auto context = std::make_shared<QLMessageContext>();
  context->setLocalObject(local);
  context->setMessageID(77);
  // The invocation is moved in and must not be used after this line; the proxy holds it until its
  // queue runs.
  local->enqueueInvocation(std::move(*invocation), context);
  EXPECT_TRUE(target_->calls.empty()) << "performed later, not inline";
  engine_.runReady();
  ASSERT_EQ(target_->calls.size(), 1u);
  EXPECT_EQ(target_->calls[0].selector, "ping:");
  EXPECT_EQ(target_->calls[0].context->localObject(), local);
  EXPECT_EQ(target_->calls[0].context->messageID(), 77u);
  EXPECT_EQ(target_->calls[0].queue, platform::Queue::main().id());
}

TEST_F(QLProxiesTest, APriorityCallRunsOnTheQueueOfItsPriority) {
  auto local = QLLocalObject::create(target_, peer_, requests_, true);
  platform::Queue urgent = platform::Queue::serial("com.example.urgent");
  // Only 300 has a queue in this lookup. For 150 it gives nullopt, which sends the call to the
  // main queue and does not drop it.
  local->setPriorityQueueLookup([urgent](int64_t priority) -> std::optional<platform::Queue> {
    if (priority == 300) return urgent;
    return std::nullopt;
  });
  // No context is passed here, yet the target later sees one with priority 300, so the proxy
  // supplies the context itself.
  local->enqueueInvocationWithPriority(QLInvocation("ping:", {}), 300);
  local->enqueueInvocationWithPriority(QLInvocation("ping:", {}), 150);
  engine_.runReady();
  ASSERT_EQ(target_->calls.size(), 2u);
  // The checks by index count on the 300 call being performed first; it is also the one enqueued
  // first.
  EXPECT_EQ(target_->calls[0].queue, urgent.id());
  EXPECT_EQ(target_->calls[0].context->priority(), 300);
  EXPECT_EQ(target_->calls[1].queue, platform::Queue::main().id()) << "a priority without a queue runs on main";
}

TEST_F(QLProxiesTest, InvalidatingDropsQueuedCallsAndSilencesTheDisconnectReport) {
  auto local = QLLocalObject::create(target_, peer_, requests_, true);
  int reports = 0;
  local->addDisconnectObserver([&](const std::shared_ptr<QLLocalObject>&) { ++reports; });
  local->enqueueInvocation(QLInvocation("ping:", {}));
  // The engine has not run since the enqueue, so the call is still pending at this point and
  // invalidating has to discard it.
  local->invalidate();
  engine_.runReady();
  EXPECT_TRUE(target_->calls.empty());
  EXPECT_FALSE(ql_local_object_from_connection(peer_));
  // The end of the port arrives after invalidation, so the observer added above must stay at zero
  // reports.
  local->portDidBecomeInvalid();
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(peer_->isOpen()) << "invalidating the proxy leaves the connection open";
}

TEST_F(QLProxiesTest, ThePortBecomingInvalidIsReportedOnce) {
  auto local = QLLocalObject::create(target_, peer_, requests_, true);
  std::vector<std::shared_ptr<QLLocalObject>> reported;
  local->addDisconnectObserver([&](const std::shared_ptr<QLLocalObject>& object) { reported.push_back(object); });
  local->portDidBecomeInvalid();
  // The repeated notice must add nothing, since an observer that frees state for a lost peer would
  // otherwise do so twice.
  local->portDidBecomeInvalid();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], local);
}

TEST_F(QLProxiesTest, AnExceptionFromTheTargetIsCaughtAndLaterCallsStillRun) {
  auto local = QLLocalObject::create(target_, peer_, requests_, true);
  // The failing call goes first, so the ping: after it shows that the exception neither escaped
  // the engine nor stopped the queue.
  local->enqueueInvocation(QLInvocation("explode:", {}));
  local->enqueueInvocation(QLInvocation("ping:", {}));
  engine_.runReady();
  ASSERT_EQ(target_->calls.size(), 1u);
  EXPECT_EQ(target_->calls[0].selector, "ping:");
}

TEST_F(QLProxiesTest, TheEventProxySendsEventsAndReportsTheEndOfItsConnection) {
  auto remote = QLRemoteObject::create(peer_, events_, true, true);
  ASSERT_TRUE(remote);
  // The pid is the first value of the token that SetUp gave to the client connection.
  EXPECT_EQ(remote->pid(), 1001);
  int reports = 0;
  remote->addDisconnectObserver([&](const std::shared_ptr<QLRemoteObject>&) { ++reports; });
  QLMessageContext context;
  // The protocol writes this id into the event body, and the test reads the same 5 back on the
  // client side.
  context.setMessageID(5);
  EXPECT_TRUE(remote->sendInvocation(QLInvocation("pong:", {hvx::Value(int64_t{9})}), &context));
  // Encoding yields nothing for a selector outside the table, so the send reports false and the
  // client still gets exactly one event.
  EXPECT_FALSE(remote->sendInvocation(QLInvocation("ping:", {}), nullptr)) << "not an operation of the event table";
  ASSERT_TRUE(engine_.runUntil([&] { return clientEvents_.size() == 1; }, 5));
  EXPECT_EQ(clientEvents_[0].kind(), platform::FrameKind::event);
  EXPECT_EQ(*QLGetBraskStringFromDictionary(clientEvents_[0].body(), "sel"), "pong:");
  EXPECT_EQ(QLGetBraskIntFromDictionary(clientEvents_[0].body(), "context-id"), 5);

  client_.reset();
  ASSERT_TRUE(engine_.runUntil([&] { return reports > 0; }, 5));
  // The wait ends at the first report; running whatever is still ready gives a second report the
  // chance to show up before the count is checked.
  engine_.runReady();
  EXPECT_EQ(reports, 1);
  // The selector is a valid event, so this false comes from the ended connection and not from the
  // table.
  EXPECT_FALSE(remote->sendInvocation(QLInvocation("pong:", {}), nullptr));
}

TEST_F(QLProxiesTest, ABroadcastReachesEachTargetOnceAndSkipsFlushedOnes) {
  // Declared before the connection whose handler fills it, so it outlives that handler.
  std::vector<platform::IpcMessage> secondEvents;
  auto second = hvx::client::ServiceConnection::connect(
      kEndpoint, platform::Queue::main(), [&](platform::IpcMessage& m) { secondEvents.push_back(std::move(m)); }, nullptr);
  credentials_->enqueue(tokenFor(1002, 20, "/usr/bin/second"));
  ASSERT_TRUE(second);
  second->send(messageWith("hello", hvx::Value(true)));
  // The first message is the hello from SetUp and the second is this one, which is why index 1
  // below is the second client's connection.
  ASSERT_TRUE(engine_.runUntil([&] { return countOf(Type::message) == 2; }, 5));
  auto one = QLRemoteObject::create(peer_, events_, true, true);
  auto two = QLRemoteObject::create(received_[1].connection, events_, true, true);

  auto broadcaster = QLRemoteObjectBroadcaster::defaultBroadcaster();
  // The target one is listed twice but counts once: three entries give two targets and two sends.
  auto proxy = broadcaster->broadcastProxyForTargetsMessageContextProtocol({one, two, one}, nullptr, events_);
  EXPECT_EQ(proxy->targets().size(), 2u);
  EXPECT_EQ(proxy->forwardInvocation(QLInvocation("pong:", {hvx::Value(1)})), 2u);
  // Flushing acts on a proxy that already exists, so its next forward goes to one target where it
  // went to two before.
  broadcaster->flushProxy(two);
  EXPECT_EQ(proxy->forwardInvocation(QLInvocation("pong:", {hvx::Value(2)})), 1u);
  // The first client gets both broadcasts and the second only the one sent before the flush, three
  // events in all, matching the returned 2 and 1.
  ASSERT_TRUE(engine_.runUntil([&] { return clientEvents_.size() == 2 && secondEvents.size() == 1; }, 5));
  engine_.runReady();
  EXPECT_EQ(secondEvents.size(), 1u);

  // An empty target list still gives a usable proxy, whose forward simply reports zero sends.
  auto empty = broadcaster->broadcastProxyForTargetsMessageContextProtocol({}, nullptr, events_);
  EXPECT_EQ(empty->forwardInvocation(QLInvocation("pong:", {})), 0u);
  second.reset();
}

TEST_F(QLProxiesTest, ABroadcastDescriptorReachesEveryTargetAsItsOwnCopy) {
  auto one = QLRemoteObject::create(peer_, events_, true, true);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // The test owns the read end for its whole length, while the write end goes to the invocation
  // below.
  hvx::UniqueFd readEnd(pipeFds[0]);
  // Uid 0 is the index of the descriptor in the message, so it must agree with the position at
  // which the pipe end is added.
  QLInvocation invocation("pong:", {hvx::Value(hvx::Uid{0})});
  invocation.descriptors.emplace_back(pipeFds[1]);
  auto proxy = QLRemoteObjectBroadcaster::defaultBroadcaster()->broadcastProxyForTargetsMessageContextProtocol(
      {one}, nullptr, events_);
  EXPECT_EQ(proxy->forwardInvocation(invocation), 1u);
  // Dropping the invocation's own write end before delivery shows that the queued message carries
  // a duplicate and does not borrow this one.
  invocation.descriptors.clear();
  ASSERT_TRUE(engine_.runUntil([&] { return clientEvents_.size() == 1; }, 5));
  const int received = clientEvents_[0].descriptor(hvx::Uid{0});
  ASSERT_GE(received, 0);
  // The assertion also protects the read below: with a write end still open and nothing written,
  // that read would block forever.
  ASSERT_EQ(::write(received, "z", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'z');
}

TEST(QLBraskDictionary, ReadsGiveTheEmptyAnswerForMissingOrWrongKinds) {
  // The big entry is 2^63, or 9223372036854775808, one more than int64_t can hold.
  hvx::ValueDictionary d{{"s", hvx::Value("text")}, {"b", hvx::Value(true)}, {"i", hvx::Value(int64_t{-4})},
                         {"a", hvx::Value(hvx::Value::Array{hvx::Value(1)})}, {"big", hvx::Value(uint64_t{1} << 63)}};
  EXPECT_EQ(QLGetBraskStringFromDictionary(d, "s"), "text");
  EXPECT_EQ(QLGetBraskStringFromDictionary(d, "b"), std::nullopt);
  EXPECT_TRUE(QLGetBraskBoolFromDictionary(d, "b"));
  // A number is not taken for a truth value: -4 is nonzero but still reads as false.
  EXPECT_FALSE(QLGetBraskBoolFromDictionary(d, "i"));
  EXPECT_FALSE(QLGetBraskBoolFromDictionary(d, "missing"));
  EXPECT_EQ(QLGetBraskIntFromDictionary(d, "i"), -4);
  // A zero answer is ambiguous, as a stored 0, a wrong kind and an out of range value all look the
  // same to the caller.
  EXPECT_EQ(QLGetBraskIntFromDictionary(d, "s"), 0);
  EXPECT_EQ(QLGetBraskIntFromDictionary(d, "big"), 0) << "outside int64_t";
  EXPECT_EQ(QLGetBraskArrayFromDictionary(d, "a")->size(), 1u);
  EXPECT_FALSE(QLGetBraskArrayFromDictionary(d, "s"));

  hvx::ValueDictionary out;
  // Entries without a value are left out and not stored as null, so the four entries offered in
  // these two calls leave two keys.
  QLInsertStringsToBraskDictionary(out, {{"service", std::string("svc")}, {"transactionID", std::nullopt}});
  QLInsertDictionariesToBraskDictionary(out, {{"cache", hvx::ValueDictionary{{"k", hvx::Value(1)}}}, {"none", std::nullopt}});
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(QLGetBraskStringFromDictionary(out, "service"), "svc");
  EXPECT_TRUE(QLGetBraskDictionaryFromDictionary(out, "cache"));
}

}  // namespace
}  // namespace hvxtest
