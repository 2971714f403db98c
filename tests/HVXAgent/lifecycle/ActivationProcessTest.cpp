// The real halvixd activates a stored, enabled Vexlo ID account at start against a started
// hvx-directoryd and hvx-pushd: while the push server is down the account waits for a push
// token (a client sees status 2); once the server is back on its port and hands over a token,
// the directory server receives the account's authentication; a restarted daemon, which has its
// token from the start, activates and authenticates the account again at once. The account token
// lives in the daemon's credential store from a successful profile authentication to a failed one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/passwords/PXPasswordManager.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::test::HalvixdDaemon;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "ACTIVATED-ACCOUNT";
constexpr const char* kLogin = "someone@example.com";

// The stored, enabled account with its profile ID, and a client entitled to the service.
void prepareAccount(const fs::path& root, const std::string& profileID) {
  hvx::test::grantMessagingEntitlement(root, HVX_HVXCTL, std::string("<string>") + kService + "</string>");
  hvx::test::writeStoredAccount(root, {kService, kUniqueID, kLogin}, profileID);
}

bool storeToken(const fs::path& root, const hvx::test::DirectoryServerProcess::Account& account) {
  return hvx::test::storeAccountToken(root, kLogin, account);
}

// Only the account's password in the root's password manager, no token: the daemon
// authenticates the profile with the password.
bool storePassword(const fs::path& root, const hvx::test::DirectoryServerProcess::Account& account,
                   const std::string& password) {
  bool stored = false;
  return hvx::test::withRootCredentialStore(root, [&] {
           PXPasswordManager passwords(5);
           stored = passwords.blockingSetAuthToken(account.profileID, kLogin, "Qalmo", std::nullopt,
                                                   account.selfHandle, int64_t{0})
                        .success &&
                    passwords.blockingSetPassword(account.profileID, kLogin, "Qalmo", hvx::SensitiveString(password))
                        .success;
         }) &&
         stored;
}

// The token the daemon left under the account token item; none when there is none.
std::optional<std::string> accountToken(const fs::path& root) {
  std::optional<std::string> token;
  hvx::test::withRootCredentialStore(root, [&] { token = QLGetKeychainAuthToken(std::string(HVXServiceKey), kLogin); });
  return token;
}

size_t requestsWithKey(const hvx::test::DirectoryServerProcess& directory, const std::string& key) {
  return hvx::test::directoryRequestsWithKey(directory, key);
}

TEST(HalvixdActivation, AStoredAccountWaitsForThePushTokenThenAuthenticatesAndAgainAfterARestart) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount(kLogin, "secret-canary-41");
  ASSERT_TRUE(account);

  hvx::test::TemporaryDirectory scratch("hvx-activation");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  ASSERT_TRUE(directory.writeRootConfiguration(root));
  ASSERT_TRUE(pushes.writeRootConfiguration(root));
  prepareAccount(root, account->profileID);
  ASSERT_TRUE(storeToken(root, *account));
  EXPECT_EQ(pushes.terminate(), 0);

  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("*** Activating registration: " + std::string(kUniqueID)).empty())
        << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Asked to register, but haven't received push token yet").empty())
        << daemon.process().output();
    const hvx::test::HvxctlRun setup = daemon.hvxctl({"setup", kService});
    EXPECT_EQ(setup.exitCode, 0) << setup.output;
    EXPECT_NE(setup.output.find("\"UniqueID\": \"" + std::string(kUniqueID) + "\""), std::string::npos) << setup.output;
    EXPECT_NE(setup.output.find("\"RegistrationInfo\": {\"Status\": 2,"), std::string::npos) << setup.output;
    EXPECT_EQ(requestsWithKey(directory, "id-authenticate-ks-id"), 0u);

    ASSERT_TRUE(pushes.restartOnSamePorts());
    EXPECT_TRUE(daemon.process().waitUntil([&] { return requestsWithKey(directory, "id-authenticate-ks-id") == 1; }))
        << daemon.process().output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("*** Activating registration: " + std::string(kUniqueID)).empty())
        << daemon.process().output();
    EXPECT_TRUE(daemon.process().waitUntil([&] { return requestsWithKey(directory, "id-authenticate-ks-id") == 2; }))
        << daemon.process().output();
  }
}

// What the authentication center reports reaches the account in the running daemon: a password
// the directory server accepts leaves the issued token under the account token item (the
// canonical login) of the daemon's credential store, and a later wrong password removes it.
TEST(HalvixdActivation, TheAccountTokenLivesFromASuccessfulAuthenticationToAFailedOne) {
  hvx::test::DirectoryServerProcess directory(HVX_DIRECTORYD);
  ASSERT_TRUE(directory.start());
  hvx::test::PushServerProcess pushes(HVX_PUSHD);
  ASSERT_TRUE(pushes.start());
  const auto account = directory.addAccount(kLogin, "secret-canary-42");
  ASSERT_TRUE(account);

  hvx::test::TemporaryDirectory scratch("hvx-authenticated");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path();
  ASSERT_TRUE(directory.writeRootConfiguration(root));
  ASSERT_TRUE(pushes.writeRootConfiguration(root));
  prepareAccount(root, account->profileID);
  ASSERT_TRUE(storePassword(root, *account, "secret-canary-42"));
  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Succeeded authentication for info:").empty()) << daemon.process().output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
  }
  const std::optional<std::string> issued = accountToken(root);
  ASSERT_TRUE(issued) << "the token the directory server issued";
  EXPECT_FALSE(issued->empty());

  ASSERT_TRUE(storePassword(root, *account, "not-the-password"));
  {
    HalvixdDaemon daemon(root);
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Authentication failed for info").empty()) << daemon.process().output();
    EXPECT_FALSE(daemon.waitForLineWith("Removing profileID").empty()) << daemon.process().output();
    EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
    EXPECT_EQ(daemon.process().output().find(*issued), std::string::npos) << "the token is never logged";
  }
  EXPECT_FALSE(accountToken(root));
}

}  // namespace
