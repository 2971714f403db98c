/*
 * Checks how per-service disabled flags follow from device facts and the managed profile, and when
 * a change is announced or applied to accounts. The fixture supplies the facts file, the managed
 * profile, the registry and the test engine. Tests change an input, run the engine so that queued
 * updates happen, then read the flags, the count of change posts or the registry's calls. Facts
 * written before create() belong to the first evaluation, while those written afterwards need a
 * notification to be noticed.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/HVXNotificationNames.h"
#include "tests/HVXAgent/core/restrictions/RestrictionsFixture.h"

namespace hvx::restrictions_test {
namespace {

using RestrictionsTest = RestrictionsFixture;

// ---- the service flags ----

struct FlagCase {
  // Doubles as the test name once the generator at the end of the suite has replaced its
  // punctuation and spaces.
  const char* what;
  std::map<std::string, bool> facts;  // conf/device.plist
  std::vector<platform::ManagedRestriction> managed;
  bool pellux, calling, qalmo;  // disabled
};

class ServiceFlagTest : public RestrictionsFixture, public ::testing::WithParamInterface<FlagCase> {};

// Inputs are in place before create(), and the flags are read without running the engine in
// between, so the first evaluation alone has to produce them. All three flags are checked in each
// case, which shows that blocking one product leaves the others as they were.
TEST_P(ServiceFlagTest, DisabledWhenUnsupportedOrBlocked) {
  const FlagCase& c = GetParam();
  writeDeviceFacts(c.facts);
  for (platform::ManagedRestriction restriction : c.managed) managed_->setRestricted(restriction, true);
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions = create();
  EXPECT_TRUE(restrictions->active());
  EXPECT_EQ(restrictions->disableService(pelluxService_), c.pellux);
  EXPECT_EQ(restrictions->disableService(callingService_), c.calling);
  EXPECT_EQ(restrictions->disableService(qalmoService_), c.qalmo);
}

// Either source is enough to disable a product: a fact from the device or a restriction from the
// profile. A missing fact does not disable, as the first case shows with no facts at all, and
// being unsupported disables even where nothing blocks the product.
INSTANTIATE_TEST_SUITE_P(
    Products, ServiceFlagTest,
    ::testing::Values(
        FlagCase{"nothing restricted", {}, {}, false, false, false},
        FlagCase{"unsupported calling product, nothing blocks it", {{"pelluxSupported", false}}, {}, true, false, false},
        FlagCase{"unsupported and blocked", {{"callingSupported", false}, {"callingBlocked", true}}, {}, false, true,
                 false},
        FlagCase{"messaging blocked by the device", {{"qalmoBlocked", true}}, {}, false, false, true},
        FlagCase{"messaging forbidden by the profile", {}, {platform::ManagedRestriction::qalmo}, false, false, true},
        FlagCase{"calling forbidden by the profile", {}, {platform::ManagedRestriction::calling}, false, true, false},
        FlagCase{"every product unsupported",
                 {{"pelluxSupported", false}, {"callingSupported", false}, {"qalmoSupported", false}},
                 {},
                 true,
                 true,
                 true}),
    [](const ::testing::TestParamInfo<FlagCase>& testInfo) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "unsupported and blocked"
      // becomes "unsupported_and_blocked". The cast is needed because isalnum is undefined for a
      // negative char. Two descriptions that differ only in punctuation would give the same name,
      // which googletest rejects.
      for (const char* p = testInfo.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A null service or account counts as disabled, so a caller that has nothing to ask about gets the
// restrictive answer. The account with a service shows the other side: its answer follows the flag
// of that service, which is not restricted here.
TEST_F(RestrictionsTest, NoServiceOrAccountCountsAsDisabled) {
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions = create();
  EXPECT_TRUE(restrictions->disableService(nullptr));
  EXPECT_TRUE(restrictions->disableAccount(nullptr));
  auto account = std::make_shared<FakeAccount>();
  account->serviceValue = qalmoService_;
  EXPECT_FALSE(restrictions->disableAccount(account));
}

// Another service is never restricted, but it gets a record that the next update lists.
TEST_F(RestrictionsTest, OtherServiceAnswersNoAndIsListedFromThenOn) {
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions = create();
  auto sink = std::make_shared<RecordingLogSink>();
  // Installed after create(), so the lines of the first evaluation are not recorded and the checks
  // below see only what the question and the explicit update log.
  ScopedLogSink scoped(sink);
  EXPECT_FALSE(restrictions->disableService(makeService("com.example.other")));
  // Asking creates the record but logs no flag line; that line appears only with the update that
  // follows.
  EXPECT_FALSE(sink->containsText("com.example.other Disabled"));
  restrictions->_updateParentalSettings();
  EXPECT_TRUE(sink->containsText("HVXRestrictions - com.example.other Disabled: NO"));
  EXPECT_TRUE(sink->containsText("HVXRestrictions - com.vexlo.torvik Disabled: NO"));
  EXPECT_TRUE(sink->containsText("HVXRestrictions - Active: YES"));
}

// ---- change notifications ----

TEST_F(RestrictionsTest, FirstUpdatePostsNothingLaterChangesPostOnce) {
  writeDeviceFacts({{"qalmoBlocked", true}});
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions = create();
  engine_.runReady();
  EXPECT_EQ(changedPosts_, 0) << "the first evaluation never posts, though it found a restriction";
  EXPECT_TRUE(restrictions->shouldPostNotifications());

  // A change that leaves every flag as it was posts nothing.
  managed_->setRestricted(platform::ManagedRestriction::qalmo, true);
  engine_.runReady();
  EXPECT_EQ(changedPosts_, 0);

  // This time a flag really flips, from allowed to disabled, so exactly one post is due, and it
  // carries no object.
  managed_->setRestricted(platform::ManagedRestriction::pellux, true);
  engine_.runReady();
  EXPECT_EQ(changedPosts_, 1);
  EXPECT_FALSE(changedHadObject_);
  EXPECT_TRUE(restrictions->disableService(pelluxService_));

  // Switching posts off silences the announcement only. The flag still returns to allowed, while
  // the count stays at the 1 reached above.
  restrictions->setShouldPostNotifications(false);
  managed_->setRestricted(platform::ManagedRestriction::pellux, false);
  engine_.runReady();
  EXPECT_EQ(changedPosts_, 1);
  EXPECT_FALSE(restrictions->disableService(pelluxService_));
}

// Each change notification triggers an update; the managed-preferences one only from the
// object's own profile.
struct TriggerCase {
  const char* name;
  bool fromOwnProfile;
  // Serves as the expected flag too: the messaging product is blocked on disk after creation, so
  // its flag turns true only if the notification made the restrictions evaluate again.
  bool updates;
};

class TriggerTest : public RestrictionsFixture, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerTest, ChangeNotificationRunsAnUpdate) {
  const TriggerCase& c = GetParam();
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions = create();
  writeDeviceFacts({{"qalmoBlocked", true}});
  // The facts change underneath without the store's own posts: only the notification under
  // test tells the restrictions.
  store_ = std::make_shared<platform::DeviceFactsStore>(dir_.path() / "device.plist");
  device_ = std::make_shared<PXDeviceSupport>(store_, managed_);
  // Left as it is, this stands for a post without a sender. Only the managed-preferences
  // notification depends on the sender; the capability and restriction ones are obeyed without it.
  platform::NotificationObject sender;
  if (c.fromOwnProfile) sender = platform::NotificationObject::of(managed_);
  platform::NotificationCenter::defaultCenter().postNotificationName(c.name, sender);
  engine_.runReady();
  EXPECT_EQ(restrictions->disableService(qalmoService_), c.updates);
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, TriggerTest,
    ::testing::Values(TriggerCase{"QLManagedPreferencesChangedNotification", true, true},
                      TriggerCase{"QLManagedPreferencesChangedNotification", false, false},
                      TriggerCase{"PelluxDeviceCapabilityChangedNotification", false, true},
                      TriggerCase{"PelluxDeviceRegistrationCapabilityChangedNotification", false, true},
                      TriggerCase{"PelluxDeviceRestictionsChangedNotification", false, true},
                      TriggerCase{"PelluxDeviceSIMInsertedNotification", false, false}),
    [](const ::testing::TestParamInfo<TriggerCase>& testInfo) {
      // The managed-preferences notification appears twice in the table, so the sender has to be
      // part of the name to keep the two tests distinct.
      return std::string(testInfo.param.name) + (testInfo.param.fromOwnProfile ? "_FromProfile" : "_NoSender");
    });

// A device reload, as the control socket's reload-device-facts does, reaches the flags.
TEST_F(RestrictionsTest, DeviceReloadUpdatesTheFlags) {
  // Created before the facts are written, so calling starts out allowed and the reload is a real
  // change. Had the facts come first, the block would belong to the first evaluation, which posts
  // nothing.
  std::shared_ptr<hvx::core::HVXRestrictions> restrictions = create();
  writeDeviceFacts({{"callingBlocked", true}});
  ASSERT_TRUE(store_->reload().loaded);
  engine_.runReady();
  EXPECT_TRUE(restrictions->disableService(callingService_));
  EXPECT_EQ(changedPosts_, 1) << "several device notifications for one reload, one changed post";
}

// Notifications posted off the main queue are handled on it: the registry belongs to main.
TEST_F(RestrictionsTest, UpdateFromAnotherQueueRunsOnMain) {
  // The account is enabled on the messaging product, so the update has something to switch off,
  // and the registry's record of that call shows the queue it came in on.
  std::shared_ptr<FakeAccount> account = addAccount("A", qalmoService_, true);
  create();
  writeDeviceFacts({{"qalmoBlocked", true}});
  store_ = std::make_shared<platform::DeviceFactsStore>(dir_.path() / "device.plist");
  device_ = std::make_shared<PXDeviceSupport>(store_, managed_);
  platform::Queue::serial("restrictions-test-poster").async([] {
    platform::NotificationCenter::defaultCenter().postNotificationName(
        std::string(PelluxDeviceRestictionsChangedNotification));
  });
  engine_.runReady();
  EXPECT_FALSE(account->enabled);
  // Comparing the whole list also rules out a second disable call for the same account.
  EXPECT_EQ(registry_->calls, std::vector<std::string>{"disable A"});
  EXPECT_TRUE(registry_->allCallsOnMain);
}

TEST_F(RestrictionsTest, GoneObjectIsNotCalled) {
  // The returned pointer is dropped on purpose. A local copy would keep the object alive through
  // the reset below, and the restriction would then reach a living object.
  create();
  restrictions_.reset();
  managed_->setRestricted(platform::ManagedRestriction::qalmo, true);
  engine_.runReady();
  EXPECT_TRUE(registry_->calls.empty());
}

}  // namespace
}  // namespace hvx::restrictions_test
