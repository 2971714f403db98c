/*
 * Checks that the registration adapter over the platform's password manager keeps three outcomes
 * apart: a stored token, nothing stored, and a failed store. Failures are injected through the
 * fixture's store just before the call that should meet them. Blocking writes report through their
 * return value, while writes without waiting report through a completion that runs once the test
 * engine is run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/entry/RegistrationPasswordManagerAdapter.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/runtime/TestEngine.h"
#include "tests/platform/passwords/PasswordManagerFixture.h"

namespace {

using hvx::SensitiveString;
using hvx::entry::RegistrationPasswordManagerAdapter;

// Optional because the adapter takes it so; the completion gets a plain string and is compared
// with the dereferenced value.
const std::optional<std::string> kProfile = std::string("D:1234567");

// The registration records' password manager over the platform's: an empty answer and a failed
// store must stay apart, or a record would forget its token after a read error.
class RegistrationPasswordManagerAdapterTest : public PasswordManagerFixture {
 protected:
  // Declared before the adapter, so it is built first and destroyed last.
  platform::TestEngine engine_;
  RegistrationPasswordManagerAdapter adapter_;
};

TEST_F(RegistrationPasswordManagerAdapterTest, StoredTokenComesBackWithItsProfileAndHandle) {
  ASSERT_TRUE(adapter_.setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      kProfile, "someone@example.com", "Qalmo", SensitiveString("0123456789abcdef"), std::string("mailto:someone@example.com"), 5));
  auto fetched = adapter_.fetchAuthTokenForProfileIDUsernameService(kProfile, "someone@example.com", "Qalmo");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->token.value(), "0123456789abcdef");
  EXPECT_EQ(fetched->profileID, kProfile);
  EXPECT_EQ(fetched->selfHandle, std::string("mailto:someone@example.com"));
}

TEST_F(RegistrationPasswordManagerAdapterTest, NothingStoredIsAnEmptyAnswerButAReadFailureIsNone) {
  auto nothing = adapter_.fetchAuthTokenForProfileIDUsernameService(kProfile, "nobody@example.com", "Qalmo");
  // An answer is present though its token is empty: the store was read and held nothing for this
  // user.
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->token.value().empty());

  // The same lookup as above, now with a failing read, so the missing answer can come from the
  // failure alone.
  store_->failNextRead(platform::KeychainStatus::storeFailure);
  EXPECT_FALSE(adapter_.fetchAuthTokenForProfileIDUsernameService(kProfile, "nobody@example.com", "Qalmo"));
}

TEST_F(RegistrationPasswordManagerAdapterTest, WriteFailureIsReportedWaitingOrNot) {
  // The blocking call uses up this failure, which is why it is set again for the calls below.
  store_->failNextWrite(platform::KeychainStatus::storeFailure);
  EXPECT_FALSE(adapter_.setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      kProfile, "someone@example.com", "Qalmo", SensitiveString("token"), std::nullopt, 5));

  std::vector<bool> results;
  auto record = [&](const std::string& profile, const std::string&, bool success) {
    EXPECT_EQ(profile, *kProfile);
    results.push_back(success);
  };
  // One failure for two writes: the first takes it and the second succeeds, hence false and then
  // true.
  store_->failNextWrite(platform::KeychainStatus::storeFailure);
  adapter_.setAuthTokenWithoutWaiting(kProfile, "someone@example.com", "Qalmo", SensitiveString("token"), std::nullopt,
                                      5, record);
  adapter_.setAuthTokenWithoutWaiting(kProfile, "someone@example.com", "Qalmo", SensitiveString("token"), std::nullopt,
                                      5, record);
  EXPECT_TRUE(results.empty()) << "completions run on the password manager's queue";
  // Runs both completions, in the order of the calls; before this the list must still be empty.
  engine_.runReady();
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
}

}  // namespace
