// The alerts of results 5029 and 5047: texts, buttons, the settings links, and what OK and
// Cancel open.
#include <string>
#include <vector>

#include "HVXAgent/authentication/AccountAuthenticationAlerts.h"
#include "tests/HVXAgent/authentication/CenterFixture.h"

namespace authentication_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using hvx::authentication::accountAuthenticationAlertForResultCode;

// One row of the table: the service and result code that lead to the alert, the button the user
// presses, and what must follow. opened is the complete list of links expected, so an empty list
// means that nothing may be opened.
struct AlertCase {
  const char* name;
  std::string serviceType;
  int64_t resultCode;
  QLUserNotificationResponse response;
  std::string identifier;
  std::string title;
  std::vector<std::string> opened;
};

TEST_F(CenterTest, AlertsOfTheAuthenticateAnswer) {
  const std::vector<AlertCase> cases = {
      {"5029, messaging, OK", "Qalmo", 5029, QLUserNotificationResponse::defaultButton, "account-not-authorized",
       "Qalmo Activation", {"settings:root=MESSAGES&path=REAUTHORIZE&authID=D%3A2002"}},
      {"5029, Pellux, OK", "Pellux", 5029, QLUserNotificationResponse::defaultButton, "account-not-authorized",
       "Pellux Activation", {"settings:root=PELLUX&path=REAUTHORIZE&authID=D%3A2002"}},
      {"5047, Pellux, OK", "Pellux", 5047, QLUserNotificationResponse::defaultButton, "new-password-needed",
       "Pellux Activation", {"settings:root=PELLUX&path=CHANGE_PASSWORD&vexloID=Someone%40Example.com"}},
      {"5047, calling is not Pellux", "Calling", 5047, QLUserNotificationResponse::defaultButton,
       "new-password-needed", "Qalmo Activation",
       {"settings:root=MESSAGES&path=CHANGE_PASSWORD&vexloID=Someone%40Example.com"}},
      {"5029, Cancel", "Qalmo", 5029, QLUserNotificationResponse::alternateButton, "account-not-authorized",
       "Qalmo Activation", {}},
      {"5047, dismissed", "Qalmo", 5047, QLUserNotificationResponse::cancelled, "new-password-needed",
       "Qalmo Activation", {}},
  };
  for (const AlertCase& c : cases) {
    SCOPED_TRACE(c.name);
    opener_->opened.clear();
    answerAlertsWith(c.response);
    const size_t before = alerts_->addedNotifications().size();
    Registration r = make({.serviceType = c.serviceType});
    center_->authenticateRegistration(r);
    passwords_->answerTokenFetch({});
    passwords_->answerPasswordFetch({.username = "someone@example.com", .password = hvx::SensitiveString("pw")});
    answerAuthenticate(c.resultCode, "D:2002", "secret-token-value");
    engine_.runReady();
    auto added = alerts_->addedNotifications();
    ASSERT_EQ(added.size(), before + 1);
    const std::shared_ptr<QLUserNotification>& alert = added.back();
    EXPECT_EQ(alert->identifier(), c.identifier);
    EXPECT_EQ(alert->title(), c.title);
    EXPECT_EQ(alert->message(), "The password for this Vexlo ID needs to be updated.");
    EXPECT_EQ(alert->defaultButton(), "OK");
    EXPECT_EQ(alert->alternateButton(), "Cancel");
    EXPECT_FALSE(alert->otherButton());
    EXPECT_EQ(opener_->opened, c.opened);
    // The failure event comes whatever the user does.
    EXPECT_EQ(listener_->events.back(), c.resultCode == 5029 ? "failed 27" : "failed 20");
    for (const std::string& link : opener_->opened) EXPECT_EQ(link.find("secret-token-value"), std::string::npos);
  }
}

// 5046 and 5048 lie on either side of 5047, so a range test in place of an exact match would show
// up here. 0 stands for a plain success. Nothing is cleared between passes, so the two checks
// after the loop cover all the codes.
TEST_F(CenterTest, OtherResultsShowNoAlert) {
  for (int64_t code : {0, 5000, 5012, 5046, 5048, 5099}) {
    Registration r = make({});
    center_->authenticateRegistration(r);
    passwords_->answerTokenFetch({});
    passwords_->answerPasswordFetch({.username = "someone@example.com", .password = hvx::SensitiveString("pw")});
    answerAuthenticate(code);
    engine_.runReady();
  }
  EXPECT_THAT(alerts_->addedNotifications(), IsEmpty());
  EXPECT_THAT(opener_->opened, IsEmpty());
}

TEST_F(CenterTest, WithoutAURLOpeningServiceNothingIsOpened) {
  hvx::WeakLinkRegistry::shared()->unregisterLibrary(QLURLOpeningService::kLibraryName);
  answerAlertsWith(QLUserNotificationResponse::defaultButton);
  Registration r = make({});
  center_->authenticateRegistration(r);
  passwords_->answerTokenFetch({});
  passwords_->answerPasswordFetch({.username = "someone@example.com", .password = hvx::SensitiveString("pw")});
  answerAuthenticate(5029);
  engine_.runReady();
  EXPECT_EQ(alerts_->addedNotifications().size(), 1u);
  EXPECT_THAT(opener_->opened, IsEmpty());
  EXPECT_TRUE(log_->containsText("No URL-opening service"));
}

// Needs no center or fixture, since the alert is worked out from the result code and the record
// alone.
TEST(AccountAuthenticationAlertTest, TheLinksEscapeTheirValues) {
  Registration r = HVXVexloRegistration::init();
  r->setServiceType("Qalmo");
  // Characters with a meaning of their own in a link: "a b+c@" must become "a%20b%2Bc%40", with
  // the space as %20 and not as a plus. In the profile ID below, "D:1/2?3" must become
  // "D%3A1%2F2%3F3".
  r->setEmail("a b+c@example.com");
  r->setProfileID("D:1/2?3");
  auto notAuthorized = accountAuthenticationAlertForResultCode(5029, *r);
  ASSERT_TRUE(notAuthorized);
  EXPECT_EQ(notAuthorized->settingsLink, "settings:root=MESSAGES&path=REAUTHORIZE&authID=D%3A1%2F2%3F3");
  EXPECT_EQ(notAuthorized->logLine, " => Authenticated, not authorized");
  auto changePassword = accountAuthenticationAlertForResultCode(5047, *r);
  ASSERT_TRUE(changePassword);
  EXPECT_EQ(changePassword->settingsLink, "settings:root=MESSAGES&path=CHANGE_PASSWORD&vexloID=a%20b%2Bc%40example.com");
  EXPECT_EQ(changePassword->logLine, " => Forced password change");
  // A code without an alert gives an empty result, which callers have to check before using it.
  EXPECT_FALSE(accountAuthenticationAlertForResultCode(5000, *r));
}

}  // namespace
}  // namespace authentication_test
