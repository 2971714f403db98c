// What a client of a real halvixd receives around the account's registration: a client that
// listens before the account has registered hears the messages pushed once it has, with no
// other client setting up; and the message-protection identity the daemon registered outlives
// an orderly stop and a crash, so that what another device sealed to it while the daemon was
// down still opens after the restart, and the restart registers no other identity.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/strings/HexData.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/AccountStatusEvents.h"
#include "tests/e2e/ClientEntitlements.h"
#include "tests/e2e/DirectoryRegistrations.h"
#include "tests/e2e/ProcessObservations.h"
#include "tests/e2e/SealedMessageSender.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::e2e::SealedMessageSender;
using hvx::e2e::ServiceClient;
using hvx::test::ChildProcess;
using hvx::test::HalvixdDaemon;

constexpr const char* kService = "com.vexlo.torvik";
constexpr const char* kUniqueID = "E2E-RECEIVER";
constexpr const char* kLogin = "receiver@example.com";
constexpr const char* kSenderURI = "mailto:sender@example.com";
const std::string kRecipientURI = std::string("mailto:") + kLogin;

// Both servers, the stored account's root and another person's device.
class ReceivingAcrossRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start());
    ASSERT_TRUE(pushes_.start());
    account_ = directory_.addAccount(kLogin, "secret-canary-67f");
    ASSERT_TRUE(account_);
    ASSERT_FALSE(scratch_.path().empty());
    hvx::e2e::grantClientEntitlements(root(), {kService});
    ASSERT_TRUE(
        hvx::e2e::prepareStoredAccountRoot(root(), directory_, pushes_, {kService, kUniqueID, kLogin}, *account_));
    sender_.emplace(directory_, pushes_, kService, kSenderURI);
    ASSERT_TRUE(sender_->ready());
  }

  const fs::path& root() const { return scratch_.path(); }

  // `hvxctl listen` for one message of the service.
  ChildProcess listenForOne() {
    return ChildProcess({HVX_HVXCTL, "--root", root().string(), "listen", "--count", "1", kService},
                        ChildProcess::Options{.readErrors = true});
  }

  // The public identity the directory holds for the daemon's user on the service.
  std::optional<Value> registeredKey() const {
    const std::optional<hvx::e2e::DirectoryRegistration> registration =
        hvx::e2e::directoryRegistrationOf(directory_, kService, account_->profileID);
    const Value* data = registration ? registration->user.find("client-data") : nullptr;
    const Value* key = data ? data->find("public-message-identity-key") : nullptr;
    return key ? std::optional<Value>(*key) : std::nullopt;
  }

  // The daemon's own public identity as the directory gives it out (the sender's device is
  // registered on the service too); null before the daemon registered.
  std::shared_ptr<CRNPublicIdentity> recipientIdentity() const {
    const std::optional<Value> key = registeredKey();
    const std::optional<std::string> hex = key ? key->as<std::string>() : std::nullopt;
    const std::optional<hvx::Data> bytes = hex ? PXDataFromHexString(*hex) : std::nullopt;
    return bytes ? CRNPublicIdentityCreateFromData(*bytes, nullptr) : nullptr;
  }

  // Seals `text` to `recipient` and leaves it at hvx-pushd for the daemon's token.
  bool send(const std::string& text, const std::shared_ptr<CRNPublicIdentity>& recipient, const hvx::Data& token,
            uint8_t idByte) const {
    std::optional<hvx::ValueDictionary> message = sender_->seal(text, recipient, kRecipientURI, idByte);
    return message && sender_->push(token, std::move(*message));
  }

  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes_{HVX_PUSHD};
  std::optional<hvx::test::DirectoryServerProcess::Account> account_;
  hvx::test::TemporaryDirectory scratch_{"hvx-e2e-receiving"};
  std::optional<SealedMessageSender> sender_;
};

bool printed(const ChildProcess& process, const std::string& text) { return hvx::test::linesWith(process, text) > 0; }

// The listener has heard that the account is registered.
bool heardRegistered(const ChildProcess& listener) {
  for (const std::string& line : listener.lines()) {
    if (line.find(hvx::e2e::kRegistrationStatusChanged) != std::string::npos &&
        line.find("\"Status\": 5") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(ReceivingAcrossRegistration, AClientThatListensBeforeTheAccountRegistersHearsAMessageSentAsItRegisters) {
  HalvixdDaemon daemon(root());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  // The only client: its set-up finds the account not yet registered, so the service's topic
  // must come with the registration itself.
  ChildProcess listener = listenForOne();
  ASSERT_TRUE(listener.started());
  // Sent the moment the directory gives out the daemon's identity, which may be before the
  // daemon has read the answer and taken the service's topic: the message must wait for it,
  // at the server or in the daemon, and not be lost.
  std::shared_ptr<CRNPublicIdentity> recipient;
  for (int round = 0; round < 8 && !recipient; ++round) {
    daemon.process().waitUntil([&] { return (recipient = recipientIdentity()) != nullptr; });
  }
  ASSERT_TRUE(recipient) << daemon.process().output();
  const std::optional<hvx::Data> token = hvx::test::connectedPushToken(pushes_);
  ASSERT_TRUE(token) << Value(pushes_.devices()).description();
  ASSERT_TRUE(send("for the early listener", recipient, *token, 0x71));

  EXPECT_FALSE(daemon.waitForLineWith(std::string("topics: (") + kService + ")").empty()) << daemon.process().output();
  EXPECT_FALSE(daemon.waitForLineWith("Broadcasting for received message with guid").empty())
      << daemon.process().output();
  EXPECT_TRUE(listener.waitUntil([&] { return printed(listener, "acknowledged "); }))
      << listener.output() << "\n" << daemon.process().output();
  EXPECT_EQ(listener.waitForExitCode(), 0) << listener.output();
  EXPECT_TRUE(heardRegistered(listener)) << listener.output();
  EXPECT_TRUE(printed(listener, "for the early listener")) << listener.output();
}

// An orderly stop and a crash once the registration has completed.
class IdentityAcrossRestart : public ReceivingAcrossRegistration, public ::testing::WithParamInterface<int> {};

TEST_P(IdentityAcrossRestart, TheRegisteredIdentityIsKeptAndOpensWhatWasSealedToItWhileTheDaemonWasDown) {
  std::optional<Value> keyBefore;
  std::shared_ptr<CRNPublicIdentity> recipient;
  std::optional<hvx::Data> token;
  {
    HalvixdDaemon daemon(root());
    ASSERT_TRUE(daemon.ready()) << daemon.process().output();
    std::unique_ptr<ServiceClient> client = ServiceClient::listen("e2e.receiving", kService);
    ASSERT_TRUE(client);
    ASSERT_TRUE(hvx::e2e::waitForDaemonAndClient(daemon, *client, [&] {
      return hvx::e2e::reachedStatus(*client, kService, kUniqueID, hvx::e2e::kRegistrationStatusRegistered);
    })) << daemon.process().output();
    // The registered identity is the one the daemon made at its first start. Its line may reach
    // this process after the client's event: read up to it first.
    daemon.waitForLineWith("Did register identity");
    EXPECT_EQ(daemon.countLinesWith("Did register identity"), 1u) << daemon.process().output();
    keyBefore = registeredKey();
    ASSERT_TRUE(keyBefore) << Value(directory_.registrations()).description();
    recipient = recipientIdentity();
    ASSERT_TRUE(recipient);
    token = hvx::test::connectedPushToken(pushes_);
    ASSERT_TRUE(token) << Value(pushes_.devices()).description();
    if (GetParam() == SIGKILL) {
      daemon.kill();
    } else {
      EXPECT_EQ(daemon.stop(), 0) << daemon.process().output();
    }
  }
  // Sealed while the daemon is down, to the identity the directory gives out for it.
  const std::optional<hvx::ValueDictionary> message =
      sender_->seal("sealed while it was down", recipient, kRecipientURI, 0x72);
  ASSERT_TRUE(message);

  HalvixdDaemon daemon(root());
  ASSERT_TRUE(daemon.ready()) << daemon.process().output();
  ChildProcess listener = listenForOne();
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(listener.waitUntil([&] { return printed(listener, "listening on"); })) << listener.output();
  EXPECT_FALSE(daemon.waitForLineWith(std::string("topics: (") + kService + ")").empty()) << daemon.process().output();
  ASSERT_TRUE(sender_->push(*token, *message));
  EXPECT_FALSE(daemon.waitForLineWith("Broadcasting for received message with guid").empty())
      << daemon.process().output();
  EXPECT_TRUE(listener.waitUntil([&] { return printed(listener, "acknowledged "); }))
      << listener.output() << "\n" << daemon.process().output();
  EXPECT_EQ(listener.waitForExitCode(), 0) << listener.output();
  EXPECT_TRUE(printed(listener, "sealed while it was down")) << listener.output();

  // The stored identity came back: none was made or registered anew. (Killed before the
  // registration record's delayed save, the daemon registers again, with that same identity.)
  EXPECT_EQ(daemon.countLinesWith("Generating unregistered identity"), 0u) << daemon.process().output();
  EXPECT_EQ(daemon.countLinesWith("Did register identity"), 0u) << daemon.process().output();
  EXPECT_EQ(registeredKey(), keyBefore) << Value(directory_.registrations()).description();
}

INSTANTIATE_TEST_SUITE_P(StopAndCrash, IdentityAcrossRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGKILL ? "Killed" : "Stopped");
                         });

}  // namespace
