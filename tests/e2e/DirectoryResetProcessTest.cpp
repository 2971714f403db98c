// A stored Vexlo ID account whose password (no token yet) the root's password manager holds
// signs in with `vc-profile-authenticate` while hvx-directoryd resets the request's connection:
// one reset is sent again by the HTTP delivery and the account registers with no client asking;
// resets past the delivery's retries end as the README says, the account disabled with error 9
// until a client enables it again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/passwords/PXPasswordManager.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/AccountStatusEvents.h"
#include "tests/e2e/ClientEntitlements.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::e2e::ServiceClient;
using hvx::test::HalvixdDaemon;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "E2E-RESET";
constexpr const char* kLogin = "reset@example.com";
constexpr const char* kPassword = "secret-reset-canary-41";
constexpr const char* kAuthenticate = "vc-profile-authenticate";
// More resets than the delivery's attempts can meet (the first and two retries), even with
// libcurl's own silent second try when a connection it kept turns out dead.
constexpr int64_t kResetsPastTheRetries = 10;

class DirectoryResetProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start());
    ASSERT_TRUE(pushes_.start());
    const auto account = directory_.addAccount(kLogin, kPassword);
    ASSERT_TRUE(account);
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
    hvx::e2e::grantClientEntitlements(root_, {kService});
    ASSERT_TRUE(hvx::e2e::prepareServerRoot(root_, directory_, pushes_));
    hvx::test::writeStoredAccount(root_, {kService, kUniqueID, kLogin, {kLogin}}, account->profileID);
    bool stored = false;
    ASSERT_TRUE(hvx::test::withRootCredentialStore(root_, [&] {
      PXPasswordManager passwords(5);
      stored = passwords.blockingSetPassword(account->profileID, kLogin, "Qalmo", hvx::SensitiveString(kPassword))
                   .success;
    }));
    ASSERT_TRUE(stored);
  }

  // The daemon and a client listening to the service, as a messaging client does.
  void start() {
    daemon_ = std::make_unique<HalvixdDaemon>(root_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->process().output();
    client_ = ServiceClient::listen("e2e.reset", kService);
    ASSERT_TRUE(client_);
  }
  template <class Done>
  bool waitFor(Done done) {
    return hvx::e2e::waitForDaemonAndClient(*daemon_, *client_, done);
  }
  bool reached(int64_t status) const { return hvx::e2e::reachedStatus(*client_, kService, kUniqueID, status); }
  std::string statuses() const {
    return ::testing::PrintToString(hvx::e2e::statusesOf(*client_, kService, kUniqueID));
  }
  size_t authentications() const { return hvx::test::directoryRequestsWithKey(directory_, kAuthenticate); }

  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes_{HVX_PUSHD};
  hvx::test::TemporaryDirectory scratch_{"hvx-e2e-reset"};
  std::filesystem::path root_;
  std::unique_ptr<HalvixdDaemon> daemon_;
  std::unique_ptr<ServiceClient> client_;
};

TEST_F(DirectoryResetProcessTest, OneResetConnectionIsSentAgainAndTheAccountRegisters) {
  ASSERT_TRUE(directory_.setFault({{"key", kAuthenticate}, {"reset", true}, {"count", int64_t{1}}}));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(waitFor([&] { return reached(hvx::e2e::kRegistrationStatusRegistered); }))
      << statuses() << "\n" << daemon_->process().output();
  EXPECT_EQ(authentications(), 2u) << "the reset request, then the one sent again";
  EXPECT_EQ(daemon_->countLinesWith("Auth failed"), 0u) << daemon_->process().output();
}

TEST_F(DirectoryResetProcessTest, ResetsPastTheRetriesDisableTheAccountUntilAClientEnablesIt) {
  ASSERT_TRUE(directory_.setFault({{"key", kAuthenticate}, {"reset", true}, {"count", kResetsPastTheRetries}}));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(waitFor([&] { return daemon_->countLinesWith("Auth failed: 1") > 0 && reached(-1); }))
      << statuses() << "\n" << daemon_->process().output();
  EXPECT_EQ(daemon_->countLinesWith("trying again in 2 s"), 1u) << daemon_->process().output();
  EXPECT_EQ(daemon_->countLinesWith("trying again in 8 s"), 1u) << daemon_->process().output();
  EXPECT_GE(authentications(), 3u) << "sent again after 2 s and after 8 s";
  EXPECT_TRUE(waitFor([&] { return !client_->named("accountDisabled:onService:").empty(); }))
      << daemon_->process().output();

  // As the README says, enableAccount: signs the account in again and registers it.
  ASSERT_TRUE(directory_.clearFaults());
  const size_t before = authentications();
  ASSERT_TRUE(client_->call("enableAccount:", {Value(kUniqueID)}));
  EXPECT_TRUE(waitFor([&] { return reached(hvx::e2e::kRegistrationStatusRegistered); }))
      << statuses() << "\n" << daemon_->process().output();
  EXPECT_EQ(authentications(), before + 1);
}

}  // namespace
