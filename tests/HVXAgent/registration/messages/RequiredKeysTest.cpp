// What each class needs before it can be sent, and the names it reports when something lacks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXRegistrationMessages.h"
#include "MessageTestSupport.h"

namespace {

using hvx::Data;
using hvx::Value;
using hvx::ValueDictionary;

// One message state and the verdict expected for it. The factory is called anew by each of the two
// tests, so neither sees a message the other has used.
struct RequiredCase {
  const char* name;
  std::function<std::shared_ptr<HVXBaseMessage>()> make;
  bool sendable;
  // Compared as a whole, order included. The names are those the check reports, which are not
  // always body keys: a missing user is "user-name" here, although the body key is "username".
  std::vector<std::string> missing;
  // With nullptr the log is not looked at.
  const char* warning;  // logged when not sendable (nullptr: none expected)
};

void PrintTo(const RequiredCase& row, std::ostream* out) { *out << row.name; }

// Fills all body keys, so that only the token or the profile ID can be lacking. Passing nullopt
// leaves the token unset, while "" sets an empty one; the rows expect both to count as missing.
std::shared_ptr<HVXProfileValidateHandleMessage> vettingRequest(std::optional<std::string> token,
                                                                std::optional<std::string> profileID) {
  auto m = std::make_shared<HVXProfileValidateHandleMessage>();
  if (token) m->setAuthToken(hvx::SensitiveString(*token));
  m->setProfileID(std::move(profileID));
  m->setURI("mailto:a@example.com");
  m->setPushToken(Data{1});
  m->setDeviceName("Kitchen");
  return m;
}

// Sets no profile ID or auth token, so the row with both arguments given shows that sign-in does
// not ask for them, unlike the other profile requests.
std::shared_ptr<HVXProfileAuthenticationMessage> signIn(std::optional<std::string> user,
                                                        std::optional<std::string> password) {
  auto m = std::make_shared<HVXProfileAuthenticationMessage>();
  m->setUsername(std::move(user));
  if (password) m->setPassword(hvx::SensitiveString(*password));
  return m;
}

// Leaves services, versions and all other body values unset. The row with both arguments given is
// still sendable, so the check covers the certificate and token, not the body.
std::shared_ptr<HVXRegistrationMessage> registration(std::optional<Data> certificate, std::optional<Data> token) {
  auto m = std::make_shared<HVXRegistrationMessage>();
  m->setPushCertificate(std::move(certificate));
  m->setPushToken(std::move(token));
  return m;
}

// The profile rows fix an order: with token and profile ID both absent, only "auth token" is
// reported, so the check stops at the first of these. Missing body keys, by contrast, are listed
// together.
std::vector<RequiredCase> cases() {
  return {
      {"ProfileWithoutToken", [] { return vettingRequest(std::nullopt, "P:1"); }, false, {"auth token"}, "No auth token"},
      {"ProfileWithEmptyToken", [] { return vettingRequest("", "P:1"); }, false, {"auth token"}, "No auth token"},
      {"ProfileWithoutEither", [] { return vettingRequest(std::nullopt, std::nullopt); }, false, {"auth token"},
       "No auth token"},
      {"ProfileWithTokenButNoProfileID", [] { return vettingRequest("0A", std::nullopt); }, false, {"profile-id"},
       "No profile ID"},
      {"ProfileWithEmptyProfileID", [] { return vettingRequest("0A", ""); }, false, {"profile-id"}, "No profile ID"},
      {"ProfileComplete", [] { return vettingRequest("0A", "P:1"); }, true, {}, nullptr},
      {"ProfileMissingBodyKey",
       [] {
         // Token and profile ID are present, so the check gets as far as the body and reports the
         // key by its body name.
         auto m = vettingRequest("0A", "P:1");
         m->setDeviceName(std::nullopt);
         return m;
       },
       false, {"device-name"}, nullptr},
      {"InvitationContextMissingBoth",
       [] {
         // Both absent keys must be listed, in the order requiredKeys() gives them.
         auto m = std::make_shared<HVXProfileValidateInvitationContext>();
         m->setAuthToken(hvx::SensitiveString("0A"));
         m->setProfileID("P:1");
         return m;
       },
       false, {"base-phone-number", "region-id"}, nullptr},
      {"SignInWithoutUser", [] { return signIn(std::nullopt, "pw"); }, false, {"user-name"}, "No username"},
      {"SignInWithEmptyUser", [] { return signIn("", "pw"); }, false, {"user-name"}, "No username"},
      {"SignInWithoutPassword", [] { return signIn("a@example.com", std::nullopt); }, false, {"password"},
       "No password"},
      {"SignInNeedsNoProfileOrToken", [] { return signIn("a@example.com", "pw"); }, true, {}, nullptr},
      {"RegistrationWithoutCertificate", [] { return registration(std::nullopt, Data{1}); }, false, {"push cert"},
       "Missing push certificate"},
      {"RegistrationWithEmptyCertificate", [] { return registration(Data{}, Data{1}); }, false, {"push cert"},
       "Missing push certificate"},
      {"RegistrationWithoutToken", [] { return registration(Data{1}, std::nullopt); }, false, {"push token"},
       "Missing push token"},
      {"RegistrationDoesNotCheckItsBody", [] { return registration(Data{1}, Data{2}); }, true, {}, nullptr},
      {"HardDeregistrationNeedsOnlyTheToken",
       [] {
         auto m = registration(std::nullopt, Data{1});
         // The flag lifts the need for a certificate: without it, this same message would report
         // "push cert".
         m->setIsHardDeregistration(true);
         return m;
       },
       true, {}, nullptr},
      {"HardDeregistrationStillNeedsTheToken",
       [] {
         // The flag does not lift the need for the token. The certificate is absent too, but must
         // not be reported.
         auto m = registration(std::nullopt, std::nullopt);
         m->setIsHardDeregistration(true);
         return m;
       },
       false, {"push token"}, "Missing push token"},
      {"AuthenticateMissingTwo",
       [] {
         auto m = std::make_shared<HVXAuthenticateMessage>();
         // An empty dictionary counts as present, so authentication-data is not in the expected
         // list; an empty token or user name, in contrast, counts as missing.
         m->setAuthenticationInfo(ValueDictionary{});
         return m;
       },
       false, {"csr", "realm-user-id"}, nullptr},
      {"ValidateCredentialsNeedsNothing", [] { return std::make_shared<HVXValidateCredentialsMessage>(); }, true, {},
       nullptr},
      {"GetHandlesNeedsNothing", [] { return std::make_shared<HVXProfileGetHandlesMessage>(); }, true, {}, nullptr},
      {"DependentRegistrationsNeedNothing", [] { return std::make_shared<HVXGetDependentRegistrationMessage>(); },
       true, {}, nullptr},
  };
}

class RequiredKeysTest : public ::testing::TestWithParam<RequiredCase> {
 protected:
  hvx::test::MessageEnvironment environment_;
};

TEST_P(RequiredKeysTest, ReportsWhatIsMissing) {
  const RequiredCase& row = GetParam();
  // Starts empty, so a sendable row also checks that nothing is added to the list.
  std::vector<std::string> missing;
  EXPECT_EQ(row.make()->hasRequiredKeys(&missing), row.sendable);
  EXPECT_EQ(missing, row.missing);
  if (row.warning) {
    EXPECT_TRUE(environment_.logged(row.warning));
  }
}

// The list is optional for callers: with a null pointer the answer must be the same and nothing
// may be written through it.
TEST_P(RequiredKeysTest, AnswersWithoutAPlaceForTheList) {
  EXPECT_EQ(GetParam().make()->hasRequiredKeys(nullptr), GetParam().sendable);
}

INSTANTIATE_TEST_SUITE_P(EveryClass, RequiredKeysTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<RequiredCase>& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
