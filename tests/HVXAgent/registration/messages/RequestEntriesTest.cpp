// Entries that are missing, silent or converted: what the request leaves out and what it warns.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "MessageTestSupport.h"

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

// The environment supplies a known language, profile version and topic, and its log collects the
// warnings that the tests look for.
class RequestEntriesTest : public ::testing::Test {
 protected:
  // The default token is valid hex, so it can be turned into the two bytes 0x0A and 0x0B for the
  // push form. Tests pass another token to make that conversion fail.
  std::shared_ptr<HVXProfileValidateHandleMessage> profileRequest(const char* token = "0A0B") {
    auto m = std::make_shared<HVXProfileValidateHandleMessage>();
    m->setProfileID("P:1");
    m->setAuthToken(hvx::SensitiveString(token));
    m->setKsAuthID("t:1");
    return m;
  }

  hvx::test::MessageEnvironment environment_;
};

TEST_F(RequestEntriesTest, PushFormCarriesTheTokenBytesAndTheVersionNumber) {
  const ValueDictionary push = *profileRequest()->additionalMessageHeadersForOutgoingPush();
  // Comparing the whole dictionary also catches an entry that should not be there. The 2 under
  // "xp" is the built-in profile version.
  EXPECT_EQ(Value(push), Value(ValueDictionary{{"vp", Value("P:1")},
                                               {"va", Value(Data{0x0a, 0x0b})},
                                               {"x-ks-client-id", Value("t:1")},
                                               {"xp", Value(2)}}));
  EXPECT_EQ(push.find("va")->kind(), Value::Kind::Data) << "bytes, not the token's text";
}

TEST_F(RequestEntriesTest, WithoutAProfileVersionXpIsLeftOutWithTheWarning) {
  // Takes the version away for this test only; the environment resets it on both sides. The push
  // form and the HTTP headers name the same version differently, so each logs a warning with its
  // own key.
  hvx::setProfileVersionNumberForTesting(std::nullopt);
  auto message = profileRequest();
  const ValueDictionary push = *message->additionalMessageHeadersForOutgoingPush();
  EXPECT_FALSE(push.contains("xp"));
  EXPECT_TRUE(environment_.logged("Warning, missing xp to add to profileInfo"));
  EXPECT_FALSE(message->additionalMessageHeaders()->contains("x-protocol-version"));
  EXPECT_TRUE(environment_.logged("Warning, missing x-protocol-version to add to profileInfo"));
}

// The push form needs bytes, so text that cannot be decoded counts as missing there. The HTTP
// header takes the token as it stands and is unaffected.
TEST_F(RequestEntriesTest, ATokenThatIsNotHexLeavesVaOutWithTheWarning) {
  auto message = profileRequest("not hex");
  const ValueDictionary push = *message->additionalMessageHeadersForOutgoingPush();
  EXPECT_FALSE(push.contains("va"));
  EXPECT_TRUE(environment_.logged("Warning, missing va to add to profileInfo"));
  EXPECT_EQ(message->additionalMessageHeaders()->at("x-vc-auth-token"), "not hex") << "HTTP sends the text";
}

// Nothing is set on the message, so the protocol version is the one header left. The three profile
// headers each log a warning, while the push token is optional and is left out quietly.
TEST_F(RequestEntriesTest, MissingProfileHeadersWarnUnderProfileInfo) {
  auto message = std::make_shared<HVXProfileUnlinkHandleMessage>();
  EXPECT_EQ(message->additionalMessageHeaders(), (HVXHTTPHeaders{{"x-protocol-version", "2"}}))
      << "no push token: x-push-token is silent";
  for (const char* key : {"x-vc-profile-id", "x-vc-auth-token", "x-ks-client-id"}) {
    EXPECT_TRUE(environment_.logged(std::string("Warning, missing ") + key + " to add to profileInfo")) << key;
  }
  EXPECT_FALSE(environment_.logged("Warning, missing x-push-token"));
}

TEST_F(RequestEntriesTest, MissingBodyEntriesWarnUnderDictionary) {
  auto message = std::make_shared<HVXProfileLinkHandleMessage>();
  // The body is still present, but empty: missing entries are reported in the log and do not stop
  // the body from being built.
  EXPECT_EQ(Value(*message->messageBody()), Value(ValueDictionary{}));
  EXPECT_TRUE(environment_.logged("Warning, missing uri to add to dictionary"));
  EXPECT_TRUE(environment_.logged("Warning, missing authentication-data to add to dictionary"));
}

TEST_F(RequestEntriesTest, RegisterBodyLeavesOptionalEntriesOutSilently) {
  auto message = std::make_shared<HVXRegistrationMessage>();
  // An empty list is a set value, unlike no list, so the "services" entry must survive.
  message->setServices(Value::Array{});
  message->setHardwareVersion("HW1");
  message->setOsVersion("12");
  message->setSoftwareVersion("A1");
  const ValueDictionary body = *message->messageBody();
  EXPECT_FALSE(body.contains("private-device-data"));
  EXPECT_FALSE(body.contains("device-name"));
  EXPECT_TRUE(body.contains("services")) << "an empty list (a hard deregistration) is still sent";
  EXPECT_FALSE(environment_.logged("Warning, missing"));

  // The log keeps growing, so the check that nothing was warned about has to come before this.
  // Clearing a required entry then produces the warning that the optional ones did not.
  message->setHardwareVersion(std::nullopt);
  EXPECT_FALSE(message->messageBody()->contains("hardware-version"));
  EXPECT_TRUE(environment_.logged("Warning, missing hardware-version to add to dictionary"));
}

TEST_F(RequestEntriesTest, RegisterBodyCarriesTheLanguageOfTheMomentItIsBuilt) {
  auto message = std::make_shared<HVXRegistrationMessage>();
  EXPECT_EQ(Value(*message->messageBody()).get<std::string>("language"), "de-CH");
  // The same message is asked again, so a stored language would show up as "de-CH". LANGUAGE may
  // hold a list: the first entry of "fr_FR:de" is taken and its underscore becomes a hyphen,
  // giving "fr-FR".
  hvx::test::ScopedEnvironment french("LANGUAGE", std::string("fr_FR:de"));
  EXPECT_EQ(Value(*message->messageBody()).get<std::string>("language"), "fr-FR");
}

// The outer key is sent even when the dictionary inside it is empty. A missing user ID is warned
// about under the inner dictionary's name, whereas a missing signature or token is silent. The
// push certificate is a header, and its warning uses the outer name.
TEST_F(RequestEntriesTest, ValidateCredentialsBodyIsOneKeyThatAlwaysTriesUserID) {
  auto message = std::make_shared<HVXValidateCredentialsMessage>();
  const ValueDictionary body = *message->messageBody();
  EXPECT_EQ(Value(body), Value(ValueDictionary{{"authentication-data", Value(ValueDictionary{})}}));
  EXPECT_TRUE(environment_.logged("Warning, missing user-id to add to innerDictionary"));
  EXPECT_FALSE(environment_.logged("Warning, missing sig"));
  EXPECT_FALSE(environment_.logged("Warning, missing auth-token"));
  EXPECT_FALSE(message->additionalMessageHeaders()->contains("x-push-cert"));
  EXPECT_TRUE(environment_.logged("Warning, missing x-push-cert to add to dictionary"));
}

// The realm is appended to "id-authenticate-", so "ks-id" gives "id-authenticate-ks-id". Clearing
// the realm must also clear the key, not leave the bare prefix.
TEST_F(RequestEntriesTest, AuthenticateBagKeyFollowsTheRealm) {
  HVXAuthenticateMessage message;
  message.setRealm("ks-id");
  EXPECT_EQ(message.bagKey(), "id-authenticate-ks-id");
  message.setRealm("phone-number");
  EXPECT_EQ(message.bagKey(), "id-authenticate-phone-number");
  message.setRealm(std::nullopt);
  EXPECT_EQ(message.bagKey(), std::nullopt) << "no realm: no bag key to look up";
}

// The built-in profile version is available here, yet the header is still missing: this message
// does not fall back on it.
TEST_F(RequestEntriesTest, AuthenticateHeadersWarnOnlyForTheProtocolVersion) {
  HVXAuthenticateMessage message;
  EXPECT_EQ(message.additionalMessageHeaders(), HVXHTTPHeaders{});
  EXPECT_TRUE(environment_.logged("Warning, missing x-protocol-version to add to dictionary"));
  EXPECT_FALSE(environment_.logged("Warning, missing x-ks-client-id"));
}

// With two topics the second is chosen, for the profile message and the dependent registration
// message alike. An empty list gives no topic and logs the reason; the environment's destructor
// restores the settings.
TEST_F(RequestEntriesTest, TopicComesFromTheLastConferencePushTopic) {
  hvx::setConferenceSettings(
      ValueDictionary{{"PushTopics", Value(Value::Array{Value("com.example.first"), Value("com.example.last")})}});
  EXPECT_EQ(HVXProfileGetDefaultInvitationContext().topic(), "com.example.last");
  EXPECT_EQ(HVXGetDependentRegistrationMessage().topic(), "com.example.last");
  hvx::setConferenceSettings(ValueDictionary{{"PushTopics", Value(Value::Array{})}});
  EXPECT_EQ(HVXAuthenticateMessage().topic(), std::nullopt);
  EXPECT_TRUE(environment_.logged("No push topic in the conference settings"));
}

TEST_F(RequestEntriesTest, ACopyCarriesRequestAndResponseProperties) {
  auto original = std::make_shared<HVXProfileValidateHandleMessage>();
  original->setURI("mailto:a@example.com");
  original->setDeviceName("Kitchen");
  original->setProfileID("P:1");
  original->setAuthToken(hvx::SensitiveString("0A"));
  original->setTimeout(5);
  // The value is a shared pointer, so comparing pointers later tells a shared object from a
  // duplicated one.
  original->setUserInfo(HVXMessageUserInfo{{"info", std::make_shared<int>(7)}});
  int completions = 0;
  original->setCompletionBlock([&](auto&&...) { ++completions; });
  // Filled in before the copy is made, so the copy has response properties to carry as well as
  // request ones.
  original->handleResponseDictionary(ValueDictionary{{"vetting-status", Value(5051)},
                                                     {"alert", Value(ValueDictionary{{"title", Value("t")}})}});

  std::shared_ptr<HVXBaseMessage> copy = original->copy();
  // copy() returns the base type; the cast succeeds only if the copy kept the derived class.
  auto typed = std::dynamic_pointer_cast<HVXProfileValidateHandleMessage>(copy);
  ASSERT_NE(typed, nullptr) << "the copy is of the same class";
  EXPECT_NE(typed, original);
  EXPECT_EQ(typed->URI(), "mailto:a@example.com");
  EXPECT_EQ(typed->deviceName(), "Kitchen");
  EXPECT_EQ(typed->profileID(), "P:1");
  EXPECT_EQ(typed->authToken()->value(), "0A");
  EXPECT_EQ(typed->timeout(), 5);
  EXPECT_EQ(typed->topic(), original->topic());
  EXPECT_EQ(typed->responseVettingStatus(), 5051);
  EXPECT_EQ(typed->responseAlertInfo(), original->responseAlertInfo());
  EXPECT_EQ(std::any_cast<std::shared_ptr<int>>(typed->userInfo()->at("info")),
            std::any_cast<std::shared_ptr<int>>(original->userInfo()->at("info")))
      << "user info objects are shared, not duplicated";
  // Calling the copy's block raises the counter captured by the original, which shows that the
  // completion was carried over.
  typed->completionBlock()(copy, std::nullopt, 0, std::nullopt);
  EXPECT_EQ(completions, 1);
}

// Null keys are enough because nothing is signed here; only the user IDs and services are
// compared.
TEST_F(RequestEntriesTest, ACopyOfASignedRequestKeepsItsUsers) {
  HVXRegistrationMessage original;
  original.addAuthUserIDCertificatePrivateKeyPublicKey("D:1", Data{1}, nullptr, nullptr);
  original.addAuthUserIDCertificatePrivateKeyPublicKey("P:2", Data{2}, nullptr, nullptr);
  original.setServices(Value::Array{Value("s")});
  auto copy = std::dynamic_pointer_cast<HVXRegistrationMessage>(original.copy());
  ASSERT_NE(copy, nullptr);
  // Fatal, because the next line reads the second entry. Finding "P:2" there also shows that the
  // order of adding is kept.
  ASSERT_EQ(copy->authUsers().size(), 2u);
  EXPECT_EQ(copy->authUsers()[1].userID, "P:2");
  EXPECT_EQ(copy->services(), original.services());
}

}  // namespace
