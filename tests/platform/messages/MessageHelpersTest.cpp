// The helpers the requests call: preferred language, conference push topic, profile version,
// the fake push identity, and the bases' own behaviour.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/messages/PXHVXMessage.h"
#include "platform/messages/PXProfileVersionNumber.h"
#include "platform/messages/QLConferenceSettings.h"
#include "platform/messages/QLCurrentPreferredLanguage.h"
#include "platform/messages/fake/FakePushIdentity.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// A codeset or modifier after the name is dropped, and case is normalised: EN_gb becomes en-GB. A
// region may be two letters or three digits, as in es_419. No tag comes back for C and POSIX, for
// an empty name, for a digit in the language, for a three-letter region, or for a name already
// written with a hyphen.
TEST(LanguageTagTest, ConvertsLocaleNames) {
  const struct {
    const char* locale;
    std::optional<std::string> tag;
  } rows[] = {
      {"en_US.UTF-8", "en-US"}, {"de_CH.UTF-8@euro", "de-CH"}, {"fr", "fr"},        {"es_419", "es-419"},
      {"EN_gb", "en-GB"},       {"ast_ES", "ast-ES"},          {"C", std::nullopt}, {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},  {"", std::nullopt},            {"e1_US", std::nullopt},
      {"en_USA", std::nullopt}, {"en-US", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(hvx::languageTagFromLocaleName(row.locale), row.tag) << row.locale;
}

// Clears the four locale variables for the length of a test and puts them back afterwards, so the
// result does not depend on the environment the tests are started in.
class PreferredLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      // Copied into a string before the unset, since the pointer from getenv may not survive a
      // change to the environment.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      ::unsetenv(name);
      // The unset before this covers a variable that the test set but that was absent at the
      // start.
      if (auto found = saved_.find(name); found != saved_.end()) ::setenv(name, found->second.c_str(), 1);
    }
  }
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> saved_;
};

// Variables set earlier stay set, so the later steps show a new one overriding those below it:
// LC_MESSAGES over LANG, then LC_ALL, then LANGUAGE. A value with no tag, such as C.UTF-8, leaves
// the fallback en.
TEST_F(PreferredLanguageTest, FollowsThePrecedenceOfTheLocaleVariables) {
  EXPECT_EQ(QLCurrentPreferredLanguage(), "en") << "nothing set";
  ::setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(QLCurrentPreferredLanguage(), "en");
  ::setenv("LANG", "it_IT.UTF-8", 1);
  EXPECT_EQ(QLCurrentPreferredLanguage(), "it-IT");
  ::setenv("LC_MESSAGES", "pt_BR", 1);
  EXPECT_EQ(QLCurrentPreferredLanguage(), "pt-BR");
  ::setenv("LC_ALL", "nl_NL", 1);
  EXPECT_EQ(QLCurrentPreferredLanguage(), "nl-NL");
  ::setenv("LANGUAGE", "C:sv_SE:da", 1);
  EXPECT_EQ(QLCurrentPreferredLanguage(), "sv-SE") << "first usable entry of the list";
}

TEST(ConferenceSettingsTest, BuiltInTopicsAndReplacement) {
  // The settings outlive a single test; nullopt puts the built-in ones back, here and again at the
  // end for whatever runs next.
  hvx::setConferenceSettings(std::nullopt);
  EXPECT_EQ(hvx::conferencePushTopic(), "com.vexlo.private.conference.registration");
  // The topic is taken from the last entry. Here that is the number 7, and the earlier string is
  // not used in its place.
  hvx::setConferenceSettings(ValueDictionary{{"PushTopics", Value(Value::Array{Value("a"), Value(7)})}});
  EXPECT_EQ(hvx::conferencePushTopic(), std::nullopt) << "a last entry that is not a string";
  hvx::setConferenceSettings(ValueDictionary{{"PushTopics", Value("a")}});
  EXPECT_EQ(hvx::conferencePushTopic(), std::nullopt);
  hvx::setConferenceSettings(std::nullopt);
  EXPECT_TRUE(QLGetConferenceSettings().contains("PushTopics"));
}

TEST(ProfileVersionTest, AvailableUnlessATestSaysOtherwise) {
  EXPECT_EQ(PXProfileVersionNumber(), 2);
  // Passing nullopt simulates an unavailable version and is not the same as a reset, which brings
  // back 2.
  hvx::setProfileVersionNumberForTesting(std::nullopt);
  EXPECT_EQ(PXProfileVersionNumber(), std::nullopt);
  hvx::resetProfileVersionNumberForTesting();
  EXPECT_EQ(PXProfileVersionNumber(), 2);
}

TEST(FakePushIdentityTest, IsAValidSelfSignedCertificateForItsKey) {
  std::shared_ptr<const hvx::FakePushIdentity> identity = hvx::FakePushIdentity::generate();
  ASSERT_NE(identity, nullptr);
  const unsigned char* der = identity->certificate().data();
  // d2i_X509 moves der past the bytes it parsed, so comparing it with the end of the buffer
  // detects trailing data. The caller owns the result and frees it below.
  X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(identity->certificate().size()));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(der, identity->certificate().data() + identity->certificate().size()) << "nothing after the DER";
  EXPECT_EQ(X509_verify(certificate, identity->publicKey().get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate), identity->privateKey().get()), 1);
  char name[128];
  X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  EXPECT_STREQ(name, "/CN=halvix fake push identity");
  X509_free(certificate);
  EXPECT_NE(hvx::FakePushIdentity::generate()->certificate(), identity->certificate()) << "a new key each time";
}

// A base message whose body a test sets.
class BodyMessage : public HVXBaseMessage {
 public:
  std::vector<std::string> requiredKeys() const override { return {"a", "b", "c"}; }
  std::optional<ValueDictionary> messageBody() const override { return body; }
  std::optional<ValueDictionary> body;
};

TEST(BaseMessageTest, RequiredKeysMustBeInTheBody) {
  BodyMessage message;
  std::vector<std::string> missing;
  EXPECT_FALSE(message.hasRequiredKeys(&missing));
  EXPECT_EQ(missing, (std::vector<std::string>{"a", "b", "c"})) << "no body at all";
  message.body = ValueDictionary{{"b", Value(1)}};
  // missing still holds a, b and c from the check above; the new result must replace them, not add
  // to them.
  EXPECT_FALSE(message.hasRequiredKeys(&missing));
  EXPECT_EQ(missing, (std::vector<std::string>{"a", "c"}));
  // An empty string and an empty array count as present: the check looks at keys, not at what they
  // hold.
  message.body = ValueDictionary{{"a", Value(1)}, {"b", Value("")}, {"c", Value(Value::Array{})}};
  missing.clear();
  EXPECT_TRUE(message.hasRequiredKeys(&missing));
  EXPECT_TRUE(missing.empty());
}

TEST(BaseMessageTest, DefaultsAndDescription) {
  HVXBaseMessage message;
  EXPECT_EQ(message.timeout(), HVXBaseMessage::kDefaultTimeout);
  EXPECT_FALSE(message.wantsResponse());
  EXPECT_FALSE(message.wantsBinaryPush());
  EXPECT_EQ(message.command(), 0);
  // The list of missing keys is optional: a caller that wants the answer alone passes null.
  EXPECT_TRUE(message.hasRequiredKeys(nullptr));
  message.setPushToken(hvx::Data(32, 0x11));
  message.setTopic("com.example.topic");
  // The push token set above is left out of the description.
  EXPECT_EQ(message.description(), "<HVXBaseMessage bag key: (null) topic: com.example.topic timeout: 30>");
}

TEST(SignedMessageBaseTest, ReadsTheAlertAndKeepsItsUsers) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  PXHVXMessage message;
  EXPECT_TRUE(message.wantsBagKey());
  EXPECT_TRUE(message.wantsSignature());
  EXPECT_TRUE(message.wantsManagedRetries());
  message.handleResponseDictionary(ValueDictionary{{"alert", Value(ValueDictionary{{"body", Value("b")}})}});
  EXPECT_EQ(message.responseAlertInfo(), (ValueDictionary{{"body", Value("b")}}));
  // A number is no alert, so it clears the one kept from the response before, and the log names
  // the type that was ignored.
  message.handleResponseDictionary(ValueDictionary{{"alert", Value(1)}});
  EXPECT_EQ(message.responseAlertInfo(), std::nullopt);
  EXPECT_TRUE(sink->containsText("Ignoring integer under \"alert\" of PXHVXMessage response"));
}

}  // namespace
