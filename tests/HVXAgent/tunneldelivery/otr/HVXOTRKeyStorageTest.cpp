/*
 * Drives a storage of session keys from outside: keys go in by token, are held in memory, and
 * reach one credential-store item per protection class after a delay, when the device locks, or on
 * an explicit flush. The fixture puts the storage over a real credential store with a scripted
 * lock state, and the tests move the engine's clock and queue by hand before they look at the
 * items. Store and monitor share one protection object, so a test can open the store briefly for
 * its own write while the monitor still reports a locked device. start() has to come first,
 * because it creates the store, the monitor and the storage.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStoreItem.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::tunneldelivery::HVXOTRClassSessionKeys;
using hvx::tunneldelivery::HVXOTRKeyStorage;
using KeyBytes = std::vector<uint8_t>;

// Taken from the class under test, so the time steps below follow the delay if it changes. It is
// spent as engine time through advance().
constexpr double kKeyStorageSaveDelay = HVXOTRKeyStorage::kSaveDelay;
// The two topics that makeStorage() maps to a class of their own; it maps any other topic to 0,
// which is class C.
constexpr const char* kKeyStorageClassATopic = "com.vexlo.otrtest.classa";
constexpr const char* kKeyStorageClassDTopic = "com.vexlo.otrtest.classd";

// One key storage on the test engine over a real credential store in a temporary directory,
// with the device's lock state scripted through its own system monitor.
class HVXOTRKeyStorageOnEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    // The observer's block captures this fixture, so it has to go before the fixture does. The
    // token is empty if start() never got as far as registering it.
    if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(observer_);
  }

  // Starts the storage on a device in `state` (the store's lock state follows the monitor's).
  void start(const QLSystemMonitorState& state = {}) {
    using LockState = platform::SettableProtectionState::LockState;
    // unlockedSinceBoot is tested first because a device before its first unlock is also marked
    // locked: {unlockedSinceBoot = false, locked = true} must give beforeFirstUnlock, not locked.
    protection_ = std::make_shared<platform::SettableProtectionState>(
        !state.unlockedSinceBoot ? LockState::beforeFirstUnlock : state.locked ? LockState::locked : LockState::unlocked);
    // The monitor gets the same protection object as the store, so monitor_->unlock() both informs
    // the storage and makes the items readable.
    monitor_ = QLSystemMonitor::create(state, protection_);
    std::string error;
    store_ = platform::CredentialStore::open(dir_.path() / "state", protection_, &error);
    ASSERT_TRUE(store_) << error;
    storage_ = makeStorage();
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        kHVXOTRKeyStorageClassStorageIsAvailableNotification, {}, std::nullopt,
        [this](const platform::Notification& note) {
          const hvx::Value* name = note.userInfo.find(kHVXOTRKeyStorageClassKey);
          // Other storages made by makeStorage() in a test may post under the same name; comparing
          // the object keeps their posts out of posted_.
          if (name && name->stringValue() && note.object.as<::HVXOTRKeyStorage>().get() == storage_.get()) {
            posted_.push_back(*name->stringValue());
          }
        });
  }

  // A storage over the same store and monitor, as after a restart of the daemon.
  std::shared_ptr<HVXOTRKeyStorage> makeStorage() {
    HVXOTRKeyStorage::Environment environment;
    environment.monitor = monitor_;
    // The block holds its own reference to the store, taken when the storage is made, so store_
    // must already be open at this point.
    environment.credentialStore = [store = store_] { return store; };
    // Class numbers here are 1 for class A, 2 for class D and 0 for class C, the same numbers that
    // end the shared tokens: hvxotr-300-1 goes to ClassA and hvxotr-100-2 to ClassD.
    environment.dataProtectionClassOfTopic = [](const std::string& topic) -> uint32_t {
      if (topic == kKeyStorageClassATopic) return 1;
      if (topic == kKeyStorageClassDTopic) return 2;
      return 0;
    };
    return HVXOTRKeyStorage::create(environment);
  }

  // The keys the credential-store item of a class holds now; none without a readable item.
  std::optional<HVXOTRClassSessionKeys> item(const std::string& className) {
    // Reads past the storage straight from the store, so it shows what was saved and not what is
    // in memory. Missing, locked and undecodable items all come back as nullopt; use itemExists()
    // to tell a missing one apart.
    KeyBytes bytes;
    if (store_->get(std::string(HVXKeychainServiceName), std::string("hvx-otr-key-storage-") + className, std::nullopt,
                    &bytes) != platform::KeychainStatus::success) {
      return std::nullopt;
    }
    return hvx::tunneldelivery::HVXOTRKeyStoreItemDecode(bytes);
  }
  // Plants an item behind the storage's back, under the name the storage itself uses. The store
  // has to be unlocked far enough for the class given, which is why the callers unlock protection_
  // around it.
  void writeItem(const std::string& className, const HVXOTRClassSessionKeys& keys, platform::ProtectionClass c) {
    ASSERT_EQ(store_->set(std::string(HVXKeychainServiceName), std::string("hvx-otr-key-storage-") + className,
                          std::nullopt, *hvx::tunneldelivery::HVXOTRKeyStoreItemEncode(keys), c),
              platform::KeychainStatus::success);
  }
  // Anything but itemNotFound counts as existing, so an item that is present but cannot be read at
  // the moment still gives true, where item() would give nullopt.
  bool itemExists(const std::string& className) {
    return store_->get(std::string(HVXKeychainServiceName), std::string("hvx-otr-key-storage-") + className,
                       std::nullopt, nullptr) != platform::KeychainStatus::itemNotFound;
  }

  // Members are destroyed in reverse order, so the storage goes before the store, the store before
  // its directory, and the engine last of all.
  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory dir_{"hvx-otr-keys"};
  std::shared_ptr<platform::SettableProtectionState> protection_;
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<HVXOTRKeyStorage> storage_;
  platform::NotificationObserverToken observer_;
  // Class names in the order in which storage_ announced them. Tests clear it when they want to
  // see the posts of a later step alone.
  std::vector<std::string> posted_;
};

const KeyBytes kKeyStorageKeyOne = {1, 2, 3};
const KeyBytes kKeyStorageKeyTwo = {4, 5, 6, 7};

}  // namespace

// Takes one token at a time through a full save and checks that exactly one of the three items
// appears, holding that token and nothing else. The topic tokens show that the topic decides and
// not the last number: the class-A topic with the ending -200-0 lands in ClassA.
TEST_F(HVXOTRKeyStorageOnEngine, EachTokenLandsInTheItemOfItsClass) {
  struct Case {
    std::string token;
    std::string className;
  };
  // Shared tokens are filed by the class they name (a class-A session keeps class-A protection);
  // per-topic tokens by their service's class, a topic without a service as class C.
  const std::vector<Case> cases = {
      {"hvxotr-300-1", "ClassA"},
      {"hvxotr-200-0", "ClassC"},
      {"hvxotr-100-2", "ClassD"},
      {"hvxotr-200-1-conn-1", "ClassA"},
      {std::string(kKeyStorageClassATopic) + "-200-0", "ClassA"},
      {std::string(kKeyStorageClassDTopic) + "-300-1", "ClassD"},
      {"com.vexlo.otrtest.unknown-200-2", "ClassC"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    storage_->storeSessionKeyToken(kKeyStorageKeyOne, c.token);
    engine_.advance(kKeyStorageSaveDelay);
    for (const char* className : {"ClassA", "ClassC", "ClassD"}) {
      std::optional<HVXOTRClassSessionKeys> keys = item(className);
      // c.className is a std::string, so this compares text and not pointers.
      if (className == c.className) {
        ASSERT_TRUE(keys);
        EXPECT_EQ(*keys, (HVXOTRClassSessionKeys{{c.token, kKeyStorageKeyOne}}));
      } else {
        EXPECT_FALSE(itemExists(className)) << className;
      }
    }
    // The new storage starts with empty memory, so the key can come from the saved item alone.
    EXPECT_EQ(makeStorage()->sessionKeyForToken(c.token), kKeyStorageKeyOne) << "read back after a restart";
    // Clears the items and lets the queued work finish, so the next case starts without items;
    // otherwise the checks for the other classes would find this one's.
    storage_->removeSessionKeyForAllTokenFromMainQueue();
    engine_.runReady();
  }
}

TEST_F(HVXOTRKeyStorageOnEngine, TokensWithoutAServiceOrClassAreRefused) {
  start();
  // In order: a class number that does not exist, a number with a sign, a number too large for 32
  // bits, no class part at all, and an empty service name.
  for (const std::string token : {"hvxotr-200-3", "hvxotr-200-+7", "hvxotr-200-99999999999", "hvxotr-200", "-200-0"}) {
    SCOPED_TRACE(token);
    storage_->storeSessionKeyToken(kKeyStorageKeyOne, token);
    // A refused token is not kept in memory either, so the refusal shows at once and not just in
    // the items.
    EXPECT_FALSE(storage_->sessionKeyForToken(token));
    storage_->removeSessionKeyForToken(token);  // nothing to remove, nothing breaks
  }
  // Gives a save the time to run, so the missing items below mean that nothing was stored and not
  // that it was still waiting.
  engine_.advance(kKeyStorageSaveDelay);
  for (const char* className : {"ClassA", "ClassC", "ClassD", "Unknown"}) EXPECT_FALSE(itemExists(className));
}

// The changes fall at 0, 0.5 and 0.9 s. With a delay of 3 s the write is due at 3.9 s, so nothing
// may exist at 3.89 s, although a timer counted from the first change would have run at 3.0 s and
// one from the second at 3.5 s.
TEST_F(HVXOTRKeyStorageOnEngine, ABurstOfChangesIsWrittenOnce3sAfterTheLast) {
  start();
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-200-0");
  engine_.advance(0.5);
  storage_->storeSessionKeyToken(kKeyStorageKeyTwo, "hvxotr-300-0");
  engine_.advance(0.4);
  storage_->storeSessionKeyToken(kKeyStorageKeyTwo, "hvxotr-100-0");
  engine_.advance(kKeyStorageSaveDelay - 0.01);
  EXPECT_FALSE(itemExists("ClassC")) << "the count-down restarted at the third change";
  EXPECT_TRUE(storage_->hasPendingSave());
  engine_.advance(0.01);
  // All three tokens end in 0, so they share the class-C item and a single save carries all of
  // them.
  EXPECT_EQ(item("ClassC"), (HVXOTRClassSessionKeys{
                                {"hvxotr-100-0", kKeyStorageKeyTwo},
                                {"hvxotr-200-0", kKeyStorageKeyOne},
                                {"hvxotr-300-0", kKeyStorageKeyTwo},
                            }));
  EXPECT_FALSE(storage_->hasPendingSave());
}

TEST_F(HVXOTRKeyStorageOnEngine, EmptyBytesAndRemovalDropTheKeyAndTheLastKeysItem) {
  start();
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-200-2");
  storage_->storeSessionKeyToken(kKeyStorageKeyTwo, "hvxotr-300-2");
  engine_.advance(kKeyStorageSaveDelay);
  // Both keys must be in the item first, so that the steps below show one key leaving a shared
  // item and then the last one taking the item with it.
  ASSERT_EQ(item("ClassD")->size(), 2u);

  // Storing empty bytes is a removal: the token is gone from memory at once and from the item
  // after the next save.
  storage_->storeSessionKeyToken({}, "hvxotr-200-2");
  EXPECT_FALSE(storage_->sessionKeyForToken("hvxotr-200-2"));
  engine_.advance(kKeyStorageSaveDelay);
  EXPECT_EQ(item("ClassD"), (HVXOTRClassSessionKeys{{"hvxotr-300-2", kKeyStorageKeyTwo}}));

  storage_->removeSessionKeyForToken("hvxotr-300-2");
  engine_.advance(kKeyStorageSaveDelay);
  EXPECT_FALSE(itemExists("ClassD")) << "a class that lost its last key keeps no item";
  EXPECT_FALSE(makeStorage()->sessionKeyForToken("hvxotr-300-2")) << "the removed key does not come back";
}

TEST_F(HVXOTRKeyStorageOnEngine, RemovingWhileClassAIsUnreadableLeavesItsItem) {
  QLSystemMonitorState locked;
  locked.locked = true;
  start(locked);
  // An item written earlier, while the device was unlocked.
  protection_->unlock();
  // The store is open for this write alone. The monitor still reports a locked device, so the
  // storage goes on treating class A as unread.
  writeItem("ClassA", {{"hvxotr-300-1", kKeyStorageKeyOne}}, platform::ProtectionClass::A);
  protection_->lock();

  // A key stored and removed before class A could be read: the item may hold keys memory never
  // saw, so the save must not remove it.
  storage_->storeSessionKeyToken(kKeyStorageKeyTwo, "hvxotr-200-1");
  storage_->removeSessionKeyForToken("hvxotr-200-1");
  // The save runs with no class-A key in memory. For a class that had been read this would delete
  // the item, as in the test above.
  engine_.advance(kKeyStorageSaveDelay);
  monitor_->unlock();
  engine_.runReady();
  // The key can come from the planted item alone, so finding it proves that the item outlived the
  // save.
  EXPECT_EQ(storage_->sessionKeyForToken("hvxotr-300-1"), kKeyStorageKeyOne);
}

TEST_F(HVXOTRKeyStorageOnEngine, ClassAKeysWaitForTheUnlock) {
  QLSystemMonitorState locked;
  locked.locked = true;
  start(locked);
  protection_->unlock();
  writeItem("ClassA", {{std::string(kKeyStorageClassATopic) + "-200-0", kKeyStorageKeyOne}}, platform::ProtectionClass::A);
  protection_->lock();

  // The first read loads the classes that the lock allows, here C and then D, and announces them;
  // class A stays unread although its item exists.
  EXPECT_FALSE(storage_->sessionKeyForToken(std::string(kKeyStorageClassATopic) + "-200-0"));
  EXPECT_FALSE(storage_->isSessionStoreAvailableForDataProtectionClass(1));
  EXPECT_TRUE(storage_->isSessionStoreAvailableForDataProtectionClass(0));
  EXPECT_TRUE(storage_->isSessionStoreAvailableForDataProtectionClass(2));
  // 3 is not a class, so it is reported as unavailable whatever the lock state.
  EXPECT_FALSE(storage_->isSessionStoreAvailableForDataProtectionClass(3));
  EXPECT_EQ(posted_, (std::vector<std::string>{"ClassC", "ClassD"})) << "nothing for the class left unread";
  storage_->loadStoreForDataProtectionClass(1);
  EXPECT_EQ(posted_.size(), 2u) << "a class-A load while locked posts nothing";

  monitor_->unlock();
  engine_.runReady();
  // The unlock adds class A alone; the classes that were loaded before are not announced a second
  // time.
  EXPECT_EQ(posted_, (std::vector<std::string>{"ClassC", "ClassD", "ClassA"}));
  EXPECT_TRUE(storage_->isSessionStoreAvailableForDataProtectionClass(1));
  EXPECT_EQ(storage_->sessionKeyForToken(std::string(kKeyStorageClassATopic) + "-200-0"), kKeyStorageKeyOne);
}

TEST_F(HVXOTRKeyStorageOnEngine, ClassCKeysWaitForTheFirstUnlock) {
  QLSystemMonitorState beforeFirstUnlock;
  beforeFirstUnlock.unlockedSinceBoot = false;
  beforeFirstUnlock.locked = true;
  start(beforeFirstUnlock);
  protection_->unlock();
  writeItem("ClassC", {{"hvxotr-200-0", kKeyStorageKeyOne}}, platform::ProtectionClass::C);
  // restart() and not lock(): a device that is locked after its first unlock can still read class
  // C, and the item planted above would then be readable.
  protection_->restart(platform::SettableProtectionState::LockState::beforeFirstUnlock);

  EXPECT_FALSE(storage_->sessionKeyForToken("hvxotr-200-0"));
  // Before the first unlock class D alone can be read, so it is the one class announced.
  EXPECT_EQ(posted_, (std::vector<std::string>{"ClassD"}));
  monitor_->unlock();
  engine_.runReady();
  EXPECT_EQ(storage_->sessionKeyForToken("hvxotr-200-0"), kKeyStorageKeyOne);
  // One unlock opens both remaining classes, and class C is loaded before class A.
  EXPECT_EQ(posted_, (std::vector<std::string>{"ClassD", "ClassC", "ClassA"}));
}

TEST_F(HVXOTRKeyStorageOnEngine, LockWritesAtOnceAndUnlockWritesAgainAndAnnouncesClassA) {
  start();
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-300-1");
  storage_->storeSessionKeyToken(kKeyStorageKeyTwo, "hvxotr-300-0");
  // Runs the work that is ready but moves no time, so the save timer stays pending and no item may
  // exist yet.
  engine_.runReady();
  ASSERT_FALSE(itemExists("ClassA"));
  monitor_->lock();
  engine_.runReady();
  EXPECT_EQ(item("ClassC"), (HVXOTRClassSessionKeys{{"hvxotr-300-0", kKeyStorageKeyTwo}}))
      << "written when the device locked, without waiting for the timer";
  // The lock used up the pending save, even though class A could not be written. That key stays in
  // memory until the unlock.
  EXPECT_FALSE(storage_->hasPendingSave());

  // The class-A write was refused while locked; the unlock writes every class again.
  ASSERT_EQ(store_->remove(std::string(HVXKeychainServiceName), "hvx-otr-key-storage-ClassC", std::nullopt),
            platform::KeychainStatus::success);
  posted_.clear();
  monitor_->unlock();
  engine_.runReady();
  EXPECT_EQ(item("ClassA"), (HVXOTRClassSessionKeys{{"hvxotr-300-1", kKeyStorageKeyOne}}));
  // The class-C item was removed from the store directly, so its return shows that the unlock
  // wrote the class again from memory.
  EXPECT_TRUE(itemExists("ClassC"));
  // Class C was written again too, but only the class that had become readable is announced.
  EXPECT_EQ(posted_, (std::vector<std::string>{"ClassA"}));
}

TEST_F(HVXOTRKeyStorageOnEngine, RemoveAllClearsTheItemsAndTheNextReadLoadsWhatTheLockAllows) {
  start();
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-300-1");
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-300-0");
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-300-2");
  engine_.advance(kKeyStorageSaveDelay);
  ASSERT_TRUE(itemExists("ClassA") && itemExists("ClassC") && itemExists("ClassD"));
  // Leaves the timer running with a class-D key, so that the removal below has something to
  // cancel.
  storage_->storeSessionKeyToken(kKeyStorageKeyTwo, "hvxotr-200-2");  // a save is pending

  storage_->removeSessionKeyForAllTokenFromMainQueue();
  engine_.runReady();
  for (const char* className : {"ClassA", "ClassC", "ClassD"}) EXPECT_FALSE(itemExists(className)) << className;
  // Locking and then waiting out the delay are the two events that would write a pending save;
  // neither may bring the class-D item back.
  monitor_->lock();
  engine_.advance(kKeyStorageSaveDelay);
  EXPECT_FALSE(itemExists("ClassD")) << "the pending save was cancelled";

  posted_.clear();
  EXPECT_FALSE(storage_->sessionKeyForToken("hvxotr-300-0"));
  // Removing all keys also makes the storage forget what it had loaded, so this read loads and
  // announces the classes again, without class A because the device is locked by now.
  EXPECT_EQ(posted_, (std::vector<std::string>{"ClassC", "ClassD"}));
  EXPECT_FALSE(storage_->isSessionStoreAvailableForDataProtectionClass(1));
}

// A key stored while class A is still unread lives in memory only. The load at the unlock takes
// the item's keys in place of those in memory and does not merge them, so hvxotr-300-1 gives way
// to the planted hvxotr-100-1.
TEST_F(HVXOTRKeyStorageOnEngine, ALoadReplacesTheClassKeysInMemory) {
  QLSystemMonitorState locked;
  locked.locked = true;
  start(locked);
  protection_->unlock();
  writeItem("ClassA", {{"hvxotr-100-1", kKeyStorageKeyTwo}}, platform::ProtectionClass::A);
  protection_->lock();
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-300-1");
  EXPECT_EQ(storage_->sessionKeyForToken("hvxotr-300-1"), kKeyStorageKeyOne);
  monitor_->unlock();
  engine_.runReady();
  EXPECT_FALSE(storage_->sessionKeyForToken("hvxotr-300-1"));
  EXPECT_EQ(storage_->sessionKeyForToken("hvxotr-100-1"), kKeyStorageKeyTwo);
}

// Bytes that do not decode leave the class loaded and empty rather than unavailable, so the next
// save goes through and puts a valid item in their place.
TEST_F(HVXOTRKeyStorageOnEngine, AnUnreadableItemCountsAsEmpty) {
  start();
  ASSERT_EQ(store_->set(std::string(HVXKeychainServiceName), "hvx-otr-key-storage-ClassD", std::nullopt,
                        KeyBytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'}, platform::ProtectionClass::D),
            platform::KeychainStatus::success);
  EXPECT_FALSE(storage_->sessionKeyForToken("hvxotr-200-2"));
  EXPECT_TRUE(storage_->isSessionStoreAvailableForDataProtectionClass(2));
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-200-2");
  engine_.advance(kKeyStorageSaveDelay);
  EXPECT_EQ(item("ClassD"), (HVXOTRClassSessionKeys{{"hvxotr-200-2", kKeyStorageKeyOne}}));
}

TEST_F(HVXOTRKeyStorageOnEngine, TheExitFlushWritesAPendingSaveAtOnce) {
  start();
  storage_->flushPendingSave();  // nothing pending: nothing written
  EXPECT_FALSE(itemExists("ClassC"));
  storage_->storeSessionKeyToken(kKeyStorageKeyOne, "hvxotr-200-0");
  // The item has to be there without any engine time passing, since a process that is about to
  // exit cannot wait for the timer.
  storage_->flushPendingSave();
  EXPECT_EQ(item("ClassC"), (HVXOTRClassSessionKeys{{"hvxotr-200-0", kKeyStorageKeyOne}}));
  EXPECT_FALSE(storage_->hasPendingSave());
  engine_.advance(kKeyStorageSaveDelay);  // the cancelled timer does not write again
}
