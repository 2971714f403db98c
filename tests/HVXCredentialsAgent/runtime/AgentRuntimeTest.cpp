// The agent runtime on the test engine: a peer is served only with one of the agent's
// entitlements (the URL-connection agent also takes the platform's remote-URL entitlement), the
// request token is held exactly while requests are in flight, the URL-connection agent opens one
// transaction per request and exits 30 s after its last reply with none in flight; the
// registry ignores a duplicate ID, exits 30 s after its last loader went, and a loader added
// within those 30 s keeps it running; a suspended pid is logged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"
#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "platform/client/ServiceConnection.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/entitlements/EntitlementPolicy.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/PLSApplicationStateKeys.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

// These four paths serve as program identities: SetUp writes policy entries for three of them, and
// request() puts one into the audit token as the peer's executable. kAgentRuntimeNone has no
// entry, which is what makes it the refused peer. The fixture puts no file at any of them.
constexpr const char* kAgentRuntimeBoth = "/opt/test/both-entitlements";
constexpr const char* kAgentRuntimePlatformOnly = "/opt/test/platform-entitlement-only";
constexpr const char* kAgentRuntimeNone = "/opt/test/no-entitlement";
constexpr const char* kAgentRuntimeCredentials = "/opt/test/credentials";

// The smallest loader the registry can hold. It supplies just an ID, so a test can add equal,
// empty and distinct IDs without starting a load.
class AgentRuntimeLoader : public HVXAgentLoader {
 public:
  explicit AgentRuntimeLoader(std::string id) : id_(std::move(id)) {}
  std::string uniqueID() const override { return id_; }

 private:
  std::string id_;
};

class AgentRuntimeTest : public ::testing::Test {
 protected:
  // The policy, the credential source, the exit hook and the log sink are process-wide
  // replacements. They go in before a test creates its server, and TearDown has to undo each one.
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    fs::create_directories(root_.path() / "conf");
    const fs::path policy = root_.path() / "conf" / "entitlements.plist";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the policy is built from it.
    std::ofstream(policy) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          << "<key>" << kAgentRuntimeBoth << "</key><dict><key>*</key><dict>"
                          << "<key>com.vexlo.private.hvx.remote-url-connection</key><true/>"
                          << "<key>com.vexlo.private.qlcore.qlremoteurlconnection</key><true/></dict></dict>"
                          << "<key>" << kAgentRuntimePlatformOnly << "</key><dict><key>*</key><dict>"
                          << "<key>com.vexlo.private.qlcore.qlremoteurlconnection</key><true/></dict></dict>"
                          << "<key>" << kAgentRuntimeCredentials << "</key><dict><key>*</key><dict>"
                          << "<key>com.vexlo.private.hvx.remote-credentials</key><true/></dict></dict>"
                          << "</dict></plist>";
    ::chmod(policy.c_str(), 0644);
    platform::EntitlementPolicy::setSharedForTesting(
        std::make_shared<platform::EntitlementPolicy>(policy, root_.path() / "bin" / "halvixd", ::geteuid()));
    // The fixture keeps its own pointer because request() later queues tokens on the same object
    // that is installed here.
    credentials_ = std::make_shared<platform::ScriptedPeerCredentialSource>();
    platform::PeerCredentialSource::setCurrentForTesting(credentials_);
    // An exit is recorded instead of ending the test program, so an empty exits_ means the agent
    // would still be running. The hook captures this fixture and must be cleared before the
    // fixture goes.
    platform::Process::setExitHookForTesting([this](int status) { exits_.push_back(status); });
    scoped_ = std::make_unique<hvx::ScopedLogSink>(log_);
  }
  // Connections go first, then the server stops granting, and runReady() lets the work this queued
  // run while the server, the sink and the hooks are still there. The process-wide replacements
  // are cleared last.
  void TearDown() override {
    clients_.clear();
    // server_ is null when SetUp failed, since the test body is then skipped but TearDown still
    // runs.
    if (server_) server_->denyIncomingGrantRequests();
    engine_.runReady();
    server_.reset();
    scoped_.reset();
    platform::Process::setExitHookForTesting(nullptr);
    platform::PeerCredentialSource::setCurrentForTesting(nullptr);
    platform::EntitlementPolicy::setSharedForTesting(nullptr);
  }

  // The server of `profile`, accepting; each request's reply step is kept for the test to call.
  void serve(const HVXAgentProfile& profile) {
    // request() reads the port name from this copy, so serve() has to be called before it.
    profile_ = profile;
    server_ = HVXAgentIPCServer::create(profile);
    // The handler only stores the request with its reply step. Nothing is answered until the test
    // calls that step, which is what keeps a request in flight for as long as the test wants.
    server_->setRequestHandler(
        [this](hvx::ValueDictionary request, HVXAgentReplyStep reply) { pending_.push_back({std::move(request), reply}); });
    server_->acceptIncomingGrantRequests();
    server_->acceptIncomingGrantRequests();  // once only
  }

  // A client of the agent's port as the program at `executable` (pid `pid`) sending one request.
  size_t request(const char* executable, pid_t pid) {
    // One token is queued for each connection, before connecting. It carries the test's own user
    // and group, so the peers differ in pid and executable, and the policy entry decides who is
    // served.
    credentials_->enqueue(platform::AuditToken{pid, ::geteuid(), ::getegid(), 7, executable});
    std::string error;
    // The callbacks capture this index rather than a reference, because a later request() can make
    // clients_ reallocate. The second client of a test gets index 1 and keeps it.
    const size_t index = clients_.size();
    // The slot exists before connecting, so the disconnect handler has an element to write to
    // however early it runs.
    clients_.push_back({});
    clients_.back().connection = hvx::client::ServiceConnection::connect(
        profile_.portName, platform::Queue::main(), [](platform::IpcMessage&) {},
        [this, index](const std::string&) { clients_[index].ended = true; }, &error);
    EXPECT_TRUE(clients_.back().connection) << error;
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failed
    // connection is reported by the EXPECT and left here.
    if (!clients_.back().connection) return index;
    clients_.back().connection->sendWithReply(
        platform::IpcMessage(hvx::ValueDictionary{{"request", hvx::Value(std::string(executable))}}),
        [this, index](platform::IpcReply& reply) {
          // A reply without a message leaves the optional empty, so has_value() is true only for a
          // real answer. A refused peer is recognised by its ended flag instead.
          if (reply.message) clients_[index].reply = reply.message->body();
        });
    return index;
  }
  // The limit turns a condition that is never met into a false result, which the callers assert
  // on, instead of a hang.
  bool runUntil(const std::function<bool()>& done) { return engine_.runUntil(done, 5); }

  struct Client {
    std::unique_ptr<hvx::client::ServiceConnection> connection;
    std::optional<hvx::ValueDictionary> reply;
    bool ended = false;
  };
  // The reply step stays here after use, which lets a test call it a second time.
  struct Pending {
    hvx::ValueDictionary request;
    HVXAgentReplyStep reply;
  };

  // Declared first and so destroyed last: members that may still use its queue are gone before the
  // engine is.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-agent-runtime"};
  std::shared_ptr<platform::ScriptedPeerCredentialSource> credentials_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Held by pointer so that TearDown can end the redirection at a chosen point, before the
  // fixture's members are destroyed.
  std::unique_ptr<hvx::ScopedLogSink> scoped_;
  HVXAgentProfile profile_;
  std::shared_ptr<HVXAgentIPCServer> server_;
  std::vector<Client> clients_;
  std::vector<Pending> pending_;
  std::vector<int> exits_;
};

}  // namespace

TEST_F(AgentRuntimeTest, TheURLAgentServesEitherEntitlementAndHoldsTheTokenWhileRequestsAreInFlight) {
  serve(HVXRemoteURLConnectionAgentProfile());
  // The token cannot be read from the server, so the test watches its effect, fast dormancy being
  // disabled, on the shared network manager.
  std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  ASSERT_TRUE(network);

  const size_t refused = request(kAgentRuntimeNone, 4711);
  ASSERT_TRUE(runUntil([&] { return clients_[refused].ended; }));
  EXPECT_TRUE(log_->containsText("task does not have entitlement: com.vexlo.private.hvx.remote-url-connection or "
                                 "com.vexlo.private.qlcore.qlremoteurlconnection"));
  EXPECT_TRUE(log_->containsText(":4711)"));
  // A refused peer must not be counted or take the token, or it could put off the idle exit.
  EXPECT_EQ(server_->inFlight(), 0);
  EXPECT_FALSE(network->isFastDormancyDisabled());

  const size_t first = request(kAgentRuntimeBoth, 4712);
  const size_t second = request(kAgentRuntimePlatformOnly, 4713);
  // Both requests have to be waiting before the counts are checked. The test then takes
  // pending_[0] to be the first client's, which relies on arrival in connection order.
  ASSERT_TRUE(runUntil([&] { return pending_.size() == 2; }));
  EXPECT_EQ(server_->inFlight(), 2);
  EXPECT_EQ(server_->openTransactions(), 2);
  EXPECT_TRUE(network->isFastDormancyDisabled());

  pending_[0].reply({{"statusCode", hvx::Value(int64_t{200})}});
  pending_[0].reply({{"statusCode", hvx::Value(int64_t{500})}});  // one reply only
  ASSERT_TRUE(runUntil([&] { return clients_[first].reply.has_value(); }));
  EXPECT_EQ(hvx::Value(*clients_[first].reply).get<int64_t>("statusCode"), 200);
  // Calling the spent step again must not lower the count again: 2 goes to 1 here. A second
  // decrement would give 0 and release the token with a request still open.
  EXPECT_EQ(server_->inFlight(), 1);
  EXPECT_TRUE(network->isFastDormancyDisabled());

  // The first reply's check, 30 s on, finds the second in flight; the second's check exits.
  engine_.advance(30);
  EXPECT_TRUE(exits_.empty());
  pending_[1].reply({});
  ASSERT_TRUE(runUntil([&] { return clients_[second].reply.has_value(); }));
  EXPECT_EQ(server_->inFlight(), 0);
  EXPECT_EQ(server_->openTransactions(), 0);
  EXPECT_FALSE(network->isFastDormancyDisabled());
  // The second reply went out about 30 s into the engine's time, so its check is due 30 s after
  // that. 29 s more must not exit, and the next second must.
  engine_.advance(29);
  EXPECT_TRUE(exits_.empty());
  engine_.advance(1);
  // Comparing the whole vector also catches a second exit, which would give two entries.
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(log_->containsText("Idle exiting, we're done here"));
}

TEST_F(AgentRuntimeTest, TheCredentialsAgentRefusesThePlatformEntitlementAndStaysAfterItsReplies) {
  serve(HVXCredentialsAgentProfile());
  // This peer is the one the URL-connection agent serves, so the refusal comes from the profile
  // and not from the policy file.
  const size_t refused = request(kAgentRuntimePlatformOnly, 4721);
  ASSERT_TRUE(runUntil([&] { return clients_[refused].ended; }));
  // The two spaces and the bracket directly after the name are part of the check: a second
  // accepted entitlement would put other text there.
  EXPECT_TRUE(log_->containsText("task does not have entitlement: com.vexlo.private.hvx.remote-credentials  ("));
  const size_t served = request(kAgentRuntimeCredentials, 4722);
  // The refused request never reached the handler, so pending_[0] belongs to the served client.
  ASSERT_TRUE(runUntil([&] { return pending_.size() == 1; }));
  EXPECT_EQ(server_->openTransactions(), 0);  // no transactions for this agent
  pending_[0].reply({});
  ASSERT_TRUE(runUntil([&] { return clients_[served].reply.has_value(); }));
  // Four times the URL-connection agent's 30 s, with nothing in flight, and still no exit is
  // recorded.
  engine_.advance(120);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(AgentRuntimeTest, TheRegistryIgnoresADuplicateAndExitsOnlyWhenEmptyThirtySecondsAfterARemoval) {
  serve(HVXRemoteURLConnectionAgentProfile());
  bool interfaceMade = false;
  std::shared_ptr<HVXAgentDaemon> agent =
      HVXAgentDaemon::create(HVXRemoteURLConnectionAgentProfile(), server_, [&] { interfaceMade = true; });
  ASSERT_TRUE(agent);
  // The callback has already run when create() returns; the engine is not turned in between.
  EXPECT_TRUE(interfaceMade);

  auto first = std::make_shared<AgentRuntimeLoader>("L1");
  agent->addLoader(first);
  // This is a different object with the same ID, so the pointer comparison below shows that the
  // first loader is kept rather than replaced. The empty ID and the null loader are dropped too,
  // which leaves the count at 1.
  agent->addLoader(std::make_shared<AgentRuntimeLoader>("L1"));
  agent->addLoader(std::make_shared<AgentRuntimeLoader>(""));
  agent->addLoader(nullptr);
  EXPECT_EQ(agent->loaderCount(), 1u);
  EXPECT_EQ(agent->loaderForUniqueID("L1"), first);
  EXPECT_FALSE(agent->loaderForUniqueID(""));
  EXPECT_TRUE(QLMobileNetworkManager::sharedInstance()->isFastDormancyDisabled());  // the registry token

  // Empty for 20 s, then a loader: the pending check finds it and does nothing.
  agent->removeLoaderForUniqueID("L1");
  engine_.advance(20);
  // Counting from the removal, the check is due at 30 s. L2 arrives at 20 s and the clock then
  // runs to 40 s, so the check falls due with one loader present.
  agent->addLoader(std::make_shared<AgentRuntimeLoader>("L2"));
  engine_.advance(20);
  EXPECT_TRUE(exits_.empty());
  // An ID that is not registered does no harm in the list. This removal, at 40 s, empties the
  // registry again and makes the next check due at 70 s: nothing at 69 s, the exit at 70 s.
  agent->removeLoadersForUniqueIDs({"L2", "unknown"});
  engine_.advance(29);
  EXPECT_TRUE(exits_.empty());
  engine_.advance(1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(log_->containsText("Idle exiting, we're done here"));
  // The registry token is never given back.
  EXPECT_TRUE(QLMobileNetworkManager::sharedInstance()->isFastDormancyDisabled());
}

TEST_F(AgentRuntimeTest, ASuspendedPidIsLogged) {
  serve(HVXCredentialsAgentProfile());
  // The interface callback is optional: null is passed here and the agent is still created.
  std::shared_ptr<HVXAgentDaemon> agent = HVXAgentDaemon::create(HVXCredentialsAgentProfile(), server_, nullptr);
  ASSERT_TRUE(agent);
  // State 4 is sent before state 2 because the sink keeps its lines. In the other order the check
  // for absence would find the line that state 2 had logged.
  agent->applicationStateChanged({{std::string(PLSApplicationStateProcessIDKey), hvx::Value(int64_t{812})},
                                  {std::string(PLSApplicationStateKey), hvx::Value(int64_t{4})}});
  EXPECT_FALSE(log_->containsText("PID: 812 was suspended"));
  agent->applicationStateChanged({{std::string(PLSApplicationStateProcessIDKey), hvx::Value(int64_t{812})},
                                  {std::string(PLSApplicationStateKey), hvx::Value(int64_t{2})}});
  EXPECT_TRUE(log_->containsText(" => Pid 812 suspended!"));
  EXPECT_TRUE(log_->containsText("PID: 812 was suspended"));
}
