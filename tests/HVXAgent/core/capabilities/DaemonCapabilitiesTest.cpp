/*
 * Checks how the carrier setting AllowQalmo becomes a published notify state, 1 for allowed and 0
 * for not, and when it is published again. The fixture's reader has its own notify instance on the
 * same directory and is registered before the publisher exists, so the post made at creation is
 * counted too. Tests write the settings file, create the shared instance or post a change, run the
 * engine, and compare the state and the number of posts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDaemonCapabilities.h"
#include "platform/device/QLCarrierSettings.h"
#include "platform/instances/Instances.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "platform/notify/SystemNotify.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TestEngine.h"
#include "platform/value/ValueDictionary.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// The directories are made first, since a fresh temporary root may not have them.
void writePlist(const std::filesystem::path& file, const hvx::ValueDictionary& dictionary) {
  std::filesystem::create_directories(file.parent_path());
  hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(hvx::Value(dictionary)).bytes);
}

const std::string kAllowedName = QLUserScopedNotification(HVXDaemonCapabilities::kQalmoAllowedNotifyName);

// A temporary root with a reader of the published state on its own notify instance, as
// another process would have, counting the posts it hears.
class DaemonCapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    reader_ = platform::SystemNotify::create(root_.path() / "run" / "notify");
    token_ = reader_->registerDispatch(kAllowedName, platform::Queue::main(),
                                       [this](platform::SystemNotify::Token) { ++posts_; });
    ASSERT_NE(token_, platform::SystemNotify::kInvalidToken);
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // A state that cannot be read gives UINT64_MAX, which no test can take for 0 or 1.
  uint64_t published() const { return reader_->getState(token_).value_or(UINT64_MAX); }

  // Replaces the carrier domain's file the way another process does: a new file renamed over it.
  void writeCarrierFile(const hvx::ValueDictionary& settings) {
    std::filesystem::path file = root_.path() / "prefs" / (std::string(kQLCarrierSettingsDomain) + ".plist");
    // Staged in the same directory, so the rename stays within one file system and replaces the
    // file in a single step; a reader sees the old settings or the new ones, never half a file.
    std::filesystem::path staged = file;
    staged += ".new";
    writePlist(staged, settings);
    std::filesystem::rename(staged, file);
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<platform::SystemNotify> reader_;
  platform::SystemNotify::Token token_ = platform::SystemNotify::kInvalidToken;
  // Goes up only while the engine runs the main queue, so tests call runReady() before comparing
  // it.
  int posts_ = 0;
};

struct CarrierCase {
  // Also used as the test's name, so it must be unique and made of letters and digits.
  const char* what;
  std::optional<bool> allowQalmo;  // absent: the key is not in the domain
  uint64_t published;
};

class CarrierSettingTest : public DaemonCapabilitiesTest, public ::testing::WithParamInterface<CarrierCase> {};

TEST_P(CarrierSettingTest, IsPublishedAndPostedAtCreation) {
  const CarrierCase& c = GetParam();
  hvx::ValueDictionary settings;
  // The Absent case leaves the key out altogether, which is not the same as writing false.
  if (c.allowQalmo) settings.set("AllowQalmo", hvx::Value(*c.allowQalmo));
  // An unrelated key, so that the Absent case still has a carrier domain with something in it.
  settings.set("RegistrationOptInRequired", hvx::Value(true));
  writeCarrierFile(settings);

  ASSERT_TRUE(HVXDaemonCapabilities::sharedInstance());
  // The state can be read at once, while the post is counted only after the engine has run.
  EXPECT_EQ(published(), c.published);
  engine_.runReady();
  EXPECT_EQ(posts_, 1);
}

INSTANTIATE_TEST_SUITE_P(Values, CarrierSettingTest,
                         ::testing::Values(CarrierCase{"Absent", std::nullopt, 1}, CarrierCase{"Allowed", true, 1},
                                           CarrierCase{"NotAllowed", false, 0}),
                         [](const auto& testInfo) { return std::string(testInfo.param.what); });

TEST_F(DaemonCapabilitiesTest, WithoutCarrierDomainCountsAsAllowed) {
  // No carrier file is written here at all, unlike the Absent case above, where the file exists
  // without the key.
  ASSERT_TRUE(HVXDaemonCapabilities::sharedInstance());
  EXPECT_EQ(published(), 1u);
}

TEST_F(DaemonCapabilitiesTest, EveryUpdatePostsEvenWithoutChange) {
  std::shared_ptr<HVXDaemonCapabilities> capabilities = HVXDaemonCapabilities::sharedInstance();
  ASSERT_TRUE(capabilities);
  engine_.runReady();
  // The post from creation is taken in first, so that the next one is counted by itself.
  ASSERT_EQ(posts_, 1);
  // Nothing has changed, so the state stays 1 while the count goes from 1 to 2.
  capabilities->_updateCapabilities();
  engine_.runReady();
  EXPECT_EQ(posts_, 2);
  EXPECT_EQ(published(), 1u);
}

TEST_F(DaemonCapabilitiesTest, UpdateRefreshesTheDeviceCapabilities) {
  std::shared_ptr<HVXDaemonCapabilities> capabilities = HVXDaemonCapabilities::sharedInstance();
  ASSERT_TRUE(capabilities);
  std::vector<std::string> posted;
  platform::NotificationObserverToken observer = platform::NotificationCenter::defaultCenter().addObserver(
      "PelluxDeviceSIMInsertedNotification", {}, std::nullopt,
      [&](const platform::Notification& note) { posted.push_back(note.name); });
  hvx::ValueDictionary facts;
  facts.set("SIMInserted", hvx::Value(true));
  // Written after the shared instance was made, so it is the update below that has to pick it up.
  writePlist(root_.path() / "conf" / "device.plist", facts);

  capabilities->_updateCapabilities();
  engine_.runReady();
  // Removed before the function ends, because the observer refers to the local vector.
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_EQ(posted.size(), 1u);
}

class CarrierChangeTest : public DaemonCapabilitiesTest, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(CarrierChangeTest, ReevaluatesOneSecondLater) {
  ASSERT_TRUE(HVXDaemonCapabilities::sharedInstance());
  engine_.runReady();
  ASSERT_EQ(published(), 1u);
  hvx::ValueDictionary settings;
  settings.set("AllowQalmo", hvx::Value(false));
  writeCarrierFile(settings);

  // With no timer waiting beforehand, one more than half a second away can only be the delayed
  // re-evaluation.
  ASSERT_EQ(engine_.secondsUntilNextTask(), -1.0);
  ASSERT_TRUE(reader_->post(std::string(GetParam())));
  ASSERT_TRUE(engine_.runUntil([&] { return engine_.secondsUntilNextTask() > 0.5; }, 10.0))
      << "the change was not heard";
  // Taken after the change was heard, so that the comparisons below count only posts made by the
  // re-evaluation.
  const int postsBefore = posts_;
  // Just short of the delay: neither the state nor the count may have moved.
  engine_.advance(0.999);
  EXPECT_EQ(published(), 1u);
  EXPECT_EQ(posts_, postsBefore);

  // Together with the 0.999 above this makes one full second, at which the new setting is read and
  // posted once.
  engine_.advance(0.001);
  engine_.runReady();
  EXPECT_EQ(published(), 0u);
  EXPECT_EQ(posts_, postsBefore + 1);
}

TEST_P(CarrierChangeTest, PendingReevaluationOfAGonePublisherDoesNothing) {
  ASSERT_TRUE(HVXDaemonCapabilities::sharedInstance());
  ASSERT_EQ(engine_.secondsUntilNextTask(), -1.0);
  ASSERT_TRUE(reader_->post(std::string(GetParam())));
  ASSERT_TRUE(engine_.runUntil([&] { return engine_.secondsUntilNextTask() > 0.5; }, 10.0));
  // Lets go of the publisher while its timer is still pending.
  hvx::Instances::resetForTesting();
  hvx::ValueDictionary settings;
  settings.set("AllowQalmo", hvx::Value(false));
  // With false in the file, a re-evaluation that still ran would publish 0, so a state of 1 below
  // shows that none did.
  writeCarrierFile(settings);

  // Well past the one-second delay, so the pending timer has come due.
  engine_.advance(2.0);
  EXPECT_EQ(published(), 1u);
}

// Both notify names go through both tests above. The generator gives them short names, since a
// test name may not contain characters such as dots.
INSTANTIATE_TEST_SUITE_P(Names, CarrierChangeTest,
                         ::testing::Values(HVXDaemonCapabilities::kCarrierChangedNotifyName,
                                           HVXDaemonCapabilities::kOperatorChangedNotifyName),
                         [](const auto& testInfo) { return std::string(testInfo.param.starts_with("NewCarrier") ? "Carrier" : "Operator"); });

}  // namespace
