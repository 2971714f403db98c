/*
 * Checks the life of the device's main identity, from a next identity through registration to the
 * later rotation. The manager makes the next identity ahead of time and stores it as the
 * unregistered item; didRegisterIdentity promotes it to the registered item, and a replaced
 * identity stays available for a limited time. Preferences hold the rotation date and whether the
 * rotation has been done, so both outlive a restart. The tests move the engine's clock to reach
 * the announcement delay, the rotation date and the cleanup.
 */
#include "platform/crypto/Cryptone.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/registration/keys/KeyManagerTestSupport.h"

namespace {

using key_manager_test::Bytes;
using key_manager_test::KeyManagerEnvironment;
using key_manager_test::Manager;
namespace keys = hvx::registration::keys;

constexpr double kDay = 86400;

// Gives empty bytes when no public identity can be derived, for instance after a failed load, so a
// comparison with real data then fails instead of crashing.
Bytes publicDataOf(const std::shared_ptr<CRNFullIdentity>& identity) {
  Bytes data;
  std::shared_ptr<CRNPublicIdentity> publicIdentity = CRNPublicIdentityCopyFromPrivate(identity, nullptr);
  if (publicIdentity) CRNPIAppendSerialization(publicIdentity, data, nullptr);
  return data;
}

// None when the preference is absent or its value cannot be read as a number.
std::optional<double> storedDate() {
  std::optional<hvx::Value> value = QLGetAppValueForKey(keys::kRegenerationDateKey);
  return value ? value->doubleValue() : std::nullopt;
}

class IdentityRotationTest : public ::testing::Test {
 protected:
  size_t regenerated() { return env_.postedCount(HVXVexloRegistrationKeyManagerPrivateIdentityRegeneratedNotification); }

  // A device that registered its first identity.
  Bytes registerFirstIdentity() {
    // Asking for the data to register makes the first identity, so this call has to come before
    // didRegisterIdentity.
    std::optional<Bytes> data = env_.manager()->publicCryptoneDataToRegister();
    EXPECT_TRUE(data);
    env_.manager()->didRegisterIdentity();
    return data.value_or(Bytes{});
  }

  // A registered device that has not rotated yet, freshly started at the current time.
  void startDeviceDueForRotation() {
    registerFirstIdentity();
    // Registering the first identity has already marked the regeneration as done. Clearing the
    // mark and the date makes the next start treat this device as one that still has to rotate.
    QLSetAppBoolForKey(keys::kRegeneratedIdentityKey, false);
    QLRemoveAppValueForKey(keys::kRegenerationDateKey);
    env_.restart();
  }

  platform::TestEngine engine_;
  KeyManagerEnvironment env_;
};

TEST_F(IdentityRotationTest, FirstStartMakesTheNextIdentityAndAnnouncesItAfterAMinute) {
  auto manager = env_.manager();
  // Nothing is registered yet, so this returns the public data of the next identity, while
  // copyCryptoneIdentity stays null until the registration.
  std::optional<Bytes> toRegister = manager->publicCryptoneDataToRegister();
  ASSERT_TRUE(toRegister);
  EXPECT_EQ(manager->copyCryptoneIdentity(), nullptr);
  std::shared_ptr<CRNFullIdentity> next = manager->unregisteredIdentityForTesting();
  ASSERT_TRUE(next);
  EXPECT_EQ(publicDataOf(next), *toRegister);
  EXPECT_TRUE(env_.item(keys::kUnregisteredIdentityItem));
  EXPECT_FALSE(env_.item(keys::kRegisteredIdentityItem));
  EXPECT_TRUE(manager->needsPublicDataUpdated());

  // The announcement is due 60 seconds after the identity was made: nothing at 59, one at 60.
  engine_.advance(59);
  EXPECT_EQ(regenerated(), 0u);
  engine_.advance(1);
  EXPECT_EQ(regenerated(), 1u);

  // Registering moves the same key from the unregistered item to the registered one. It also
  // stores the public data that was registered, with which needsPublicDataUpdated compares later.
  manager->didRegisterIdentity();
  EXPECT_EQ(publicDataOf(manager->copyCryptoneIdentity()), *toRegister);
  std::optional<Bytes> stored = env_.item(keys::kRegisteredIdentityItem);
  ASSERT_TRUE(stored);
  Bytes serialized;
  ASSERT_TRUE(CRNFIAppendSerialization(next, serialized, nullptr));
  EXPECT_EQ(*stored, serialized);
  EXPECT_FALSE(env_.item(keys::kUnregisteredIdentityItem));
  EXPECT_TRUE(QLGetAppBoolForKey(keys::kRegeneratedIdentityKey));
  EXPECT_EQ(env_.item(keys::kRegisteredPublicDataItem), toRegister);
  EXPECT_FALSE(manager->needsPublicDataUpdated());
  EXPECT_FALSE(manager->needsReRegisterForTesting());
}

TEST_F(IdentityRotationTest, AnnouncementIsDroppedWhenTheIdentityWasRegisteredMeanwhile) {
  auto manager = env_.manager();
  ASSERT_TRUE(manager->publicCryptoneDataToRegister());
  manager->didRegisterIdentity();
  // The delay still runs out, but by then there is no unregistered identity left to announce, so
  // the manager just logs that.
  engine_.advance(60);
  EXPECT_EQ(regenerated(), 0u);
  EXPECT_TRUE(env_.logged("Not notifying regenerated identity, we've already done it"));
}

TEST_F(IdentityRotationTest, RotationDateFallsBetweenThirtyAndSixtyDaysAndIsKept) {
  startDeviceDueForRotation();
  // Taken before the first use of the new manager, which is what picks the date, so both bounds
  // are measured from the load.
  const double loadTime = platform::Clock::now();
  auto manager = env_.manager();
  ASSERT_TRUE(manager->copyCryptoneIdentity());
  std::optional<double> date = storedDate();
  ASSERT_TRUE(date);
  EXPECT_GE(*date, loadTime + 30 * kDay);
  EXPECT_LT(*date, loadTime + 60 * kDay);
  // The next identity exists at once, unannounced.
  EXPECT_TRUE(manager->unregisteredIdentityForTesting());
  EXPECT_TRUE(env_.item(keys::kUnregisteredIdentityItem));
  EXPECT_TRUE(manager->hasRegenerateIdentityTimerForTesting());
  // Twice the announcement delay passes without a notice, because this identity waits for its
  // rotation date.
  engine_.advance(120);
  EXPECT_EQ(regenerated(), 0u);

  env_.restart();
  ASSERT_TRUE(env_.manager()->copyCryptoneIdentity());
  // The restarted manager keeps the stored date. Picking a new one at each start would keep
  // pushing the rotation back.
  EXPECT_EQ(storedDate(), date);
}

TEST_F(IdentityRotationTest, ScheduledRotationSurvivesARestartAndIsAnnouncedOnItsDate) {
  startDeviceDueForRotation();
  ASSERT_TRUE(env_.manager()->copyCryptoneIdentity());
  const double date = storedDate().value_or(0);
  // Ten days is less than the minimum of thirty, so the restart falls before the date wherever in
  // the range it was chosen.
  engine_.advance(10 * kDay);
  env_.restart();
  auto manager = env_.manager();
  // The first call makes the manager load and its result is dropped; the second then reads the
  // next identity that the load found.
  std::shared_ptr<CRNFullIdentity> next = (manager->copyCryptoneIdentity(), manager->unregisteredIdentityForTesting());
  ASSERT_TRUE(next);

  // Stops one second before the date. The following step covers that second and then the
  // announcement delay, which starts at the date itself.
  engine_.advance(date - platform::Clock::now() - 1);
  EXPECT_EQ(regenerated(), 0u);
  engine_.advance(1 + Manager::kAnnouncementDelaySeconds);
  EXPECT_EQ(regenerated(), 1u);
  EXPECT_FALSE(manager->hasRegenerateIdentityTimerForTesting());
  EXPECT_TRUE(manager->needsPublicDataUpdated());
  // The data offered is that of the identity made when the rotation was scheduled, not of a new
  // one made on the date.
  EXPECT_EQ(manager->publicCryptoneDataToRegister(), publicDataOf(next));
}

TEST_F(IdentityRotationTest, WakeReArmsTheRotationFromTheWallClock) {
  startDeviceDueForRotation();
  ASSERT_TRUE(env_.manager()->copyCryptoneIdentity());
  const double date = storedDate().value_or(0);
  // Suspended past the date: the calendar moved, the monotonic clock did not.
  engine_.setWallClock(date + 5);
  // The wake makes the manager compare the date with the wall clock again. A timer counting
  // monotonic time alone would still have weeks to go.
  env_.monitor().wake();
  engine_.runReady();
  engine_.advance(Manager::kAnnouncementDelaySeconds);
  EXPECT_EQ(regenerated(), 1u);
}

TEST_F(IdentityRotationTest, PassedDateAnnouncesOnlyANewlyMadeNextIdentity) {
  startDeviceDueForRotation();
  ASSERT_TRUE(env_.manager()->copyCryptoneIdentity());
  const double now = platform::Clock::now();

  // A next identity already stored: nothing is announced.
  QLSetAppValueForKey(keys::kRegenerationDateKey, hvx::Value(now - 1));
  // The date is now one second in the past when the new manager loads, but the next identity from
  // the first load is still stored.
  env_.restart();
  ASSERT_TRUE(env_.manager()->copyCryptoneIdentity());
  engine_.advance(Manager::kAnnouncementDelaySeconds);
  EXPECT_EQ(regenerated(), 0u);
  EXPECT_TRUE(env_.logged("Already regenerated now, ignoring..."));

  // None stored: made and announced at this load.
  ASSERT_EQ(hvx::registration::keys::removeKeyItem(keys::kUnregisteredIdentityItem), 0);
  // With the date still passed and the item removed, this load has to make the next identity, and
  // that is what starts the announcement.
  env_.restart();
  ASSERT_TRUE(env_.manager()->copyCryptoneIdentity());
  EXPECT_TRUE(env_.manager()->unregisteredIdentityForTesting());
  engine_.advance(Manager::kAnnouncementDelaySeconds);
  EXPECT_EQ(regenerated(), 1u);
}

TEST_F(IdentityRotationTest, RegisteringPromotesTheNextIdentityAndKeepsTheOldOneSixHours) {
  startDeviceDueForRotation();
  auto manager = env_.manager();
  std::shared_ptr<CRNFullIdentity> registered = manager->copyCryptoneIdentity();
  std::shared_ptr<CRNFullIdentity> next = manager->unregisteredIdentityForTesting();
  ASSERT_TRUE(registered && next);
  // Before its date.
  manager->didRegisterIdentity();
  engine_.runReady();
  // Promotion keeps the object: the next identity becomes the current one, and the former current
  // one can still be fetched as the old identity.
  EXPECT_EQ(manager->copyCryptoneIdentity(), next);
  EXPECT_EQ(manager->copyOldCryptoneIdentity(), registered);
  // Registering early makes the pending rotation pointless, so its timer is dropped and the
  // cleanup timer takes its place.
  EXPECT_FALSE(manager->hasRegenerateIdentityTimerForTesting());
  EXPECT_TRUE(manager->hasCleanupOldIdentityTimerForTesting());

  // The old identity is still there one second before its lifetime ends and is gone when the full
  // time is reached.
  engine_.advance(Manager::kOldIdentityLifetimeSeconds - 1);
  EXPECT_EQ(manager->copyOldCryptoneIdentity(), registered);
  engine_.advance(1);
  EXPECT_EQ(manager->copyOldCryptoneIdentity(), nullptr);
  EXPECT_FALSE(manager->hasCleanupOldIdentityTimerForTesting());
  // A rotation happens once.
  env_.restart();
  ASSERT_TRUE(env_.manager()->copyCryptoneIdentity());
  EXPECT_FALSE(env_.manager()->unregisteredIdentityForTesting());
}

TEST_F(IdentityRotationTest, NeedsPublicDataUpdatedComparesWithTheRegisteredData) {
  registerFirstIdentity();
  auto manager = env_.manager();
  struct Case {
    const char* name;
    std::optional<Bytes> stored;
    bool expected;
  };
  // With an identity registered and no next one, the data to register is that of the registered
  // identity, which is why the "equal" case expects no update.
  const Bytes current = manager->publicCryptoneDataToRegister().value_or(Bytes{});
  const Case cases[] = {
      {"equal", current, false},
      {"different", Bytes{1, 2, 3}, true},
      {"missing", std::nullopt, true},
  };
  // The same manager answers all three cases without a restart, so its answer has to follow the
  // stored item and not a copy remembered from the registration.
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_EQ(hvx::registration::keys::writeKeyItem(keys::kRegisteredPublicDataItem, *c.stored), 0);
    } else {
      ASSERT_EQ(hvx::registration::keys::removeKeyItem(keys::kRegisteredPublicDataItem), 0);
    }
    EXPECT_EQ(manager->needsPublicDataUpdated(), c.expected) << c.name;
  }
}

TEST_F(IdentityRotationTest, UnparsableStoredIdentityPostsTheRebuiltNotificationOnce) {
  registerFirstIdentity();
  // Replaces the registered item with 76 bytes that do not parse as an identity, so the item can
  // be read but not used.
  ASSERT_EQ(hvx::registration::keys::writeKeyItem(keys::kRegisteredIdentityItem, Bytes(76, 0xEE)), 0);
  env_.restart();
  auto manager = env_.manager();
  EXPECT_EQ(manager->copyCryptoneIdentity(), nullptr);
  (void)manager->publicCryptoneDataToRegister();
  engine_.runReady();
  // Both calls above run into the bad item, yet they lead to one notification.
  EXPECT_EQ(env_.postedCount(HVXVexloRegistrationKeyManagerPrivateIdentityRebuiltNotification), 1u);
  // The registered item is left for the purge the account object runs.
  EXPECT_EQ(env_.item(keys::kRegisteredIdentityItem), Bytes(76, 0xEE));
  // The purge removes the unusable item and leaves the manager with a next identity, so the device
  // can register again.
  manager->purgeCryptoneIdentity();
  EXPECT_FALSE(env_.item(keys::kRegisteredIdentityItem));
  EXPECT_TRUE(manager->unregisteredIdentityForTesting());
}

TEST_F(IdentityRotationTest, ForceRefreshIsClearedAndCausesOneReRegister) {
  registerFirstIdentity();
  env_.restart();
  // Set before the new manager is first used. The check below answers true because of this flag,
  // although the registered data has not changed, and clears it.
  QLSetAppBoolForKey(keys::kForceRefreshIdentityKey, true);
  auto manager = env_.manager();
  EXPECT_TRUE(manager->needsPublicDataUpdated());
  EXPECT_FALSE(QLGetAppBoolForKey(keys::kForceRefreshIdentityKey));
  manager->didRegisterIdentity();
  EXPECT_FALSE(manager->needsPublicDataUpdated());
  // Set again within the same run: cleared, but no second re-register.
  QLSetAppBoolForKey(keys::kForceRefreshIdentityKey, true);
  // The manager has already used its one forced update in this run, so the flag is cleared again
  // but the answer stays false.
  EXPECT_FALSE(manager->needsPublicDataUpdated());
  EXPECT_FALSE(QLGetAppBoolForKey(keys::kForceRefreshIdentityKey));
}

TEST_F(IdentityRotationTest, ForcedBuildRotatesOnceMore) {
  registerFirstIdentity();
  env_.neighbours().internalInstall = true;
  // The build is a listed prefix followed by other characters, so a match on the beginning is
  // enough to force the rotation.
  env_.neighbours().build = std::string(keys::kForcedRegenerationBuildPrefixes[0]) + "123";
  env_.restart();
  auto manager = env_.manager();
  ASSERT_TRUE(manager->copyCryptoneIdentity());
  // The first registration had already marked the regeneration as done, so this next identity
  // comes from the forced build alone.
  EXPECT_TRUE(manager->unregisteredIdentityForTesting());
  manager->didRegisterIdentity();
  // This separate mark keeps the same build from forcing another rotation at the next start, which
  // the last lines check.
  EXPECT_TRUE(QLGetAppBoolForKey(keys::kForcedRegenerationBuildDoneKey));
  env_.restart();
  ASSERT_TRUE(env_.manager()->copyCryptoneIdentity());
  EXPECT_FALSE(env_.manager()->unregisteredIdentityForTesting());
}

TEST_F(IdentityRotationTest, FailedWriteIsRetriedByThePreExitFlush) {
  auto manager = env_.manager();
  ASSERT_TRUE(manager->publicCryptoneDataToRegister());
  std::shared_ptr<CRNFullIdentity> next = manager->unregisteredIdentityForTesting();
  ASSERT_TRUE(next);
  // The one failing write hits the registered item during the promotion, so the identity is then
  // current in memory without being stored.
  env_.store().failNextWrite(platform::KeychainStatus::storeFailure);
  manager->didRegisterIdentity();
  EXPECT_FALSE(env_.item(keys::kRegisteredIdentityItem));
  // The manager remembers what it could not save and writes it now. The stored bytes must be those
  // of the promoted identity, not of a newly made one.
  manager->flushUnsavedKeys();
  std::optional<Bytes> stored = env_.item(keys::kRegisteredIdentityItem);
  ASSERT_TRUE(stored);
  Bytes serialized;
  ASSERT_TRUE(CRNFIAppendSerialization(next, serialized, nullptr));
  EXPECT_EQ(*stored, serialized);
}

}  // namespace
