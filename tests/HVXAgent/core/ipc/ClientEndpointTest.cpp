/*
 * Checks the client endpoint over real connections: when it listens, what a peer may do before,
 * after or without admission, on which queue and in what order requests run, what happens to
 * malformed messages and passed descriptors, and how events travel back. A request goes from a
 * test client through the endpoint to the recording handlers behind the fake admission, and the
 * tests read that record. Tests send first and then run the engine until a result shows. A peer's
 * token has to be queued before it connects, and a set-up request has to be admitted before its
 * other requests are served.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/ipc/CallDecoding.h"
#include "HVXAgent/core/ipc/CallEncoding.h"
#include "HVXAgent/core/ipc/DaemonListenerProxy.h"
#include "HVXAgent/core/ipc/ProtocolTableAdapter.h"
#include "platform/ipc/QLRemoteObjectBroadcaster.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "platform/client/ServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "platform/notify/SystemNotify.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/core/ipc/EndpointTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvxtest {
namespace {

using platform::IpcMessage;

constexpr double kWait = 5;  // real seconds a socket round trip may take

// The value must hold a dictionary, as the results of the encoders do, because the pointer is
// dereferenced unchecked. The message gets its own copy.
IpcMessage messageOf(const hvx::Value& body) { return IpcMessage(*body.dictionaryValue()); }

// Priority 0 leaves the message without a "priority" key; a test that wants an explicit 0 sets the
// key itself.
IpcMessage call(const std::string& selector, hvx::Value::Array arguments = {}, int64_t priority = 0) {
  return messageOf(hvx::encodeCall(selector, std::move(arguments), priority));
}

// The port name is a Value and not a string, so that a test can send one of the wrong kind. With
// nullopt the key is left out altogether.
IpcMessage setupRequest(std::optional<hvx::Value> portName) {
  hvx::ValueDictionary body;
  body.set("setup-request", hvx::Value(true));
  if (portName) body.set("portName", *portName);
  hvx::ValueDictionary info;
  info.set("bundleID", hvx::Value("com.example.client"));
  body.set("setupInfo", hvx::Value(info));
  return IpcMessage(std::move(body));
}

// A client of the endpoint: its connection, its events and the replies it got.
struct TestClient {
  std::unique_ptr<hvx::client::ServiceConnection> connection;
  // Filled by the connection's message handler, apart from the replies, which go to the callback
  // given with each request.
  std::vector<IpcMessage> events;
  std::vector<platform::IpcReply> replies;
  // The reasons given when the connection ended; empty as long as no end was reported.
  std::vector<std::string> disconnects;
};

// Prepares an endpoint with a delegate but does not open its listener, so tests can watch the
// first accept themselves.
class ClientEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    credentials_ = std::make_shared<platform::ScriptedPeerCredentialSource>();
    platform::PeerCredentialSource::setCurrentForTesting(credentials_);
    // Records the status instead of ending the test process, so the code after an exit request
    // runs on and can be checked. The hook captures this fixture and therefore must be removed in
    // TearDown.
    platform::Process::setExitHookForTesting([this](int status) { exits_.push_back(status); });
    admission_ = std::make_shared<FakeAdmission>();
    // Obtained after the temporary root, the credentials and the hook are set, so the endpoint
    // meets the test's replacements from the start.
    endpoint_ = HVXDaemonMIGInterface::sharedInstance();
    ASSERT_TRUE(endpoint_);
    endpoint_->setDelegate(admission_);
  }

  void TearDown() override {
    // Connections end before their TestClient objects are freed, because their handlers write
    // through raw pointers to those objects.
    for (auto& client : clients_) client->connection.reset();
    clients_.clear();
    endpoint_.reset();
    hvx::Instances::resetForTesting();
    // Lets work left over from the endpoint's end run while the exit hook and the scripted
    // credentials are still installed.
    engine_.runReady();
    platform::Process::setExitHookForTesting(nullptr);
    platform::PeerCredentialSource::setCurrentForTesting(nullptr);
  }

  // A client connected under its own pid, once the endpoint has accepted it.
  TestClient& connect(pid_t pid) {
    platform::AuditToken token;
    token.pid = pid;
    token.uid = ::getuid();
    token.gid = ::getgid();
    // Derived from the pid, so that clients differ in both values and runs repeat: pid 4100 gives
    // start time 5100.
    token.startTime = 1000 + static_cast<uint64_t>(pid);
    token.executablePath = "/usr/libexec/test-client";
    // Queued before the connect below, since the endpoint needs the peer's identity when it
    // accepts.
    credentials_->enqueue(token);
    // The wait below compares with this count and not with a fixed number, so it also works when
    // other clients are connected: with one peer present it waits for two.
    const size_t before = endpoint_->server()->peerCount();
    auto client = std::make_unique<TestClient>();
    // The pointer stays good when the unique_ptr moves into clients_, and when that vector grows,
    // because the object itself does not move. The handlers and the returned reference depend on
    // this.
    TestClient* raw = client.get();
    std::string error;
    client->connection = hvx::client::ServiceConnection::connect(
        kHVXDaemonAuthGrantPortName, platform::Queue::main(),
        [raw](IpcMessage& message) { raw->events.push_back(std::move(message)); },
        [raw](const std::string& reason) { raw->disconnects.push_back(reason); }, &error);
    EXPECT_TRUE(client->connection) << error;
    EXPECT_TRUE(engine_.runUntil([&] { return endpoint_->server()->peerCount() > before; }, kWait));
    clients_.push_back(std::move(client));
    return *raw;
  }

  // Sends a set-up request and waits for its reply; everything the client sent before it has
  // been handled by then (the endpoint reads one connection in order).
  const platform::IpcReply& setUp(TestClient& client, std::optional<hvx::Value> portName = hvx::Value("client")) {
    // Taken before sending, so a reply left from an earlier set-up does not satisfy the wait. The
    // returned reference points into client.replies and may dangle after the next set-up of the
    // same client.
    const size_t before = client.replies.size();
    EXPECT_TRUE(client.connection->sendWithReply(
        setupRequest(std::move(portName)), [&client](platform::IpcReply& reply) { client.replies.push_back(std::move(reply)); }));
    EXPECT_TRUE(engine_.runUntil([&] { return client.replies.size() > before; }, kWait));
    return client.replies.back();
  }

  // The client is really admitted only while admission_->admit allows it; the reply is not
  // examined here, since a refused client gets one too.
  TestClient& admittedClient(pid_t pid) {
    TestClient& client = connect(pid);
    setUp(client);
    return client;
  }

  // Runs until `handler` has been performed `count` times in all, the priority queues included.
  bool performed(const std::string& handler, size_t count = 1) {
    // The count is cumulative over the test, not per call: to wait for a second run of the same
    // handler, pass 2.
    return engine_.runUntil([&] { return handlers().countOf(handler) >= count; }, kWait);
  }

  RecordingDaemonHandlers& handlers() { return *admission_->handlers; }

  uint64_t runningState() {
    std::shared_ptr<platform::SystemNotify> notify = platform::SystemNotify::shared();
    const platform::SystemNotify::Token token =
        notify->registerCheck(QLUserScopedNotification("_HVXDaemonRunningNotifyToken"));
    // The endpoint's states are 0 and 1 in these tests, so 99 marks a state that could not be read
    // and fails either comparison.
    const uint64_t state = notify->getState(token).value_or(99);
    notify->cancel(token);
    return state;
  }

  // Declared first, so it outlives the clients and the endpoint held by the members below.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<platform::ScriptedPeerCredentialSource> credentials_;
  std::shared_ptr<FakeAdmission> admission_;
  std::shared_ptr<HVXDaemonMIGInterface> endpoint_;
  std::vector<std::unique_ptr<TestClient>> clients_;
  // Statuses passed to the exit hook, in order. Empty means that no exit was asked for.
  std::vector<int> exits_;
};

// Opens the listener on top of the base set-up, for tests that begin with a connecting client.
class ListeningEndpointTest : public ClientEndpointTest {
 protected:
  void SetUp() override {
    ClientEndpointTest::SetUp();
    endpoint_->acceptIncomingGrantRequests();
    ASSERT_TRUE(endpoint_->server());
  }
};

// ---- Listening and the running notify name ----

TEST_F(ClientEndpointTest, SecondAcceptOpensNothingAndRunningStateFollowsTheEndpoint) {
  EXPECT_EQ(runningState(), 0u);
  endpoint_->acceptIncomingGrantRequests();
  // Holding the listener keeps it alive, so equality after the second accept means the same object
  // and not a new one at a reused address.
  std::shared_ptr<platform::IpcListener> first = endpoint_->server();
  ASSERT_TRUE(first);
  EXPECT_EQ(runningState(), 1u);

  endpoint_->acceptIncomingGrantRequests();
  EXPECT_EQ(endpoint_->server(), first);
  EXPECT_EQ(runningState(), 1u);

  endpoint_->denyIncomingGrantRequests();
  engine_.runReady();
  EXPECT_FALSE(endpoint_->server());
  EXPECT_EQ(runningState(), 0u);

  // Denial is final for this endpoint: a later accept opens no listener, the name cannot be
  // connected to and the state stays 0.
  endpoint_->acceptIncomingGrantRequests();
  EXPECT_FALSE(endpoint_->server());
  std::string error;
  EXPECT_FALSE(hvx::client::ServiceConnection::connect(kHVXDaemonAuthGrantPortName, platform::Queue::main(), nullptr,
                                                       nullptr, &error));
  EXPECT_EQ(runningState(), 0u);
  // Neither the repeated accept nor the one after denial counts as a failure to listen.
  EXPECT_TRUE(exits_.empty());
}

TEST_F(ClientEndpointTest, ListenerThatCannotBeMadeExitsWithMinusOne) {
  // Takes the port name first, so the endpoint's own attempt to listen under it fails.
  std::shared_ptr<platform::IpcListener> squatter = platform::IpcListener::create(
      kHVXDaemonAuthGrantPortName, platform::Queue::main(),
      [](const std::shared_ptr<platform::IpcConnection>&, platform::IpcPeerEvent&) {}, [](const std::string&) {});
  ASSERT_TRUE(squatter);
  squatter->resume();

  endpoint_->acceptIncomingGrantRequests();
  // Exactly one exit request is expected, and the endpoint keeps no listener afterwards.
  EXPECT_EQ(exits_, std::vector<int>{-1});
  EXPECT_FALSE(endpoint_->server());
  squatter->cancel();
  engine_.runReady();
}

TEST_F(ListeningEndpointTest, ListenerDyingExitsWithMinusOne) {
  // Cancelled directly and not through denyIncomingGrantRequests, so to the endpoint the listener
  // ends unexpectedly.
  endpoint_->server()->cancel();
  engine_.runReady();
  EXPECT_EQ(exits_, std::vector<int>{-1});
}

TEST_F(ListeningEndpointTest, ListenerEndingAfterDenyDoesNotExit) {
  TestClient& client = admittedClient(4100);
  endpoint_->denyIncomingGrantRequests();
  // The client's disconnect shows that the denial took effect. The run after it handles what is
  // still queued, so a late exit request would be in the record.
  EXPECT_TRUE(engine_.runUntil([&] { return !client.disconnects.empty(); }, kWait));
  engine_.runReady();
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(runningState(), 0u);
}

// ---- Set-up requests ----

TEST_F(ListeningEndpointTest, SetupRequestIsAnsweredWithAnEmptyReplyAndAskedOfTheDelegate) {
  TestClient& client = connect(4200);
  const platform::IpcReply& reply = setUp(client, hvx::Value("listener-7"));
  ASSERT_TRUE(reply);
  // The delegate left its response unset, so the reply carries no "response" key; the client still
  // gets a message and not an error.
  EXPECT_EQ(reply.message->body().size(), 0u);
  ASSERT_EQ(admission_->asked.size(), 1u);
  EXPECT_EQ(admission_->asked[0].pid, 4200);
  EXPECT_EQ(admission_->asked[0].portName, std::optional<std::string>("listener-7"));
  ASSERT_TRUE(admission_->asked[0].setupInfo);
  EXPECT_EQ(admission_->asked[0].setupInfo->find("bundleID")->as<std::string>(), "com.example.client");
  EXPECT_EQ(admission_->proxies.size(), 1u);
}

TEST_F(ListeningEndpointTest, ResponseTheDelegateFillsTravelsInTheReply) {
  admission_->response = hvx::Value(int64_t{42});
  TestClient& client = connect(4201);
  const platform::IpcReply& reply = setUp(client);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply.message->body().find("response"));
  EXPECT_EQ(reply.message->body().find("response")->as<int64_t>(), 42);
}

TEST_F(ListeningEndpointTest, PortNameMissingOrOfAnotherKindReachesTheDelegateAsAbsent) {
  struct Case {
    const char* name;
    std::optional<hvx::Value> portName;
    std::optional<std::string> seen;
  };
  // A port name of the wrong kind is treated like a missing one, so 5 arrives as nullopt, while an
  // empty string is still a string and arrives as such.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", hvx::Value(""), std::string()},
      {"a number", hvx::Value(int64_t{5}), std::nullopt},
  };
  // The delegate is asked even when it refuses, so these cases need no admitted client.
  admission_->admit = false;
  pid_t pid = 4300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient& client = connect(pid++);
    const platform::IpcReply& reply = setUp(client, c.portName);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.message->body().size(), 0u);
    EXPECT_EQ(admission_->asked.back().portName, c.seen);
  }
}

TEST_F(ListeningEndpointTest, WithoutDelegateSetupIsStillAnsweredAndNothingIsBound) {
  endpoint_->setDelegate({});
  TestClient& client = connect(4400);
  ASSERT_TRUE(setUp(client));
  client.connection->send(call("rollKeys"));
  // The second set-up serves as a barrier: messages of one connection are read in order, so its
  // reply proves that rollKeys was already dealt with.
  ASSERT_TRUE(setUp(client));
  EXPECT_TRUE(admission_->asked.empty());
  EXPECT_TRUE(handlers().performed.empty());
}

TEST_F(ListeningEndpointTest, MessageMarkedBothSetupAndHandOverIsASetupRequest) {
  TestClient& client = connect(4500);
  IpcMessage both = setupRequest(hvx::Value("both"));
  // Adds the hand-over marker to a complete set-up request. The set-up marker wins, so the
  // delegate is asked and the hand-over handler is not called.
  both.body().set("brask-object", hvx::Value(true));
  std::vector<platform::IpcReply> replies;
  client.connection->sendWithReply(std::move(both), [&](platform::IpcReply& reply) { replies.push_back(std::move(reply)); });
  ASSERT_TRUE(engine_.runUntil([&] { return !replies.empty(); }, kWait));
  EXPECT_TRUE(replies[0]);
  ASSERT_EQ(admission_->asked.size(), 1u);
  EXPECT_EQ(admission_->asked[0].portName, std::optional<std::string>("both"));
  EXPECT_EQ(handlers().countOf("braskObjectObjectContextMessageContext"), 0u);
}

// ---- Requests before or without admission ----

TEST_F(ListeningEndpointTest, RequestBeforeSetupIsDroppedAndServedAfterIt) {
  TestClient& client = connect(4600);
  client.connection->send(call("rollKeys"));
  setUp(client);
  client.connection->send(call("enableAccount:", {hvx::Value("account-1")}));
  ASSERT_TRUE(performed("enableAccountMessageContext"));
  EXPECT_EQ(handlers().countOf("rollKeysWithMessageContext"), 0u);
  // The early rollKeys is discarded and not kept for later: one handler call in all, although two
  // requests were sent.
  EXPECT_EQ(handlers().performed.size(), 1u);
}

TEST_F(ListeningEndpointTest, RefusedConnectionStaysOpenButItsRequestsAndHandOversAreDropped) {
  admission_->admit = false;
  TestClient& client = connect(4700);
  ASSERT_TRUE(setUp(client));
  client.connection->send(call("rollKeys"));
  // The same request with a priority covers the route through a priority queue, which admission
  // must guard as well.
  client.connection->send(call("rollKeys", {}, 300));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  IpcMessage handOver;
  // The message takes over the read end and closes it, so the test must not close fds[0] itself.
  hvx::Uid uid = handOver.addDescriptor(hvx::UniqueFd(fds[0]));
  handOver.body() = *hvx::encodeDescriptorHandOver(hvx::Value(uid), hvx::Value()).dictionaryValue();
  client.connection->send(std::move(handOver));
  ASSERT_TRUE(setUp(client));
  // Gives work that might have reached another queue the chance to run, as the set-up reply only
  // proves that the messages were read.
  engine_.advance(1);
  EXPECT_TRUE(client.connection->isConnected());
  EXPECT_TRUE(handlers().performed.empty());
}

// ---- Priorities ----

TEST_F(ListeningEndpointTest, RequestRunsOnTheQueueOfItsPriorityUnlessItsHandlerNeedsTheMainQueue) {
  struct Request {
    std::string selector;
    hvx::Value::Array arguments;
    std::string handler;
    bool onMain;  // the handler works on the main queue's state
  };
  const hvx::Value none{hvx::Value::Array{}};
  const std::vector<Request> requests = {
      {"rollKeys", {}, "rollKeysWithMessageContext", false},
      {"setListenerServices:commands:capabilities:", {none, none, hvx::Value(int64_t{0})},
       "setListenerServicesCommandsCapabilitiesMessageContext", true},
      {"registerForNotificationsOnServices:", {none}, "registerForNotificationsOnServicesMessageContext", true},
  };
  struct Priority {
    const char* name;
    std::optional<int64_t> value;  // none: no "priority" key
  };
  const std::vector<Priority> priorities = {
      {"missing", std::nullopt}, {"zero", 0}, {"sync", 100}, {"default", 200}, {"urgent", 300}};
  auto controller = hvx::core::HVXDaemonPriorityQueueController::shared();
  TestClient& client = admittedClient(4800);
  for (const Request& r : requests) {
    size_t expected = 0;
    for (const Priority& p : priorities) {
      SCOPED_TRACE(r.selector + " " + p.name);
      IpcMessage message = call(r.selector, r.arguments);
      if (p.value) message.body().set("priority", hvx::Value(*p.value));
      client.connection->send(std::move(message));
      // Each handler is asked for once per priority, so the expected total climbs from 1 to 5, and
      // the last record is the request just sent.
      ASSERT_TRUE(performed(r.handler, ++expected));
      const PerformedRequest& request = handlers().performed.back();
      // Main is expected for a missing or zero priority and for handlers tied to the main queue.
      // So rollKeys with 200 goes to the queue for 200, and registerForNotificationsOnServices
      // with 300 stays on main.
      const bool main = r.onMain || p.value.value_or(0) == 0;
      EXPECT_EQ(request.queue, main ? platform::Queue::main().name()
                                    : controller->queueForPriority(static_cast<int32_t>(*p.value)).name());
      EXPECT_EQ(request.priority, p.value.value_or(0));  // the context keeps the priority asked for
      EXPECT_EQ(request.clientPid, 4800);
    }
  }
}

TEST_F(ListeningEndpointTest, MainQueueRequestsKeepTheirOrderWithTheClientsOtherMainQueueRequests) {
  TestClient& client = admittedClient(4850);
  const hvx::Value none{hvx::Value::Array{}};
  // The priorities are 300, none and 100. Were the first and last sent through their priority
  // queues, they could change places with the one between; all three must run as sent.
  client.connection->send(call("setListenerServices:commands:capabilities:", {none, none, hvx::Value(int64_t{0})}, 300));
  client.connection->send(call("enableAccount:", {hvx::Value("a")}));
  client.connection->send(call("registerForNotificationsOnServices:", {none}, 100));
  ASSERT_TRUE(engine_.runUntil([&] { return handlers().performed.size() >= 3; }, kWait));
  EXPECT_EQ(handlers().performed[0].handler, "setListenerServicesCommandsCapabilitiesMessageContext");
  EXPECT_EQ(handlers().performed[1].handler, "enableAccountMessageContext");
  EXPECT_EQ(handlers().performed[2].handler, "registerForNotificationsOnServicesMessageContext");
}

TEST_F(ListeningEndpointTest, RequestsOfOnePriorityRunInArrivalOrder) {
  TestClient& client = admittedClient(4900);
  // Even positions send reRegister and odd ones rollKeys, so the expected record alternates,
  // starting and ending with reRegister, and a swap of neighbours fails.
  for (int i = 0; i < 5; ++i) client.connection->send(call(i % 2 ? "rollKeys" : "reRegisterWithUserID:action:service:",
                                                           i % 2 ? hvx::Value::Array{} : hvx::Value::Array{hvx::Value("a"), hvx::Value(int64_t{1}), hvx::Value("s")},
                                                           300));
  ASSERT_TRUE(engine_.runUntil([&] { return handlers().performed.size() >= 5; }, kWait));
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(handlers().performed[i].handler,
              i % 2 ? "rollKeysWithMessageContext" : "reRegisterWithUserIDActionServiceMessageContext");
  }
}

// ---- Malformed messages: each is dropped and the connection keeps working ----

TEST_F(ListeningEndpointTest, MalformedMessagesAreDroppedAndTheConnectionKeepsWorking) {
  // Builds bodies key by key, for shapes that encodeCall does not produce, such as a missing
  // selector or a priority given as text.
  auto withBody = [](std::initializer_list<hvx::ValueDictionary::Entry> entries) { return hvx::ValueDictionary(entries); };
  struct Case {
    const char* name;
    hvx::ValueDictionary body;
  };
  // The bodies break the message rules in different ways: keys missing or unexpected, values of
  // the wrong kind, the wrong number of arguments, unknown selectors or unsupported priorities. A
  // new rule for incoming messages belongs here as a new row.
  const std::vector<Case> cases = {
      {"empty dictionary", withBody({})},
      {"no selector", withBody({{"arguments", hvx::Value(hvx::Value::Array{})}})},
      {"selector not a string", withBody({{"selector", hvx::Value(int64_t{3})}, {"arguments", hvx::Value(hvx::Value::Array{})}})},
      {"unknown selector", *hvx::encodeCall("rollKeysNow", {}).dictionaryValue()},
      {"selector in other case", *hvx::encodeCall("RollKeys", {}).dictionaryValue()},
      {"an event selector", *hvx::encodeCall("daemonConnected", {}).dictionaryValue()},
      {"arguments not an array", withBody({{"selector", hvx::Value("rollKeys")}, {"arguments", hvx::Value("x")}})},
      {"too many arguments", *hvx::encodeCall("rollKeys", {hvx::Value(true)}).dictionaryValue()},
      {"too few arguments", *hvx::encodeCall("enableAccount:", {}).dictionaryValue()},
      {"argument of another kind", *hvx::encodeCall("enableAccount:", {hvx::Value(int64_t{1})}).dictionaryValue()},
      {"an extra key", withBody({{"selector", hvx::Value("rollKeys")}, {"arguments", hvx::Value(hvx::Value::Array{})},
                                 {"extra", hvx::Value(true)}})},
      {"hand-over sent as a call",
       *hvx::encodeCall("braskObject:objectContext:", {hvx::Value(), hvx::Value()}).dictionaryValue()},
      {"priority 7", *hvx::encodeCall("rollKeys", {}, 7).dictionaryValue()},
      {"priority -300", *hvx::encodeCall("rollKeys", {}, -300).dictionaryValue()},
      {"priority as text", withBody({{"selector", hvx::Value("rollKeys")}, {"arguments", hvx::Value(hvx::Value::Array{})},
                                     {"priority", hvx::Value("300")}})},
      {"priority as a real", withBody({{"selector", hvx::Value("rollKeys")}, {"arguments", hvx::Value(hvx::Value::Array{})},
                                       {"priority", hvx::Value(300.0)}})},
      {"hand-over marker not true", withBody({{"brask-object", hvx::Value(false)}})},
      {"hand-over with a context of another kind",
       withBody({{"brask-object", hvx::Value(true)}, {"object-context", hvx::Value("ctx")}})},
      {"setup marker not a bool", withBody({{"setup-request", hvx::Value("yes")}})},
  };
  TestClient& client = admittedClient(5000);
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.connection->send(IpcMessage(c.body)));
    // A valid request follows each bad one on the same connection. As they are read in order, its
    // handler running shows that the bad one is already behind it.
    ASSERT_TRUE(client.connection->send(call("enableAccount:", {hvx::Value("after")})));
    ASSERT_TRUE(performed("enableAccountMessageContext", ++served));
    engine_.runReady();
    // The total must equal the number of valid requests, so a bad message that was served after
    // all would make it one too many.
    EXPECT_EQ(handlers().performed.size(), served);
    EXPECT_TRUE(client.connection->isConnected());
  }
  EXPECT_TRUE(exits_.empty());
}

TEST_F(ListeningEndpointTest, RequestWithoutHandlerIsDroppedQuietly) {
  TestClient& client = admittedClient(5100);
  client.connection->send(call("authenticationChangedForAccount:", {hvx::Value("account")}));
  client.connection->send(call("rollKeys"));
  ASSERT_TRUE(performed("rollKeysWithMessageContext"));
  // Two requests were sent and one was performed: the one without a handler left no record and did
  // not hold up the next.
  EXPECT_EQ(handlers().performed.size(), 1u);
}

// ---- Descriptor hand-over ----

TEST_F(ListeningEndpointTest, HandOverReachesBraskObjectWithItsDescriptorAndContext) {
  TestClient& client = admittedClient(5200);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The test keeps the read end and gives the write end away, so a byte written by the receiver
  // can be checked here.
  hvx::UniqueFd readEnd(fds[0]);
  IpcMessage handOver;
  // The message now owns the write end, and the returned uid is how the body refers to it. The
  // descriptor is therefore added before the body is encoded.
  hvx::Uid uid = handOver.addDescriptor(hvx::UniqueFd(fds[1]));
  hvx::ValueDictionary context;
  context.set("purpose", hvx::Value("socket"));
  hvx::Value body = hvx::encodeDescriptorHandOver(hvx::Value(uid), hvx::Value(context));
  handOver.body() = *body.dictionaryValue();
  ASSERT_TRUE(client.connection->send(std::move(handOver)));

  ASSERT_TRUE(performed("braskObjectObjectContextMessageContext"));
  PerformedRequest& request = handlers().performed.back();
  EXPECT_EQ(request.queue, platform::Queue::main().name());
  EXPECT_EQ(request.clientPid, 5200);
  ASSERT_TRUE(request.objectContext);
  EXPECT_EQ(request.objectContext->find("purpose")->as<std::string>(), "socket");
  // The descriptor's number may change on its way through the socket, so the test compares what it
  // is connected to and not the number.
  ASSERT_TRUE(request.object);
  // The descriptor the handler got is the client's pipe.
  ASSERT_EQ(::write(request.object.get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(ListeningEndpointTest, HandOverWithoutObjectReachesTheHandlerWithNone) {
  TestClient& client = admittedClient(5300);
  // Null for both parts is a valid hand-over: the handler is called with an empty descriptor and
  // no context, and the message is not dropped as malformed.
  client.connection->send(messageOf(hvx::encodeDescriptorHandOver(hvx::Value(), hvx::Value())));
  ASSERT_TRUE(performed("braskObjectObjectContextMessageContext"));
  EXPECT_FALSE(handlers().performed.back().object);
  EXPECT_FALSE(handlers().performed.back().objectContext);
}

TEST_F(ListeningEndpointTest, HandOverBeforeSetupIsDroppedAndItsDescriptorClosed) {
  TestClient& client = connect(5400);
  int fds[2];
  // Non-blocking, so that the final read cannot hang. With a write end still open and no data it
  // would return -1; 0 means that none is left.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  hvx::UniqueFd readEnd(fds[0]);
  IpcMessage handOver;
  hvx::Uid uid = handOver.addDescriptor(hvx::UniqueFd(fds[1]));
  handOver.body() = *hvx::encodeDescriptorHandOver(hvx::Value(uid), hvx::Value()).dictionaryValue();
  ASSERT_TRUE(client.connection->send(std::move(handOver)));
  ASSERT_TRUE(setUp(client));
  EXPECT_EQ(handlers().performed.size(), 0u);
  // Every write end is closed once the endpoint has dropped the message.
  char byte = 0;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
}

// ---- Connections ending ----

TEST_F(ListeningEndpointTest, ClientLeavingTellsItsRequestProxyOnce) {
  TestClient& client = admittedClient(5500);
  ASSERT_EQ(admission_->proxies.size(), 1u);
  int told = 0;
  // Observes the proxy on the endpoint's side, which has to learn of the end from the closing
  // socket alone.
  admission_->proxies[0]->addDisconnectObserver([&](const std::shared_ptr<QLLocalObject>&) { ++told; });
  client.connection->close();
  ASSERT_TRUE(engine_.runUntil([&] { return endpoint_->server()->peerCount() == 0; }, kWait));
  // Runs what is still queued after the peer is gone, so a second notice would be counted too.
  engine_.runReady();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(exits_.empty());
}

// ---- Events back to clients ----

std::optional<std::string> eventSelector(const IpcMessage& event) {
  // Decodes against the listener protocol, so an event with a known selector but arguments that do
  // not fit gives nullopt and fails the comparison as well.
  hvx::CallDecodeResult decoded =
      hvx::decodeCall(hvx::Value(event.body()), hvx::ProtocolTable::daemonListenerProtocol(), event.descriptorCount());
  if (!decoded) return std::nullopt;
  return std::string(decoded.call->operation().selector);
}

TEST_F(ListeningEndpointTest, TypedEventReachesTheOneClientOfItsEventProxy) {
  TestClient& client = admittedClient(5600);
  // A second admitted client shows that the event is not sent to everyone; proxies are listed in
  // the order of admission, so index 0 is the first client.
  TestClient& other = admittedClient(5601);
  ASSERT_EQ(admission_->eventProxies.size(), 2u);
  hvx::ValueDictionary info;
  info.set("deviceIdentifier", hvx::Value("device-1"));
  hvx::makeDaemonListenerProxy(admission_->eventProxies[0])->setupCompleteWithInfo(info);

  ASSERT_TRUE(engine_.runUntil([&] { return !client.events.empty(); }, kWait));
  EXPECT_EQ(client.events[0].kind(), platform::FrameKind::event);
  EXPECT_EQ(eventSelector(client.events[0]), std::optional<std::string>("setupCompleteWithInfo:"));
  const hvx::Value* arguments = client.events[0].body().find("arguments");
  ASSERT_TRUE(arguments && arguments->arrayValue() && arguments->arrayValue()->size() == 1);
  EXPECT_EQ((*arguments->arrayValue())[0], hvx::Value(info));
  // An event sent wrongly to the other client could still be on its way, so the queues are run
  // before its list is checked.
  engine_.runReady();
  EXPECT_TRUE(other.events.empty());
}

TEST_F(ListeningEndpointTest, BroadcastEventReachesEveryTargetOnce) {
  TestClient& first = admittedClient(5700);
  TestClient& second = admittedClient(5701);
  ASSERT_EQ(admission_->eventProxies.size(), 2u);
  // The first client's proxy is listed twice among the three targets, yet each client must receive
  // one event.
  std::shared_ptr<QLBroadcastProxy> broadcast =
      QLRemoteObjectBroadcaster::defaultBroadcaster()->broadcastProxyForTargetsMessageContextProtocol(
          {admission_->eventProxies[0], admission_->eventProxies[1], admission_->eventProxies[0]}, nullptr,
          hvx::ProtocolTableAdapter::daemonListenerProtocol());
  hvx::makeDaemonListenerProxy(broadcast)->daemonConnected();
  ASSERT_TRUE(engine_.runUntil([&] { return !first.events.empty() && !second.events.empty(); }, kWait));
  // The wait above ends with the first event of each client; running on gives a duplicate time to
  // arrive before the counts are compared.
  engine_.runReady();
  ASSERT_EQ(first.events.size(), 1u);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(eventSelector(first.events[0]), std::optional<std::string>("daemonConnected"));
  EXPECT_EQ(eventSelector(second.events[0]), std::optional<std::string>("daemonConnected"));
}

}  // namespace
}  // namespace hvxtest
