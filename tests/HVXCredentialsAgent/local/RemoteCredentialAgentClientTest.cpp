// halvixd's remote credential as a client of the credentials agent's port, on the test engine:
// the local requests it sends (command 15 with the archived message, command 11), one completion
// per request whatever the agent does (answers, answers empty, refuses the peer, is absent), and
// the retries: spaced 2, 4, 8 s apart, at most five attempts, none without retries wanted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "platform/entitlements/EntitlementPolicy.h"
#include "platform/foundation/HVXRemoteCredentialAgentClient.h"
#include "platform/foundation/HVXRemoteCredentialLocalKeys.h"
#include "platform/ipc/QLBraskDictionary.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

// Only this path gets an entry in the policy file the port fixture writes; the other path has
// none, so a peer running from it is refused.
constexpr const char* kRemoteCredentialClientEntitled = "/opt/test/remote-credential-client";
constexpr const char* kRemoteCredentialClientUnentitled = "/opt/test/other-client";

// An agent stand-in at the other end of a scripted exchange: records each request and answers
// with the next scripted reply (none: the agent could not be reached).
struct RemoteCredentialScriptedAgent {
  std::vector<hvx::ValueDictionary> requests;
  // Runs parallel to requests: times[i] is the monotonic clock reading at the moment requests[i]
  // was handed over, which is what the back-off test subtracts from.
  std::vector<double> times;
  // Consumed from the front, one per request. An empty list and an explicit nullopt entry give the
  // client the same result, so a test that sets nothing simulates an agent that is absent for
  // every attempt.
  std::vector<std::optional<hvx::ValueDictionary>> replies;

  HVXRemoteCredentialAgentClient::Exchange exchange() {
    return [this](hvx::ValueDictionary request, HVXRemoteCredentialAgentClient::ReplyDone done) {
      requests.push_back(std::move(request));
      times.push_back(platform::Clock::monotonicNow());
      std::optional<hvx::ValueDictionary> reply;
      if (!replies.empty()) {
        reply = replies.front();
        replies.erase(replies.begin());
      }
      // The reply is queued on the main queue, not delivered inline, so the client sees it after
      // its send call has returned and only once the test runs the engine.
      platform::Queue::main().async([reply, done = std::move(done)]() mutable { done(reply); });
    };
  }
};

hvx::ValueDictionary remoteCredentialSuccessReply(bool success) {
  return {{std::string(kHVXRemoteCredentialReplySuccess), hvx::Value(success)}};
}

class RemoteCredentialAgentClientTest : public ::testing::Test {
 protected:
  platform::TestEngine engine_;
  RemoteCredentialScriptedAgent agent_;
};

}  // namespace

TEST_F(RemoteCredentialAgentClientTest, AnAccountSyncMessageTravelsArchivedAsCommandFifteenAndCompletesOnce) {
  agent_.replies = {remoteCredentialSuccessReply(true)};
  std::shared_ptr<HVXRemoteCredentialAgentClient> client = HVXRemoteCredentialAgentClient::create(agent_.exchange());
  // The nested dictionary and the integer check that the archive keeps structure and value kinds,
  // not just flat strings.
  const hvx::ValueDictionary message{{"c", hvx::Value(int64_t{2})}, {"ai", hvx::Value(hvx::ValueDictionary{{"x", hvx::Value("y")}})}};
  std::vector<std::pair<bool, std::string>> completions;
  client->sendAccountSyncMessageMessageIDCompletionBlock(
      message, "MSG-1", [&](bool success, const std::string& id) { completions.emplace_back(success, id); });
  engine_.runReady();
  ASSERT_EQ(agent_.requests.size(), 1u);
  EXPECT_EQ(QLGetBraskIntFromDictionary(agent_.requests[0], kHVXRemoteCredentialLocalCommand), 15);
  std::optional<hvx::Data> archived = QLGetBraskDataFromDictionary(agent_.requests[0], kHVXRemoteCredentialLocalMessage);
  ASSERT_TRUE(archived);
  // Compared after decoding, so the test depends on the message surviving the round trip and not
  // on the exact archive bytes.
  EXPECT_EQ(QJDecodeDictionary(*archived), message);
  EXPECT_EQ(completions, (std::vector<std::pair<bool, std::string>>{{true, "MSG-1"}}));
}

TEST_F(RemoteCredentialAgentClientTest, EachOutcomeOfOneAttemptCompletesOnceWithoutRetries) {
  struct ClientOutcomeCase {
    const char* name;
    std::optional<hvx::ValueDictionary> reply;
    bool success;
  };
  // Only a boolean true counts as success. The integer 1 under the success key is a reply that
  // arrived but still completes with false, as do an empty dictionary and no reply.
  for (const ClientOutcomeCase& outcome :
       {ClientOutcomeCase{"success", remoteCredentialSuccessReply(true), true},
        ClientOutcomeCase{"success NO", remoteCredentialSuccessReply(false), false},
        ClientOutcomeCase{"an empty reply", hvx::ValueDictionary{}, false},
        ClientOutcomeCase{"success of another kind", hvx::ValueDictionary{{"success", hvx::Value(int64_t{1})}}, false},
        ClientOutcomeCase{"no agent", std::nullopt, false}}) {
    SCOPED_TRACE(outcome.name);
    RemoteCredentialScriptedAgent agent;
    agent.replies = {outcome.reply};
    std::shared_ptr<HVXRemoteCredentialAgentClient> client = HVXRemoteCredentialAgentClient::create(agent.exchange());
    std::vector<bool> completions;
    client->sendHVXLocalDeviceInfoRequestWithCompletionBlock([&](bool success) { completions.push_back(success); });
    engine_.runReady();
    // Retries were not asked for, so 600 s of test time, far beyond the 30 s a full retry series
    // takes, must bring neither a second request nor a second completion.
    engine_.advance(600);
    ASSERT_EQ(agent.requests.size(), 1u);
    EXPECT_EQ(agent.requests[0], HVXRemoteCredentialAgentClient::deviceInfoRequest());
    EXPECT_EQ(QLGetBraskIntFromDictionary(agent.requests[0], kHVXRemoteCredentialLocalCommand), 11);
    EXPECT_EQ(completions, std::vector<bool>{outcome.success});
  }
}

TEST_F(RemoteCredentialAgentClientTest, RetriesBackOffAndStopAfterFiveAttemptsOrTheFirstSuccess) {
  // No replies are scripted in agent_, so each attempt ends as unreachable and the client goes
  // through its whole retry series.
  std::shared_ptr<HVXRemoteCredentialAgentClient> client = HVXRemoteCredentialAgentClient::create(agent_.exchange());
  client->setWantsRetries(true);
  std::vector<bool> completions;
  const double start = platform::Clock::monotonicNow();
  client->sendHVXLocalDeviceInfoRequestWithCompletionBlock([&](bool success) { completions.push_back(success); });
  engine_.runReady();
  // An hour is well past the fifth attempt at 30 s, so a sixth attempt would be recorded and break
  // the count below.
  engine_.advance(3600);
  ASSERT_EQ(agent_.requests.size(), 5u);
  // Offsets from the first attempt, with the gap doubling each time: 2, 2+4=6, 6+8=14, 14+16=30.
  const std::vector<double> expected{0, 2, 6, 14, 30};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(agent_.times[i] - start, expected[i]) << i;
  // The four earlier failures are not reported; the caller hears a single false after the last
  // attempt.
  EXPECT_EQ(completions, std::vector<bool>{false});

  RemoteCredentialScriptedAgent second;
  // The first attempt finds no agent and the second, 2 s later, succeeds. That ends the series,
  // although three more attempts would be allowed.
  second.replies = {std::nullopt, remoteCredentialSuccessReply(true)};
  std::shared_ptr<HVXRemoteCredentialAgentClient> retrying = HVXRemoteCredentialAgentClient::create(second.exchange());
  retrying->setWantsRetries(true);
  std::vector<std::pair<bool, std::string>> sent;
  retrying->sendAccountSyncMessageMessageIDCompletionBlock(
      {{"c", hvx::Value(int64_t{1})}}, "M", [&](bool success, const std::string& id) { sent.emplace_back(success, id); });
  engine_.runReady();
  engine_.advance(3600);
  EXPECT_EQ(second.requests.size(), 2u);
  // A retry resends the same request, archived message included.
  EXPECT_EQ(second.requests[0], second.requests[1]);
  EXPECT_EQ(sent, (std::vector<std::pair<bool, std::string>>{{true, "M"}}));
}

// The exchange over the real port, against the agent's IPC server on this engine.
class RemoteCredentialAgentPortTest : public ::testing::Test {
 protected:
  // The policy file has to be complete on disk before the policy object is built from it, and both
  // process-wide overrides must be in place before a server accepts its first connection.
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    fs::create_directories(root_.path() / "conf");
    const fs::path policy = root_.path() / "conf" / "entitlements.plist";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is set and the policy is given the path.
    std::ofstream(policy) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>"
                          << kRemoteCredentialClientEntitled << "</key><dict><key>*</key><dict>"
                          << "<key>com.vexlo.private.hvx.remote-credentials</key><true/></dict></dict></dict></plist>";
    ::chmod(policy.c_str(), 0644);
    platform::EntitlementPolicy::setSharedForTesting(
        std::make_shared<platform::EntitlementPolicy>(policy, root_.path() / "bin" / "halvixd", ::geteuid()));
    peers_ = std::make_shared<platform::ScriptedPeerCredentialSource>();
    platform::PeerCredentialSource::setCurrentForTesting(peers_);
  }
  // Order matters: stop accepting first, let queued work finish while the server still exists,
  // then release it, and only then clear the shared overrides that such work could still consult.
  void TearDown() override {
    // server_ is null when a test never called serve().
    if (server_) server_->denyIncomingGrantRequests();
    engine_.runReady();
    server_.reset();
    platform::PeerCredentialSource::setCurrentForTesting(nullptr);
    platform::EntitlementPolicy::setSharedForTesting(nullptr);
  }
  void serve(HVXAgentIPCServer::RequestHandler handler) {
    server_ = HVXAgentIPCServer::create(HVXCredentialsAgentProfile());
    // Set before accepting starts, so no connection can deliver a request while there is no
    // handler.
    server_->setRequestHandler(std::move(handler));
    server_->acceptIncomingGrantRequests();
  }
  // Sends one device info request as a peer running from the given executable and returns each
  // completion seen. Without a server nothing accepts the connection, so no credential is queued;
  // a leftover one would be read by the next connection instead.
  std::vector<bool> requestDeviceInfo(const char* executable) {
    // The agent's end reads one peer credential per connection it accepts.
    if (server_) peers_->enqueue(platform::AuditToken{4800, ::geteuid(), ::getegid(), 7, executable});
    // Shared with the completion block by value: if the wait below times out and this method
    // returns, a late completion still writes to live storage.
    auto completions = std::make_shared<std::vector<bool>>();
    HVXRemoteCredentialAgentClient::create()->sendHVXLocalDeviceInfoRequestWithCompletionBlock(
        [completions](bool success) { completions->push_back(success); });
    // Waits for the first completion, up to a limit of 5, because the exchange runs over a real
    // port. The extra runReady() afterwards gives a wrongly repeated completion the chance to be
    // recorded too.
    engine_.runUntil([&] { return !completions->empty(); }, 5);
    engine_.runReady();
    return *completions;
  }

  // Declared first and therefore destroyed last, after the server and peer source that work on it.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-remote-credential"};
  std::shared_ptr<platform::ScriptedPeerCredentialSource> peers_;
  std::shared_ptr<HVXAgentIPCServer> server_;
};

TEST_F(RemoteCredentialAgentPortTest, TheAgentsReplyOrItsAbsenceCompletesTheRequestOnce) {
  EXPECT_EQ(requestDeviceInfo(kRemoteCredentialClientEntitled), std::vector<bool>{false});  // no agent yet

  std::vector<hvx::ValueDictionary> requests;
  serve([&](hvx::ValueDictionary request, HVXAgentReplyStep reply) {
    requests.push_back(request);
    reply(remoteCredentialSuccessReply(true));
  });
  EXPECT_EQ(requestDeviceInfo(kRemoteCredentialClientEntitled), std::vector<bool>{true});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], HVXRemoteCredentialAgentClient::deviceInfoRequest());

  // A refused peer's connection is cancelled: the request fails, once.
  EXPECT_EQ(requestDeviceInfo(kRemoteCredentialClientUnentitled), std::vector<bool>{false});
  // Still one: the refused peer's request never reached the handler, so the false came from the
  // connection and not from a reply.
  EXPECT_EQ(requests.size(), 1u);
}
