/*
 * Checks a paired-device repository against an in-memory persister: what each change returns, what
 * it leaves in memory and how many saves it costs. Most tests are tables whose cases reload the
 * same two records, run one change with saving allowed or failing, and compare the outcome. A
 * change that cannot be saved must leave memory as it was, while deactivation touches memory only
 * and reaches storage with the next saved change. The last tests cover loading odd records and a
 * persister that calls back into the repository.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDeviceActivationResult.h"
#include "HVXAgent/pairing/HVXPairedDeviceRepository.h"
#include "platform/strings/AsciiCase.h"
#include "tests/HVXAgent/pairing/PairingTestSupport.h"

namespace {

using hvx::pairing::HVXPairedDevice;
using hvx::pairing::HVXPairedDeviceRepository;
using hvx::pairing::PairedDeviceRef;
using pairing_test::identifiers;
using pairing_test::keyedDevice;
using pairing_test::MemoryPersister;
using Ids = std::vector<std::string>;

// A repository holding B-1 (active) and B-2, both fully keyed, loaded from a persister the test
// can make fail; `saves` counts the saves since the set-up.
class PairedDeviceRepositoryTest : public ::testing::Test {
 protected:
  // Table tests also call this by hand at the start of each case. It puts both records back into
  // storage and reloads them, but the save counter runs on, so a case has to compare with a count
  // taken after this call.
  void SetUp() override {
    persister_->stored = {keyedDevice("B-1", "U-1", true), keyedDevice("B-2", "U-2")};
    ASSERT_TRUE(repository_.loadPairedDevicesFromStorage());
  }
  int saves() const { return persister_->saves; }
  // The active record is listed with a trailing star, so B-1* followed by B-2 means that B-1 is
  // active. One comparison therefore covers membership, order and the active flag.
  Ids inMemory() const { return identifiers(repository_.allPairedDevices()); }
  Ids inStorage() const { return identifiers(persister_->stored); }

  std::shared_ptr<MemoryPersister> persister_ = std::make_shared<MemoryPersister>();
  // Declared after the persister because members are initialised in declaration order and this
  // initialiser uses persister_.
  HVXPairedDeviceRepository repository_{persister_};
};

TEST_F(PairedDeviceRepositoryTest, AddRefusesWhatIsAlreadyThereAndRollsBackAFailedSave) {
  struct Case {
    const char* name;
    std::string cbuuid;
    bool failSave;
    bool expected;
    Ids expectedInMemory;
    int expectedSaves;
  };
  // The counter includes failed attempts: the last case expects one save although nothing reaches
  // storage. A refused add stops before saving and costs none. The placeholder is refused here
  // because a lookup resolves it to the active B-1, which is already present.
  const Case cases[] = {
      {"a new device is added and saved", "B-3", false, true, {"B-1*", "B-2", "B-3"}, 1},
      {"the same identifier again", "B-2", false, false, {"B-1*", "B-2"}, 0},
      {"the same identifier in another case", "b-2", false, false, {"B-1*", "B-2"}, 0},
      {"the placeholder while a device is active", std::string(kHVXDefaultPairedDeviceID), false, false,
       {"B-1*", "B-2"}, 0},
      {"an empty identifier adds nothing", "", false, false, {"B-1*", "B-2"}, 0},
      {"a failed save is undone", "B-3", true, false, {"B-1*", "B-2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const int before = saves();
    persister_->failSaves = c.failSave;
    EXPECT_EQ(repository_.addPairedDeviceWithCBUUID(c.cbuuid), c.expected);
    // Failing is switched off straight after the call, so the failure covers only the change under
    // test.
    persister_->failSaves = false;
    EXPECT_EQ(inMemory(), c.expectedInMemory);
    EXPECT_EQ(saves() - before, c.expectedSaves);
    EXPECT_EQ(inStorage(), c.expectedInMemory) << "memory and storage agree";
  }
  EXPECT_TRUE(repository_.pairedDeviceWithCBUUID("B-2")->hasAllPublicKeys()) << "a refused add replaced nothing";
}

TEST_F(PairedDeviceRepositoryTest, RemoveMatchesIgnoringCaseAndAnswersUnknownAsDone) {
  struct Case {
    const char* name;
    std::string cbuuid;
    bool failSave;
    bool expected;
    Ids expectedInMemory;
    int expectedSaves;
  };
  // Unlike a lookup, removal does not resolve the placeholder to the active record: that case
  // answers true, saves nothing and leaves B-1 active. An unknown identifier also answers true,
  // since the device is absent either way, but an empty one is refused.
  const Case cases[] = {
      {"a known device", "B-2", false, true, {"B-1*"}, 1},
      {"another letter case removes the record", "b-2", false, true, {"B-1*"}, 1},
      {"an unknown device: done, nothing saved", "B-9", false, true, {"B-1*", "B-2"}, 0},
      {"the placeholder names no stored key", std::string(kHVXDefaultPairedDeviceID), false, true,
       {"B-1*", "B-2"}, 0},
      {"an empty identifier", "", false, false, {"B-1*", "B-2"}, 0},
      {"a failed save keeps the record", "B-2", true, false, {"B-1*", "B-2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const int before = saves();
    persister_->failSaves = c.failSave;
    EXPECT_EQ(repository_.removePairedDeviceWithCBUUID(c.cbuuid), c.expected);
    persister_->failSaves = false;
    EXPECT_EQ(inMemory(), c.expectedInMemory);
    EXPECT_EQ(saves() - before, c.expectedSaves);
  }
}

TEST_F(PairedDeviceRepositoryTest, ActivationLeavesOneActiveOrTheOldOneOnFailure) {
  struct Case {
    const char* name;
    // Optional so that a case can pass no identifier at all, which is answered like an unknown
    // one.
    std::optional<std::string> cbuuid;
    bool failSave;
    int64_t expected;
    Ids expectedInMemory;
    int expectedSaves;
  };
  // Activating B-1 again still costs one save, as the repository does not skip the unchanged case.
  // For the placeholder the old active flag is cleared before the lookup, so there is no active
  // record left to resolve to. The expected list still shows B-1*, so the cleared flag has to be
  // put back whenever activation does not succeed.
  const Case cases[] = {
      {"another device", "B-2", false, HVXPairedDeviceActivationResultSuccess, {"B-1", "B-2*"}, 1},
      {"another device in another case", "b-2", false, HVXPairedDeviceActivationResultSuccess, {"B-1", "B-2*"}, 1},
      {"the active device again", "B-1", false, HVXPairedDeviceActivationResultSuccess, {"B-1*", "B-2"}, 1},
      {"an unknown device", "B-9", false, HVXPairedDeviceActivationResultUnknownCBUUID, {"B-1*", "B-2"}, 0},
      {"no identifier", std::nullopt, false, HVXPairedDeviceActivationResultUnknownCBUUID, {"B-1*", "B-2"}, 0},
      {"the placeholder finds nothing once deactivated", std::string(kHVXDefaultPairedDeviceID), false,
       HVXPairedDeviceActivationResultUnknownCBUUID, {"B-1*", "B-2"}, 0},
      {"a failed save", "B-2", true, HVXPairedDeviceActivationResultKeychainFailure, {"B-1*", "B-2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const int before = saves();
    persister_->failSaves = c.failSave;
    EXPECT_EQ(repository_.activatePairedDeviceWithCBUUID(c.cbuuid), c.expected);
    persister_->failSaves = false;
    EXPECT_EQ(inMemory(), c.expectedInMemory);
    EXPECT_EQ(saves() - before, c.expectedSaves);
  }
}

TEST_F(PairedDeviceRepositoryTest, DeactivationIsNotSavedSoARestartBringsTheOldActiveBack) {
  repository_.deactivatePairedDevices();
  EXPECT_EQ(repository_.activePairedDevice(), nullptr);
  EXPECT_EQ(inMemory(), (Ids{"B-1", "B-2"}));
  EXPECT_EQ(saves(), 0);
  EXPECT_EQ(inStorage(), (Ids{"B-1*", "B-2"})) << "storage still shows the old active record";

  // A second repository over the same persister plays the restarted process. It sees only what was
  // saved, so B-1 is active again although the first repository has cleared it.
  HVXPairedDeviceRepository restarted(persister_);
  ASSERT_TRUE(restarted.loadPairedDevicesFromStorage());
  EXPECT_EQ(identifiers(restarted.allPairedDevices()), (Ids{"B-1*", "B-2"}));

  // The next saved change carries the cleared flag.
  ASSERT_TRUE(repository_.updatePairedDeviceWithCBUUIDCapabilityFlags("B-2", 4));
  EXPECT_EQ(inStorage(), (Ids{"B-1", "B-2"}));
}

TEST_F(PairedDeviceRepositoryTest, LookupMapsThePlaceholderToTheActiveRecord) {
  EXPECT_EQ(repository_.pairedDeviceWithCBUUID("b-2")->cbuuid(), std::optional<std::string>("B-2"));
  // The placeholder is matched without regard to letter case as well, so its lower-case form still
  // leads to the active B-1.
  EXPECT_EQ(repository_.pairedDeviceWithCBUUID(hvx::asciiLowercase(kHVXDefaultPairedDeviceID))->cbuuid(),
            std::optional<std::string>("B-1"));
  EXPECT_EQ(repository_.pairedDeviceWithCBUUID(""), nullptr);
  EXPECT_FALSE(repository_.containsPairedDeviceWithCBUUID("B-9"));
  repository_.deactivatePairedDevices();
  EXPECT_EQ(repository_.pairedDeviceWithCBUUID(kHVXDefaultPairedDeviceID), nullptr);
  // Both stored records have all their keys and so are not pairing. B-3, added below with nothing
  // but its identifier, is the only record that is.
  EXPECT_EQ(repository_.pairedDevicesWithIsPairingValue(false).size(), 2u);
  ASSERT_TRUE(repository_.addPairedDeviceWithCBUUID("B-3"));
  EXPECT_EQ(identifiers(repository_.pairedDevicesWithIsPairingValue(true)), (Ids{"B-3"}));
}

TEST_F(PairedDeviceRepositoryTest, UpdatesSaveOnlyRealChanges) {
  // The check receives B-1 even when the update names another device, which shows that a refused
  // update left B-1 alone.
  struct Case {
    const char* name;
    std::function<bool(HVXPairedDeviceRepository&)> update;
    bool expected;
    int expectedSaves;
    std::function<void(const PairedDeviceRef&)> check;  // on B-1 afterwards
  };
  // Builds an identity update of B-1 in which the fixed arguments change nothing: empty strings,
  // protocol version 0, 0xFFFFFFFF for both compatibility bounds. Service minimum 0 is neutral
  // too. A case thus changes just the value it passes, and all neutral values together must cost
  // no save.
  auto identity = [](std::string uniqueID, std::string build, uint16_t serviceMinimum) {
    return [=](HVXPairedDeviceRepository& r) {
      return r.updatePairedDeviceWithCBUUIDDeviceUniqueIDBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersion(
          "B-1", uniqueID, build, "", "", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, serviceMinimum);
    };
  };
  // Success and saving are separate answers: an update that finds nothing to change returns true
  // with no save, while an unknown or empty identifier returns false. Storing flags 0 on a record
  // without flags is a real change, because having no flags differs from having the value 0.
  const std::vector<Case> cases = {
      {"capability flags on a record without any, even 0",
       [](HVXPairedDeviceRepository& r) { return r.updatePairedDeviceWithCBUUIDCapabilityFlags("B-1", 0); }, true, 1,
       [](const PairedDeviceRef& d) { EXPECT_TRUE(d->hasCapabilityFlags()); }},
      {"equal capability flags",
       [](HVXPairedDeviceRepository& r) {
         // Both calls have to return true, yet only one save is expected: the first stores 6, and
         // the second finds 6 already there.
         return r.updatePairedDeviceWithCBUUIDCapabilityFlags("B-1", 6) &&
                r.updatePairedDeviceWithCBUUIDCapabilityFlags("B-1", 6);
       },
       true, 1, [](const PairedDeviceRef& d) { EXPECT_EQ(d->capabilityFlags(), 6u); }},
      {"capability flags of an unknown device",
       [](HVXPairedDeviceRepository& r) { return r.updatePairedDeviceWithCBUUIDCapabilityFlags("B-9", 6); }, false,
       0, [](const PairedDeviceRef& d) { EXPECT_FALSE(d->hasCapabilityFlags()); }},
      {"an unchanged identity: empty strings, the unique ID in another case, the same numbers",
       identity("u-1", "", 0), true, 0,
       [](const PairedDeviceRef& d) { EXPECT_EQ(d->uniqueID(), std::optional<std::string>("U-1")); }},
      {"a new unique ID alone", identity("U-NEW", "", 0), true, 1,
       [](const PairedDeviceRef& d) { EXPECT_EQ(d->uniqueID(), std::optional<std::string>("U-NEW")); }},
      {"a new build version", identity("", "21B", 0), true, 1,
       [](const PairedDeviceRef& d) { EXPECT_EQ(d->buildVersion(), std::optional<std::string>("21B")); }},
      {"a new service minimum", identity("", "", 3), true, 1,
       [](const PairedDeviceRef& d) { EXPECT_EQ(d->serviceMinCompatibilityVersion(), 3u); }},
      {"a device-info payload",
       [](HVXPairedDeviceRepository& r) {
         return r.updatePairedDeviceWithCBUUIDDeviceInfoPayload(
             "B-1", {{std::string(HVXDevicePropertyName), hvx::Value("Watch")}});
       },
       true, 1, [](const PairedDeviceRef& d) { EXPECT_TRUE(d->properties().contains(HVXDevicePropertyName)); }},
      {"a payload for an empty identifier",
       [](HVXPairedDeviceRepository& r) {
         return r.updatePairedDeviceWithCBUUIDDeviceInfoPayload("", {{std::string(HVXDevicePropertyName), hvx::Value("W")}});
       },
       false, 0, [](const PairedDeviceRef& d) { EXPECT_FALSE(d->properties().contains(HVXDevicePropertyName)); }},
      {"the purge of secured keys",
       [](HVXPairedDeviceRepository& r) { return r.purgeSecuredEncryptionKeysForAllPairedDevices(); }, true, 1,
       [](const PairedDeviceRef& d) {
         // The purge leaves the class D public key in place, but without its secured keys the
         // record counts as pairing again.
         EXPECT_TRUE(d->isPairing());
         EXPECT_TRUE(d->publicClassDKey());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const int before = saves();
    EXPECT_EQ(c.update(repository_), c.expected);
    EXPECT_EQ(saves() - before, c.expectedSaves);
    c.check(repository_.pairedDeviceWithCBUUID("B-1"));
    // An update puts a changed record in the place of the old one, so the active flag has to be
    // carried over each time.
    EXPECT_TRUE(repository_.pairedDeviceWithCBUUID("B-1")->isActive()) << "updates keep the active flag";
  }
}

// Each entry is an update that has something to change on the loaded records, so it gets as far as
// the save. Refusing the save must then turn the result to false.
TEST_F(PairedDeviceRepositoryTest, AFailedSaveUndoesEveryKindOfUpdate) {
  const std::vector<std::pair<const char*, std::function<bool()>>> updates = {
      {"purge", [&] { return repository_.purgeSecuredEncryptionKeysForAllPairedDevices(); }},
      {"payload",
       [&] {
         return repository_.updatePairedDeviceWithCBUUIDDeviceInfoPayload(
             "B-1", {{std::string(HVXDevicePropertyEncryptionKey), hvx::Value(hvx::Data{1})}});
       }},
      {"flags", [&] { return repository_.updatePairedDeviceWithCBUUIDCapabilityFlags("B-1", 9); }},
      {"identity", [&] {
         return repository_
             .updatePairedDeviceWithCBUUIDDeviceUniqueIDBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersion(
                 "B-1", "U-X", "1", "2", "3", 1, 1, 1, 1);
       }}};
  for (const auto& [name, update] : updates) {
    SCOPED_TRACE(name);
    SetUp();
    // Keeps the records themselves and not just their identifiers. A key or version left changed
    // after the undo would not show in a list of identifiers.
    const std::vector<PairedDeviceRef> before = repository_.allPairedDevices();
    persister_->failSaves = true;
    EXPECT_FALSE(update());
    persister_->failSaves = false;
    EXPECT_EQ(repository_.allPairedDevices(), before) << "the very same records are back";
  }
}

TEST_F(PairedDeviceRepositoryTest, LoadKeepsRecordsWithAnIdentifierAndTheLaterOfTwo) {
  // Erasing the property gives a record with no identifier at all, a different case from the empty
  // identifier used below. Loading drops both.
  hvx::ValueDictionary noIdentifier = pairing_test::keyedProperties("", "U-0");
  noIdentifier.erase(HVXDevicePropertyBTUUID);
  // Of these four records one survives. The second has no identifier and the third an empty one;
  // the fourth, b-1, equals B-1 when case is ignored and replaces it, bringing its own spelling,
  // unique ID and active flag.
  persister_->stored = {keyedDevice("B-1", "U-1"), HVXPairedDevice::initWithProperties(noIdentifier),
                        keyedDevice("", "U-E"), keyedDevice("b-1", "U-LATER", true)};
  EXPECT_TRUE(repository_.loadPairedDevicesFromStorage());
  ASSERT_EQ(inMemory(), (Ids{"b-1*"}));
  EXPECT_EQ(repository_.allPairedDevices()[0]->uniqueID(), std::optional<std::string>("U-LATER"));
  EXPECT_EQ(saves(), 0) << "loading never saves";

  // A failed load empties the repository instead of keeping the records of the previous load.
  // Unreadable storage and empty storage both leave no records, so only the return value tells
  // them apart.
  persister_->readable = false;
  EXPECT_FALSE(repository_.loadPairedDevicesFromStorage());
  EXPECT_TRUE(repository_.isEmpty());
  persister_->readable = true;
  persister_->stored.clear();
  EXPECT_TRUE(repository_.loadPairedDevicesFromStorage()) << "nothing stored is a good load";
  EXPECT_TRUE(repository_.isEmpty());
}

// A persister that calls back into the repository while it saves, which would wait for ever.
class ReentrantPersister : public MemoryPersister {
 public:
  // Runs while the repository is still inside the change that asked for the save, so isEmpty meets
  // a critical section that its own thread has already entered.
  bool savePairedDevices(const std::vector<PairedDeviceRef>&) override {
    repository->isEmpty();
    return true;
  }
  // Not owned. The repository takes the persister in its constructor, so this pointer can only be
  // set afterwards, and it must be set before the first save.
  HVXPairedDeviceRepository* repository = nullptr;
};

TEST(PairedDeviceRepositoryDeathTest, APublicCallFromInsideTheLockAbortsInDebugBuilds) {
#ifdef NDEBUG
  // GTEST_SKIP returns from the test, so with NDEBUG defined the call that would wait for ever is
  // not made.
  GTEST_SKIP() << "the check is compiled into debug builds only";
#endif
  // The threadsafe style starts the test program afresh for the child process instead of
  // continuing from a plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto persister = std::make_shared<ReentrantPersister>();
  HVXPairedDeviceRepository repository(persister);
  persister->repository = &repository;
  // The statement runs in a child process, and the child must die with this text in its error
  // output. The repository in the parent is not changed by it.
  EXPECT_DEATH(repository.addPairedDeviceWithCBUUID("B-1"), "inside its critical section");
}

}  // namespace
