/*
 * Covers the password manager's rules for storing and fetching tokens, passwords and handles, on a
 * test engine that runs queued work when told to. Most tests go through the blocking helpers
 * fetchToken() and storeToken(); those about completions call the asynchronous forms and then turn
 * the engine with runReady(). Entries live in the credential store that the base fixture installs,
 * and tests reach into that store to inject faults, plant a damaged entry or reopen it as after a
 * restart. A recurring point is the difference between an account that is not found and a fetch
 * that failed.
 */
#include "platform/passwords/PXPasswordManager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/HVXKeychainNames.h"
#include "platform/passwords/PasswordManagerItem.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/passwords/PasswordManagerFixture.h"

namespace {

using hvx::SensitiveString;
using platform::KeychainStatus;

constexpr const char* kService = "Qalmo";
const std::optional<std::string> kProfile = std::string("D:1234567");
const std::optional<std::string> kNoProfile;

class PasswordManagerTest : public PasswordManagerFixture {
 protected:
  PXCredentialFetchResult fetchToken(const std::optional<std::string>& profile, const std::string& user,
                                     const std::string& service = kService) {
    return manager_->blockingFetchAuthToken(profile, user, service);
  }
  // The defaults matter: leaving out the status stores 0, while passing std::nullopt stores no
  // status at all.
  PXCredentialUpdateResult storeToken(const std::optional<std::string>& profile, const std::string& user,
                                      std::optional<std::string> token, std::optional<std::string> selfHandle = {},
                                      std::optional<int64_t> status = 0) {
    // An absent token stays absent and an empty one becomes an empty secret, so the manager sees
    // both forms of "no token" as the test gave them.
    std::optional<SensitiveString> secret;
    if (token) secret = SensitiveString(*token);
    return manager_->blockingSetAuthToken(profile, user, kService, std::move(secret), std::move(selfHandle), status);
  }
  // Unwraps the secret so that it can be compared with a literal; no secret gives std::nullopt,
  // which differs from an empty one.
  static std::optional<std::string> secretOf(const PXCredentialFetchResult& r) {
    if (!r.passwordOrToken) return std::nullopt;
    return r.passwordOrToken->value();
  }

  platform::TestEngine engine_;
  // Made after engine_ but before SetUp() installs the store, so the manager has to look the store
  // up when it is used. Tests that call openStore() again rely on the same thing.
  std::shared_ptr<PXPasswordManager> manager_ = PXPasswordManager::sharedInstance();
};

TEST_F(PasswordManagerTest, AStoredTokenComesBackWithTheAccountOnTheManagersQueueOnce) {
  // Stored with capitals and fetched below in lower case; the result already carries the folded
  // name.
  PXCredentialUpdateResult stored = storeToken(kProfile, "Someone@Example.com", "0123456789abcdef0123", "mailto:someone@example.com");
  ASSERT_TRUE(stored.success);
  EXPECT_EQ(stored.username, "someone@example.com");
  EXPECT_EQ(stored.service, kService);

  std::string requestID;
  std::vector<PXCredentialFetchResult> results;
  bool onManagerQueue = false;
  manager_->fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
      kProfile, "someone@example.com", kService, &requestID, [&](const PXCredentialFetchResult& r) {
        results.push_back(r);
        onManagerQueue = manager_->queue().isCurrent();
      });
  EXPECT_FALSE(requestID.empty()) << "the request ID is known before the call returns";
  // The completion must not run inside the call, even though the request ID is already filled in.
  EXPECT_TRUE(results.empty());
  engine_.runReady();
  // A second turn gives a repeated completion the chance to show up as a second result.
  engine_.runReady();

  ASSERT_EQ(results.size(), 1u);
  const PXCredentialFetchResult& r = results[0];
  EXPECT_TRUE(onManagerQueue);
  EXPECT_EQ(r.requestID, requestID);
  EXPECT_EQ(r.status, KeychainStatus::success);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.username, "someone@example.com");
  EXPECT_EQ(r.service, kService);
  EXPECT_EQ(r.profileID, kProfile);
  EXPECT_EQ(r.selfHandle, "mailto:someone@example.com");
  EXPECT_EQ(secretOf(r), "0123456789abcdef0123");
  EXPECT_EQ(r.accountStatus, 0);
}

TEST_F(PasswordManagerTest, TheUserNameIsFoldedToAsciiLowerCase) {
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "token-1").success);
  for (const char* asked : {"someone@example.com", "SOMEONE@EXAMPLE.COM", "SomeOne@Example.Com"}) {
    EXPECT_EQ(secretOf(fetchToken(kProfile, asked)), "token-1") << asked;
  }
  // Only the user name is folded, so "qalmo" and "Qalmo" are two different services.
  EXPECT_EQ(fetchToken(kProfile, "someone@example.com", "qalmo").status, KeychainStatus::itemNotFound)
      << "the service is not folded";
  ASSERT_TRUE(storeToken(kProfile, "ÉLAN@example.com", "token-2").success);
  // In UTF-8 the accented letter consists of bytes outside ASCII and stays as it is, while "LAN"
  // and "EXAMPLE.COM" become lower case.
  EXPECT_EQ(fetchToken(kProfile, "ÉLAN@EXAMPLE.COM").username, "Élan@example.com") << "only ASCII letters fold";
}

TEST_F(PasswordManagerTest, TheProfileIDIsLearntKeptAndReplaced) {
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "old-token", "mailto:someone@example.com").success);

  PXCredentialFetchResult withoutProfile = fetchToken(kNoProfile, "someone@example.com");
  EXPECT_EQ(withoutProfile.profileID, kProfile) << "a caller without the profile ID learns it";
  EXPECT_EQ(secretOf(withoutProfile), "old-token");
  // An empty profile ID asks for whatever profile is stored; it is not compared with "D:1234567"
  // and refused.
  EXPECT_EQ(fetchToken(std::string(""), "someone@example.com").profileID, kProfile) << "empty counts as none";

  // A fetch that names a different profile gets no entry, and that is an ordinary "not found", so
  // a caller can tell it from a store that could not be read.
  PXCredentialFetchResult otherProfile = fetchToken(std::string("D:999"), "someone@example.com");
  EXPECT_EQ(otherProfile.status, KeychainStatus::itemNotFound);
  EXPECT_FALSE(otherProfile.failed());
  EXPECT_EQ(otherProfile.passwordOrToken, std::nullopt);

  // This replaces the token only; the profile ID of the entry stays "D:1234567".
  ASSERT_TRUE(storeToken(kNoProfile, "someone@example.com", "new-token").success);
  EXPECT_EQ(fetchToken(kProfile, "someone@example.com").profileID, kProfile) << "storing without one keeps it";

  // A user name and service share one entry, so a store that names another profile takes the entry
  // over instead of adding a second one.
  ASSERT_TRUE(storeToken(std::string("D:999"), "someone@example.com", "other-account-token").success);
  PXCredentialFetchResult replaced = fetchToken(kNoProfile, "someone@example.com");
  EXPECT_EQ(replaced.profileID, "D:999");
  EXPECT_EQ(replaced.selfHandle, std::nullopt) << "nothing of the earlier profile carries over";
  // The earlier profile no longer finds anything, although the user name and service are
  // unchanged.
  EXPECT_EQ(fetchToken(kProfile, "someone@example.com").status, KeychainStatus::itemNotFound);
}

TEST_F(PasswordManagerTest, ClearingTheTokenKeepsTheAccount) {
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "token", "mailto:someone@example.com", 5100).success);
  EXPECT_EQ(fetchToken(kProfile, "someone@example.com").accountStatus, 5100);

  // An absent and an empty token both mean "clear". The second round runs on an entry that is
  // already cleared and must give the same answer.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ASSERT_TRUE(storeToken(kProfile, "someone@example.com", none, std::nullopt, 0).success);
    PXCredentialFetchResult r = fetchToken(kNoProfile, "someone@example.com");
    EXPECT_EQ(r.status, KeychainStatus::success) << "the account is still known";
    EXPECT_EQ(r.username, "someone@example.com");
    EXPECT_EQ(r.passwordOrToken, std::nullopt);
    EXPECT_EQ(r.profileID, kProfile);
    EXPECT_EQ(r.selfHandle, "mailto:someone@example.com") << "no self handle given keeps the stored one";
    EXPECT_EQ(r.accountStatus, 0);
  }
  // Status and self handle differ here: an absent status removes the stored one, while an absent
  // self handle keeps it.
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", std::nullopt, std::nullopt, std::nullopt).success);
  EXPECT_EQ(fetchToken(kProfile, "someone@example.com").accountStatus, std::nullopt);
}

TEST_F(PasswordManagerTest, PasswordTokenAndHandlesAreKeptApart) {
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "the-token").success);
  ASSERT_TRUE(manager_->blockingSetPassword(kProfile, "someone@example.com", kService, SensitiveString("hunter2")).success);
  // This call offers no completion to wait for. The fetch of the token below sees the handles only
  // because the store was queued earlier.
  manager_->setHandlesForProfileIDUsernameServiceHandles(kProfile, "someone@example.com", kService,
                                                         {"mailto:someone@example.com", "tel:+15555550100"});

  PXCredentialFetchResult password = manager_->blockingFetchPassword(kNoProfile, "someone@example.com", kService);
  EXPECT_EQ(secretOf(password), "hunter2");
  PXCredentialFetchResult token = fetchToken(kNoProfile, "someone@example.com");
  EXPECT_EQ(secretOf(token), "the-token");
  EXPECT_EQ(token.handles, (std::vector<std::string>{"mailto:someone@example.com", "tel:+15555550100"}))
      << "the handles store ran before the fetch: one queue, call order";

  // Clearing the password must touch that field alone; the token in the same account is checked
  // two lines on.
  ASSERT_TRUE(manager_->blockingSetPassword(kProfile, "someone@example.com", kService, std::nullopt).success);
  EXPECT_EQ(manager_->blockingFetchPassword(kNoProfile, "someone@example.com", kService).passwordOrToken, std::nullopt);
  EXPECT_EQ(secretOf(fetchToken(kNoProfile, "someone@example.com")), "the-token");
}

TEST_F(PasswordManagerTest, AnUnknownAccountIsNotFoundAndNotAFailure) {
  // An empty user name or service in a fetch counts as an account nobody has, whereas a store with
  // the same input is refused as a bad parameter.
  struct Case {
    const char* user;
    const char* service;
  } cases[] = {{"nobody@example.com", kService}, {"", kService}, {"someone@example.com", ""}};
  for (const Case& c : cases) {
    PXCredentialFetchResult r = fetchToken(kProfile, c.user, c.service);
    EXPECT_EQ(r.status, KeychainStatus::itemNotFound) << c.user << "/" << c.service;
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.username, std::nullopt) << "no account: no user name comes back";
    // The request ID is given even when there is no account to report.
    EXPECT_FALSE(r.requestID.empty());
  }
}

TEST_F(PasswordManagerTest, StoresWithoutUserNameOrServiceAreRefused) {
  PXCredentialUpdateResult noUser = storeToken(kProfile, "", "token");
  EXPECT_FALSE(noUser.success);
  EXPECT_EQ(noUser.status, KeychainStatus::badParameter);
  PXCredentialUpdateResult noService =
      manager_->blockingSetPassword(kProfile, "someone@example.com", "", SensitiveString("pw"));
  EXPECT_FALSE(noService.success);
  EXPECT_EQ(noService.status, KeychainStatus::badParameter);
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
  PXCredentialUpdateResult notText = storeToken(kProfile, "someone@example.com", std::string("\xff\xfe token"));
  EXPECT_FALSE(notText.success) << "a value that is not valid text is refused, not stored damaged";
  EXPECT_EQ(notText.status, KeychainStatus::badParameter);
}

// Every operation, through its asynchronous form, on every credential-store failure: the
// completion runs once, on the manager's queue, and reports the failure.
TEST_F(PasswordManagerTest, EveryStoreFailureIsReportedOnceAsAFailure) {
  // Gives the setters an entry to replace and the last check a value that must have survived.
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "token").success);
  enum class Op { fetchToken, fetchPassword, setToken, setPassword };
  struct Fault {
    const char* name;
    // Arms the fault on the store just before the operation under test.
    std::function<void(platform::CredentialStore&)> inject;
    KeychainStatus expected;
  };
  // These apply to the setters as well: a store has to read the existing entry first, to keep the
  // fields it was not given.
  const Fault faults[] = {
      {"read failure", [](platform::CredentialStore& s) { s.failNextRead(KeychainStatus::storeFailure); },
       KeychainStatus::storeFailure},
      {"class locked on read", [](platform::CredentialStore& s) { s.failNextRead(KeychainStatus::classUnavailable); },
       KeychainStatus::classUnavailable},
      {"upgrading", [](platform::CredentialStore& s) { s.setUpgrading(true); }, KeychainStatus::storeUpgrading},
  };
  const Fault writeFault = {"write failure",
                            [](platform::CredentialStore& s) { s.failNextWrite(KeychainStatus::storeFailure); },
                            KeychainStatus::storeFailure};

  for (Op op : {Op::fetchToken, Op::fetchPassword, Op::setToken, Op::setPassword}) {
    std::vector<const Fault*> applicable = {&faults[0], &faults[1], &faults[2]};
    // A fetch does not write, so a write fault would go unreported there and stay armed for a
    // later store.
    if (op == Op::setToken || op == Op::setPassword) applicable.push_back(&writeFault);
    for (const Fault* fault : applicable) {
      SCOPED_TRACE(std::string(fault->name) + " on operation " + std::to_string(static_cast<int>(op)));
      fault->inject(*store_);
      // Fresh for each pair of operation and fault, so a call or status from the pair before
      // cannot pass for this one's.
      int calls = 0;
      bool onQueue = false;
      KeychainStatus status = KeychainStatus::success;
      bool reportedFailure = false;
      auto onFetch = [&](const PXCredentialFetchResult& r) {
        ++calls;
        onQueue = manager_->queue().isCurrent();
        status = r.status;
        // A failed fetch must also carry no secret, so a caller cannot take an old value for a
        // good answer.
        reportedFailure = r.failed() && !r.passwordOrToken;
      };
      auto onUpdate = [&](const PXCredentialUpdateResult& r) {
        ++calls;
        onQueue = manager_->queue().isCurrent();
        status = r.status;
        reportedFailure = !r.success;
      };
      // The callbacks hold references to the locals above, so the engine has to run them before
      // this round of the loop ends.
      switch (op) {
        case Op::fetchToken:
          manager_->fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(kProfile, "someone@example.com",
                                                                                        kService, nullptr, onFetch);
          break;
        case Op::fetchPassword:
          manager_->fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(kProfile, "someone@example.com",
                                                                                       kService, nullptr, onFetch);
          break;
        case Op::setToken:
          manager_->setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatusOutRequestIDCompletionBlock(
              kProfile, "someone@example.com", kService, SensitiveString("replacement"), std::nullopt, 0, nullptr,
              onUpdate);
          break;
        case Op::setPassword:
          manager_->setPasswordForProfileIDUsernameServicePasswordOutRequestIDCompletionBlock(
              kProfile, "someone@example.com", kService, SensitiveString("pw"), nullptr, onUpdate);
          break;
      }
      engine_.runReady();
      // Work left over from the first turn runs here, and a second completion would raise calls to
      // 2.
      engine_.runReady();
      // Upgrading is a lasting switch, unlike the faults that hit just the next read or write, and
      // left on it would spoil the next case.
      store_->setUpgrading(false);
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(onQueue);
      EXPECT_TRUE(reportedFailure);
      EXPECT_EQ(status, fault->expected);
    }
  }
  // Had any failed setter written its value, this would read "replacement".
  EXPECT_EQ(secretOf(fetchToken(kProfile, "someone@example.com")), "token") << "no failed store changed anything";
}

TEST_F(PasswordManagerTest, BeforeTheFirstUnlockTokensCannotBeReadOrWritten) {
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "token").success);
  // The state object must be replaced before openStore(), which hands it to the new store.
  lockState_ = std::make_shared<platform::SettableProtectionState>(
      platform::SettableProtectionState::LockState::beforeFirstUnlock);
  openStore();  // a restart before the user has unlocked
  PXCredentialFetchResult fetched = fetchToken(kProfile, "someone@example.com");
  EXPECT_TRUE(fetched.failed());
  EXPECT_EQ(fetched.status, KeychainStatus::classUnavailable);
  // The store is refused with the same status as the fetch, and the old token must still be there
  // after the unlock.
  EXPECT_EQ(storeToken(kProfile, "someone@example.com", "new").status, KeychainStatus::classUnavailable);
  // The store shares this state object, so unlocking takes effect without reopening it.
  lockState_->unlock();
  EXPECT_EQ(secretOf(fetchToken(kProfile, "someone@example.com")), "token");
}

TEST_F(PasswordManagerTest, ADamagedEntryIsAFailureUntilAStoreReplacesIt) {
  // Builds the key the manager itself uses, so the junk lands exactly where the fetch will look.
  const std::string account = hvx::PasswordManagerItem::credentialAccount(kService, "someone@example.com");
  // Written straight to the store, past the manager, since the manager would only write a proper
  // entry.
  ASSERT_EQ(store_->set(PXPasswordManager::kCredentialService, account, std::nullopt, {'j', 'u', 'n', 'k'}),
            KeychainStatus::success);
  PXCredentialFetchResult damaged = fetchToken(kProfile, "someone@example.com");
  EXPECT_TRUE(damaged.failed()) << "a damaged entry is not \"no token\"";
  EXPECT_EQ(damaged.status, KeychainStatus::storeFailure);

  // A store reads the old entry first, but one that cannot be decoded must not block it, or the
  // account could never recover.
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "fresh").success);
  EXPECT_EQ(secretOf(fetchToken(kProfile, "someone@example.com")), "fresh");
}

TEST_F(PasswordManagerTest, AStoreThatCannotBeOpenedIsAFailure) {
  // With no store installed, the manager has to open one under the current root.
  platform::SharedCredentialStore::install(nullptr);
  // The temporary stream is closed at the end of the statement, so the file exists before it is
  // made the root. Nothing can be created below a regular file, so opening the store fails.
  std::ofstream(root_ / "blocker") << "a file where the root should be a directory";
  platform::RootDirectory::setCurrent(root_ / "blocker");
  PXCredentialFetchResult fetched = fetchToken(kProfile, "someone@example.com");
  EXPECT_TRUE(fetched.failed());
  EXPECT_EQ(fetched.status, KeychainStatus::storeFailure);
  // The same cause has to reach the storing side as a status, not as a store that seems to have
  // worked.
  PXCredentialUpdateResult stored = storeToken(kProfile, "someone@example.com", "token");
  EXPECT_FALSE(stored.success);
  EXPECT_EQ(stored.status, KeychainStatus::storeFailure);
}

TEST_F(PasswordManagerTest, TokensSurviveARestart) {
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "persistent-token").success);
  // Drops the shared manager, and openStore() then reads the entries back from disk, so nothing
  // kept in memory can supply the token.
  hvx::Instances::resetForTesting();
  openStore();
  // manager_ still holds the old instance after the reset, so the new one has to be fetched.
  manager_ = PXPasswordManager::sharedInstance();
  EXPECT_EQ(secretOf(fetchToken(kNoProfile, "someone@example.com")), "persistent-token");
}

TEST_F(PasswordManagerTest, ABlockingCallFromTheManagersOwnQueueRunsInline) {
  ASSERT_TRUE(storeToken(kProfile, "someone@example.com", "token").success);
  std::optional<std::string> innerToken;
  manager_->fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(
      kProfile, "someone@example.com", kService, nullptr, [&](const PXCredentialFetchResult&) {
        // Waiting here for work on the same queue would never end, because that queue is busy
        // running this completion; the inner fetch therefore has to be done on the spot.
        innerToken = secretOf(manager_->blockingFetchAuthToken(kProfile, "someone@example.com", kService));
      });
  // One turn is enough, as the inner fetch finishes within the outer completion.
  engine_.runReady();
  EXPECT_EQ(innerToken, "token");
}

TEST_F(PasswordManagerTest, SecretsAndUserNamesReachTheLogOnlyTruncated) {
  ASSERT_TRUE(storeToken(kProfile, "someone.long@example.com", "0123456789abcdef-secret-token").success);
  ASSERT_TRUE(manager_->blockingSetPassword(kProfile, "someone.long@example.com", kService,
                                            SensitiveString("correct horse battery staple")).success);
  fetchToken(kProfile, "someone.long@example.com");
  // The failing fetch is here so that whatever is logged about errors is searched as well.
  store_->failNextRead(KeychainStatus::storeFailure);
  fetchToken(kProfile, "someone.long@example.com");
  // An empty log would pass the search for secrets without proving anything.
  ASSERT_FALSE(log_->records().empty());
  EXPECT_TRUE(log_->containsText("<24 chars: some...>"));
  // Neither secret nor the full user name may appear in any record.
  for (const char* secret : {"0123456789abcdef-secret-token", "correct horse battery staple", "someone.long@example.com"}) {
    EXPECT_FALSE(log_->containsText(secret)) << secret;
  }
}

TEST_F(PasswordManagerTest, StoresWithoutACompletionStillHappen) {
  // Both the request ID pointer and the completion are null, so neither may be used without a
  // check.
  manager_->setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatusOutRequestIDCompletionBlock(
      kProfile, "someone@example.com", kService, SensitiveString("fire-and-forget"), std::string("mailto:s@example.com"),
      0, nullptr, nullptr);
  engine_.runReady();
  // With no completion to report success, reading the token back is the only proof that the store
  // was made.
  EXPECT_EQ(secretOf(fetchToken(kProfile, "someone@example.com")), "fire-and-forget");
}

TEST_F(PasswordManagerTest, AServiceWithoutItsOwnSecretIsAnsweredFromTheAccountWideEntry) {
  const std::string accountWide(HVXServiceKey);
  // Each case sets up what the service has of its own, then names the profile to ask with and the
  // token expected.
  struct Case {
    const char* name;
    std::optional<std::string> ownToken;     // stored under the service first (none: nothing stored)
    std::optional<std::string> ownPassword;  // likewise, a password only
    std::optional<std::string> askProfile;   // the profile the fetch names
    std::optional<std::string> expected;     // the token the fetch under the service answers
  };
  // A service that holds only a password still gets the account-wide token, so the fallback
  // depends on the secret asked for and not on whether an entry exists. In the last case the
  // account-wide entry belongs to "D:1234567", so asking as "D:999" finds nothing.
  const std::vector<Case> cases = {
      {"nothing of its own", std::nullopt, std::nullopt, kProfile, "account-wide-token"},
      {"without a profile", std::nullopt, std::nullopt, kNoProfile, "account-wide-token"},
      {"its own token wins", "own-token", std::nullopt, kProfile, "own-token"},
      {"a password only of its own", std::nullopt, "own-password", kProfile, "account-wide-token"},
      {"another profile", std::nullopt, std::nullopt, std::string("D:999"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = std::string("user-") + std::to_string(&c - cases.data()) + "@example.com";
    ASSERT_TRUE(manager_
                    ->blockingSetAuthToken(kProfile, user, accountWide, SensitiveString("account-wide-token"),
                                           std::string("mailto:wide@example.com"), 0)
                    .success);
    if (c.ownToken) {
      ASSERT_TRUE(storeToken(kProfile, user, c.ownToken).success);
    }
    if (c.ownPassword) {
      ASSERT_TRUE(manager_->blockingSetPassword(kProfile, user, kService, SensitiveString(*c.ownPassword)).success);
    }
    const PXCredentialFetchResult fetched = fetchToken(c.askProfile, user);
    EXPECT_EQ(secretOf(fetched), c.expected);
    // When the fallback answers, the profile ID and self handle come from the account-wide entry
    // along with the token.
    if (c.expected == "account-wide-token") {
      EXPECT_EQ(fetched.status, KeychainStatus::success);
      EXPECT_EQ(fetched.profileID, kProfile);
      EXPECT_EQ(fetched.selfHandle, "mailto:wide@example.com");
    }
    // Holds for the last case too, where no token is found.
    EXPECT_FALSE(fetched.failed());
  }

  // The fallback is for tokens and passwords alike, and never reaches another user's entry.
  ASSERT_TRUE(manager_->blockingSetPassword(kProfile, "pw@example.com", accountWide, SensitiveString("wide-pw")).success);
  // Only the account-wide entry was given a password, so "wide-pw" can come from nowhere else.
  EXPECT_EQ(secretOf(manager_->blockingFetchPassword(kProfile, "pw@example.com", kService)), "wide-pw");
  EXPECT_EQ(fetchToken(kProfile, "stranger@example.com").status, KeychainStatus::itemNotFound);
}

// A plain test without the fixture: the manager is made directly, with no store or engine set up
// for it.
TEST(PasswordManagerSupport, PromptsAreNotOffered) {
  EXPECT_FALSE(PXPasswordManager().supportsAuthTokenRequests());
}

}  // namespace
