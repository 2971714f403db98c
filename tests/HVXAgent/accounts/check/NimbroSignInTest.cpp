/*
 * Checks how the registry reacts when it is told of a Nimbro sign-in, an account update or a
 * sign-out. A sign-in stores credentials with the password manager and creates or updates accounts
 * on eligible services and those linked to them; on a multi-user device it can also reprovision
 * other active accounts of that login. Credentials are read back under a fixed profile, user and
 * service, so info_ and the lookup helpers must agree. The effects on accounts are judged by their
 * stories and by what the registry still holds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/HVXKeychainNames.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/passwords/PXPasswordManager.h"
#include "tests/HVXAgent/accounts/check/CheckFixture.h"

namespace hvx::check_test {
namespace {

// Equal to the login setCloud() signs in by default, so this user is also the account service's
// primary.
const std::string kUser = "primary@example.com";

class NimbroSignInTest : public CheckFixture {
 protected:
  void signIn(std::optional<std::string> token, std::optional<std::string> password = std::nullopt,
              std::optional<int64_t> status = std::nullopt,
              std::optional<std::vector<std::string>> handles = std::nullopt,
              const std::optional<std::string>& user = kUser) {
    // Keeps a missing credential apart from an empty one: nullopt stays nullopt, while "" becomes
    // an empty SensitiveString. The registry tells the two apart when it decides on
    // reprovisioning.
    auto sensitive = [](const std::optional<std::string>& text) -> std::optional<SensitiveString> {
      if (!text) return std::nullopt;
      return SensitiveString(*text);
    };
    registry_->nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
        user, sensitive(token), sensitive(password), info_, status, handles);
  }

  // Finds an entry only if the sign-in filed it under the authorization ID from info_ and under
  // kUser. An entry may hold just a status, so success does not mean that passwordOrToken is set.
  PXCredentialFetchResult storedToken() {
    return PXPasswordManager::sharedInstance()->blockingFetchAuthToken(std::string("profile-1"), kUser,
                                                                       std::string(HVXServiceKey));
  }
  PXCredentialFetchResult storedPassword() {
    return PXPasswordManager::sharedInstance()->blockingFetchPassword(std::string("profile-1"), kUser,
                                                                      std::string(HVXServiceKey));
  }

  ValueDictionary info_{{std::string(kHVXServiceDefaultsAuthorizationIDKey), Value("profile-1")},
                        {std::string(kHVXServiceDefaultsSelfHandleKey), Value("mailto:primary@example.com")}};
};

// What a sign-in stores with the password manager, by what it carries.
struct CredentialCase {
  const char* name;
  std::optional<std::string> token;
  std::optional<std::string> password;
  std::optional<int64_t> status;
  std::optional<std::string> storedToken;     // none: no token stored
  std::optional<std::string> storedPassword;  // none: no password stored
  // Can be true with neither token nor password, because some statuses, and even a missing one,
  // are filed as an entry.
  bool entryStored;                           // some entry exists for the profile
  // The status read back, not the one passed in: 7 sent with a token comes back as 0.
  std::optional<int64_t> storedStatus;
};

void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class NimbroSignInCredentials : public NimbroSignInTest, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(NimbroSignInCredentials, StoresTokenPasswordOrStatus) {
  const CredentialCase& c = GetParam();
  signIn(c.token, c.password, c.status);

  PXCredentialFetchResult token = storedToken();
  // Finding nothing is not a failure, so the case that stores nothing passes here and is told
  // apart by the status below.
  ASSERT_FALSE(token.failed());
  EXPECT_EQ(token.status == platform::KeychainStatus::success, c.entryStored);
  EXPECT_EQ(token.passwordOrToken ? std::optional<std::string>(token.passwordOrToken->value()) : std::nullopt,
            c.storedToken);
  EXPECT_EQ(token.accountStatus, c.storedStatus);
  PXCredentialFetchResult password = storedPassword();
  EXPECT_EQ(password.passwordOrToken ? std::optional<std::string>(password.passwordOrToken->value()) : std::nullopt,
            c.storedPassword);
  if (c.entryStored && !c.storedPassword) {  // a password is stored without the self handle
    EXPECT_EQ(token.selfHandle, std::optional<std::string>("mailto:primary@example.com"));
  }
  // Whatever was stored, the accounts are made.
  EXPECT_EQ(onService("nimbro").size(), 1u);
}

// A non-empty token wins and the password beside it is dropped; an empty token counts as missing,
// so the password is stored. With neither, the status decides: 5100, 5103, 0 or none files an
// entry, while 1 files nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, NimbroSignInCredentials,
    ::testing::Values(
        CredentialCase{"Token", "token-1", "ignored", 7, "token-1", std::nullopt, true, 0},
        CredentialCase{"Password", std::nullopt, "secret", 7, std::nullopt, "secret", true, std::nullopt},
        CredentialCase{"EmptyTokenAndPassword", "", "secret", std::nullopt, std::nullopt, "secret", true,
                       std::nullopt},
        CredentialCase{"Status5100Alone", "", std::nullopt, 5100, std::nullopt, std::nullopt, true, 5100},
        CredentialCase{"Status5103Alone", std::nullopt, "", 5103, std::nullopt, std::nullopt, true, 5103},
        CredentialCase{"StatusZeroAlone", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, true, 0},
        CredentialCase{"NoStatusAlone", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
                       std::nullopt},
        CredentialCase{"OtherStatusStoresNothing", "", std::nullopt, 1, std::nullopt, std::nullopt, false,
                       std::nullopt}));

TEST_F(NimbroSignInTest, HandlesAreStoredWhenGiven) {
  signIn(std::string("token-1"), std::nullopt, std::nullopt, std::vector<std::string>{"mailto:a@example.com"});
  EXPECT_EQ(storedToken().handles, (std::vector<std::string>{"mailto:a@example.com"}));
}

// A missing and an empty name are refused alike, before credentials or accounts are touched.
TEST_F(NimbroSignInTest, WithoutAUserNameNothingHappens) {
  for (const std::optional<std::string>& user : {std::optional<std::string>(), std::optional<std::string>("")}) {
    signIn(std::string("token-1"), std::nullopt, std::nullopt, std::nullopt, user);
  }
  EXPECT_TRUE(created_.empty());
  EXPECT_EQ(storedToken().status, platform::KeychainStatus::itemNotFound);
  EXPECT_TRUE(logged(" No userName provided, bailing..."));
}

// The order is part of the check: linked follows nimbro directly because it is made along with the
// nimbro account, before pairedonly. The latter gets an account here although the repair passes it
// over.
TEST_F(NimbroSignInTest, CreatesEnablesAndRegistersOnEligibleServicesAndTheirLinkedServices) {
  signIn(std::string("token-1"));

  // Ad hoc Nimbro-based services get nothing; the linked service gets its account.
  EXPECT_EQ(created_, (std::vector<std::string>{"nimbro " + kUser, "linked " + kUser, "pairedonly " + kUser}));
  auto accounts = onService("nimbro");
  ASSERT_EQ(accounts.size(), 1u);
  auto account = accounts.front();
  auto linked = onService("linked").front();
  EXPECT_EQ(account->accountInfoValue, info_);
  // Unlike accounts made by the repair, these go through the client entries for adding and
  // enabling, and are then registered.
  const std::vector<std::string> madeAndKicked{"client add", "client enable", "activateRegistration", "registerAccount"};
  EXPECT_EQ(story(account), madeAndKicked);
  EXPECT_EQ(story(linked), madeAndKicked);
  EXPECT_TRUE(enabled(account->uniqueID()));
  EXPECT_TRUE(enabled(linked->uniqueID()));
}

TEST_F(NimbroSignInTest, ASecondSignInUpdatesWhatIsThere) {
  signIn(std::string("token-1"));
  created_.clear();
  auto account = onService("nimbro").front();
  auto linked = onService("linked").front();
  account->calls.clear();
  linked->calls.clear();
  // Only this account is marked registered; the linked one keeps its earlier status, so its story
  // shows whose status counts.
  account->registrationStatusValue = 5;

  signIn(std::string("token-1"));

  EXPECT_TRUE(created_.empty());
  EXPECT_EQ(onService("nimbro").size(), 1u);
  // Already enabled, so no activateRegistration; at status 5, so no registerAccount.
  EXPECT_EQ(story(account), (std::vector<std::string>{"_updateAccountWithAccountInfo", "client enable"}));
  // The linked account follows the registered account it hangs off, not its own status.
  EXPECT_EQ(story(linked), (std::vector<std::string>{"_updateAccountWithAccountInfo", "client enable"}));
}

TEST_F(NimbroSignInTest, AFailedAccountIsEnabledButNotRegistered) {
  // The status of -1 rules out the register for F and for FL, whose own status is 1. The login's
  // letter case does not keep F from being recognised.
  auto failed = add("F", "nimbro", 1, -1, false, "Primary@example.com");
  auto linked = add("FL", "linked", 1, 1, false, "primary@example.com");
  signIn(std::nullopt, std::string("secret"));
  const std::vector<std::string> updatedAndEnabled{"_updateAccountWithAccountInfo", "client enable",
                                                   "activateRegistration"};
  EXPECT_EQ(story(failed), updatedAndEnabled);
  EXPECT_EQ(story(linked), updatedAndEnabled);
  EXPECT_TRUE(enabled("F"));
}

struct ReprovisionCase {
  const char* name;
  bool multiUser;
  std::optional<std::string> token;
  std::optional<std::string> password;
  bool reprovisioned;
};

void PrintTo(const ReprovisionCase& c, std::ostream* os) { *os << c.name; }

class NimbroSignInReprovision : public NimbroSignInTest, public ::testing::WithParamInterface<ReprovisionCase> {};

TEST_P(NimbroSignInReprovision, OnlyOnAMultiUserDeviceWithAToken) {
  const ReprovisionCase& c = GetParam();
  setMultiUser(c.multiUser);
  // Only this account meets every condition: D is disabled, AH is ad hoc and O has another login.
  // Being on plain, it also shows that reprovisioning reaches services on which a sign-in creates
  // nothing.
  auto sameLogin = add("S", "plain", 1, 5, true, "PRIMARY@example.com");
  auto disabled = add("D", "velith", 1, 5, false, kUser);
  auto adHoc = add("AH", "nimbroadhoc1", 1, 5, true, kUser);
  adHoc->adHoc = true;
  auto otherLogin = add("O", "type5", 1, 5, true, "other@example.com");

  signIn(c.token, c.password);

  auto reprovisioned = [](const std::shared_ptr<FakeAccount>& account) {
    const auto s = story(account);
    return std::find(s.begin(), s.end(), "_reregisterAndReProvision") != s.end();
  };
  EXPECT_EQ(reprovisioned(sameLogin), c.reprovisioned);
  EXPECT_FALSE(reprovisioned(disabled));
  EXPECT_FALSE(reprovisioned(adHoc));
  EXPECT_FALSE(reprovisioned(otherLogin));
}

// What counts is that a token is given, not what it holds: an empty one still reprovisions,
// although for storage it counts as missing.
INSTANTIATE_TEST_SUITE_P(Cases, NimbroSignInReprovision,
                         ::testing::Values(ReprovisionCase{"MultiUserWithToken", true, "token-1", std::nullopt, true},
                                           ReprovisionCase{"MultiUserWithEmptyToken", true, "", "secret", true},
                                           ReprovisionCase{"MultiUserWithPassword", true, std::nullopt, "secret", false},
                                           ReprovisionCase{"SingleUserWithToken", false, "token-1", std::nullopt,
                                                           false}));

// The user name must match the signed-in primary, ignoring case. NL is then reached through its
// link to N, while T, on the same service but of type 0, is left out.
TEST_F(NimbroSignInTest, UpdateReachesOnlyThePrimaryNimbroAccountsAccounts) {
  auto account = add("N", "nimbro", 1, 5, true, kUser);
  auto linked = add("NL", "linked", 1, 5, true, kUser);
  auto phone = add("T", "nimbro", 0, 5, true);
  const ValueDictionary update{{"DisplayName", Value("Primary")}};

  registry_->nimbroUpdateForUserNameAccountInfo("other@example.com", update);
  EXPECT_TRUE(story(account).empty());
  EXPECT_TRUE(logged("  ** Found no signed in primary Nimbro account with username <17 chars: othe...>"));

  registry_->nimbroUpdateForUserNameAccountInfo("PRIMARY@example.com", update);
  EXPECT_EQ(story(account), (std::vector<std::string>{"_updateAccountWithAccountInfo"}));
  EXPECT_EQ(story(linked), (std::vector<std::string>{"_updateAccountWithAccountInfo"}));
  EXPECT_TRUE(story(phone).empty());

  account->calls.clear();
  // With no answer from the account service the name cannot be confirmed as the primary's, so even
  // the right one changes nothing.
  setCloud(CloudAccount::unreachable);
  registry_->nimbroUpdateForUserNameAccountInfo(kUser, update);
  EXPECT_TRUE(story(account).empty());
}

TEST_F(NimbroSignInTest, SignOutRemovesTheAccountsAndTheirLinkedAccountsButKeepsCredentials) {
  signIn(std::string("token-1"));
  // These three must survive: P's service is not Nimbro-based, T is of type 0 and AH's service is
  // of ad hoc type 2. Sharing the login is not enough to be removed.
  auto other = add("P", "plain", 1, 5, true, kUser);
  auto phone = add("T", "nimbro", 0, 5, true);
  auto adHocService = add("AH", "velith", 1, 5, true, kUser);
  // Without a linked account to lose, the empty list checked below would prove nothing.
  ASSERT_EQ(onService("linked").size(), 1u);

  // The account service still reports the user as signed in: this call removes at once, without
  // the second look that the repair's sign-out takes.
  registry_->nimbroSignOut();

  EXPECT_TRUE(onService("nimbro").size() == 1 && onService("nimbro").front() == phone);
  EXPECT_TRUE(onService("linked").empty()) << "linked accounts go too, though their service is not Nimbro-based";
  EXPECT_TRUE(onService("pairedonly").empty());
  EXPECT_TRUE(inRegistry("P"));
  EXPECT_TRUE(inRegistry("AH"));
  // A lost token falls back to an empty value and shows up as a mismatch.
  EXPECT_EQ(storedToken().passwordOrToken.value_or(SensitiveString()).value(), "token-1");
}

}  // namespace
}  // namespace hvx::check_test
