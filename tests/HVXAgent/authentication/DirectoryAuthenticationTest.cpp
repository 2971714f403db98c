// The account authentication center against a started hvx-directoryd, through the daemon's
// libcurl delivery, password manager and credential store: an account made through the
// server's admin interface is signed in with the password a person types into the prompt,
// answered with hvxctl through a real control socket; a wrong password fails; the stored
// token then serves without a prompt; the password is in no log line and in none of the
// credential store's files. A vetted e-mail's mail, with the token the server recorded, is found
// in the mail store by the watcher and the handle is linked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "HVXAgent/authentication/HVXVexloEmailInterface.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/entry/AuthenticationNeighboursAdapter.h"
#include "HVXAgent/entry/AuthenticationPasswordManagerAdapter.h"
#include "HVXAgent/entry/RegistrationPasswordManagerAdapter.h"
#include "platform/control/ControlCommandRegistry.h"
#include "platform/control/ControlServer.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/mailora/MQSearch.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/passwords/PasswordPromptControlCommands.h"
#include "platform/passwords/PasswordPrompts.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/authentication/CenterFakes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestCertificates.h"

namespace authentication_test {
namespace {

using Center = hvx::authentication::HVXVexloIDRegistrationCenter;
using ::testing::ElementsAre;

constexpr const char* kLogin = "Someone@Example.com";
constexpr const char* kPassword = "canary-password-3c5e7a9b1d";

class DirectoryAuthenticationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    std::string error;
    store_ = platform::CredentialStore::open(platform::RootDirectory::state(), lockState_, &error);
    ASSERT_TRUE(store_) << error;
    platform::SharedCredentialStore::install(store_);
    hvx::Instances::installForTesting<PXPasswordManager>(passwords_);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(
        std::make_shared<hvx::entry::RegistrationPasswordManagerAdapter>(passwords_));

    ASSERT_TRUE(server_.start()) << "hvx-directoryd did not come up";
    account_ = server_.addAccount(kLogin, kPassword);
    ASSERT_TRUE(account_);

    auto registry = std::make_shared<platform::ControlCommandRegistry>();
    platform::addPasswordPromptControlCommands(*registry, [this] { return passwords_->prompts(); });
    control_ = platform::ControlServer::start(platform::RootDirectory::run(), registry, &error);
    ASSERT_TRUE(control_) << error;

    delivery_ = hvx::delivery::CurlMessageDelivery::create(
        {[this](const std::string& key) -> std::optional<std::string> { return server_.url(key); },
         [] { return false; },
         {}});
    center_ = Center::create({.passwords = std::make_shared<hvx::entry::AuthenticationPasswordManagerAdapter>(passwords_),
                              .neighbours = std::make_shared<hvx::entry::AuthenticationNeighboursAdapter>(),
                              .messageDelivery = delivery_,
                              .emailWatcher = watcher_});
    ASSERT_TRUE(center_);
    center_->addListener(listener_);
  }
  void TearDown() override {
    center_.reset();
    watcher_.reset();
    delivery_.reset();
    control_.reset();
    engine_.runReady();
    hvx::Instances::resetForTesting();
    platform::SharedCredentialStore::install(nullptr);
  }

  Registration makeRecord() {
    Registration r = HVXVexloRegistration::init();
    r->setRegistrationType(1);
    r->setServiceType("Qalmo");
    r->setEmail(kLogin);
    r->setPushToken(hvx::crypto::secureRandomBytes(32).value());
    r->setRegistrationStatus(3);
    return r;
  }

  // Waits until a prompt waits; its ID.
  std::string waitForPrompt() {
    std::string id;
    EXPECT_TRUE(engine_.runUntil(
        [&] {
          std::vector<PasswordPrompts::Pending> pending = passwords_->prompts()->pending();
          if (pending.empty()) return false;
          id = pending.front().promptID;
          return true;
        },
        20));
    return id;
  }

  // Answers the prompt as a person does: hvxctl answer-prompt with the password on its
  // standard input, while the test engine serves the control socket and the center goes on
  // until it has sent one more event. hvxctl's exit code.
  int answerWithHvxctl(const std::string& promptID, const std::string& password) {
    const size_t before = listener_->events.size();
    const std::string command = "printf '%s\\n' '" + password + "' | '" + std::string(HVX_HVXCTL) + "' --root '" +
                                root_.path().string() + "' answer-prompt " + promptID;
    hvx::test::ChildProcess hvxctl({"/bin/sh", "-c", command}, hvx::test::ChildProcess::Options{.readErrors = true});
    EXPECT_TRUE(hvxctl.started());
    EXPECT_TRUE(engine_.runUntil([&] { return listener_->events.size() > before; }, 30));
    const int code = hvxctl.waitForExitCode();
    hvxctlOutput_ = hvxctl.output();
    return code;
  }

  // Every regular file below `directory` holds none of `secret`'s bytes.
  static std::vector<std::string> filesHolding(const std::filesystem::path& directory, const std::string& secret) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(secret) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-directory-authentication"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<platform::SettableProtectionState> lockState_ = std::make_shared<platform::SettableProtectionState>();
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<PXPasswordManager> passwords_ = std::make_shared<PXPasswordManager>();
  // The server writes its vetting mail straight into the root's mail store.
  hvx::test::DirectoryServerProcess server_{HVX_DIRECTORYD,
                                            {"--mail-drop", (root_.path() / "Library" / "Mail").string()}};
  std::optional<hvx::test::DirectoryServerProcess::Account> account_;
  std::unique_ptr<platform::ControlServer> control_;
  std::shared_ptr<hvx::delivery::CurlMessageDelivery> delivery_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<hvx::authentication::HVXVexloEmailInterface> watcher_ =
      hvx::authentication::HVXVexloEmailInterface::create();
  std::shared_ptr<Center> center_;
  std::string hvxctlOutput_;
};

TEST_F(DirectoryAuthenticationTest, APromptAnsweredWithHvxctlSignsTheAccountIn) {
  // A wrong password first: the server refuses it, the record is left without credentials.
  Registration first = makeRecord();
  ASSERT_TRUE(center_->authenticateRegistration(first));
  std::string prompt = waitForPrompt();
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(answerWithHvxctl(prompt, "not-the-password"), 0) << hvxctlOutput_;
  EXPECT_THAT(listener_->events, ElementsAre("failed 18"));
  EXPECT_FALSE(first->profileID());
  EXPECT_FALSE(first->authenticationToken());
  EXPECT_EQ(first->registrationStatus(), -1);

  // Again, with the right password.
  ASSERT_TRUE(center_->authenticateRegistration(first));
  prompt = waitForPrompt();
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(answerWithHvxctl(prompt, kPassword), 0) << hvxctlOutput_;
  EXPECT_NE(hvxctlOutput_.find("answered prompt " + prompt), std::string::npos) << hvxctlOutput_;
  ASSERT_THAT(listener_->events, ElementsAre("failed 18", "succeeded"));
  EXPECT_EQ(first->profileID(), account_->profileID);
  EXPECT_EQ(first->ksHandle(), account_->selfHandle);
  const std::optional<hvx::SensitiveString> token = first->authenticationToken();
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->empty());

  // The token is the password manager's now (its write is ahead of the fetch on the manager's
  // queue): another record of the account needs no prompt.
  Registration second = makeRecord();
  ASSERT_TRUE(center_->authenticateRegistration(second));
  ASSERT_TRUE(engine_.runUntil([&] { return listener_->events.size() == 3; }, 20));
  EXPECT_EQ(listener_->events.back(), "succeeded");
  EXPECT_TRUE(passwords_->prompts()->pending().empty());
  EXPECT_EQ(second->profileID(), account_->profileID);
  EXPECT_EQ(second->authenticationToken(), token);

  // The typed password is in no log line, nowhere in the root's files, and not stored.
  for (const hvx::LogRecord& record : log_->records()) {
    EXPECT_EQ(record.text.find(kPassword), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find(token->value()), std::string::npos) << record.text;
  }
  EXPECT_TRUE(filesHolding(root_.path(), kPassword).empty());
  EXPECT_FALSE(passwords_->blockingFetchPassword(std::nullopt, "someone@example.com", "Qalmo").passwordOrToken);
}

TEST_F(DirectoryAuthenticationTest, ACancelledPromptFailsTheRecord) {
  const size_t requestsBefore = server_.requests().size();
  Registration r = makeRecord();
  ASSERT_TRUE(center_->authenticateRegistration(r));
  const std::string prompt = waitForPrompt();
  ASSERT_FALSE(prompt.empty());
  hvx::test::ChildProcess hvxctl({HVX_HVXCTL, "--root", root_.path().string(), "cancel-prompt", prompt},
                                 hvx::test::ChildProcess::Options{.readErrors = true});
  ASSERT_TRUE(engine_.runUntil([&] { return !listener_->events.empty(); }, 30));
  EXPECT_EQ(hvxctl.waitForExitCode(), 0);
  EXPECT_THAT(listener_->events, ElementsAre("failed 0"));
  EXPECT_FALSE(center_->_registrationIsAuthenticating(r));
  EXPECT_EQ(server_.requests().size(), requestsBefore) << "nothing was sent";
}

TEST_F(DirectoryAuthenticationTest, AVettedEmailIsFoundInTheMailStoreAndLinked) {
  // The link's nonce must be near the server's clock.
  std::optional<double> now = server_.serverTime();
  ASSERT_TRUE(now);
  engine_.setWallClock(*now);
  // The device's push identity, which signs the link: a key and a certificate for the record's
  // push token (the server takes any certificate for a token it has not seen).
  Registration record = makeRecord();
  hvx::crypto::KeyRef key = hvx::crypto::adoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(key);
  std::string tokenHex;
  for (uint8_t byte : record->pushToken().value()) {
    static const char* digits = "0123456789abcdef";
    tokenHex += digits[byte >> 4];
    tokenHex += digits[byte & 15];
  }
  platform::CredentialPushIdentityStore identities;
  ASSERT_TRUE(identities.saveKey(key));
  ASSERT_TRUE(identities.saveTokenRecord({record->pushToken().value(), hvx::test::selfSignedCertificate(key, tokenHex)}));

  const std::filesystem::path mail = root_.path() / "Library" / "Mail";
  std::filesystem::create_directories(mail);
  platform::registerMailStoreSearchService(mail);

  ASSERT_TRUE(center_->authenticateRegistration(record));
  const std::string prompt = waitForPrompt();
  ASSERT_EQ(answerWithHvxctl(prompt, kPassword), 0) << hvxctlOutput_;
  ASSERT_THAT(listener_->events, ElementsAre("succeeded"));

  // The server vets the address and records the token it mailed.
  ASSERT_TRUE(center_->validateEmailForRegistration("Alias@Example.org", record));
  ASSERT_TRUE(engine_.runUntil([&] { return listener_->events.size() == 2; }, 20));
  EXPECT_EQ(listener_->events.back(), "vetting sent alias@example.org");
  // The server dropped the vetting mail, with the token it recorded, into the mail store. The
  // token is read from the mail: the watcher may already have linked the address, and the server
  // forgets a token once it is used.
  std::string vettingToken;
  for (const auto& entry : std::filesystem::directory_iterator(mail)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream file(entry.path());
    const std::string header = "x-ks-vetting-token: ";
    for (std::string line; std::getline(file, line);) {
      if (line.rfind(header, 0) != 0) continue;
      vettingToken = line.substr(header.size());
      if (!vettingToken.empty() && vettingToken.back() == '\r') vettingToken.pop_back();
    }
  }
  ASSERT_FALSE(vettingToken.empty()) << "no vetting mail in " << mail;

  // The watcher finds the mail and the link goes out with its token.
  ASSERT_TRUE(engine_.runUntil([&] { return !watcher_->watchedAttempts().empty() || listener_->events.size() > 2; }, 20));
  engine_.advance(hvx::authentication::HVXVexloEmailInterface::kRetryDelay);
  ASSERT_TRUE(engine_.runUntil([&] { return listener_->events.size() == 3; }, 20));
  EXPECT_EQ(listener_->events.back(), "linked alias@example.org");
  EXPECT_THAT(record->vettedEmails().value_or(std::vector<std::string>()), ElementsAre("alias@example.org"));
  for (const hvx::LogRecord& entry : log_->records()) EXPECT_EQ(entry.text.find(vettingToken), std::string::npos);
}

}  // namespace
}  // namespace authentication_test
