// What halvixd gives the center: the password manager's answers handed to the main queue, its
// prompt, and the profile requests of the registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/entry/AuthenticationNeighboursAdapter.h"
#include "HVXAgent/entry/AuthenticationPasswordManagerAdapter.h"
#include "HVXAgent/registration/api/messages/HVXProfileAuthenticationMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateHandleMessage.h"
#include "platform/instances/Instances.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/passwords/PasswordPrompts.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::authentication::PasswordPromptAnswer;
using hvx::authentication::RenewedTokenAnswer;
using hvx::authentication::StoredPasswordAnswer;
using hvx::authentication::StoredTokenAnswer;

// The members are built in the order they are declared, so the engine and the temporary root exist
// before the password manager does. adapter_ and manager_ work on the same object, which lets a
// test ask through the adapter and then answer the prompt through the manager.
class AuthenticationAdaptersTest : public ::testing::Test {
 protected:
  // Instances are shared by the whole process, so they are reset here to keep one test's from
  // reaching the next.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-authentication-adapters"};
  std::shared_ptr<PXPasswordManager> manager_ = std::make_shared<PXPasswordManager>();
  hvx::entry::AuthenticationPasswordManagerAdapter adapter_{manager_};
};

TEST_F(AuthenticationAdaptersTest, TheAnswersComeOnTheMainQueue) {
  ASSERT_TRUE(root_.ready());
  std::optional<bool> stored;
  // Stores a token through the adapter first, because the fetch further down reads back this same
  // entry by profile ID, user name and service.
  adapter_.setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      "D:1", "someone@example.com", "Qalmo", hvx::SensitiveString("0a0b"), "mailto:someone@example.com", 0,
      [&stored](const bool& ok) {
        // Checked inside the completion, since the current queue can be seen only while the
        // callback runs.
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        stored = ok;
      });
  engine_.runReady();
  // The optional tells two failures from success: it is empty if the completion did not run, and
  // holds false if the store was refused. Neither equals true.
  ASSERT_EQ(stored, true);

  std::optional<StoredTokenAnswer> token;
  adapter_.fetchAuthTokenForProfileIDUsernameService("D:1", "someone@example.com", "Qalmo",
                                                     [&token](const StoredTokenAnswer& answer) {
                                                       EXPECT_TRUE(platform::Queue::main().isCurrent());
                                                       token = answer;
                                                     });
  engine_.runReady();
  // Stops the test here if no answer came, since the lines below dereference it.
  ASSERT_TRUE(token);
  EXPECT_EQ(token->username, "someone@example.com");
  EXPECT_EQ(token->profileID, "D:1");
  EXPECT_EQ(token->selfHandle, "mailto:someone@example.com");
  EXPECT_EQ(token->token->value(), "0a0b");
  EXPECT_EQ(token->status, 0);

  std::optional<StoredPasswordAnswer> password;
  // Nothing was stored for this user name. The completion still has to run, with an answer whose
  // fields are empty, so a caller is told "not found" and is not left waiting.
  adapter_.fetchPasswordForProfileIDUsernameService("D:1", "nobody@example.com", "Qalmo",
                                                    [&password](const StoredPasswordAnswer& answer) { password = answer; });
  engine_.runReady();
  ASSERT_TRUE(password);
  EXPECT_FALSE(password->username);
  EXPECT_FALSE(password->password);
}

// Covers the two requests that could need the user: the password prompt, which stays open until it
// is answered, and the token request, which comes back cancelled without a prompt being answered.
TEST_F(AuthenticationAdaptersTest, ThePromptWaitsForItsAnswerAndTokenRequestsAreCancelled) {
  std::optional<PasswordPromptAnswer> prompt;
  adapter_.requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPassword(
      "someone@example.com", "Qalmo", false, false, true, [&prompt](const PasswordPromptAnswer& answer) {
        EXPECT_TRUE(platform::Queue::main().isCurrent());
        prompt = answer;
      });
  engine_.runReady();
  // Running the engine is not enough to complete the request. The completion is held until the
  // prompt itself is answered.
  EXPECT_FALSE(prompt);
  // Must hold before the next line, which takes the first pending prompt by index.
  ASSERT_EQ(manager_->prompts()->pending().size(), 1u);
  ASSERT_TRUE(manager_->prompts()->answer(manager_->prompts()->pending()[0].promptID, hvx::SensitiveString("typed")));
  // The typed password reaches the completion through the main queue, so the engine has to run
  // once more after the prompt is answered.
  engine_.runReady();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->password->value(), "typed");
  EXPECT_FALSE(prompt->cancelled);

  std::optional<RenewedTokenAnswer> renewal;
  // The adapter says it cannot renew tokens, yet a request made all the same must complete. It
  // ends as cancelled, so the caller can go on.
  EXPECT_FALSE(adapter_.supportsAuthTokenRequests());
  adapter_.requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPassword(
      "D:1", "someone@example.com", "Qalmo", false, false, [&renewal](const RenewedTokenAnswer& answer) { renewal = answer; });
  engine_.runReady();
  ASSERT_TRUE(renewal);
  EXPECT_TRUE(renewal->cancelled);
}

TEST_F(AuthenticationAdaptersTest, TheProfileRequests) {
  hvx::entry::AuthenticationNeighboursAdapter neighbours;
  // Built through the base type, as the center gets it, then cast to the real type to look inside.
  std::shared_ptr<HVXBaseMessage> message =
      neighbours.makeProfileAuthenticationMessage("Someone@Example.com", hvx::SensitiveString("pw"));
  auto authentication = std::dynamic_pointer_cast<HVXProfileAuthenticationMessage>(message);
  ASSERT_TRUE(authentication);
  EXPECT_EQ(authentication->username(), "Someone@Example.com");
  EXPECT_EQ(authentication->bagKey(), "vc-profile-authenticate");
  // Feeds the response straight into the message, with no delivery involved. The handle sits one
  // level down, under "uri" in "self-handle", and the answer read below must give it as a plain
  // string.
  authentication->handleResponseDictionary(
      hvx::ValueDictionary{{"profile-id", hvx::Value("D:5")},
                           {"auth-token", hvx::Value("beef")},
                           {"self-handle", hvx::Value(hvx::ValueDictionary{{"uri", hvx::Value("mailto:s@example.com")}})}});
  const auto answer = neighbours.profileAuthenticationAnswer(*message);
  EXPECT_EQ(answer.profileID, "D:5");
  EXPECT_EQ(answer.token->value(), "beef");
  EXPECT_EQ(answer.selfHandle, "mailto:s@example.com");

  HVXProfileValidateHandleMessage handle;
  neighbours.setProfileCredentials(handle, "D:5", hvx::SensitiveString("beef"));
  EXPECT_EQ(handle.profileID(), "D:5");
  EXPECT_EQ(handle.authToken()->value(), "beef");
  // A base message is neither a request that takes credentials nor an authenticate request.
  // Setting credentials on it must pass without effect, and reading an answer from it must give
  // one without a token.
  HVXBaseMessage plain;
  neighbours.setProfileCredentials(plain, "D:5", hvx::SensitiveString("beef"));  // nothing to set
  EXPECT_FALSE(neighbours.profileAuthenticationAnswer(plain).token);
}

}  // namespace
