#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "HVXAgent/core/query/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/query/HVXDaemonQueryAdmission.h"
#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/encryption/api/HVXStatusQueryQueue.h"
#include "platform/client/ServiceConnection.h"
#include "platform/entitlements/EntitlementPolicy.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/ipc/fake/ScriptedPeerCredentialSource.h"
#include "platform/log/Logger.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/platform/device/ConfFileWriter.h"
#include "tests/support/TemporaryDirectory.h"

namespace query_test {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::testing::FakeAccount;

constexpr double kWait = 5;  // real seconds a socket round trip may take

// The service of the tests and the query service it names.
constexpr const char* kChat = "com.example.chat";
constexpr const char* kChatQuery = "com.example.chat.query";

// Executables the policy knows: one may read the cache, one may update it, one may do nothing.
constexpr const char* kReader = "/usr/libexec/status-reader";
constexpr const char* kWriter = "/usr/libexec/status-writer";
constexpr const char* kStranger = "/usr/libexec/stranger";

inline Value strings(std::initializer_list<const char*> items) {
  Value::Array out;
  for (const char* item : items) out.emplace_back(item);
  return Value(std::move(out));
}

// The ID-status query controller as the endpoint's tests see it: records every call, answers
// the cached lookups from a table and keeps each request's completion for the test to call.
class FakeIDStatusQueryController final : public ::HVXIDStatusQueryController {
 public:
  struct Request {
    std::vector<std::string> ids;
    Value identity;
    std::string fromURI;
    std::string service;
    bool lightQuery = false;
    bool allowQuery = false;
    IDStatusCompletion completion;
  };
  struct Lookup {
    std::string id, fromURI, service;
  };
  struct Stored {
    int64_t status = 0;
    std::string id, fromURI, service;
  };

  std::vector<Request> requests;
  std::vector<Lookup> lookups;
  std::map<std::string, int64_t> cachedByURI;
  std::vector<std::string> cacheAskedFor;
  std::optional<Value> cache;
  std::vector<Stored> stored;

  void requestIDStatusForIDsFromIdentityFromURIFromServiceLightQueryAllowQueryCompletionBlock(
      const std::vector<std::string>& IDs, const Value& identity, const std::string& fromURI,
      const std::string& service, bool lightQuery, bool allowQuery, IDStatusCompletion completion) override {
    requests.push_back(Request{IDs, identity, fromURI, service, lightQuery, allowQuery, std::move(completion)});
  }
  int64_t cachedIDStatusForIDFromURIFromService(const std::string& ID, const std::string& fromURI,
                                                const std::string& service) override {
    lookups.push_back(Lookup{ID, fromURI, service});
    auto found = cachedByURI.find(ID);
    return found == cachedByURI.end() ? 0 : found->second;
  }
  std::optional<Value> currentCacheForService(const std::string& service) override {
    cacheAskedFor.push_back(service);
    return cache;
  }
  void setCachedIDStatusForIDFromURIFromService(int64_t status, const std::string& ID, const std::string& fromURI,
                                                const std::string& service) override {
    stored.push_back(Stored{status, ID, fromURI, service});
  }
  void addCompletionBlockForUniqueIdentifier(IDStatusCompletion, const std::optional<std::string>&) override {}
  void removeCompletionBlockForUniqueIdentifier(const std::optional<std::string>&) override {}
  void clearCache() override {}
};

// The status query queue with the call state a test sets: passing runs each query at once,
// holding keeps it until release(), dropping runs only the clean-up.
class FakeStatusQueryQueue final : public ::HVXStatusQueryQueue {
 public:
  enum class Mode { passing, holding, dropping };
  Mode mode = Mode::passing;
  size_t enqueued = 0;
  std::vector<std::pair<Block, Block>> held;

  void enqueueQueryBlockCleanup(Block query, Block cleanup) override {
    if (!query) return;
    ++enqueued;
    switch (mode) {
      case Mode::passing:
        query();
        if (cleanup) cleanup();
        return;
      case Mode::holding: held.emplace_back(std::move(query), std::move(cleanup)); return;
      case Mode::dropping:
        if (cleanup) cleanup();
        return;
    }
  }

  void release() {
    std::vector<std::pair<Block, Block>> now = std::move(held);
    held.clear();
    for (auto& [query, cleanup] : now) {
      query();
      if (cleanup) cleanup();
    }
  }
};

// A registry whose accounts per service identifier the test sets.
class FakeRegistry final : public hvx::testing::StubAccountController {
 public:
  std::map<std::string, AccountList> byService;
  AccountList accountsOnService(const std::shared_ptr<HVXDService>& service) const override {
    if (!service) return {};
    auto found = byService.find(service->identifier());
    return found == byService.end() ? AccountList{} : found->second;
  }
};

// A delegate of the client endpoint's kind that decides no query admission.
class FakeClientAdmission final : public HVXDaemonMIGInterfaceDelegate {
 public:
  bool daemonInterfaceShouldGrantAccessForPIDAuditTokenPortNameListenerConnectionSetupInfoSetupResponse(
      HVXDaemonMIGInterface&, pid_t, const platform::AuditToken&, const std::optional<std::string>&,
      const std::shared_ptr<platform::IpcConnection>&, const std::optional<ValueDictionary>&,
      std::optional<Value>*) override {
    return true;
  }
};

// A client of the query endpoint with its own identity.
struct QueryClient {
  std::unique_ptr<hvx::client::ServiceConnection> connection;
  std::vector<platform::IpcReply> replies;
  bool disconnected = false;
};

inline platform::AuditToken identity(pid_t pid, const std::string& executable) {
  platform::AuditToken token;
  token.pid = pid;
  token.uid = ::getuid();
  token.gid = ::getgid();
  token.startTime = 5000 + static_cast<uint64_t>(pid);
  token.executablePath = executable;
  return token;
}

// A temporary root with one service whose query service differs from its identifier, an
// entitlement policy for the three executables, fakes of the controller, the queue and the
// registry, and the endpoint listening with the daemon's admission.
class QueryEndpointFixture : public ::testing::Test {
 public:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    ValueDictionary chat;
    chat.set(std::string(HVXServicePropertyIdentifier), Value(kChat));
    chat.set(std::string(HVXServicePropertyPushTopic), Value(kChat));
    chat.set(std::string(HVXServicePropertyServiceName), Value("Chat"));
    chat.set(std::string(HVXServicePropertyQueryServiceName), Value(kChatQuery));
    ASSERT_TRUE(hvx::test::writeConfDictionary(root_.path() / "conf" / "services" / "chat.plist", chat));
    writePolicy();

    credentials_ = std::make_shared<platform::ScriptedPeerCredentialSource>();
    platform::PeerCredentialSource::setCurrentForTesting(credentials_);
    platform::Process::setExitHookForTesting([this](int status) { exits_.push_back(status); });
    platform::EntitlementPolicy::setSharedForTesting(
        std::make_shared<platform::EntitlementPolicy>(policyFile(), "/nonexistent/halvixd", ::geteuid()));

    hvx::Instances::installForTesting<HVXDServiceController>(hvx::core::HVXDServiceController::create());
    hvx::Instances::installForTesting<::HVXIDStatusQueryController>(controller_);
    hvx::Instances::installForTesting<::HVXStatusQueryQueue>(queue_);
    hvx::Instances::installForTesting<HVXDAccountController>(registry_);

    endpoint_ = std::make_shared<hvx::core::HVXDaemonMIGQueryInterface>();
    endpoint_->setDelegate(admission_);
  }

  void TearDown() override {
    // Closing a connection fails its pending reply handlers later, on the queue: the clients
    // they write to stay until then.
    for (auto& client : clients_) client->connection.reset();
    endpoint_.reset();
    engine_.runReady();
    clients_.clear();
    hvx::Instances::resetForTesting();
    platform::EntitlementPolicy::setSharedForTesting(nullptr);
    platform::Process::setExitHookForTesting(nullptr);
    platform::PeerCredentialSource::setCurrentForTesting(nullptr);
    hvx::Logger::shared().resetSettingsForTesting();
  }

  std::filesystem::path policyFile() const { return root_.path() / "conf" / "entitlements.plist"; }

  void writePolicy() {
    ValueDictionary policy;
    auto grant = [&policy](const char* executable, std::string_view entitlement) {
      ValueDictionary granted;
      if (!entitlement.empty()) granted.set(std::string(entitlement), Value(true));
      ValueDictionary perUid;
      perUid.set("*", Value(std::move(granted)));
      policy.set(executable, Value(std::move(perUid)));
    };
    grant(kReader, kHVXIDQueryCacheEntitlement);
    grant(kWriter, kHVXIDQueryCacheUpdateEntitlement);
    grant(kStranger, "");
    ASSERT_TRUE(hvx::test::writeConfDictionary(policyFile(), policy));
    ::chmod(policyFile().c_str(), 0644);
  }

  void listen() {
    endpoint_->acceptIncomingGrantRequests();
    ASSERT_TRUE(endpoint_->server());
  }

  // A client connected as `executable`, once the endpoint has accepted it.
  QueryClient& connect(const std::string& executable = kReader) {
    credentials_->enqueue(identity(nextPid_++, executable));
    const size_t before = endpoint_->server()->peerCount();
    auto client = std::make_unique<QueryClient>();
    QueryClient* raw = client.get();
    std::string error;
    client->connection = hvx::client::ServiceConnection::connect(
        kHVXDaemonQueryAuthGrantPortName, platform::Queue::main(), [](platform::IpcMessage&) {},
        [raw](const std::string&) { raw->disconnected = true; }, &error);
    EXPECT_TRUE(client->connection) << error;
    EXPECT_TRUE(engine_.runUntil([&] { return endpoint_->server()->peerCount() > before; }, kWait));
    clients_.push_back(std::move(client));
    return *raw;
  }

  // Sends `body` as a request; the reply lands in client.replies.
  void send(QueryClient& client, ValueDictionary body) {
    ASSERT_TRUE(client.connection->sendWithReply(
        platform::IpcMessage(std::move(body)),
        [&client](platform::IpcReply& reply) { client.replies.push_back(std::move(reply)); }));
  }

  // Sends `body` and waits for its reply's body; none when no reply came (or the connection
  // ended first).
  std::optional<ValueDictionary> ask(QueryClient& client, ValueDictionary body) {
    const size_t before = client.replies.size();
    send(client, std::move(body));
    if (!engine_.runUntil([&] { return client.replies.size() > before; }, kWait)) return std::nullopt;
    const platform::IpcReply& reply = client.replies.back();
    if (!reply) return std::nullopt;
    return reply.message->body();
  }

  // Waits until everything the client sent before has been handled: the endpoint reads one
  // connection in order, so the reply to a later cache request comes after it.
  void barrier(QueryClient& client) { ASSERT_TRUE(ask(client, request("service-cache-request"))); }

  static ValueDictionary request(const char* kind, const char* service = kChat) {
    ValueDictionary body;
    body.set(kind, Value(true));
    if (service) body.set("service", Value(service));
    body.set("transactionID", Value("tx-1"));
    return body;
  }

  // A registered, enabled phone-number account on the chat service that can send.
  std::shared_ptr<FakeAccount> addAccount(const std::string& uniqueID, std::vector<std::string> uris = {"tel:+15550001"},
                                          int64_t accountType = 0) {
    auto account = std::make_shared<FakeAccount>();
    account->uniqueIDValue = uniqueID;
    account->accountTypeValue = accountType;
    account->registrationStatusValue = 5;
    account->enabled = true;
    account->urisValue = std::move(uris);
    account->ksHandleValue = "ks:handle-" + uniqueID;
    account->certValue = Value(hvx::Data{1, 2, 3});
    registry_->byService[kChat].push_back(account);
    return account;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<platform::ScriptedPeerCredentialSource> credentials_;
  std::shared_ptr<FakeIDStatusQueryController> controller_ = std::make_shared<FakeIDStatusQueryController>();
  std::shared_ptr<FakeStatusQueryQueue> queue_ = std::make_shared<FakeStatusQueryQueue>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<hvx::core::HVXDaemonQueryAdmission> admission_ = std::make_shared<hvx::core::HVXDaemonQueryAdmission>();
  std::shared_ptr<hvx::core::HVXDaemonMIGQueryInterface> endpoint_;
  std::vector<std::unique_ptr<QueryClient>> clients_;
  std::vector<int> exits_;
  pid_t nextPid_ = 7100;
};

}  // namespace query_test
