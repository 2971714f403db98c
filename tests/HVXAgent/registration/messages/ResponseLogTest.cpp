// What the response handling writes to the registration log: each class's line, and never a
// secret in full.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "MessageTestSupport.h"

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

// 32 characters long; the sign-in test searches for its first 16, so it fails even if only the
// front half of the token is logged.
const char* const kToken = "ABCDEF0123456789ABCDEF0123456789";

class ResponseLogTest : public ::testing::Test {
 protected:
  bool anyRecordContains(const std::string& text) const { return environment_.logged(text); }

  hvx::test::MessageEnvironment environment_;
};

TEST_F(ResponseLogTest, EachClassLogsItsLine) {
  struct Row {
    std::shared_ptr<HVXBaseMessage> message;
    const char* line;
  };
  // Ten classes with their own wording. HVXValidateCredentialsMessage is not among them because it
  // logs nothing, which has a test of its own.
  const Row rows[] = {
      {std::make_shared<HVXProfileAuthenticationMessage>(), "Authentication response: "},
      {std::make_shared<HVXProfileGetDefaultInvitationContext>(), "Default invitation context response: "},
      {std::make_shared<HVXProfileValidateInvitationContext>(), "Profile validation response: "},
      {std::make_shared<HVXProfileValidateHandleMessage>(), "Validate handles query response: "},
      {std::make_shared<HVXProfileLinkHandleMessage>(), "Link handles query response: "},
      {std::make_shared<HVXProfileUnlinkHandleMessage>(), "Profile response: "},
      {std::make_shared<HVXAuthenticateMessage>(), "HVX Authentication response: "},
      {std::make_shared<HVXRegistrationMessage>(), "Registration response: "},
      {std::make_shared<HVXGetDependentRegistrationMessage>(), "Get Dependent Registrations response: "},
      {std::make_shared<HVXProfileGetHandlesMessage>(), "Handle query response: "},
  };
  for (const Row& row : rows) {
    // Needed because classes share lines: the handle validation also writes "Profile response: ",
    // and without clearing, that older record would satisfy the unlink row.
    environment_.log().clear();
    row.message->handleResponseDictionary(ValueDictionary{{"status", Value(0)}});
    EXPECT_TRUE(anyRecordContains(row.line)) << row.message->className();
  }
}

TEST_F(ResponseLogTest, ProfileSubclassesLogTheirLineAndThenTheBaseLine) {
  HVXProfileValidateHandleMessage message;
  message.handleResponseDictionary(ValueDictionary{});
  const auto records = environment_.log().records();
  // The record count stands for "not found". Each index is set only while it still has that value,
  // so it keeps the first match and later ones do not move it.
  size_t own = records.size(), base = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].text.find("Validate handles query response:") != std::string::npos && own == records.size()) own = i;
    if (records[i].text.find("Profile response:") != std::string::npos && base == records.size()) base = i;
  }
  // Both must be ASSERTs in effect for what follows: an index equal to the count would read past
  // the end of the records below.
  ASSERT_LT(own, records.size());
  ASSERT_LT(base, records.size());
  // The subclass line has to come before the one of the base class, even for an empty response.
  EXPECT_LT(own, base);
  EXPECT_EQ(records[own].family, hvx::LogFamily::Registration);
}

TEST_F(ResponseLogTest, CredentialCheckLogsNothing) {
  HVXValidateCredentialsMessage message;
  // The response holds a key this class does read, so the empty log is not merely due to there
  // being nothing to handle.
  message.handleResponseDictionary(ValueDictionary{{"user-id", Value("P:1")}});
  EXPECT_TRUE(environment_.log().records().empty());
}

TEST_F(ResponseLogTest, SignInResponseIsLoggedWithoutTheToken) {
  HVXProfileAuthenticationMessage message;
  message.handleResponseDictionary(ValueDictionary{{"auth-token", Value(kToken)}, {"profile-id", Value("P:1")}});
  EXPECT_TRUE(anyRecordContains("Authentication response: "));
  // Stricter than truncation: not even the key name may appear.
  EXPECT_FALSE(anyRecordContains("auth-token")) << "the token's entry is left out entirely";
  EXPECT_FALSE(anyRecordContains("ABCDEF0123456789"));
}

TEST_F(ResponseLogTest, SecretsInResponsesAreTruncated) {
  HVXGetDependentRegistrationMessage message;
  // The secrets sit inside a dictionary within an array, so the shortening has to reach nested
  // values, not just the top level.
  message.handleResponseDictionary(ValueDictionary{
      {"registrations",
       Value(Value::Array{Value(ValueDictionary{{"push-token", Value(Data(32, 0xab))},
                                                {"uris", Value(Value::Array{Value("mailto:someone.long@example.com")})},
                                                {"device-name", Value("Kitchen")}})})},
  });
  EXPECT_TRUE(anyRecordContains("Get Dependent Registrations response: "));
  EXPECT_FALSE(anyRecordContains("someone.long@example.com"));
  EXPECT_FALSE(anyRecordContains("abababababab"));
  // The 32 bytes of ab shrink to their count and the first two bytes, abab. The search above for
  // six bytes in a row would find a longer excerpt.
  EXPECT_TRUE(anyRecordContains("<32 bytes: abab...>"));
  EXPECT_TRUE(anyRecordContains("\"Kitchen\"")) << "plain values stay readable";
}

TEST_F(ResponseLogTest, SignInBodyIsNeverLoggable) {
  HVXProfileAuthenticationMessage message;
  // Asked before a password is set, so the answer must not depend on what the message holds.
  EXPECT_FALSE(message.payloadCanBeLogged());
  message.setPassword(hvx::SensitiveString("correct horse battery"));
  // The description is another way into a log, so the password must be absent there as well.
  EXPECT_EQ(message.description().find("correct horse"), std::string::npos);
}

}  // namespace
