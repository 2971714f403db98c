/*
 * Drives the query endpoint through real client connections and checks how it classifies a
 * request, whom it serves, what reaches the controller and what the client gets back. A request
 * dictionary goes through the admission check and the choice of a sending account to the fake
 * controller, directly for cached lookups and through the fake queue for fresh queries. A fresh
 * query is answered when the test calls the completion that the fake kept. Where no reply marks
 * the end of a step, barrier() does, and its own cache request adds one reply to the client's
 * list.
 */
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/IpcListener.h"
#include "tests/HVXAgent/core/query/QueryEndpointFixture.h"

namespace query_test {
namespace {

// The alias by which a client asks about itself. The endpoint replaces it with the sending
// account's handle, which addAccount() sets to "ks:handle-" plus the account's ID.
const std::string kSentinel(kHVXServiceDefaultsSentinelSelfAlias);

// An absent key gives nullopt, so comparing the result with an expected string fails the check
// instead of dereferencing null.
std::optional<std::string> stringAt(const ValueDictionary& body, const char* key) {
  const Value* value = body.find(key);
  return value ? value->as<std::string>() : std::nullopt;
}

// Keeps an absent key (nullopt) apart from a dictionary that is present but empty, a difference
// some of the replies below depend on.
std::optional<ValueDictionary> dictionaryAt(const ValueDictionary& body, const char* key) {
  const Value* value = body.find(key);
  return value ? value->as<ValueDictionary>() : std::nullopt;
}

// For tests that need the endpoint listening from the start. Tests about making the listener use
// the base fixture, so that they can act before the first accept.
class QueryEndpointTest : public QueryEndpointFixture {
 public:
  void SetUp() override {
    QueryEndpointFixture::SetUp();
    listen();
  }

  // Takes the destinations as a plain Value, so that a test can also send something that is not a
  // list of strings. The service and transaction ID come from request().
  ValueDictionary statusQuery(Value destinations, const char* kind = "id-status-query") {
    ValueDictionary body = request(kind);
    body.set("destinations", std::move(destinations));
    return body;
  }
};

// ---- The listener ----

TEST_F(QueryEndpointFixture, SecondAcceptKeepsTheListenerAndDenyClosesItForGood) {
  listen();
  std::shared_ptr<platform::IpcListener> first = endpoint_->server();
  // Accepting again while a listener exists must keep the same object, not replace it.
  endpoint_->acceptIncomingGrantRequests();
  EXPECT_EQ(endpoint_->server(), first);

  endpoint_->denyIncomingGrantRequests();
  // Lets the cancelled listener finish on the queue before its state and its port name are tried.
  engine_.runReady();
  EXPECT_FALSE(endpoint_->server());
  // Denying is final: a later accept makes no new listener, so the connection attempt below finds
  // nobody under the name.
  endpoint_->acceptIncomingGrantRequests();
  EXPECT_FALSE(endpoint_->server());
  std::string error;
  EXPECT_FALSE(hvx::client::ServiceConnection::connect(kHVXDaemonQueryAuthGrantPortName, platform::Queue::main(),
                                                       nullptr, nullptr, &error));
  EXPECT_TRUE(exits_.empty());
}

TEST_F(QueryEndpointFixture, ListenerThatCannotBeMadeExitsWithMinusOne) {
  // Takes the port name first, so that the endpoint's own attempt to listen under it fails.
  std::shared_ptr<platform::IpcListener> squatter = platform::IpcListener::create(
      kHVXDaemonQueryAuthGrantPortName, platform::Queue::main(),
      [](const std::shared_ptr<platform::IpcConnection>&, platform::IpcPeerEvent&) {}, [](const std::string&) {});
  ASSERT_TRUE(squatter);
  squatter->resume();
  endpoint_->acceptIncomingGrantRequests();
  // The fixture's exit hook records the status instead of ending the process, which is why the
  // test can go on after the exit.
  EXPECT_EQ(exits_, std::vector<int>{-1});
  EXPECT_FALSE(endpoint_->server());
  // Gives the port name back and lets the cancellation finish before the fixture is torn down.
  squatter->cancel();
  engine_.runReady();
}

TEST_F(QueryEndpointTest, ListenerDyingExitsWithMinusOneUnlessShuttingDown) {
  // Cancels the listener behind the endpoint's back, without a deny, so the endpoint takes it for
  // an unexpected end. The end is handled on the queue, hence the run before the check.
  endpoint_->server()->cancel();
  engine_.runReady();
  EXPECT_EQ(exits_, std::vector<int>{-1});
}

TEST_F(QueryEndpointTest, ListenerEndingAfterDenyDoesNotExit) {
  // Keeps its own reference, because server() is empty once the endpoint has denied.
  std::shared_ptr<platform::IpcListener> server = endpoint_->server();
  endpoint_->denyIncomingGrantRequests();
  server->cancel();
  engine_.runReady();
  EXPECT_TRUE(exits_.empty());
}

// ---- Which request a dictionary is ----

TEST_F(QueryEndpointTest, FirstTrueKindKeyInFixedOrderWins) {
  struct Case {
    std::vector<const char*> kinds;
    bool cacheAsked, cachedLookup, freshQuery, stored;
  };
  // Together the rows fix the order: service-cache-request, cached-id-status-query,
  // id-status-query, set-id-status. statusQuery() already sets id-status-query, so the second row
  // carries that key too, and the cached lookup wins over both others.
  const Case cases[] = {
      {{"id-status-query", "set-id-status"}, false, false, true, false},
      {{"set-id-status", "cached-id-status-query"}, false, true, false, false},
      {{"cached-id-status-query", "service-cache-request", "id-status-query"}, true, false, false, false},
  };
  addAccount("A1");
  QueryClient& client = connect(kReader);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kinds.front());
    controller_->cacheAskedFor.clear();
    controller_->lookups.clear();
    controller_->requests.clear();
    controller_->stored.clear();
    // The body holds the fields of all the kinds at once, so the choice depends on the kind keys
    // and not on which fields are present.
    ValueDictionary body = statusQuery(strings({"tel:+15559999"}));
    for (const char* kind : c.kinds) body.set(kind, Value(true));
    body.set("destination", Value("tel:+15559999"));
    body.set("status", Value(int64_t{1}));
    send(client, std::move(body));
    barrier(client);
    // The barrier is itself a cache request. The count is therefore 2 when the tested request was
    // also taken for one, and 1 when it was not.
    EXPECT_EQ(controller_->cacheAskedFor.size(), c.cacheAsked ? 2u : 1u);  // the barrier asks once
    EXPECT_EQ(!controller_->lookups.empty(), c.cachedLookup);
    EXPECT_EQ(!controller_->requests.empty(), c.freshQuery);
    EXPECT_EQ(!controller_->stored.empty(), c.stored);
  }
}

TEST_F(QueryEndpointTest, DictionaryOfNoKnownKindEndsTheConnection) {
  struct Case {
    const char* name;
    Value kindValue;
  };
  // A null value means that the key is left out. The other rows show that a kind key counts only
  // as the boolean true; neither the string "true" nor the integer 1 will do.
  const Case cases[] = {
      {"no kind key", Value()},
      {"kind key false", Value(false)},
      {"kind key a string", Value("true")},
      {"kind key an integer", Value(int64_t{1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new client, since the endpoint ends the connection of the one before.
    QueryClient& client = connect(kReader);
    ValueDictionary body = request("unknown-request");
    if (!c.kindValue.isNull()) body.set("id-status-query", c.kindValue);
    send(client, std::move(body));
    ASSERT_TRUE(engine_.runUntil([&] { return client.disconnected; }, kWait));
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_FALSE(client.replies[0]);  // the request's handler hears the end, no reply
    EXPECT_FALSE(client.connection->isConnected());
  }
  EXPECT_TRUE(controller_->requests.empty());
  // A bad request costs the client its connection, but the daemon keeps running.
  EXPECT_TRUE(exits_.empty());
}

// ---- "service-cache-request" ----

TEST_F(QueryEndpointTest, CacheRequestAnswersTheQueryServicesCache) {
  // The controller's cache is keyed by the query service's name, and the endpoint passes it on
  // unchanged under "cache".
  ValueDictionary statuses;
  statuses.set("tel:+15550002", Value(int64_t{1}));
  ValueDictionary cache;
  cache.set(kChatQuery, Value(statuses));
  controller_->cache = Value(cache);

  QueryClient& client = connect(kReader);
  std::optional<ValueDictionary> reply = ask(client, request("service-cache-request"));
  ASSERT_TRUE(reply);
  // The client names com.example.chat, and the controller is asked for com.example.chat.query, the
  // name from the service's properties. The reply still carries the name the client sent.
  EXPECT_EQ(controller_->cacheAskedFor, std::vector<std::string>{kChatQuery});
  EXPECT_EQ(stringAt(*reply, "service"), kChat);
  EXPECT_EQ(stringAt(*reply, "transactionID"), "tx-1");
  EXPECT_EQ(dictionaryAt(*reply, "cache"), cache);
}

TEST_F(QueryEndpointTest, CacheRequestForAnUnknownServiceHasNoCache) {
  QueryClient& client = connect(kReader);
  std::optional<ValueDictionary> reply = ask(client, request("service-cache-request", "com.example.unknown"));
  ASSERT_TRUE(reply);
  // A service that is not configured has no query service to ask about, so the controller is left
  // alone. The client still gets its service and transaction ID back, only without "cache".
  EXPECT_TRUE(controller_->cacheAskedFor.empty());
  EXPECT_FALSE(reply->contains("cache"));
  EXPECT_EQ(stringAt(*reply, "service"), "com.example.unknown");
  EXPECT_EQ(stringAt(*reply, "transactionID"), "tx-1");
}

// ---- Callers without the entitlement ----

TEST_F(QueryEndpointTest, UnentitledCallersGetAnEmptyReplyAndReachNothing) {
  // An account and a cache are in place, so that the empty replies can be put down to the missing
  // entitlement and not to missing data.
  addAccount("A1");
  controller_->cache = Value(ValueDictionary{});
  const char* kinds[] = {"service-cache-request", "cached-id-status-query", "id-status-query"};
  // The writer holds the update entitlement, which gives no right to read, so it fares just like
  // the stranger.
  for (const char* executable : {kWriter, kStranger}) {
    QueryClient& client = connect(executable);
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(executable) + " " + kind);
      std::optional<ValueDictionary> reply = ask(client, statusQuery(strings({"tel:+15550002"}), kind));
      ASSERT_TRUE(reply);
      // A refusal is still a reply: the client is not left waiting, and the same connection serves
      // the next kind in the loop.
      EXPECT_TRUE(reply->empty());
    }
  }
  EXPECT_TRUE(controller_->cacheAskedFor.empty());
  EXPECT_TRUE(controller_->lookups.empty());
  EXPECT_TRUE(controller_->requests.empty());
  EXPECT_EQ(queue_->enqueued, 0u);
}

TEST_F(QueryEndpointTest, WithoutAQueryAdmissionEveryRequestIsRefused) {
  // This delegate grants connections but does not decide on queries. Even the reader, which the
  // policy entitles, is then refused.
  auto clientAdmission = std::make_shared<FakeClientAdmission>();
  endpoint_->setDelegate(clientAdmission);
  addAccount("A1");
  QueryClient& client = connect(kReader);
  std::optional<ValueDictionary> reply = ask(client, statusQuery(strings({"tel:+15550002"})));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->empty());
  EXPECT_TRUE(controller_->requests.empty());
}

// ---- "cached-id-status-query" ----

TEST_F(QueryEndpointTest, CachedStatusIsLookedUpFromTheFirstSendingAccount) {
  // The first three accounts must be passed over: one is local (type 2), one is not registered
  // (status 1 instead of 5) and one is disabled. A1 is the first that can send, and A2 must not be
  // reached.
  auto local = addAccount("L1", {"tel:+15550009"}, 2);
  auto unregistered = addAccount("U1", {"tel:+15550008"});
  unregistered->registrationStatusValue = 1;
  auto disabled = addAccount("D1", {"tel:+15550007"});
  disabled->enabled = false;
  addAccount("A1", {"tel:+15550001", "mailto:a@example.com"});
  addAccount("A2", {"tel:+15550006"});
  // The third destination is missing here on purpose: the fake answers 0 for it, and the reply
  // must list it with 0 rather than leave it out.
  controller_->cachedByURI = {{"tel:+15550002", 1}, {"mailto:b@example.com", 2}};

  QueryClient& client = connect(kReader);
  std::optional<ValueDictionary> reply =
      ask(client, statusQuery(strings({"tel:+15550002", "mailto:b@example.com", "tel:+15550003"}),
                              "cached-id-status-query"));
  ASSERT_TRUE(reply);
  ValueDictionary statuses;
  statuses.set("tel:+15550002", Value(int64_t{1}));
  statuses.set("mailto:b@example.com", Value(int64_t{2}));
  statuses.set("tel:+15550003", Value(int64_t{0}));
  // The reply groups the statuses under the service's identifier, although the lookups used the
  // name of the query service.
  ValueDictionary expected;
  expected.set(kChat, Value(statuses));
  EXPECT_EQ(dictionaryAt(*reply, "destinations"), expected);
  EXPECT_EQ(stringAt(*reply, "service"), kChat);
  EXPECT_EQ(stringAt(*reply, "transactionID"), "tx-1");
  ASSERT_EQ(controller_->lookups.size(), 3u);
  for (const auto& lookup : controller_->lookups) {
    // Of A1's two URIs the first is used, for each of the lookups.
    EXPECT_EQ(lookup.fromURI, "tel:+15550001");
    EXPECT_EQ(lookup.service, kChatQuery);
  }
}

TEST_F(QueryEndpointTest, CachedStatusWithOnlyALocalAccountHasNoKeysAtAll) {
  addAccount("L1", {"tel:+15550009"}, 2);
  QueryClient& client = connect(kReader);
  std::optional<ValueDictionary> reply = ask(client, statusQuery(strings({"tel:+15550002"}), "cached-id-status-query"));
  ASSERT_TRUE(reply);
  // With no account to send from, even the service and transaction ID are missing. A fresh query
  // in the same position does return those two.
  EXPECT_TRUE(reply->empty());
  EXPECT_TRUE(controller_->lookups.empty());
}

TEST_F(QueryEndpointTest, CachedStatusWithoutAFromURIAnswersAnEmptyDestinations) {
  // This account can be chosen but has no URI to ask from. The reply then has an empty
  // "destinations" along with the service, unlike the case of no usable account, where it has no
  // keys.
  addAccount("A1", {});
  QueryClient& client = connect(kReader);
  std::optional<ValueDictionary> reply = ask(client, statusQuery(strings({"tel:+15550002"}), "cached-id-status-query"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(dictionaryAt(*reply, "destinations"), ValueDictionary{});
  EXPECT_EQ(stringAt(*reply, "service"), kChat);
  EXPECT_TRUE(controller_->lookups.empty());
}

TEST_F(QueryEndpointTest, SelfAliasInAnyCaseIsAnsweredUnderTheDirectoryHandle) {
  addAccount("A1");
  std::string shouted = kSentinel;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  QueryClient& client = connect(kReader);
  for (const std::string& alias : {kSentinel, shouted}) {
    SCOPED_TRACE(alias);
    controller_->lookups.clear();
    Value::Array destinations{Value(alias)};
    std::optional<ValueDictionary> reply = ask(client, statusQuery(Value(destinations), "cached-id-status-query"));
    ASSERT_TRUE(reply);
    std::optional<ValueDictionary> answered = dictionaryAt(*reply, "destinations");
    ASSERT_TRUE(answered);
    std::optional<ValueDictionary> statuses = dictionaryAt(*answered, kChat);
    ASSERT_TRUE(statuses);
    // The status is listed under the handle, not under the alias the client sent, so a client has
    // to look for the handle in the reply.
    EXPECT_TRUE(statuses->contains("ks:handle-A1"));
    EXPECT_FALSE(statuses->contains(alias));
    ASSERT_EQ(controller_->lookups.size(), 1u);
    EXPECT_EQ(controller_->lookups[0].id, "ks:handle-A1");
  }
}

TEST_F(QueryEndpointTest, MalformedDestinationsAreAnsweredWithoutHarm) {
  addAccount("A1");
  QueryClient& client = connect(kReader);
  struct Case {
    const char* name;
    Value destinations;
    std::vector<std::string> looked;
  };
  // One valid string among an integer, a dictionary, a list and raw bytes: only the string may be
  // looked up, and the rest is skipped without spoiling the request.
  Value::Array mixed{Value("tel:+15550002"), Value(int64_t{5}), Value(ValueDictionary{}), Value(strings({"x"})),
                     Value(hvx::Data{0xff})};
  const Case cases[] = {
      {"non-strings among strings", Value(mixed), {"tel:+15550002"}},
      {"a string, not a list", Value("tel:+15550002"), {}},
      {"a dictionary", Value(ValueDictionary{}), {}},
      {"empty list", Value(Value::Array{}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->lookups.clear();
    std::optional<ValueDictionary> reply = ask(client, statusQuery(c.destinations, "cached-id-status-query"));
    ASSERT_TRUE(reply);
    std::vector<std::string> looked;
    for (const auto& lookup : controller_->lookups) looked.push_back(lookup.id);
    EXPECT_EQ(looked, c.looked);
    // Even when nothing could be looked up, "destinations" is present.
    EXPECT_TRUE(dictionaryAt(*reply, "destinations"));
  }
  // One connection carried all the rows: bad destinations do not end it, whereas a dictionary of
  // no known kind does.
  EXPECT_TRUE(client.connection->isConnected());
}

// ---- "id-status-query" ----

TEST_F(QueryEndpointTest, FreshQueryGoesToTheControllerAndTheFirstCompletionAnswers) {
  addAccount("A1");
  QueryClient& client = connect(kReader);
  // The alias comes first, to show that replacing it with the handle keeps the order of the
  // destinations.
  send(client, statusQuery(Value(Value::Array{Value(kSentinel), Value("tel:+15550002")})));
  ASSERT_TRUE(engine_.runUntil([&] { return !controller_->requests.empty(); }, kWait));
  ASSERT_EQ(queue_->enqueued, 1u);
  const FakeIDStatusQueryController::Request& asked = controller_->requests[0];
  EXPECT_EQ(asked.ids, (std::vector<std::string>{"ks:handle-A1", "tel:+15550002"}));
  // The identity handed to the controller is the account's certificate value, which addAccount()
  // sets to these three bytes.
  EXPECT_EQ(asked.identity, Value(hvx::Data{1, 2, 3}));
  EXPECT_EQ(asked.fromURI, "tel:+15550001");
  EXPECT_EQ(asked.service, kChatQuery);
  EXPECT_TRUE(asked.lightQuery);
  EXPECT_TRUE(asked.allowQuery);
  // Nothing is sent until the controller completes the query.
  EXPECT_TRUE(client.replies.empty());

  ValueDictionary statuses;
  statuses.set("tel:+15550002", Value(int64_t{1}));
  ValueDictionary updates;
  // The controller reports under the query service's name; the endpoint has to move the statuses
  // under the service's identifier for the reply.
  updates.set(kChatQuery, Value(statuses));
  asked.completion(Value(updates), "tel:+15550001", kChatQuery, true, std::nullopt);
  // A second completion must neither send another reply nor change the first, so it carries an
  // empty dictionary that would show up as missing destinations.
  asked.completion(Value(ValueDictionary{}), "tel:+15550001", kChatQuery, false, std::nullopt);
  ASSERT_TRUE(engine_.runUntil([&] { return !client.replies.empty(); }, kWait));
  barrier(client);
  // The barrier's reply comes after whatever the two completions sent, so a count of 2 rules out a
  // second reply to the query.
  ASSERT_EQ(client.replies.size(), 2u);  // the query's one reply, then the barrier's
  ASSERT_TRUE(client.replies[0]);
  const ValueDictionary& reply = client.replies[0].message->body();
  ValueDictionary expected;
  expected.set(kChat, Value(statuses));
  EXPECT_EQ(dictionaryAt(reply, "destinations"), expected);
  EXPECT_EQ(stringAt(reply, "service"), kChat);
  EXPECT_EQ(stringAt(reply, "transactionID"), "tx-1");
}

TEST_F(QueryEndpointTest, CompletionWithoutTheQueryServicesEntryRepliesWithoutDestinations) {
  addAccount("A1");
  QueryClient& client = connect(kReader);
  send(client, statusQuery(strings({"tel:+15550002"})));
  ASSERT_TRUE(engine_.runUntil([&] { return !controller_->requests.empty(); }, kWait));
  // The first completion has no entry for the query service, yet it uses up the one reply. The
  // later completion does have the entry and is ignored, so the reply stays without
  // "destinations".
  ValueDictionary other;
  other.set("com.example.other", Value(ValueDictionary{}));
  controller_->requests[0].completion(Value(other), "tel:+15550001", kChatQuery, false, std::nullopt);
  ValueDictionary late;
  late.set(kChatQuery, Value(ValueDictionary{}));
  controller_->requests[0].completion(Value(late), "tel:+15550001", kChatQuery, true, std::nullopt);
  ASSERT_TRUE(engine_.runUntil([&] { return !client.replies.empty(); }, kWait));
  ASSERT_TRUE(client.replies[0]);
  const ValueDictionary& reply = client.replies[0].message->body();
  EXPECT_FALSE(reply.contains("destinations"));
  EXPECT_EQ(stringAt(reply, "service"), kChat);
  EXPECT_EQ(stringAt(reply, "transactionID"), "tx-1");
}

TEST_F(QueryEndpointTest, FreshQueryThatCannotStartRepliesWithServiceAndTransactionOnly) {
  struct Case {
    const char* name;
    // Accounts are set up by a callable, so that each row starts from an empty registry and adds
    // just what it needs.
    std::function<void(QueryEndpointTest&)> arrange;
    Value destinations;
  };
  // Each row removes one thing a fresh query needs. In the last, the account has no handle to put
  // in place of the alias, and the integer is skipped, so no destination is left.
  const Case cases[] = {
      {"no account", [](QueryEndpointTest&) {}, strings({"tel:+15550002"})},
      {"only a local account", [](QueryEndpointTest& t) { t.addAccount("L1", {"tel:+1"}, 2); }, strings({"tel:+15550002"})},
      {"account not usable for sending",
       [](QueryEndpointTest& t) { t.addAccount("A1")->usableForSending = false; }, strings({"tel:+15550002"})},
      {"no from-URI", [](QueryEndpointTest& t) { t.addAccount("A1", {}); }, strings({"tel:+15550002"})},
      {"no identity", [](QueryEndpointTest& t) { t.addAccount("A1")->certValue.reset(); }, strings({"tel:+15550002"})},
      {"nothing left to ask", [](QueryEndpointTest& t) { t.addAccount("A1")->ksHandleValue.reset(); },
       Value(Value::Array{Value(kSentinel), Value(int64_t{3})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->byService.clear();
    c.arrange(*this);
    QueryClient& client = connect(kReader);
    std::optional<ValueDictionary> reply = ask(client, statusQuery(c.destinations));
    ASSERT_TRUE(reply);
    // The same short reply for each of the rows: the client can tell that the query ended, but not
    // why.
    ValueDictionary expected;
    expected.set("service", Value(kChat));
    expected.set("transactionID", Value("tx-1"));
    EXPECT_EQ(*reply, expected);
  }
  EXPECT_TRUE(controller_->requests.empty());
}

TEST_F(QueryEndpointTest, HomeScreenQueriesStayLocalOnlyWhenTheBagSaysSo) {
  struct Case {
    std::optional<bool> isLumadeck;
    std::optional<Value> bagValue;
    bool allowQuery;
  };
  // The controller is told not to query only when the request has is-lumadeck true and the bag
  // holds the boolean true. If either is absent or false, or the bag holds the string "true", the
  // query is allowed.
  const Case cases[] = {
      {true, Value(true), false},          {true, Value(false), true},         {true, std::nullopt, true},
      {false, Value(true), true},          {std::nullopt, Value(true), true}, {true, Value("true"), true},
  };
  addAccount("A1");
  QueryClient& client = connect(kReader);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "is-lumadeck " << (c.isLumadeck ? (*c.isLumadeck ? "true" : "false") : "absent")
                                    << " bag " << (c.bagValue ? c.bagValue->description() : "absent"));
    // The file is written even when the row has no bag value, because otherwise the value of the
    // row before would remain.
    ValueDictionary bag;
    if (c.bagValue) bag.set("vc-disable-lumadeck-queries", *c.bagValue);
    ASSERT_TRUE(hvx::test::writeConfDictionary(root_.path() / "conf" / "server-bag.plist", bag));
    // Makes the bag take up the file just written before the request is sent.
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(0)->forceBagLoad());
    controller_->requests.clear();
    ValueDictionary body = statusQuery(strings({"tel:+15550002"}));
    if (c.isLumadeck) body.set("is-lumadeck", Value(*c.isLumadeck));
    send(client, std::move(body));
    // The request reaches the controller in each of the rows; just its allowQuery argument
    // differs.
    ASSERT_TRUE(engine_.runUntil([&] { return !controller_->requests.empty(); }, kWait));
    EXPECT_EQ(controller_->requests[0].allowQuery, c.allowQuery);
    controller_->requests[0].completion(Value(ValueDictionary{}), "", kChatQuery, false, std::nullopt);
  }
}

TEST_F(QueryEndpointTest, QueryHeldDuringACallRunsWhenItEnds) {
  addAccount("A1");
  queue_->mode = FakeStatusQueryQueue::Mode::holding;
  QueryClient& client = connect(kReader);
  send(client, statusQuery(strings({"tel:+15550002"})));
  // The barrier is answered while the query is held, which shows that a waiting query does not
  // block later requests on the same connection.
  barrier(client);
  EXPECT_EQ(queue_->held.size(), 1u);
  EXPECT_TRUE(controller_->requests.empty());
  EXPECT_EQ(client.replies.size(), 1u);  // the barrier's only

  // The fake runs the held query inside this call, so the controller's request can be checked at
  // once, without running the engine.
  queue_->release();
  ASSERT_EQ(controller_->requests.size(), 1u);
  controller_->requests[0].completion(Value(ValueDictionary{}), "tel:+15550001", kChatQuery, true, std::nullopt);
  ASSERT_TRUE(engine_.runUntil([&] { return client.replies.size() == 2; }, kWait));
  // The query was sent first but is answered second, after the barrier.
  EXPECT_EQ(stringAt(client.replies[1].message->body(), "transactionID"), "tx-1");
}

TEST_F(QueryEndpointTest, QueryTheQueueDropsStillGetsItsReply) {
  addAccount("A1");
  // In this mode the queue runs the clean-up and never the query itself, so the reply cannot
  // depend on the query having run.
  queue_->mode = FakeStatusQueryQueue::Mode::dropping;
  QueryClient& client = connect(kReader);
  std::optional<ValueDictionary> reply = ask(client, statusQuery(strings({"tel:+15550002"})));
  ASSERT_TRUE(reply);
  ValueDictionary expected;
  expected.set("service", Value(kChat));
  expected.set("transactionID", Value("tx-1"));
  EXPECT_EQ(*reply, expected);
  EXPECT_TRUE(controller_->requests.empty());
}

TEST_F(QueryEndpointTest, TheQueueIsMadeOnceAtTheFirstFreshQuery) {
  addAccount("A1");
  QueryClient& client = connect(kReader);
  ask(client, statusQuery(strings({"tel:+15550002"}), "cached-id-status-query"));
  // A cached lookup does not go through the queue, so the endpoint has not fetched one yet.
  EXPECT_FALSE(endpoint_->statusQueryQueue());
  for (int i = 0; i < 2; ++i) {
    send(client, statusQuery(strings({"tel:+15550002"})));
    // Waits for one request in the first round and two in the second. The completions are not
    // called, so the second query does not wait for the first.
    ASSERT_TRUE(engine_.runUntil([&] { return controller_->requests.size() == static_cast<size_t>(i + 1); }, kWait));
  }
  // The endpoint holds the queue that the fixture installed, and both queries went through it.
  EXPECT_EQ(endpoint_->statusQueryQueue(), queue_);
  EXPECT_EQ(queue_->enqueued, 2u);
}

// ---- "set-id-status" ----

TEST_F(QueryEndpointTest, SetStatusStoresUnderMyselfAndTheServiceAsSent) {
  QueryClient& writer = connect(kWriter);
  // The different case shows that the service is stored exactly as sent: neither lowercased nor
  // replaced by the query service's name, as the reading requests do.
  ValueDictionary body = request("set-id-status", "COM.Example.Chat");
  body.set("destination", Value("tel:+15550002"));
  body.set("status", Value(int64_t{2}));
  send(writer, std::move(body));
  // The writer may not read the cache, so the barrier gets the empty reply of a refusal. That is
  // enough, as it still comes after the set has been handled.
  barrier(writer);
  ASSERT_EQ(controller_->stored.size(), 1u);
  EXPECT_EQ(controller_->stored[0].status, 2);
  EXPECT_EQ(controller_->stored[0].id, "tel:+15550002");
  // The sender is a fixed name here; no account was added, and none is needed to store a status.
  EXPECT_EQ(controller_->stored[0].fromURI, "email:myself");
  EXPECT_EQ(controller_->stored[0].service, "COM.Example.Chat");
  EXPECT_EQ(writer.replies.size(), 1u);  // the barrier's: a set has no reply
}

TEST_F(QueryEndpointTest, SetStatusIsIgnoredFromUnentitledOrMalformedRequests) {
  struct Case {
    const char* name;
    const char* executable;
    std::optional<Value> destination, status;
  };
  // The first two rows are well formed and fail on the entitlement alone. The others come from the
  // writer and fail on a value: a status must be an integer, so neither "2" nor 2.5 is converted.
  const Case cases[] = {
      {"reader only", kReader, Value("tel:+15550002"), Value(int64_t{2})},
      {"no entitlement", kStranger, Value("tel:+15550002"), Value(int64_t{2})},
      {"status a string", kWriter, Value("tel:+15550002"), Value("2")},
      {"status missing", kWriter, Value("tel:+15550002"), std::nullopt},
      {"status a double", kWriter, Value("tel:+15550002"), Value(2.5)},
      {"destination missing", kWriter, std::nullopt, Value(int64_t{2})},
      {"destination not a string", kWriter, Value(int64_t{7}), Value(int64_t{2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryClient& client = connect(c.executable);
    ValueDictionary body = request("set-id-status");
    if (c.destination) body.set("destination", *c.destination);
    if (c.status) body.set("status", *c.status);
    send(client, std::move(body));
    barrier(client);
    // The list is not cleared between rows, so a status stored by one row would also fail the rows
    // after it.
    EXPECT_TRUE(controller_->stored.empty());
    // An ignored set leaves the client connected and tells it nothing, so the client cannot see
    // that its status was not stored.
    EXPECT_TRUE(client.connection->isConnected());
  }
}

}  // namespace
}  // namespace query_test
