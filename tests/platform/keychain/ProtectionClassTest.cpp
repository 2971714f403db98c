/*
 * Checks which protection classes can be read and written in which lock state, and how classes map
 * to numbers and attribute names. A parameterized table covers each class in each state through
 * freshly opened stores, so that the state at opening is what counts. Separate tests then change
 * the state under a single open store, change the class of an existing item, and run the mapping
 * functions in both directions.
 */
#include <gtest/gtest.h>

#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/QLKeychainProtectionClass.h"
#include "platform/keychain/SettableProtectionState.h"
#include "tests/platform/keychain/TemporaryDirectory.h"

using platform::CredentialStore;
using platform::KeychainStatus;
using platform::ProtectionClass;
using platform::SettableProtectionState;
using LockState = platform::SettableProtectionState::LockState;
using keychain_test::bytesOf;

namespace {

// One row of the table. The class serves both to seed the item and for the later writes, so a case
// never changes an item's class.
struct LockCase {
  const char* name;
  LockState state;
  ProtectionClass protectionClass;
  KeychainStatus expected;  // for both the read and the write
};

// GoogleTest finds this by its name and prints the case name in failure output in place of raw
// bytes.
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

// Locked is reached by unlocking first and then locking, because class C depends on that history:
// it is readable when locked but not before the first unlock.
std::shared_ptr<SettableProtectionState> stateIn(LockState lockState) {
  if (lockState == LockState::locked) {
    auto s = std::make_shared<SettableProtectionState>(LockState::unlocked);
    s->lock();  // locked after a first unlock
    return s;
  }
  return std::make_shared<SettableProtectionState>(lockState);
}

class LockStateTable : public ::testing::TestWithParam<LockCase> {
 protected:
  keychain_test::TemporaryDirectory temp_;
};

// The item is written while unlocked, then read and rewritten by a store that starts in the
// case's lock state: a restart of the daemon into that state.
TEST_P(LockStateTable, ReadAndWriteFollowTheClass) {
  const LockCase& c = GetParam();
  auto writer = CredentialStore::open(temp_.path() / "state", stateIn(LockState::unlocked));
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(writer->set("svc", "item", std::nullopt, bytesOf("stored"), c.protectionClass), KeychainStatus::success);
  // The writer is closed first, so the next store learns the item and its class from the
  // directory.
  writer.reset();

  auto store = CredentialStore::open(temp_.path() / "state", stateIn(c.state));
  ASSERT_NE(store, nullptr);
  // A marker value, so that a refused read can be shown to leave the buffer alone.
  std::vector<uint8_t> data = bytesOf("untouched");
  EXPECT_EQ(store->get("svc", "item", std::nullopt, &data), c.expected);
  if (c.expected != KeychainStatus::success) {
    EXPECT_EQ(data, bytesOf("untouched"));
  }
  EXPECT_EQ(store->set("svc", "item", std::nullopt, bytesOf("rewritten"), c.protectionClass), c.expected);
  // Creating an item obeys the same rule as rewriting one, so a refusal does not depend on what is
  // already stored.
  EXPECT_EQ(store->set("svc", "new", std::nullopt, bytesOf("new"), c.protectionClass), c.expected);
  EXPECT_EQ(store->get("svc", "missing", std::nullopt, nullptr), KeychainStatus::itemNotFound)
      << "a missing item is missing in every state";

  // Every class is readable when unlocked, so this store can look at the item even where the
  // case's own store was refused.
  auto unlocked = CredentialStore::open(temp_.path() / "state", stateIn(LockState::unlocked));
  ASSERT_NE(unlocked, nullptr);
  ASSERT_EQ(unlocked->get("svc", "item", std::nullopt, &data), KeychainStatus::success);
  // For A_locked the write was refused and stored must remain; for C_locked it went through and
  // the value is rewritten.
  EXPECT_EQ(data, bytesOf(c.expected == KeychainStatus::success ? "rewritten" : "stored"))
      << "a refused write leaves the item as it was";
}

// Class A works only while unlocked, class C from the first unlock onwards even when locked again,
// and class D in every state. The last argument names each test after its row, so row names must
// be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Classes, LockStateTable,
    ::testing::Values(
        LockCase{"A_beforeFirstUnlock", LockState::beforeFirstUnlock, ProtectionClass::A, KeychainStatus::classUnavailable},
        LockCase{"A_unlocked", LockState::unlocked, ProtectionClass::A, KeychainStatus::success},
        LockCase{"A_locked", LockState::locked, ProtectionClass::A, KeychainStatus::classUnavailable},
        LockCase{"C_beforeFirstUnlock", LockState::beforeFirstUnlock, ProtectionClass::C, KeychainStatus::classUnavailable},
        LockCase{"C_unlocked", LockState::unlocked, ProtectionClass::C, KeychainStatus::success},
        LockCase{"C_locked", LockState::locked, ProtectionClass::C, KeychainStatus::success},
        LockCase{"D_beforeFirstUnlock", LockState::beforeFirstUnlock, ProtectionClass::D, KeychainStatus::success},
        LockCase{"D_unlocked", LockState::unlocked, ProtectionClass::D, KeychainStatus::success},
        LockCase{"D_locked", LockState::locked, ProtectionClass::D, KeychainStatus::success}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(LockStateChanges, OneStoreFollowsTheStateAsItChanges) {
  keychain_test::TemporaryDirectory temp;
  auto state = std::make_shared<SettableProtectionState>(LockState::beforeFirstUnlock);
  auto store = CredentialStore::open(temp.path() / "state", state);
  ASSERT_NE(store, nullptr);
  // The store opens normally before the first unlock; only the call that needs the class is
  // refused, and the same write succeeds after unlock.
  EXPECT_EQ(store->set("svc", "a", std::nullopt, bytesOf("a"), ProtectionClass::A), KeychainStatus::classUnavailable);
  state->unlock();
  ASSERT_EQ(store->set("svc", "a", std::nullopt, bytesOf("a"), ProtectionClass::A), KeychainStatus::success);
  // No class is passed, so the reads below show which one is the default.
  ASSERT_EQ(store->set("svc", "c", std::nullopt, bytesOf("c")), KeychainStatus::success);
  state->lock();
  // A null buffer still goes through the class check, so a presence test on a class A item is
  // refused while locked.
  EXPECT_EQ(store->get("svc", "a", std::nullopt, nullptr), KeychainStatus::classUnavailable);
  EXPECT_EQ(store->get("svc", "c", std::nullopt, nullptr), KeychainStatus::success) << "the default class is C";
  // Asks for a step backwards after an unlock has happened; class C has to stay readable all the
  // same.
  state->setLockState(LockState::beforeFirstUnlock);
  EXPECT_EQ(store->get("svc", "c", std::nullopt, nullptr), KeychainStatus::success)
      << "a running device never goes back to before its first unlock";
  state->unlock();
  EXPECT_EQ(store->get("svc", "a", std::nullopt, nullptr), KeychainStatus::success);
}

TEST(LockStateChanges, ReclassifyingAnItemFollowsTheNewClass) {
  keychain_test::TemporaryDirectory temp;
  // Built without an argument the state starts out unlocked, as the class A write below needs.
  auto state = std::make_shared<SettableProtectionState>();
  auto store = CredentialStore::open(temp.path() / "state", state);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->set("svc", "x", std::nullopt, bytesOf("v"), ProtectionClass::A), KeychainStatus::success);
  // The same key is written again with another class. Had the item kept class A, the read after
  // the lock would give classUnavailable.
  ASSERT_EQ(store->set("svc", "x", std::nullopt, bytesOf("v"), ProtectionClass::D), KeychainStatus::success);
  state->lock();
  EXPECT_EQ(store->get("svc", "x", std::nullopt, nullptr), KeychainStatus::success);
}

TEST(ProtectionClassNumbers, NumbersAndAttributesMapBothWays) {
  struct Case {
    int64_t number;
    const char* attribute;
  };
  // These three pairs are the whole mapping, checked in both directions so that the two functions
  // cannot drift apart.
  for (const Case& c : {Case{0, kQLStoreAttrProtectionAfterFirstUnlock}, Case{1, kQLStoreAttrProtectionWhenUnlocked},
                        Case{2, kQLStoreAttrProtectionAlways}}) {
    EXPECT_EQ(QLGetStoreAttrDataProtectionClassFromKeychainDataProtectionClass(c.number), std::string(c.attribute));
    EXPECT_EQ(QLGetKeychainDataProtectionClassFromStoreAttrDataProtectionClass(c.attribute), c.number);
  }
  // The values -1 and 3 lie just outside the range 0 to 2, and the extremes would expose a number
  // narrowed to a smaller type before the check.
  for (int64_t bad : {int64_t{-1}, int64_t{3}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(QLGetStoreAttrDataProtectionClassFromKeychainDataProtectionClass(bad), std::nullopt) << bad;
  }
  // Attribute names must match exactly: a trailing space, capitals or a shortened form gives no
  // class, and nothing falls back to a default.
  for (const char* bad : {"", "hvx-protection-always ", "HVX-PROTECTION-ALWAYS", "always"}) {
    EXPECT_EQ(QLGetKeychainDataProtectionClassFromStoreAttrDataProtectionClass(bad), std::nullopt) << bad;
  }
}

}  // namespace
