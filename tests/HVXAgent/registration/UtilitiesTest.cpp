/*
 * Checks the registration helper functions: the tables between errors, texts and failure reasons,
 * the names and realms of services, the auth ID, the clearing of tokens and the event notice. The
 * tests run against a RegistrationEnvironment, whose password manager records its requests and
 * whose credential store supplies the client identifier. The event notice works through
 * replaceable hooks, so its test sees what would be shown or played.
 */
#include <gtest/gtest.h>

#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXRegistrationUtilities.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/registration/RegistrationTestSupport.h"

namespace {

using registration_test::bytes;

class UtilitiesTest : public ::testing::Test {
 protected:
  // The hooks installed by the event notice test capture that test's local variables by reference,
  // so they must not stay installed once the test body has returned.
  void TearDown() override { hvx::registration::setRegistrationEventNoticeHooks({}); }

  platform::TestEngine engine_;
  registration_test::RegistrationEnvironment env_;
};

TEST_F(UtilitiesTest, ErrorTextsAndReasons) {
  struct Case {
    int64_t error;
    const char* text;
    int32_t reason;
  };
  const Case cases[] = {
      {-2, "unknown error", 0},      {-1, "no error", -1},         {0, "registration cancelled", 14},
      {7, "server not found", 4},    {8, "server not available", 4}, {14, "no push token", 6},
      {22, "temporarily blocked", 13}, {28, "bad invitation context", 16}, {29, "Unknown", 0},
      {30, "rate limit error", 18},  {32, "no aliases set", 21},   {33, "Unknown", 0},
      {-3, "Unknown", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVXStringFromRegistrationError(c.error), c.text) << c.error;
    EXPECT_EQ(HVXRegistrationFailureReasonFromError(c.error), c.reason) << c.error;
  }
  // The way back is a table of its own, with -2 for reasons that have no error, such as 7 and 22.
  // It need not undo the first one: error 30 gives reason 18, but reason 18 gives error 15.
  const std::pair<int32_t, int64_t> reasons[] = {{-1, -1}, {0, -2}, {1, 16}, {4, 8}, {7, -2}, {8, 3},
                                                 {16, 28}, {18, 15}, {19, 26}, {21, 32}, {22, -2}, {-2, -2}};
  for (const auto& [reason, error] : reasons) EXPECT_EQ(HVXRegistrationErrorFromFailureReason(reason), error) << reason;
  // Errors 7 and 8 share reason 4, which maps back to 8, so a round trip starting at 7 ends at 8.
  EXPECT_EQ(HVXRegistrationErrorFromFailureReason(HVXRegistrationFailureReasonFromError(7)), 8);
}

TEST_F(UtilitiesTest, ServiceTypeNamesAndRealms) {
  EXPECT_EQ(HVXRegistrationCapabilityTypeForServiceType("Qalmo"), "Messenger");
  EXPECT_EQ(HVXRegistrationCapabilityTypeForServiceType("Pellux"), "Invitation");
  EXPECT_EQ(HVXRegistrationCapabilityTypeForServiceType("Calling"), "Invitation");
  // The multiplex name gives the shorter name without its last part, while a name with no mapping,
  // such as "Other", comes back unchanged.
  EXPECT_EQ(HVXRegistrationCapabilityTypeForServiceType("com.vexlo.private.ferrix.multiplex1"), "com.vexlo.private.ferrix");
  EXPECT_EQ(HVXRegistrationCapabilityTypeForServiceType("Other"), "Other");
  EXPECT_EQ(HVXRegistrationServiceIdentifierForServiceType("Qalmo"), "com.vexlo.torvik");
  EXPECT_EQ(HVXRegistrationServiceIdentifierForServiceType("Pellux"), "com.vexlo.qvt");
  EXPECT_EQ(HVXRegistrationServiceIdentifierForServiceType("Calling"), "com.vexlo.private.kq");
  EXPECT_EQ(HVXRegistrationServiceIdentifierForServiceType("Other"), "Other");
  EXPECT_EQ(HVXRegistrationRealmForRegistrationType(1), "ks-id");
  EXPECT_EQ(HVXRegistrationRealmForRegistrationType(0), "phone-number");
  EXPECT_EQ(HVXRegistrationRealmForRegistrationType(2), std::nullopt);
}

TEST_F(UtilitiesTest, AuthIDIsTheClientIdentifierOrThePushTokenDigest) {
  auto record = HVXVexloRegistration::init();
  EXPECT_EQ(HVXRegistrationCopyAuthID(record), std::nullopt) << "neither: no shared ID";
  record->setPushToken(hvx::Data{});
  EXPECT_EQ(HVXRegistrationCopyAuthID(record), std::nullopt) << "an empty token is no token";
  record->setPushToken(bytes("abc"));
  // With no client identifier stored, the ID is "t:" followed by a digest of the push token in
  // uppercase hex.
  EXPECT_EQ(HVXRegistrationCopyAuthID(record), "t:A9993E364706816ABA3E25717850C26C9CD0D89D");
  // Once stored, the client identifier takes precedence over the push token, and a record without
  // a token gets an ID too.
  env_.putItem("VexloIDClientIdentifier", "", bytes("client-id-1"));
  EXPECT_EQ(HVXRegistrationCopyClientIdentifierFromKeychain(), "client-id-1");
  EXPECT_EQ(HVXRegistrationCopyAuthID(record), "client-id-1");
  EXPECT_EQ(HVXRegistrationCopyAuthID(HVXVexloRegistration::init()), "client-id-1");
}

TEST_F(UtilitiesTest, ClearingAPhoneNumberTokenRemovesTheSignatureAndAsksThePasswordManager) {
  auto record = HVXVexloRegistration::init();
  record->setMainID(std::string("tel:+15550109999"));
  record->setServiceType(std::string("Pellux"));
  record->setAuthenticationToken(hvx::SensitiveString("sig"));
  // Setting the token on this phone-number record stored it as the SMS signature, which gives the
  // clearing below something to remove.
  ASSERT_EQ(env_.keychain()->smsSignatureAndMainID(nullptr), "sig");
  HVXRegistrationClearAuthenticationToken(record);
  EXPECT_EQ(env_.keychain()->smsSignatureAndMainID(nullptr), std::nullopt);
  // A phone-number record sends one request that does not wait. It carries no token, and the
  // username has lost its "tel:" prefix.
  ASSERT_EQ(env_.passwords().sets.size(), 1u);
  EXPECT_EQ(env_.passwords().sets[0].username, "+15550109999");
  EXPECT_EQ(env_.passwords().sets[0].token, std::nullopt);
  EXPECT_FALSE(env_.passwords().sets[0].waited);
  EXPECT_TRUE(env_.logged("Successfully removed account auth token"));
  // A null record is accepted and sends nothing, so the count stays at 1.
  HVXRegistrationClearAuthenticationToken(nullptr);
  EXPECT_EQ(env_.passwords().sets.size(), 1u);
}

TEST_F(UtilitiesTest, ClearingAnAccountTokenWaitsAndThenAsksAgain) {
  auto record = HVXVexloRegistration::init();
  record->setRegistrationType(1);
  record->setMainID(std::string("Someone@Example.com"));
  HVXRegistrationClearAuthenticationToken(record);
  // An account record sends two requests, first one that waits and then one that does not, even
  // though the fake reports success for the first. The username is sent in lower case.
  ASSERT_EQ(env_.passwords().sets.size(), 2u);
  EXPECT_TRUE(env_.passwords().sets[0].waited);
  EXPECT_FALSE(env_.passwords().sets[1].waited);
  EXPECT_EQ(env_.passwords().sets[1].username, "someone@example.com");
}

TEST_F(UtilitiesTest, EventNoticeFollowsForceAndPreferences) {
  std::vector<std::string> shown;
  std::vector<int32_t> played;
  bool notifySMS = false;
  bool notifySounds = false;
  hvx::registration::RegistrationEventNoticeHooks hooks;
  hooks.domainBool = [&](std::string_view domain, std::string_view key) {
    EXPECT_EQ(domain, "com.vexlo.conference");
    // The two preferences are captured by reference, so changing the locals further down changes
    // what the next event reads without installing the hooks again.
    return key == "NotifySMS" ? notifySMS : key == "NotifySounds" ? notifySounds : false;
  };
  hooks.postUserNotification = [&](const std::string& id, const std::string& title, const std::string& message,
                                   const std::string& button) { shown.push_back(id + "|" + title + "|" + message + "|" + button); };
  hooks.playSystemSound = [&](int32_t sound) { played.push_back(sound); };
  hvx::registration::setRegistrationEventNoticeHooks(hooks);

  // Without force and with NotifySMS off, the event is written to the log and nothing is shown.
  HVXRegistrationLogEvent(false, "Title", "Message", 1);
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(env_.logged("Title - Message"));
  // Force shows the notice whatever NotifySMS says, but it does not turn the sound on.
  HVXRegistrationLogEvent(true, "Title", "Message", 1);
  EXPECT_EQ(shown, (std::vector<std::string>{"Registration|Title|Message|OK"}));
  EXPECT_TRUE(played.empty()) << "no sound without internal build or NotifySounds";
  notifySMS = true;
  notifySounds = true;
  HVXRegistrationLogEvent(false, "T", "M", 5);
  HVXRegistrationLogEvent(false, "T", "M", 0);
  // One forced notice and two allowed by NotifySMS make three. Sound 0 plays nothing, so 5 is the
  // one sound recorded.
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_EQ(played, (std::vector<int32_t>{5}));
}

}  // namespace
