// The account alert center on the test engine: merging, the 5 s after the last request, the
// texts, and what shows nothing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HVXAgent/authentication/HVXVexloIDNotificationCenter.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "platform/usernotifications/QLUserNotification.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "tests/support/TemporaryDirectory.h"

namespace authentication_test {
namespace {

using AlertCenter = hvx::authentication::HVXVexloIDNotificationCenter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AccountAlertCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts_);
  }
  void TearDown() override {
    center_.reset();
    hvx::Instances::resetForTesting();
  }

  AlertCenter::AvailableCompletion recordInto(const std::string& who) {
    return [this, who](const std::vector<std::string>& aliases, const std::string& alias) {
      answered.push_back(who + " " + alias + " " + std::to_string(aliases.size()));
    };
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> found;
    for (const auto& alert : alerts_->addedNotifications()) found.push_back(alert->title());
    return found;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-account-alerts"};
  std::shared_ptr<QLUserNotificationCenter> alerts_ =
      std::make_shared<QLUserNotificationCenter>(QLUserNotificationResponse::defaultButton);
  std::optional<std::string> ownNumber_ = "+15555550100";
  std::shared_ptr<AlertCenter> center_ = AlertCenter::create([this] { return ownNumber_; });
  std::vector<std::string> answered;
};

// The Unicode marks U+202A and U+202C open and close a left-to-right embedding, so an address or
// number keeps its order inside right-to-left text. The expected titles must contain them,
// although they are invisible when printed.
constexpr const char* kLRE = "\u202A";
constexpr const char* kPDF = "\u202C";

// The alias joins the two requests, even though session, device and service differ. The alert
// keeps the first device name, Laptop, lists both services, and its single Yes answers both
// sessions.
TEST_F(AccountAlertCenterTest, TwoRequestsForOneAliasGiveOneAlertAndYesCallsBoth) {
  center_->addAvailableNotificationForSession("A1", "me@example.com", "new@example.org", "Laptop", "Qalmo",
                                              recordInto("A1"));
  engine_.advance(2);
  center_->addAvailableNotificationForSession("A2", "me@example.com", "new@example.org", "Other", "Pellux",
                                              recordInto("A2"));
  EXPECT_EQ(center_->pendingAvailableCount(), 1u);
  // The second request restarted the wait, so a full delay has to pass from here and not just the
  // remainder of the first.
  engine_.advance(AlertCenter::kProcessingDelay);
  engine_.runReady();
  ASSERT_EQ(alerts_->addedNotifications().size(), 1u);
  const auto alert = alerts_->addedNotifications()[0];
  EXPECT_EQ(alert->identifier(), "ServerAlerts");
  EXPECT_EQ(alert->title(), std::string("Add \u201C") + kLRE + "new@example.org" + kPDF + "\u201D for Qalmo and Pellux");
  EXPECT_EQ(alert->message(),
            "This email address was recently added to your Vexlo ID \u201Cme@example.com\u201D on \u201CLaptop\u201D.");
  EXPECT_EQ(alert->defaultButton(), "Yes");
  EXPECT_EQ(alert->otherButton(), "No");
  EXPECT_FALSE(alert->alternateButton());
  EXPECT_THAT(answered, ElementsAre("A1 new@example.org 1", "A2 new@example.org 1"));
}

// Requests come at 0, 4, 8 and 12 s, each before the 5 s of the previous one are over, so the
// alerts appear at 17 s. The four aliases differ, so nothing is merged.
TEST_F(AccountAlertCenterTest, RequestsFourSecondsApartKeepPostponingTheAlerts) {
  for (int i = 0; i < 4; ++i) {
    center_->addAvailableNotificationForSession("A1", "me@example.com", "a" + std::to_string(i) + "@example.org", "",
                                                "Qalmo", recordInto("A1"));
    engine_.advance(4);
    EXPECT_THAT(alerts_->addedNotifications(), IsEmpty());
  }
  engine_.advance(1);
  engine_.runReady();
  EXPECT_EQ(alerts_->addedNotifications().size(), 4u);
  EXPECT_EQ(alerts_->addedNotifications()[0]->message(),
            "This email address was recently added to your Vexlo ID \u201Cme@example.com\u201D.");
}

TEST_F(AccountAlertCenterTest, NoMeansNoCompletionAndANullAliasQueuesNothing) {
  alerts_ = std::make_shared<QLUserNotificationCenter>(QLUserNotificationResponse::otherButton);
  hvx::Instances::installForTesting<QLUserNotificationCenter>(alerts_);
  center_->addAvailableNotificationForSession("A1", "me@example.com", "new@example.org", "", "Qalmo",
                                              recordInto("A1"));
  center_->addAvailableNotificationForSession("A1", "me@example.com", std::nullopt, "", "Qalmo", recordInto("null"));
  EXPECT_EQ(center_->pendingAvailableCount(), 1u);
  engine_.advance(AlertCenter::kProcessingDelay);
  engine_.runReady();
  EXPECT_EQ(alerts_->addedNotifications().size(), 1u);
  EXPECT_THAT(answered, IsEmpty());
}

// The first number equals ownNumber_ and yields no alert, while the second does. A phone number
// also gets its own wording: no quotation marks in the title, and a message that speaks of a phone
// number.
TEST_F(AccountAlertCenterTest, ThisDevicesOwnNumberShowsNothing) {
  center_->addAvailableNotificationForSession("A1", "me@example.com", "+15555550100", "", "Pellux", recordInto("A1"));
  center_->addAvailableNotificationForSession("A1", "me@example.com", "+15555550111", "Phone", "Pellux",
                                              recordInto("A1"));
  engine_.advance(AlertCenter::kProcessingDelay);
  engine_.runReady();
  EXPECT_THAT(titles(), ElementsAre(std::string("Add ") + kLRE + "+15555550111" + kPDF + " for Pellux"));
  EXPECT_EQ(alerts_->addedNotifications()[0]->message(),
            "This phone number was associated with the Vexlo ID \u201Cme@example.com\u201D on \u201CPhone\u201D.");
}

TEST_F(AccountAlertCenterTest, UsageAlerts) {
  // One device, merged; a device name differing in case is another alert; Nimbro alone shows nothing.
  center_->addUsageNotificationForSession("A1", "me@example.com", "me@example.com", "Desk", "Model7", "Qalmo");
  // Same device name and model as the request before it, so the two merge across sessions. One
  // handle is the Vexlo ID and the other a phone number, which is why the merged title names both.
  center_->addUsageNotificationForSession("A2", "me@example.com", "+15555550111", "Desk", "Model7", "Pellux");
  center_->addUsageNotificationForSession("A1", "me@example.com", "me@example.com", "desk", "Model7", "Qalmo");
  center_->addUsageNotificationForSession("A3", "me@example.com", "me@example.com", "Cloud", "Model9",
                                          "com.vexlo.private.ferrix.nimbropairing");
  // Four requests leave three entries: the merged pair, the lower-case desk and the Nimbro one.
  // The last counts as pending and is dropped only when the alerts are made, so two titles follow.
  EXPECT_EQ(center_->pendingUsageCount(), 3u);
  engine_.advance(AlertCenter::kProcessingDelay);
  engine_.runReady();
  EXPECT_THAT(titles(), ElementsAre("Your Vexlo ID and phone number are now being used for Qalmo and Pellux on a new "
                                    "Model7.",
                                    "Your Vexlo ID is now being used for Qalmo on a new Model7."));
  const auto alert = alerts_->addedNotifications()[0];
  EXPECT_EQ(alert->message(), "If you recently signed into \u201CDesk\u201D you can ignore this notification.");
  EXPECT_EQ(alert->defaultButton(), "OK");
  // A usage alert informs and asks nothing, so it has a single button and takes no completion.
  EXPECT_FALSE(alert->otherButton());
  EXPECT_FALSE(alert->usesNotificationCenter());
  EXPECT_EQ(alert->representedApplicationBundle(), "com.vexlo.MobileQalmo");
}

}  // namespace
}  // namespace authentication_test
