/*
 * Drives the pairing manager through whole flows against fake neighbours, an in-memory persister
 * and an engine whose clock the tests move by hand. Records are put into storage before the
 * manager is created, since creation loads them; events then arrive as direct calls such as a
 * payload, a Hello or an unlock. The outcome is read from the fakes' event counts, the published
 * notification state and the list of what a delegate heard. The first fixture covers requests,
 * pairing and removal; a second builds on it for this device's own keys, their regeneration and
 * migration.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXPairingManager.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/instances/Instances.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "platform/notify/SystemNotify.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/pairing/PairingManagerTestSupport.h"
#include "tests/HVXAgent/pairing/PairingTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::pairing::HVXPairedDevice;
using hvx::pairing::PairedDeviceRef;
using pairing_test::devicePayload;
using pairing_test::FakePairingNeighbours;
using pairing_test::keyedDevice;
using pairing_test::MemoryPersister;
using Manager = hvx::pairing::HVXPairingManager;

// Tests also pass this identifier and the unique ID in lower case, and both must still match the
// stored record.
constexpr const char* kPairingCBUUID = "BT-1";
constexpr const char* kPairingUniqueID = "UNIQUE-1";

// Records what the delegates heard (the client form names the unique ID the identifier
// override): "add <unique ID>", "remove <unique ID or none>", "update",
// "protocol".
class RecordingPairingDelegate : public HVXPairingManagerDelegate {
 public:
  std::vector<std::string> heard;
  // Answers "none" when the delegate was given no record, and "?" when the record has no
  // identifier override or one that is not a string, so the two show up differently in a failed
  // comparison.
  static std::string idOf(const std::optional<hvx::ValueDictionary>& device) {
    if (!device) return "none";
    const hvx::Value* id = device->find(HVXDevicePropertyIdentifierOverride);
    return id && id->stringValue() ? *id->stringValue() : "?";
  }
  void didAddPairedDevice(const std::optional<hvx::ValueDictionary>& device) override {
    heard.push_back("add " + idOf(device));
  }
  void didRemovePairedDevice(const std::optional<hvx::ValueDictionary>& device) override {
    heard.push_back("remove " + idOf(device));
  }
  void didUpdatePairedDevice(const std::optional<hvx::ValueDictionary>&) override { heard.push_back("update"); }
  void didUpdateProtocolForPairedDevice(const std::optional<hvx::ValueDictionary>&) override {
    heard.push_back("protocol");
  }
};

// A record still pairing: only its Bluetooth identifier, active.
PairedDeviceRef pairingOnlyDevice(const std::string& cbuuid) {
  // The initialisers build a new record from an existing one, so a record with several properties
  // is made by chaining them.
  return HVXPairedDevice::initWithPairedDeviceIsActive(HVXPairedDevice::initWithCBUUID(cbuuid), true);
}

class PairingManagerFlowTest : public ::testing::Test {
 protected:
  // Fresh fakes each time, so that a table's cases can start over in one test.
  void SetUp() override {
    // The directory belongs to the fixture and stays the same when a table case calls SetUp again,
    // while the objects below are replaced.
    notify_ = platform::SystemNotify::create(root_.path() / "notify");
    persister_ = std::make_shared<MemoryPersister>();
    neighbours_ = std::make_shared<FakePairingNeighbours>();
    delegate_ = std::make_shared<RecordingPairingDelegate>();
  }
  void TearDown() override {
    // The fixture lets go of the manager before the shared instances are reset. Table tests also
    // call this between cases, so it must leave nothing behind for the next start.
    manager_.reset();
    hvx::Instances::resetForTesting();
  }

  // Creates the manager over the stored records.
  void start(std::vector<PairedDeviceRef> stored = {}) {
    // Storage has to be filled before the manager is created, because creation already tries to
    // load.
    persister_->stored = std::move(stored);
    // No system monitor is passed, so the tests report unlocks themselves by calling the
    // systemDidLeave methods. The saved-class-keys event is likewise a direct call.
    manager_ = Manager::create({.neighbours = neighbours_,
                                .persister = persister_,
                                .notify = notify_,
                                .systemMonitor = nullptr,
                                .savedGeneratedClassKeysNotification = ""});
    // The delegate joins after loading and so hears nothing of it. Running the ready work then
    // finishes what creation queued, without moving the clock.
    manager_->addDelegate(delegate_);
    engine_.runReady();
  }
  uint64_t pairingState() {
    platform::SystemNotify::Token token =
        notify_->registerCheck(QLUserScopedNotification(hvx::pairing::HVXPairingStateChangedNotification));
    // The value 99 stands for a state that could not be read, so a failed read cannot pass for the
    // published 0 or 1.
    return notify_->getState(token).value_or(99);
  }
  // The active record with the class D key, unique ID, capability flags, and optionally A and C.
  static PairedDeviceRef pairedDevice(bool withAAndC, std::optional<uint64_t> flags) {
    // Passing nullopt for the flags leaves the record without any, which is not the same as 0: a
    // gathering waits for flags to arrive in the first case and can go ahead in the second. Class
    // A and C keys are given together or not at all.
    PairedDeviceRef device = pairingOnlyDevice(kPairingCBUUID);
    device = HVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(
        device, devicePayload(kPairingUniqueID, true, withAAndC, withAAndC));
    if (flags) device = HVXPairedDevice::initWithPairedDeviceCapabilityFlags(device, *flags);
    return device;
  }
  // Fixes the product strings, protocol version 2, minimum 1 and the unique ID, so a repeated
  // Hello differs only in what the test passes. The first Hello after a start brings a build
  // version and product strings that the stored record does not have.
  bool hello(uint64_t flags, const std::string& build = "B1", uint32_t maxVersion = 5, uint16_t serviceMin = 1) {
    return manager_
        ->updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
            build, "P1", "Name", 2, 1, maxVersion, serviceMin, flags, kPairingUniqueID);
  }

  // Members are destroyed in reverse order, so the engine, declared first, outlives the manager
  // and the fakes.
  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory root_;
  std::shared_ptr<platform::SystemNotify> notify_;
  std::shared_ptr<MemoryPersister> persister_;
  std::shared_ptr<FakePairingNeighbours> neighbours_;
  std::shared_ptr<RecordingPairingDelegate> delegate_;
  std::shared_ptr<Manager> manager_;
};

// ---- the device-info request chain ----

TEST_F(PairingManagerFlowTest, RequestChainStartsAt10SecondsThenEvery30AndANewRequestReplacesIt) {
  start({pairingOnlyDevice(kPairingCBUUID)});
  // Stopping at 9.9 s and then adding 0.1 s shows that the first request comes at 10 s and not
  // before.
  engine_.advance(9.9);
  EXPECT_EQ(neighbours_->infoRequests, 0);
  engine_.advance(0.1);
  EXPECT_EQ(neighbours_->infoRequests, 1) << "10 s after loading";
  engine_.advance(30);
  EXPECT_EQ(neighbours_->infoRequests, 2) << "at 40 s";
  engine_.advance(30);
  EXPECT_EQ(neighbours_->infoRequests, 3) << "at 70 s";

  engine_.advance(5);
  // The last request was at 70 s, so one at 75 s is only 5 s later and is held back. The new chain
  // still takes over: its first turn is at 105 s, and the old chain's turn at 100 s is gone.
  manager_->ensureCommunicationWithActivePairedDeviceIsPossible();  // a new chain at 75 s
  engine_.runReady();
  EXPECT_EQ(neighbours_->infoRequests, 3) << "within 20 s of the last request";
  engine_.advance(25);
  EXPECT_EQ(neighbours_->infoRequests, 3) << "at 100 s the replaced chain does not fire";
  engine_.advance(5);
  EXPECT_EQ(neighbours_->infoRequests, 4) << "at 105 s the new chain does";
  engine_.advance(30);
  EXPECT_EQ(neighbours_->infoRequests, 5) << "and keeps its 30 s pace, alone";
  // The clock goes from 135 s to 435 s, which holds ten more turns of 30 s, so the count rises
  // from 5 to 15.
  engine_.advance(300);
  EXPECT_EQ(neighbours_->infoRequests, 15);
}

TEST_F(PairingManagerFlowTest, RequestChainEndsOnceThePairedDeviceHasAllKeys) {
  start({pairingOnlyDevice(kPairingCBUUID)});
  engine_.advance(10);
  ASSERT_EQ(neighbours_->infoRequests, 1);
  ASSERT_TRUE(manager_->setPairedDeviceInfo(devicePayload(kPairingUniqueID, true, true, true)));
  // Without the keys, 600 s would have brought 20 more requests at one every 30 s. The complete
  // payload leaves nothing to ask for.
  engine_.advance(600);
  EXPECT_EQ(neighbours_->infoRequests, 1);
}

TEST_F(PairingManagerFlowTest, ChainKeepsAskingWhilePairedButMissingClassAAndC) {
  // The class D key alone makes the device paired, but the chain stops only when class A and C are
  // there too. Hence requests at 10, 40 and 70 s.
  start({pairedDevice(false, std::nullopt)});
  ASSERT_TRUE(manager_->isPaired());
  engine_.advance(70);
  EXPECT_EQ(neighbours_->infoRequests, 3);
}

// ---- adding, the payload, removal, activation ----

TEST_F(PairingManagerFlowTest, FreshAddRequestsAtOnceAndPairsOnTheFirstKeyedPayload) {
  start();
  EXPECT_TRUE(manager_->addLocalPairedDevice(kPairingCBUUID));
  EXPECT_FALSE(manager_->isPaired());
  EXPECT_EQ(pairingState(), 0u);
  EXPECT_EQ(neighbours_->count("write flag regenerated"), 1) << "new keys need no regeneration";
  engine_.runReady();
  EXPECT_EQ(neighbours_->infoRequests, 1) << "asked at once";
  manager_->ensureCommunicationWithActivePairedDeviceIsPossible();
  engine_.runReady();
  EXPECT_EQ(neighbours_->infoRequests, 1) << "a second request within 20 s is ignored";
  EXPECT_TRUE(delegate_->heard.empty());

  // This payload carries the class D key only, which is enough to count as paired and to publish
  // state 1. The next one adds A and C, but the device is already paired, so no second add is
  // sent.
  EXPECT_TRUE(manager_->setPairedDeviceInfo(devicePayload(kPairingUniqueID, true, false, false)));
  EXPECT_TRUE(manager_->isPaired());
  EXPECT_EQ(pairingState(), 1u);
  EXPECT_EQ(manager_->setPairedDeviceInfo(devicePayload(kPairingUniqueID, true, true, true)), true);
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"add UNIQUE-1"}) << "once, from the first keyed payload";
  EXPECT_EQ(manager_->allPairedUniqueIDs(), std::set<std::string>{kPairingUniqueID});
}

TEST_F(PairingManagerFlowTest, AddingAKnownIdentifierChangesNothing) {
  start({pairedDevice(true, std::nullopt)});
  delegate_->heard.clear();
  // Starting the manager records events of its own. Clearing them means the counts below belong to
  // the calls under test.
  neighbours_->events.clear();
  EXPECT_FALSE(manager_->addLocalPairedDevice("bt-1"));
  EXPECT_FALSE(manager_->addLocalPairedDevice(""));
  EXPECT_TRUE(delegate_->heard.empty());
  EXPECT_EQ(neighbours_->count("write flag regenerated"), 0);
  EXPECT_EQ(manager_->pairedDeviceUUIDString(), kPairingCBUUID) << "still active";
}

TEST_F(PairingManagerFlowTest, InvalidPayloadsAreRefused) {
  struct Case {
    const char* name;
    bool withDevice;
    std::optional<hvx::ValueDictionary> payload;
  };
  const std::vector<Case> cases = {
      {"no payload", true, std::nullopt},
      {"empty payload", true, hvx::ValueDictionary{}},
      {"no active device", false, devicePayload(kPairingUniqueID, true, true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already called SetUp before the test body, so each case takes down the previous
    // set-up first. The last one is taken down by gtest.
    TearDown();
    SetUp();
    start(c.withDevice ? std::vector<PairedDeviceRef>{pairingOnlyDevice(kPairingCBUUID)} : std::vector<PairedDeviceRef>{});
    EXPECT_FALSE(manager_->setPairedDeviceInfo(c.payload));
    EXPECT_FALSE(manager_->isPaired());
    EXPECT_TRUE(delegate_->heard.empty());
  }
}

// Resuming needs two things at once: the payload must supply keys that the stored record lacked,
// and this device must have its own keys. The second case fails the first condition, the third
// fails the other because its own class C key is missing.
TEST_F(PairingManagerFlowTest, PayloadResumesOTROnlyWhenItCompletesTheKeys) {
  struct Case {
    const char* name;
    bool storedHasAAndC;
    bool myKeys;
    bool expectResume;
  };
  const std::vector<Case> cases = {
      {"keys completed", false, true, true},
      {"already had every key", true, true, false},
      {"this device lacks a key", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    neighbours_->flagPresent = true;  // regeneration unnecessary
    if (!c.myKeys) neighbours_->myC.reset();
    start({pairedDevice(c.storedHasAAndC, uint64_t{0})});
    ASSERT_TRUE(manager_->setPairedDeviceInfo(devicePayload(kPairingUniqueID, true, true, true)));
    EXPECT_EQ(neighbours_->count("resume"), c.expectResume ? 1 : 0);
  }
}

TEST_F(PairingManagerFlowTest, ServiceMinimumOf3SetsTheCloudFlagOnEveryPayloadButOnAHelloOnlyWhenItChanged) {
  start({pairedDevice(true, std::nullopt)});
  neighbours_->flagPresent = true;
  hvx::ValueDictionary payload = devicePayload(kPairingUniqueID, true, true, true);
  ASSERT_TRUE(hello(0, "B1", 5, 3));
  EXPECT_EQ(neighbours_->count("cloud flag"), 1) << "the Hello raised it to 3";
  // The first Hello raised the stored minimum from its default to 3. Repeating the same values
  // must not count as a change, so the count stays at 1.
  ASSERT_TRUE(hello(0, "B1", 5, 3));
  EXPECT_EQ(neighbours_->count("cloud flag"), 1) << "unchanged on the Hello";
  ASSERT_TRUE(manager_->setPairedDeviceInfo(payload));
  ASSERT_TRUE(manager_->setPairedDeviceInfo(payload));
  // One from the first Hello and one from each of the two payloads makes 3.
  EXPECT_EQ(neighbours_->count("cloud flag"), 3) << "every payload";
}

TEST_F(PairingManagerFlowTest, HelloNotifiesByWhatChanged) {
  // A Hello sends at most one notification here. A changed string gives "update" whether or not
  // the versions moved as well, and "protocol" is sent only when the versions alone changed. Build
  // strings are compared without regard to case, so B1 and b1 are equal.
  start({pairedDevice(true, std::nullopt)});
  delegate_->heard.clear();
  ASSERT_TRUE(hello(0, "B1", 5));
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"update"}) << "the first Hello brings the strings";
  delegate_->heard.clear();
  ASSERT_TRUE(hello(0, "b1", 5));
  EXPECT_TRUE(delegate_->heard.empty()) << "another letter case, same versions";
  ASSERT_TRUE(hello(0, "b1", 6));
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"protocol"}) << "a new maximum only";
  delegate_->heard.clear();
  ASSERT_TRUE(hello(0, "B2", 7));
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"update"}) << "a new string hides the version change";
}

TEST_F(PairingManagerFlowTest, RemovalNotifiesAndRegeneratesWhenNothingIsLeft) {
  start({pairedDevice(true, std::nullopt)});
  ASSERT_EQ(pairingState(), 1u);
  delegate_->heard.clear();
  // The delegate is still told the unique ID, although the record has left the repository by the
  // end of the call. With no device left, this device's own class A, C and D keys are regenerated
  // and the published state falls to 0.
  EXPECT_TRUE(manager_->removeLocalPairedDevice(kPairingCBUUID));
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"remove UNIQUE-1"});
  EXPECT_EQ(neighbours_->count("regenerate ACD"), 1);
  EXPECT_EQ(pairingState(), 0u);

  delegate_->heard.clear();
  // Regeneration depends on the repository being empty after the call and not on a record having
  // been removed, so this call triggers it a second time. The delegate is notified as well, but
  // with no record.
  EXPECT_TRUE(manager_->removeLocalPairedDevice("UNKNOWN")) << "an unknown identifier counts as removed";
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"remove none"});
  EXPECT_EQ(neighbours_->count("regenerate ACD"), 2) << "the repository is still empty";
  EXPECT_FALSE(manager_->removeLocalPairedDevice(""));
}

TEST_F(PairingManagerFlowTest, ActivatingTheActiveDeviceInAnotherCaseIsAlreadyActive) {
  start({pairedDevice(true, std::nullopt)});
  // Read after the start, so any saves made while starting do not count against the activation.
  const int saves = persister_->saves;
  // Result 1 means the device was already active, found without a save even in another letter
  // case. Result 2 below is the answer for an identifier that no record has.
  EXPECT_EQ(manager_->activatePairedDeviceWithCBUUID("bt-1"), 1);
  EXPECT_EQ(persister_->saves, saves);
  EXPECT_EQ(manager_->activatePairedDeviceWithCBUUID("BT-UNKNOWN"), 2);
}

TEST_F(PairingManagerFlowTest, LookupByUniqueIDAnswersTheRecordWithKeysAndSkipsRecordsWithoutClassD) {
  // This record has class A and C keys but no class D key. It therefore counts as pairing and is
  // not found by its unique ID, although that ID is stored.
  PairedDeviceRef noClassD = HVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(
      HVXPairedDevice::initWithCBUUID("BT-2"), devicePayload("UNIQUE-2", false, true, true));
  start({pairedDevice(true, std::nullopt), noClassD});
  std::optional<hvx::ValueDictionary> found = manager_->pairedDeviceForUniqueID("unique-1");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->contains(HVXDevicePropertyEncryptionClassAKey)) << "the record itself, keys included";
  EXPECT_FALSE(manager_->pairedDeviceForUniqueID("UNIQUE-2"));
  EXPECT_EQ(manager_->cbuuidsOfPairingDevices(), std::set<std::string>{"BT-2"});
  EXPECT_EQ(manager_->cbuuidsOfPairedDevices(), std::set<std::string>{kPairingCBUUID});
}

TEST_F(PairingManagerFlowTest, StartPublishesStateStoresThePipeIdentifierAndUpdatesDeviceStates) {
  start({pairedDevice(true, std::nullopt)});
  EXPECT_EQ(pairingState(), 1u);
  // The identifier of the active device is handed to the neighbours during the start, before any
  // Hello or payload arrives.
  EXPECT_EQ(neighbours_->pipe, kPairingCBUUID);
  EXPECT_EQ(neighbours_->count("state UNIQUE-1"), 1) << "posted to the main queue";
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{}) << "the delegate was added after loading";
}

TEST_F(PairingManagerFlowTest, UnreadableStorageLoadsAtTheFirstUnlock) {
  // The record is in storage, but the load during creation fails, so the manager begins with no
  // devices. The first unlock loads again, and this time the delegate is already registered and
  // hears one update.
  persister_->readable = false;
  start({pairedDevice(true, std::nullopt)});
  EXPECT_FALSE(manager_->isCurrentDevicePairedOrPairing());
  persister_->readable = true;
  manager_->systemDidLeaveFirstDataProtectionLock();
  EXPECT_TRUE(manager_->isPaired());
  EXPECT_EQ(delegate_->heard, std::vector<std::string>{"update"});
}

// ---- this device's info and the secured keys ----

class PairingManagerKeysTest : public PairingManagerFlowTest {
 protected:
  // Gathers, recording the answers: "dict" (with "noD" when it lacks the class D key) or "none".
  void gather() {
    // The answer may come during this call or much later, from a Hello or a saved class key. The
    // block writes to the fixture, which TearDown keeps valid by letting go of the manager while
    // answers_ still exists.
    manager_->gatherLocalDeviceInfoWithCompletionBlock([this](std::optional<hvx::ValueDictionary> local) {
      if (!local) return answers_.push_back("none");
      answers_.push_back(local->contains(HVXDevicePropertyEncryptionKey) ? "dict" : "dict noD");
    });
  }
  std::vector<std::string> answers_;
};

TEST_F(PairingManagerKeysTest, LocalDeviceCarriesTheKeysAndThePrivateData) {
  start();
  hvx::ValueDictionary local = manager_->localDevice();
  EXPECT_EQ(*local.find(HVXDevicePropertyIdentifier)->stringValue(), "THIS-DEVICE");
  EXPECT_EQ(*local.find(HVXDevicePropertyEncryptionClassAKey)->dataValue(), hvx::Data{0x0A});
  const hvx::ValueDictionary* data = local.find(HVXDevicePropertyPrivateDeviceData)->dictionaryValue();
  ASSERT_NE(data, nullptr);
  // Both supported and unsupported features are present as text, "1" or "0", while a fact that is
  // not known has no entry.
  EXPECT_EQ(*data->find(HVXPrivateDeviceDataSupportsSMSRelay)->stringValue(), "1") << "a string, not a bool";
  EXPECT_EQ(*data->find(HVXPrivateDeviceDataSupportsMMSRelay)->stringValue(), "0");
  EXPECT_FALSE(data->contains(HVXPrivateDeviceDataColor)) << "absent facts are left out";
}

TEST_F(PairingManagerKeysTest, GatheringWaitsOrAnswersByFlagsKeysAndStore) {
  struct Case {
    const char* name;
    std::optional<uint64_t> flags;
    bool flagReadable;
    bool myD;
    const char* answer;  // "" while it waits
  };
  // A gathering goes ahead only when flags are known and the flag store can be read; with 0x20
  // set, the regeneration must also be done. A missing class D key of this device does not hold it
  // back: the answer comes without that key.
  const std::vector<Case> cases = {
      {"no capability flags yet", std::nullopt, true, true, ""},
      {"flags without 0x20, store readable", uint64_t{0}, true, true, "dict"},
      {"flags without 0x20, store unreadable", uint64_t{0}, false, true, ""},
      {"flags with 0x20, not yet regenerated", uint64_t{0x20}, true, true, ""},
      {"own class D key missing", uint64_t{0}, true, false, "dict noD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    answers_.clear();
    neighbours_->flagReadable = c.flagReadable;
    // Has to happen before the start, so that the manager never sees a class D key in this case.
    if (!c.myD) neighbours_->myD.reset();
    start({pairedDevice(true, c.flags)});
    gather();
    EXPECT_EQ(answers_, std::string(c.answer).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer});
  }
}

TEST_F(PairingManagerKeysTest, HelloAnswersAWaitingGatheringOnlyWithBit0x20) {
  neighbours_->flagPresent = true;  // already regenerated
  start({pairedDevice(true, std::nullopt)});
  gather();
  ASSERT_TRUE(answers_.empty());
  // The return value is of no interest here; what matters is that flags without 0x20 remove the
  // regeneration flag and leave the gathering waiting.
  hello(0);
  EXPECT_TRUE(answers_.empty()) << "without 0x20 the flags are stored, nothing resumes";
  EXPECT_EQ(neighbours_->count("remove flag"), 1);
  manager_->savedGeneratedClassKeys();
  EXPECT_EQ(answers_, std::vector<std::string>{"dict"}) << "the class-key save resumes it";

  answers_.clear();
  // The Hello without 0x20 had the flag removed, so it is set again to stand for a finished
  // regeneration.
  neighbours_->flagPresent = true;
  gather();  // answers at once now that flags are known and regeneration is done
  EXPECT_EQ(answers_, std::vector<std::string>{"dict"});
}

TEST_F(PairingManagerKeysTest, HelloWith0x20RunsTheFullRegenerationInOrder) {
  start({pairedDevice(true, std::nullopt)});
  gather();
  neighbours_->events.clear();
  hello(0x20);
  // Two protection classes with eight tokens each, and a removal plus a suspension for each token,
  // make 32 events. The class replaces the percent sign, so 100-% becomes hvxotr-100-1 in the
  // first round and hvxotr-100-0 in the second.
  std::vector<std::string> expected;
  for (const char* protectionClass : {"1", "0"}) {
    for (const std::string suffix : {"0-%", "100-%", "200-%", "300-%", "100-%-UTunDelivery_Default_Sync",
                                     "200-%-UTunDelivery_Default_Default", "300-%-UTunDelivery_Default_Urgent",
                                     "300-%-UTunDelivery_Default_UrgentCloud"}) {
      std::string token = "hvxotr-" + suffix;
      token.replace(token.find('%'), 1, protectionClass);
      expected.push_back("remove key " + token);
      expected.push_back("suspend " + token);
    }
  }
  std::vector<std::string> otr;
  // Keeps only key removals and suspensions, since other events come in between. Comparing the
  // whole list checks that each token is suspended straight after its key is removed, and that
  // class 1 comes before class 0.
  for (const std::string& e : neighbours_->events) {
    if (e.rfind("remove key", 0) == 0 || e.rfind("suspend", 0) == 0) otr.push_back(e);
  }
  EXPECT_EQ(otr, expected);
  EXPECT_EQ(neighbours_->count("regenerate AC"), 1);
  EXPECT_EQ(neighbours_->count("write flag regenerated"), 1);
  // The purge concerns the keys of the other device: its class A key is gone from the record,
  // while class D stays and keeps the device paired.
  EXPECT_FALSE(manager_->pairedDevicePublicClassAKey()) << "purged";
  EXPECT_TRUE(manager_->pairedDevicePublicKey()) << "class D stays";
  EXPECT_EQ(answers_, std::vector<std::string>{"dict"}) << "the waiting gathering is answered";
  engine_.runReady();
  EXPECT_GE(neighbours_->infoRequests, 1) << "the purged keys are asked for again";
}

TEST_F(PairingManagerKeysTest, RegenerationThatCannotWriteTheFlagPurgesNothing) {
  // The purge depends on the flag having been written. Here this device's own class A and C keys
  // are regenerated, but the write fails, so the other device's class A key must still be there
  // afterwards.
  neighbours_->flagWriteWorks = false;
  start({pairedDevice(true, std::nullopt)});
  hello(0x20);
  EXPECT_EQ(neighbours_->count("regenerate AC"), 1);
  EXPECT_TRUE(manager_->pairedDevicePublicClassAKey());
}

TEST_F(PairingManagerKeysTest, RegenerationWaitsWhileLocked) {
  neighbours_->locked = true;
  start({pairedDevice(true, std::nullopt)});
  // The Hello's flags ask for a regeneration, but nothing is regenerated while the device is
  // locked. The need is not lost: the unlock below carries it out without another Hello.
  hello(0x20);
  EXPECT_EQ(neighbours_->count("regenerate AC"), 0);
  neighbours_->locked = false;
  manager_->systemDidLeaveDataProtectionLock();
  EXPECT_EQ(neighbours_->count("regenerate AC"), 1) << "the unlock retries";
}

// Only one gathering can wait at a time. A second one takes its place, and the first is answered
// with nothing at once, so its caller is not left waiting.
TEST_F(PairingManagerKeysTest, ADisplacedGatheringIsAnsweredWithNone) {
  start({pairedDevice(true, std::nullopt)});
  gather();
  gather();
  EXPECT_EQ(answers_, std::vector<std::string>{"none"}) << "the first, displaced by the second";
  // With the flag already present, a Hello with 0x20 has nothing to regenerate and answers the
  // waiting gathering directly.
  neighbours_->flagPresent = true;
  hello(0x20);
  EXPECT_EQ(answers_, (std::vector<std::string>{"none", "dict"}));
}

TEST_F(PairingManagerKeysTest, UnlockWithAPendingResetThatFailsAgainDoesNotResume) {
  start({pairedDevice(true, std::nullopt)});
  // Flags without 0x20 call for the regeneration flag to be removed. As the removal fails, the
  // manager remembers it as a pending reset and tries again at each unlock below.
  neighbours_->flagRemoveWorks = false;
  hello(0);
  ASSERT_TRUE(manager_->isPendingResetOfKeyRegenerationFlag());
  neighbours_->events.clear();
  // The reset fails again during this unlock, and resuming is held back until it works. The second
  // unlock clears the pending reset and resumes once.
  manager_->systemDidLeaveDataProtectionLock();
  EXPECT_EQ(neighbours_->count("resume"), 0);
  neighbours_->flagRemoveWorks = true;
  manager_->systemDidLeaveDataProtectionLock();
  EXPECT_FALSE(manager_->isPendingResetOfKeyRegenerationFlag());
  EXPECT_EQ(neighbours_->count("resume"), 1);
}

TEST_F(PairingManagerKeysTest, MigrationResults) {
  struct Case {
    const char* name;
    // The secure values say whether a key is protected already; the works values decide whether
    // migrating it would succeed.
    bool secureA, secureC, locked, aWorks, cWorks;
    int64_t result;
  };
  // The result is 0 when there is nothing to do, 1 when a key needs migrating but the device is
  // locked, 2 when a migration fails and 3 when at least one key was migrated and none failed. In
  // the locked case both migrations would work, yet the lock decides. A failure of either class
  // gives 2, even when the other key is fine.
  const std::vector<Case> cases = {
      {"both protected", true, true, false, true, true, 0},
      {"locked", false, true, true, true, true, 1},
      {"class A fails", false, false, false, false, true, 2},
      {"class C fails", true, false, false, true, false, 2},
      {"class A only", false, true, false, true, true, 3},
      {"both migrated", false, false, false, true, true, 3},
  };
  // One manager serves all the cases. The results follow the changed fakes, so each call has to
  // look at the keys afresh and not rely on an earlier answer.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    neighbours_->secureA = c.secureA;
    neighbours_->secureC = c.secureC;
    neighbours_->locked = c.locked;
    neighbours_->migrateAWorks = c.aWorks;
    neighbours_->migrateCWorks = c.cWorks;
    EXPECT_EQ(manager_->_migrateSecuredEncryptionKeys(), c.result);
  }
}

TEST(PairingManagerVersionsTest, WithoutTheRegistryTheVersionsAreTheDefaults) {
  // All three start at 7, which is none of the defaults, so the checks below also show that each
  // output was written and not left as it was.
  uint32_t version = 7, minimum = 7, maximum = 7;
  HVXPairingManager::devicePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersion(&version, &minimum,
                                                                                                &maximum);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(minimum, 0xFFFFFFFFu);
  EXPECT_EQ(maximum, 0xFFFFFFFFu);
}

}  // namespace
