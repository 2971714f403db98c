// The URL agent's local requests on the test engine against the loopback responder: refused
// requests answered "error" at once, a load's reply keys, the options as the connection gets
// them, two loaders for one URL, one error reply for a cancelled loader, and the loader leaving
// the agent's registry when its load ends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLArchives.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLLocalRequests.h"
#include "platform/delivery/CurlTransfers.h"
#include "platform/process/Process.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/LoopbackResponder.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// Loopback transfers are real input and output, which advancing the engine's clock would not
// finish, so waits on them are bounded in real time.
constexpr double kLocalRequestRealSeconds = 10;

// Each step checks the pointer from the one before. A reply without "error", an error that is not
// a dictionary and a code that is missing or not an integer all give 0.
int64_t localRequestErrorCode(const hvx::ValueDictionary& reply) {
  const hvx::Value* error = reply.find("error");
  const hvx::ValueDictionary* fields = error ? error->dictionaryValue() : nullptr;
  const hvx::Value* code = fields ? fields->find("code") : nullptr;
  return code && code->int64Value() ? *code->int64Value() : 0;
}

class RemoteURLLocalRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    ASSERT_TRUE(responder_.started());
    platform::Process::setExitHookForTesting([this](int status) { exits_.push_back(status); });
    // The transfers report on the main queue, which the test engine runs, so replies arrive only
    // while a test turns the engine.
    environment_.transfers = hvx::delivery::CurlTransfers::create(platform::Queue::main());
    ASSERT_TRUE(environment_.transfers);
    // The responder's address is the only one allowed, so a load to another address is refused by
    // rule.
    environment_.rules = std::make_shared<platform::RemoteURLAddressRules>(std::set<std::string>{"127.0.0.1"});
  }
  void TearDown() override {
    // Dropping the transfers may leave work on the queue. It is run while the fixture is intact,
    // and the exit hook, which writes to exits_, is cleared after that.
    environment_.transfers.reset();
    engine_.runReady();
    platform::Process::setExitHookForTesting(nullptr);
  }

  // The agent's own archive function builds the dictionary, so these tests do not depend on how a
  // valid request is laid out.
  static hvx::Value requestArchive(const std::string& url) {
    platform::RemoteURLRequest request;
    request.url = url;
    return HVXRemoteURLRequestArchive(request);
  }

  // Serves `dictionary`; its replies land in `replies`.
  std::shared_ptr<HVXRemoteAgentURLLoader> serve(const hvx::ValueDictionary& dictionary,
                                                 std::vector<hvx::ValueDictionary>& replies,
                                                 const std::shared_ptr<HVXAgentDaemon>& agent = nullptr) {
    // The reply step refers to the caller's vector, so that vector has to outlive the load.
    // Without an agent the load runs outside any registry. The result is null when the request is
    // refused outright.
    return HVXServeRemoteURLLocalRequest(
        dictionary, [&replies](const hvx::ValueDictionary& keys) { replies.push_back(keys); }, environment_, agent);
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-remote-url-local"};
  hvx::test::LoopbackResponder responder_;
  platform::RemoteURLConnectionEnvironment environment_;
  std::vector<int> exits_;
};

}  // namespace

TEST_F(RemoteURLLocalRequestTest, AMissingOrUndecodableRequestIsAnsweredWithAnErrorAtOnce) {
  hvx::ValueDictionary badHeader{{"URL", hvx::Value("http://127.0.0.1/")},
                                 {"HTTPHeaderFields", hvx::Value(hvx::ValueDictionary{{"X-A", hvx::Value("b\r\nX-B: c")}})}};
  const std::vector<std::pair<const char*, hvx::ValueDictionary>> cases = {
      {"no request", {{"tryForceCellular", hvx::Value(true)}}},
      {"not a dictionary", {{"request", hvx::Value("http://127.0.0.1/")}}},
      {"no URL", {{"request", hvx::Value(hvx::ValueDictionary{})}}},
      {"a header with a line break", {{"request", hvx::Value(badHeader)}}},
      {"a method with a space",
       {{"request", hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value("http://127.0.0.1/")},
                                                    {"HTTPMethod", hvx::Value("GE T")}})}}},
      {"a negative time-out",
       {{"request", hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value("http://127.0.0.1/")},
                                                    {"TimeoutInterval", hvx::Value(-1.0)}})}}},
      {"a time-out over 600 s",
       {{"request", hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value("http://127.0.0.1/")},
                                                    {"TimeoutInterval", hvx::Value(600.5)}})}}},
      {"a time-out of 1e308 s",
       {{"request", hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value("http://127.0.0.1/")},
                                                    {"TimeoutInterval", hvx::Value(1e308)}})}}},
      {"a time-out of 601 whole seconds",
       {{"request", hvx::Value(hvx::ValueDictionary{{"URL", hvx::Value("http://127.0.0.1/")},
                                                    {"TimeoutInterval", hvx::Value(int64_t{601})}})}}},
  };
  for (const auto& [name, dictionary] : cases) {
    std::vector<hvx::ValueDictionary> replies;
    EXPECT_FALSE(serve(dictionary, replies)) << name;
    ASSERT_EQ(replies.size(), 1u) << name;
    EXPECT_EQ(localRequestErrorCode(replies[0]), kHVXRemoteURLErrorBadRequest) << name;
  }
  EXPECT_EQ(responder_.requestCount(), 0u);
}

TEST_F(RemoteURLLocalRequestTest, ALoadRepliesResultDataStatusCodeAndResponse) {
  responder_.answer("page", {203, "hello", {}, false, 0, false});
  std::vector<hvx::ValueDictionary> replies;
  // The returned loader is dropped at once and there is no registry, so the load has to keep
  // itself alive until it has replied.
  serve({{"request", requestArchive(responder_.url("page"))}}, replies);
  ASSERT_TRUE(engine_.runUntil([&] { return !replies.empty(); }, kLocalRequestRealSeconds));
  // A further turn of the queue gives an unwanted second reply the chance to show before the count
  // is checked.
  engine_.runReady();
  ASSERT_EQ(replies.size(), 1u);
  const hvx::ValueDictionary& reply = replies[0];
  EXPECT_FALSE(reply.find("error")) << hvx::Value(reply).description();
  ASSERT_TRUE(reply.find("resultData") && reply.find("resultData")->dataValue());
  EXPECT_EQ(std::string(reply.find("resultData")->dataValue()->begin(), reply.find("resultData")->dataValue()->end()),
            "hello");
  EXPECT_EQ(reply.find("statusCode")->int64Value(), 203);
  const hvx::ValueDictionary* response = reply.find("response")->dictionaryValue();
  ASSERT_TRUE(response);
  // The status appears twice under differently cased keys: "statusCode" in the reply and
  // "StatusCode" inside its response dictionary.
  EXPECT_EQ(response->find("StatusCode")->int64Value(), 203);
  EXPECT_EQ(*response->find("HTTPVersion")->stringValue(), "1.1");

  // A refused address still answers once, with the error and status 0.
  std::vector<hvx::ValueDictionary> refused;
  // This request is well formed, so it gets the address code and not the bad-request one, along
  // with a status of 0 and no response.
  serve({{"request", requestArchive("http://10.0.0.1/")}}, refused);
  ASSERT_TRUE(engine_.runUntil([&] { return !refused.empty(); }, kLocalRequestRealSeconds));
  EXPECT_EQ(localRequestErrorCode(refused[0]), platform::kRemoteURLErrorAddressRefused);
  EXPECT_EQ(refused[0].find("statusCode")->int64Value(), 0);
  EXPECT_FALSE(refused[0].find("response"));
}

TEST_F(RemoteURLLocalRequestTest, TheRequestsOptionsReachTheConnection) {
  // The cellular options can only select the interface named here; the cases without them expect
  // an empty name.
  environment_.cellularInterface = "wwan0";
  struct LocalOptionCase {
    const char* name;
    hvx::ValueDictionary options;
    std::string interfaceName;
    long keepAliveSeconds;
    bool forbidReuse;
    bool waitForMultiplexing;
  };
  // keepAliveCell counts on cellular (45 gives 45), and keepAliveWifi only off it: 20 gives 20 on
  // Wi-Fi but 0 once cellular is tried. Disabling keep-alive overrides the 20 and forbids reuse.
  // The key alwaysForceCelluar must keep this spelling, as it is the one the agent reads.
  const std::vector<LocalOptionCase> cases = {
      {"nothing set", {}, "", 0, false, false},
      {"only always-force-cellular", {{"alwaysForceCelluar", hvx::Value(true)}, {"keepAliveCell", hvx::Value(45)}},
       "wwan0", 45, false, false},
      {"try cellular", {{"tryForceCellular", hvx::Value(true)}, {"keepAliveWifi", hvx::Value(20)}}, "wwan0", 0, false,
       false},
      {"Wi-Fi keep-alive", {{"keepAliveWifi", hvx::Value(20)}}, "", 20, false, false},
      {"no keep-alive", {{"disableKeepAlive", hvx::Value(true)}, {"keepAliveWifi", hvx::Value(20)}}, "", 0, true, false},
      {"pipelining", {{"shouldUsePipelining", hvx::Value(true)}}, "", 0, false, true},
  };
  for (const LocalOptionCase& option : cases) {
    hvx::ValueDictionary dictionary = option.options;
    dictionary.set("request", requestArchive(responder_.url("page")));
    std::vector<hvx::ValueDictionary> replies;
    std::shared_ptr<HVXRemoteAgentURLLoader> loader = serve(dictionary, replies);
    ASSERT_TRUE(loader && loader->connection()) << option.name;
    // The transfer settings are read from the connection directly, so the check needs no real
    // cellular interface.
    const hvx::delivery::TransferRequest transfer = loader->connection()->transferRequestFor(responder_.url("page"));
    EXPECT_EQ(transfer.interfaceName, option.interfaceName) << option.name;
    EXPECT_EQ(transfer.keepAliveSeconds, option.keepAliveSeconds) << option.name;
    EXPECT_EQ(transfer.forbidReuse, option.forbidReuse) << option.name;
    EXPECT_EQ(transfer.waitForMultiplexing, option.waitForMultiplexing) << option.name;
    // The load is finished before the next round because its reply step refers to this round's
    // vector. Only a reply is required, not success, since the machine may have no wwan0.
    ASSERT_TRUE(engine_.runUntil([&] { return !replies.empty(); }, kLocalRequestRealSeconds)) << option.name;
    EXPECT_EQ(replies.size(), 1u) << option.name;
  }
}

TEST_F(RemoteURLLocalRequestTest, TwoRequestsForOneURLGetTwoLoadersAndTwoReplies) {
  std::vector<hvx::ValueDictionary> first;
  std::vector<hvx::ValueDictionary> second;
  std::shared_ptr<HVXRemoteAgentURLLoader> a = serve({{"request", requestArchive(responder_.url("page"))}}, first);
  std::shared_ptr<HVXRemoteAgentURLLoader> b = serve({{"request", requestArchive(responder_.url("page"))}}, second);
  ASSERT_TRUE(a && b);
  // The registry ignores a second loader with a known ID, so loaders for the same URL need
  // different ones.
  EXPECT_NE(a->uniqueID(), b->uniqueID());
  ASSERT_TRUE(engine_.runUntil([&] { return !first.empty() && !second.empty(); }, kLocalRequestRealSeconds));
  engine_.runReady();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  // Two requests at the responder show that the loaders do not share one transfer.
  EXPECT_EQ(responder_.requestCount(), 2u);
}

TEST_F(RemoteURLLocalRequestTest, ACancelledLoaderRepliesOneErrorAndAFinishedOneLeavesTheRegistry) {
  // The server is there because the agent needs one. It is never told to accept, as the requests
  // are served by direct calls.
  std::shared_ptr<HVXAgentIPCServer> server = HVXAgentIPCServer::create(HVXRemoteURLConnectionAgentProfile());
  auto agent = std::make_shared<HVXAgentDaemon>(HVXRemoteURLConnectionAgentProfile(), server);

  // The responder keeps this answer back until releaseHeld(), so the load cannot finish before it
  // is cancelled.
  responder_.answer("held", {200, "late", {}, true, 0, false});
  std::vector<hvx::ValueDictionary> cancelledReplies;
  std::shared_ptr<HVXRemoteAgentURLLoader> cancelled =
      serve({{"request", requestArchive(responder_.url("held"))}}, cancelledReplies, agent);
  ASSERT_TRUE(cancelled);
  // Serving a request with an agent registers its loader at once, before any of the load has run.
  EXPECT_EQ(agent->loaderCount(), 1u);
  // Waiting until the responder holds the request makes the cancel fall in the middle of a
  // transfer and not before it.
  ASSERT_TRUE(engine_.runUntil([&] { return responder_.heldCount() == 1; }, kLocalRequestRealSeconds));
  cancelled->cancel();
  // The reply step is given up on cancelling, so a late answer has nothing left to call. The one
  // error reply is there without a turn of the engine.
  EXPECT_FALSE(cancelled->hasBlock());
  ASSERT_EQ(cancelledReplies.size(), 1u);
  EXPECT_EQ(localRequestErrorCode(cancelledReplies[0]), kHVXRemoteURLErrorNotCompleted);
  // The late answer is let go only now. The second load below turns the engine, which gives a
  // wrong second reply time to appear before the last count.
  responder_.releaseHeld();
  agent->removeLoaderForUniqueID(cancelled->uniqueID());  // its canceller's part

  std::vector<hvx::ValueDictionary> replies;
  std::shared_ptr<HVXRemoteAgentURLLoader> finished = serve({{"request", requestArchive(responder_.url("page"))}}, replies, agent);
  // One and not two: the cancelled loader has left the registry, and this is the new one.
  EXPECT_EQ(agent->loaderCount(), 1u);
  ASSERT_TRUE(engine_.runUntil([&] { return !replies.empty(); }, kLocalRequestRealSeconds));
  engine_.runReady();
  // No one removes this loader by hand; it leaves when its load ends, in contrast to the cancelled
  // one.
  EXPECT_EQ(agent->loaderCount(), 0u);
  EXPECT_EQ(cancelledReplies.size(), 1u) << "no second reply for the cancelled loader";
  // The registry was emptied twice, but the test never advances the clock by the 30 s an idle exit
  // needs.
  EXPECT_TRUE(exits_.empty());
}
