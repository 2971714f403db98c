/*
 * Checks the identities kept per data protection class: how they are made, stored, reloaded,
 * regenerated and migrated while the device is locked or unlocked. Asking the manager for a class
 * identity triggers the load, which makes what is missing and saves it as key items. Announcements
 * and work deferred to an unlock are seen after the engine has run its ready tasks. A restart
 * gives a new manager over the same stored items, which separates what was saved from what was
 * held in memory.
 */
#include "platform/crypto/Cryptone.h"
#include "platform/runtime/TestEngine.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/registration/keys/KeyManagerTestSupport.h"

namespace {

using key_manager_test::Bytes;
using key_manager_test::KeyManagerEnvironment;
using LockState = platform::SettableProtectionState::LockState;
namespace keys = hvx::registration::keys;

// The status for reading a class A item while the device is locked. It differs from the -25300 of
// an item that does not exist.
constexpr int32_t kClassUnavailable = -25308;

class ClassIdentitiesTest : public ::testing::Test {
 protected:
  // The count runs on across restarts, so an unchanged number after a restart means that nothing
  // new was announced.
  size_t savedClassKeys() { return env_.postedCount(HVXVexloRegistrationKeyManagerSavedGeneratedClassKeys); }
  std::shared_ptr<CRNFullIdentity> classIdentity(int64_t protectionClass) {
    return env_.manager()->latestCopyCryptoneIdentityForDataProtectionClass(protectionClass);
  }
  // Keeps the status and drops the bytes, so that a test can tell an item closed by the lock from
  // a missing one.
  int32_t readStatus(const char* literal) {
    Bytes ignored;
    return keys::readKeyItem(literal, &ignored);
  }

  platform::TestEngine engine_;
  KeyManagerEnvironment env_;
};

TEST_F(ClassIdentitiesTest, FirstLoadMakesEachClassInItsOwnProtection) {
  auto manager = env_.manager();
  // Asking for class A is enough to make all three identities, and they share one announcement.
  ASSERT_TRUE(classIdentity(1));
  engine_.runReady();
  EXPECT_EQ(savedClassKeys(), 1u);
  // The numbers do not follow the letters: 1 is class A, 0 is class C and 2 is class D.
  const struct {
    int64_t number;
    CRNProtClass protClass;
    const char* item;
  } classes[] = {{1, CRNProtClass::A, keys::kClassAIdentityItem},
                 {0, CRNProtClass::C, keys::kClassCIdentityItem},
                 {2, CRNProtClass::D, keys::kClassDIdentityItem}};
  for (const auto& c : classes) {
    std::shared_ptr<CRNFullIdentity> identity = classIdentity(c.number);
    ASSERT_TRUE(identity) << c.item;
    EXPECT_EQ(CRNFICopyProtClass(identity, nullptr), c.protClass) << c.item;
    EXPECT_TRUE(env_.item(c.item)) << c.item;
  }
  // Any other number is class D.
  EXPECT_EQ(classIdentity(7), classIdentity(2));
  EXPECT_TRUE(manager->publicCryptoneDataToRegisterForClassA());
  // The class A item closes with the lock; class C and D stay readable.
  env_.monitor().lock();
  EXPECT_EQ(readStatus(keys::kClassAIdentityItem), kClassUnavailable);
  EXPECT_EQ(readStatus(keys::kClassCIdentityItem), 0);
  EXPECT_EQ(readStatus(keys::kClassDIdentityItem), 0);

  // A restart loads them; nothing new is saved or announced.
  env_.restart();
  std::shared_ptr<CRNFullIdentity> reloaded = classIdentity(0);
  ASSERT_TRUE(reloaded);
  engine_.runReady();
  EXPECT_EQ(savedClassKeys(), 1u);
}

TEST_F(ClassIdentitiesTest, LockedDeviceDefersClassAUntilUnlock) {
  env_.restart(LockState::locked);
  auto manager = env_.manager();
  // With class A storage closed, no class A identity is made, not even an unsaved one in memory.
  // Classes C and D are made as usual and account for the first announcement.
  EXPECT_EQ(classIdentity(1), nullptr);
  EXPECT_TRUE(classIdentity(0));
  EXPECT_TRUE(classIdentity(2));
  EXPECT_EQ(readStatus(keys::kClassAIdentityItem), -25300);  // nothing was written
  EXPECT_EQ(manager->unsavedClassIdentityForTesting(1), nullptr);
  EXPECT_TRUE(manager->isUsingSecureStorageForClassA());  // nothing to check yet
  engine_.runReady();
  EXPECT_EQ(savedClassKeys(), 1u);

  // The unlock lets the deferred class A identity be made and saved, which adds the second
  // announcement.
  ASSERT_TRUE(env_.monitor().unlock());
  engine_.runReady();
  EXPECT_TRUE(classIdentity(1));
  EXPECT_TRUE(env_.item(keys::kClassAIdentityItem));
  EXPECT_EQ(savedClassKeys(), 2u);
}

TEST_F(ClassIdentitiesTest, ExistingClassAIsNotReplacedWhileLocked) {
  std::shared_ptr<CRNFullIdentity> original = classIdentity(1);
  ASSERT_TRUE(original);
  const std::optional<Bytes> stored = env_.item(keys::kClassAIdentityItem);
  env_.restart(LockState::locked);
  // The item exists but cannot be read. Treating that like a missing item would replace the keys,
  // so the bytes are compared after the unlock.
  EXPECT_EQ(classIdentity(1), nullptr);
  ASSERT_TRUE(env_.monitor().unlock());
  engine_.runReady();
  EXPECT_EQ(env_.item(keys::kClassAIdentityItem), stored);
  ASSERT_TRUE(classIdentity(1));
  // The restarted manager loads an object of its own, so the identities are compared by their
  // serialized public data and not by pointer.
  EXPECT_EQ(env_.manager()->publicCryptoneDataToRegisterForClassA(),
            [&] {
              Bytes data;
              CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(original, nullptr), data, nullptr);
              return data;
            }());
}

TEST_F(ClassIdentitiesTest, RegenerationReplacesOnlyTheClassesAskedFor) {
  struct Case {
    const char* name;
    bool locked;
    std::vector<bool> includeD;  // the requests made
    bool replacesD;
  };
  // Requests made while locked are merged: with {false, true}, a single request that includes
  // class D is enough to replace it at the unlock.
  const Case cases[] = {
      {"unlocked, without D", false, {false}, false},
      {"unlocked, with D", false, {true}, true},
      {"locked, without D", true, {false}, false},
      {"locked, one of two asks for D", true, {false, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.restart();
    auto manager = env_.manager();
    std::shared_ptr<CRNFullIdentity> a = classIdentity(1), cc = classIdentity(0), d = classIdentity(2);
    ASSERT_TRUE(a && cc && d);
    const std::optional<Bytes> storedD = env_.item(keys::kClassDIdentityItem);
    if (c.locked) env_.monitor().lock();
    for (bool includeD : c.includeD) manager->regeneratePairingIdentitiesIncludingClassD(includeD);
    if (c.locked) {
      // While locked, the regeneration stays pending as a whole. Even class C, whose item is
      // readable then, keeps its identity until the unlock.
      EXPECT_TRUE(manager->pendingIdentityRegenerationForTesting());
      EXPECT_EQ(classIdentity(0), cc);
      ASSERT_TRUE(env_.monitor().unlock());
      engine_.runReady();
      EXPECT_FALSE(manager->pendingIdentityRegenerationForTesting());
    }
    // Classes A and C are replaced in all four cases, whereas class D depends on the requests.
    EXPECT_NE(classIdentity(1), a);
    EXPECT_NE(classIdentity(0), cc);
    ASSERT_TRUE(classIdentity(1) && classIdentity(0) && classIdentity(2));
    // The replaced identities' keys are gone: a holder sees them purged.
    EXPECT_TRUE(a->isPurged());
    // Class D is checked both in memory and in its stored bytes, so a change to just one of them
    // fails the test.
    if (c.replacesD) {
      EXPECT_NE(classIdentity(2), d);
      EXPECT_NE(env_.item(keys::kClassDIdentityItem), storedD);
    } else {
      EXPECT_EQ(classIdentity(2), d);
      EXPECT_EQ(env_.item(keys::kClassDIdentityItem), storedD);
    }
  }
}

TEST_F(ClassIdentitiesTest, SecureStorageCheckAndMigration) {
  auto manager = env_.manager();
  std::shared_ptr<CRNFullIdentity> classC = classIdentity(0);
  ASSERT_TRUE(classC);
  EXPECT_TRUE(manager->isUsingSecureStorageForClassC());
  // Moves the class C identity to class D protection, which the check must report. Migration then
  // restores class C on the same identity object, as the last line shows through the pointer held
  // here.
  ASSERT_TRUE(CRNFIUpdateProtClass(classC, CRNProtClass::D, nullptr));
  EXPECT_FALSE(manager->isUsingSecureStorageForClassC());
  EXPECT_TRUE(manager->migrateToSecureStorageForClassC());
  EXPECT_TRUE(manager->isUsingSecureStorageForClassC());
  EXPECT_EQ(CRNFICopyProtClass(classC, nullptr), CRNProtClass::C);
}

TEST_F(ClassIdentitiesTest, UnreadableProtectionClassCountsAsNotSecure) {
  auto manager = env_.manager();
  ASSERT_TRUE(classIdentity(1));
  env_.restart();  // brings the built-in library back, so the symbol goes after it
  hvx::WeakLinkRegistry::shared()->unregisterSymbol(kCryptoneLibraryName, "CRNFICopyProtClass");
  // The identity must be loaded before the check. With no identity the check answers true, and the
  // unreadable protection class would go untested.
  ASSERT_TRUE(classIdentity(1));
  EXPECT_FALSE(env_.manager()->isUsingSecureStorageForClassA());
}

TEST_F(ClassIdentitiesTest, MigrationWithoutAnIdentityFails) {
  env_.restart(LockState::locked);
  auto manager = env_.manager();
  ASSERT_EQ(classIdentity(1), nullptr);
  // Migration needs an identity and reports failure without one, unlike the storage check, which
  // answers true in that state.
  EXPECT_FALSE(manager->migrateToSecureStorageForClassA());
  EXPECT_TRUE(env_.logged("Attempting to migrate a missing identity."));
}

TEST_F(ClassIdentitiesTest, OTRResumesOnlyAfterSavingNewKeysWithThePeersKeysKnown) {
  struct Case {
    const char* name;
    bool pairedKeys;
    bool newKeys;
    int resumptions;
  };
  const Case cases[] = {
      {"new keys, peer keys known", true, true, 1},
      {"new keys, peer keys missing", false, true, 0},
      {"nothing new", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* item : {keys::kClassAIdentityItem, keys::kClassCIdentityItem, keys::kClassDIdentityItem}) {
      // Removing the three items makes the load after the restart create new keys, whatever the
      // previous case left behind.
      ASSERT_EQ(keys::removeKeyItem(item), 0);
    }
    env_.restart();
    if (!c.newKeys) {  // made on an earlier start
      (void)classIdentity(1);
      engine_.runReady();
      env_.restart();
    }
    env_.neighbours().pairedKeys = c.pairedKeys;
    // The earlier start of the "nothing new" case saves keys as well, so the count is reset just
    // before the load under test.
    env_.neighbours().resumptions = 0;
    (void)classIdentity(1);
    engine_.runReady();
    EXPECT_EQ(env_.neighbours().resumptions, c.resumptions);
  }
}

}  // namespace
