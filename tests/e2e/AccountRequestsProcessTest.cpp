// A real halvixd sets up a Vexlo ID account made at hvx-directoryd for an entitled client: the
// password reaches the root's password manager, the account registers and the client hears the
// set-up answer once per account with its transaction ID; the same set-up again makes no second
// account, and one without a transaction ID is not answered. Disabling and enabling an account
// tells the listening clients and the push topics follow; an unentitled client changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/passwords/PXPasswordManager.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/AccountStatusEvents.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::e2e::ServiceClient;
using hvx::test::HalvixdDaemon;

constexpr const char* kAccountRequestsService = "com.vexlo.torvik";
constexpr const char* kAccountRequestsSetup =
    "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:";
constexpr const char* kAccountRequestsSetupAnswer = "setupCompleteForAccount:transactionID:setupError:";

// `root`/conf/entitlements.plist granting this test program the registration entitlement for the
// messaging service (and the others named) alone; hvxctl, not named, is unentitled.
void accountRequestsPolicy(const fs::path& root, const std::vector<std::string>& others = {}) {
  fs::create_directories(root / "conf");
  std::ofstream file(root / "conf" / "entitlements.plist");
  std::string services = std::string("<string>") + kAccountRequestsService + "</string>";
  for (const std::string& other : others) services += "<string>" + other + "</string>";
  file << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" << fs::canonical("/proc/self/exe").string()
       << "</key><dict><key>*</key><dict><key>com.vexlo.private.hvx.registration</key><array>" << services
       << "</array></dict></dict></dict></plist>";
  file.close();
  ::chmod((root / "conf" / "entitlements.plist").c_str(), 0644);
}

template <class Done>
bool accountRequestsWait(HalvixdDaemon& daemon, ServiceClient& client, Done done) {
  return hvx::e2e::waitForDaemonAndClient(daemon, client, done);
}

// The unique IDs of the service's accounts in a fresh set-up information; the fresh client
// replaces any earlier one of this process.
std::vector<std::string> accountRequestsAccountIDs(HalvixdDaemon& daemon,
                                                   const std::string& service = kAccountRequestsService) {
  std::vector<std::string> ids;
  std::unique_ptr<ServiceClient> viewer = ServiceClient::listen("e2e.account-requests.viewer", kAccountRequestsService);
  if (!viewer) return ids;
  if (!accountRequestsWait(daemon, *viewer, [&] { return !viewer->named("setupCompleteWithInfo:").empty(); })) {
    ADD_FAILURE() << "no set-up information";
    return ids;
  }
  const Value info = viewer->named("setupCompleteWithInfo:")[0][0];
  const std::optional<hvx::ValueDictionary> services = info.get<hvx::ValueDictionary>("serviceInfo");
  const Value* accounts = services ? services->find(service) : nullptr;
  if (!accounts || !accounts->arrayValue()) return ids;
  for (const Value& account : *accounts->arrayValue()) {
    if (std::optional<std::string> id = account.get<std::string>("UniqueID")) ids.push_back(*id);
  }
  return ids;
}

// The root's stored password for the user, read with the daemon stopped.
std::optional<std::string> accountRequestsStoredPassword(const fs::path& root, const std::string& user,
                                                         const std::string& authorizationID) {
  std::optional<std::string> password;
  hvx::test::withRootCredentialStore(root, [&] {
    PXPasswordManager passwords(5);
    // Stored under the messaging service's registration type, which its registration reads.
    const PXCredentialFetchResult found = passwords.blockingFetchPassword(authorizationID, user, "Qalmo");
    if (found.passwordOrToken) password = found.passwordOrToken->value();
  });
  return password;
}

// The topics line of `hvxctl push-state`.
std::string accountRequestsTopics(HalvixdDaemon& daemon) {
  const std::string state = daemon.hvxctl({"push-state"}).output;
  const size_t at = state.find("topics");
  return at == std::string::npos ? state : state.substr(at, state.find('\n', at) - at);
}

}  // namespace

TEST(AccountRequestsProcessTest, ASetUpWithPasswordAndTransactionIDIsAnsweredOncePerAccountAfterItRegisters) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto made = directory.addAccount("someone@example.com", "secret-canary-41");
  ASSERT_TRUE(made);
  hvx::test::TemporaryDirectory scratch("hvx-e2e-account-setup");
  ASSERT_FALSE(scratch.path().empty());
  accountRequestsPolicy(scratch.path());
  ASSERT_TRUE(hvx::e2e::prepareServerRoot(scratch.path(), directory, pushes));

  std::string accountID;
  {
    HalvixdDaemon daemon(scratch.path());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.account-requests.setup", kAccountRequestsService);
    ASSERT_TRUE(client);
    const size_t registrations = hvx::test::directoryRequestsWithKey(directory, "id-register");
    const Value config(hvx::ValueDictionary{{"AuthorizationID", Value(made->profileID)},
                                            {"SelfHandle", Value(made->selfHandle)}});
    ASSERT_TRUE(client->call(kAccountRequestsSetup,
                             {Value("someone@example.com"), Value(kAccountRequestsService), Value(int64_t{1}), config,
                              Value(made->authToken), Value("secret-canary-41"), Value("T1")}));
    ASSERT_TRUE(accountRequestsWait(daemon, *client, [&] { return !client->named(kAccountRequestsSetupAnswer).empty(); }))
        << daemon.process().output();
    EXPECT_GT(hvx::test::directoryRequestsWithKey(directory, "id-register"), registrations);
    // Let any further answer arrive (a few arrivals of output), then count them per account.
    int checks = 0;
    daemon.process().waitUntil([&] {
      client->drain();
      return ++checks > 4;
    });
    std::map<std::string, int> answersPerAccount;
    for (const Value::Array& answer : client->named(kAccountRequestsSetupAnswer)) {
      ASSERT_EQ(answer.size(), 3u);
      EXPECT_EQ(answer[1].as<std::string>(), "T1");
      EXPECT_TRUE(answer[2].isNull()) << answer[2].description();
      ++answersPerAccount[answer[0].as<std::string>().value_or("")];
    }
    for (const auto& [id, count] : answersPerAccount) EXPECT_EQ(count, 1) << id;
    const std::vector<std::string> accounts = accountRequestsAccountIDs(daemon);
    ASSERT_EQ(accounts.size(), 1u);
    accountID = accounts[0];
    EXPECT_EQ(answersPerAccount.count(accountID), 1u);
    EXPECT_EQ(daemon.countLinesWith("secret-canary-41"), 0u);
    EXPECT_EQ(daemon.countLinesWith(made->authToken), 0u);

    // The same set-up again makes no second account; without a transaction ID nothing is answered.
    std::unique_ptr<ServiceClient> again = ServiceClient::listen("e2e.account-requests.again", kAccountRequestsService);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->call(kAccountRequestsSetup,
                            {Value("someone@example.com"), Value(kAccountRequestsService), Value(int64_t{1}), config,
                             Value(made->authToken), Value("secret-canary-41"), Value()}));
    // The finished set-up logs its transaction ID; nothing is answered for none.
    EXPECT_TRUE(accountRequestsWait(daemon, *again, [&] {
      return daemon.countLinesWith("Transaction ID (null)  messageContext") > 0;
    })) << daemon.process().output();
    again->drain();
    EXPECT_TRUE(again->named(kAccountRequestsSetupAnswer).empty());
    EXPECT_EQ(accountRequestsAccountIDs(daemon), std::vector<std::string>{accountID});
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  EXPECT_EQ(accountRequestsStoredPassword(scratch.path(), "someone@example.com", made->profileID),
            std::optional<std::string>("secret-canary-41"));
}

TEST(AccountRequestsProcessTest, DisableAndEnableReachTheClientsAndThePushTopicsFollow) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto made = directory.addAccount("someone@example.com", "secret-canary-42");
  ASSERT_TRUE(made);
  hvx::test::TemporaryDirectory scratch("hvx-e2e-account-enable");
  ASSERT_FALSE(scratch.path().empty());
  accountRequestsPolicy(scratch.path());
  ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(scratch.path(), directory, pushes,
                                                 {kAccountRequestsService, "E2E-ENABLE", "someone@example.com"}, *made));
  HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.account-requests.enable", kAccountRequestsService);
  ASSERT_TRUE(client);
  ASSERT_TRUE(accountRequestsWait(daemon, *client, [&] {
    return hvx::e2e::reachedStatus(*client, kAccountRequestsService, "E2E-ENABLE", 5);
  })) << daemon.process().output();
  ASSERT_TRUE(daemon.process().waitUntil(
      [&] { return accountRequestsTopics(daemon).find(kAccountRequestsService) != std::string::npos; }))
      << accountRequestsTopics(daemon);

  // hvxctl holds no registration entitlement: the account stays enabled.
  daemon.hvxctl({"call", "disableAccount:", "E2E-ENABLE"});
  EXPECT_NE(accountRequestsTopics(daemon).find(kAccountRequestsService), std::string::npos);

  ASSERT_TRUE(client->call("disableAccount:", {Value("E2E-ENABLE")}));
  ASSERT_TRUE(accountRequestsWait(daemon, *client, [&] { return !client->named("accountDisabled:onService:").empty(); }))
      << daemon.process().output();
  EXPECT_EQ(client->named("accountDisabled:onService:")[0][0].as<std::string>(), "E2E-ENABLE");
  EXPECT_TRUE(daemon.process().waitUntil(
      [&] { return accountRequestsTopics(daemon).find(kAccountRequestsService) == std::string::npos; }))
      << accountRequestsTopics(daemon);

  ASSERT_TRUE(client->call("enableAccount:", {Value("E2E-ENABLE")}));
  ASSERT_TRUE(accountRequestsWait(daemon, *client, [&] { return !client->named("accountEnabled:onService:").empty(); }))
      << daemon.process().output();
  EXPECT_EQ(client->named("accountEnabled:onService:")[0][1].as<std::string>(), kAccountRequestsService);
  EXPECT_TRUE(daemon.process().waitUntil(
      [&] { return accountRequestsTopics(daemon).find(kAccountRequestsService) != std::string::npos; }))
      << accountRequestsTopics(daemon);
}

// An add request naming the unique ID of the messaging account for another service makes no
// second account under it: the messaging account is still the one the ID names, so a disable
// reaches it.
TEST(AccountRequestsProcessTest, AnAddUnderAnotherServicesUniqueIDMakesNoSecondAccount) {
  constexpr const char* kOtherService = "com.vexlo.qvt";
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto made = directory.addAccount("someone@example.com", "secret-canary-43");
  ASSERT_TRUE(made);
  hvx::test::TemporaryDirectory scratch("hvx-e2e-account-add");
  ASSERT_FALSE(scratch.path().empty());
  accountRequestsPolicy(scratch.path(), {kOtherService});
  ASSERT_TRUE(hvx::e2e::prepareStoredAccountRoot(scratch.path(), directory, pushes,
                                                 {kAccountRequestsService, "E2E-SHARED-ID", "someone@example.com"},
                                                 *made));
  HalvixdDaemon daemon(scratch.path());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.account-requests.add", kAccountRequestsService);
  ASSERT_TRUE(client);
  ASSERT_TRUE(accountRequestsWait(daemon, *client, [&] {
    return hvx::e2e::reachedStatus(*client, kAccountRequestsService, "E2E-SHARED-ID", 5);
  })) << daemon.process().output();

  ASSERT_TRUE(client->call("addAccountWithLoginID:serviceName:uniqueID:accountType:accountInfo:",
                           {Value("other@example.com"), Value(kOtherService), Value("E2E-SHARED-ID"), Value(int64_t{1}),
                            Value(hvx::ValueDictionary{})}));
  ASSERT_FALSE(daemon.waitForLineWith("Unique ID matches but not service name for account E2E-SHARED-ID").empty())
      << daemon.process().output();
  ASSERT_TRUE(client->call("disableAccount:", {Value("E2E-SHARED-ID")}));
  ASSERT_TRUE(accountRequestsWait(daemon, *client, [&] { return !client->named("accountDisabled:onService:").empty(); }))
      << daemon.process().output();
  EXPECT_EQ(client->named("accountDisabled:onService:")[0][1].as<std::string>(), kAccountRequestsService);

  // (Each viewer replaces this process's earlier client.)
  EXPECT_EQ(accountRequestsAccountIDs(daemon), std::vector<std::string>{"E2E-SHARED-ID"});
  EXPECT_TRUE(accountRequestsAccountIDs(daemon, kOtherService).empty());
}
