/*
 * Checks how the list of paired devices survives in the keychain: what a load makes of missing,
 * damaged, older or unreadable items, and what a save writes, deletes, refuses and logs. The
 * fixture installs a credential store process-wide, and the persister and the QL keychain helpers
 * both work on that store. Tests can therefore plant raw items past the persister, or read back
 * what it wrote. Reopening the store on the same directory stands for a restart, and the last test
 * does so after a real process was killed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDeviceActivationResult.h"
#include "HVXAgent/pairing/HVXPairedDeviceKeychainPersister.h"
#include "HVXAgent/pairing/HVXPairedDeviceRepository.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/messaging/QJCoding.h"
#include "tests/HVXAgent/pairing/PairingTestSupport.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::pairing::HVXPairedDeviceKeychainPersister;
using hvx::pairing::HVXPairedDeviceRepository;
using hvx::pairing::kHVXPairedDeviceKeychainAccessGroup;
using hvx::pairing::kHVXPairedDeviceKeychainAccount;
using hvx::pairing::kHVXPairedDeviceKeychainService;
using hvx::pairing::PairedDeviceRef;
using pairing_test::identifiers;
using pairing_test::keyedDevice;
using pairing_test::keyedProperties;
using platform::CredentialStore;
using platform::KeychainStatus;
using Ids = std::vector<std::string>;

// The status a keychain read gives when there is no item, which tells a deleted item from one
// holding an empty list.
constexpr int32_t kNotFound = -25300;

// The persister over a real credential store in a temporary directory, installed as the
// process's store.
class PairedDeviceKeychainPersisterTest : public ::testing::Test {
 protected:
  void SetUp() override { reopenStore(); }
  // Runs before the fixture's members are destroyed, so the process-wide pointer is cleared before
  // the directory under the store goes away.
  void TearDown() override { platform::SharedCredentialStore::install(nullptr); }

  // A store opened anew on the same files, as the next process would.
  void reopenStore() {
    // The earlier store is still held while this one opens, so opening must work beside another
    // store on the same files. state_ is passed again, so the protection state carries over a
    // reopen.
    store_ = CredentialStore::open(temp_.path() / "state", state_);
    ASSERT_NE(store_, nullptr);
    platform::SharedCredentialStore::install(store_);
  }
  // Bypasses the persister, so a load can be given bytes and layouts that a save would not write.
  void storeItem(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(QLSetKeychainData(bytes, kHVXPairedDeviceKeychainService, kHVXPairedDeviceKeychainAccount,
                                  std::string(kHVXPairedDeviceKeychainAccessGroup)));
  }
  void storeDictionary(const hvx::ValueDictionary& dictionary) { storeItem(*QJEncodeDictionary(dictionary)); }
  // The item as stored, decoded; none when there is no item.
  std::optional<hvx::ValueDictionary> storedDictionary(int32_t* status = nullptr) {
    std::vector<uint8_t> bytes;
    if (!QLGetKeychainData(&bytes, kHVXPairedDeviceKeychainService, kHVXPairedDeviceKeychainAccount,
                           std::string(kHVXPairedDeviceKeychainAccessGroup), status)) {
      return std::nullopt;
    }
    return QJDecodeDictionary(bytes);
  }

  // Declared before store_, so it is destroyed after it and the files outlast the fixture's hold
  // on the store.
  hvx::test::TemporaryDirectory temp_;
  std::shared_ptr<platform::SettableProtectionState> state_ = std::make_shared<platform::SettableProtectionState>();
  std::shared_ptr<CredentialStore> store_;
  // Takes no store; it works on whichever one is installed, so it stays usable after
  // reopenStore().
  HVXPairedDeviceKeychainPersister persister_;
};

// Passing none leaves that entry out altogether, which is a different case from an entry of the
// wrong kind.
hvx::ValueDictionary currentLayout(std::optional<hvx::Value> version, std::optional<hvx::Value> devices) {
  hvx::ValueDictionary dictionary;
  if (version) dictionary.set("schema-version", *version);
  if (devices) dictionary.set("paired-devices", *devices);
  return dictionary;
}

// The two answers must stay apart: an empty list says that nothing is paired, while none says that
// the storage could not be read. Damaged content counts as the first, a store that refuses the
// read as the second.
TEST_F(PairedDeviceKeychainPersisterTest, LoadTellsNothingStoredFromUnreadable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<Ids> expected;  // none: storage unreadable
  };
  const hvx::Value oneDevice(hvx::Value::Array{hvx::Value(keyedProperties("B-1", "U-1"))});
  const std::vector<Case> cases = {
      {"no item", [] {}, Ids{}},
      {"the store upgrading", [this] { store_->setUpgrading(true); }, std::nullopt},
      {"a store failure", [this] { store_->failNextRead(KeychainStatus::storeFailure); }, std::nullopt},
      {"the class locked", [this] { store_->failNextRead(KeychainStatus::classUnavailable); }, std::nullopt},
      {"bytes that do not decode", [this] { storeItem({'n', 'o', 't', ' ', 'a', ' ', 'p'}); }, Ids{}},
      {"an empty dictionary", [this] { storeDictionary({}); }, Ids{}},
      {"a top-level array", [this] { storeItem(*QJEncodeArray({hvx::Value(1)})); }, Ids{}},
      {"no paired-devices", [this] { storeDictionary(currentLayout(hvx::Value(9200), std::nullopt)); }, Ids{}},
      {"paired-devices not a list",
       [this] { storeDictionary(currentLayout(hvx::Value(9200), hvx::Value("x"))); }, Ids{}},
      {"entries that are not dictionaries are skipped",
       [this] {
         // The list holds the number 7 and one device, and only the device comes back: one bad
         // entry does not cost the others.
         storeDictionary(currentLayout(
             hvx::Value(9200), hvx::Value(hvx::Value::Array{hvx::Value(7), hvx::Value(keyedProperties("B-1", "U-1"))})));
       },
       Ids{"B-1"}},
      {"an unknown schema version reads as the current one",
       [this, oneDevice] { storeDictionary(currentLayout(hvx::Value(9300), oneDevice)); }, Ids{"B-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before arrange() so that each case starts without an item and the prepared upgrade or
    // read failure meets the load, not this removal. It must succeed with nothing to remove too,
    // as in the first case.
    ASSERT_TRUE(QLRemoveKeychainData(kHVXPairedDeviceKeychainService, kHVXPairedDeviceKeychainAccount));
    c.arrange();
    std::optional<std::vector<PairedDeviceRef>> loaded = persister_.loadPairedDevices();
    // Reset ahead of the assertions, so that the next case can remove and store items again.
    store_->setUpgrading(false);
    // Must be fatal: the comparison below dereferences c.expected whenever loaded has a value.
    ASSERT_EQ(loaded.has_value(), c.expected.has_value());
    if (loaded) {
      EXPECT_EQ(identifiers(*loaded), *c.expected);
    }
  }
}

TEST_F(PairedDeviceKeychainPersisterTest, UnknownSchemaVersionIsWarnedAbout) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  // The device list is empty, so the warning has to come from the version alone and not from an
  // entry.
  storeDictionary(currentLayout(hvx::Value(9300), hvx::Value(hvx::Value::Array{})));
  ASSERT_TRUE(persister_.loadPairedDevices());
  EXPECT_TRUE(sink->containsText("Unsupported schema version: 9300"));
}

TEST_F(PairedDeviceKeychainPersisterTest, OldSingleDeviceLayoutLoadsActiveAndIsRewrittenAtTheNextSave) {
  // In the old layout the device's own properties are the top-level dictionary, with no version
  // and no list around them.
  storeDictionary(keyedProperties("B-OLD", "U-OLD"));
  std::optional<std::vector<PairedDeviceRef>> loaded = persister_.loadPairedDevices();
  ASSERT_TRUE(loaded);
  // The star marks the active device. Properties from the same helper load without it from the
  // list layout, so it is the old layout that makes its single device active.
  EXPECT_EQ(identifiers(*loaded), (Ids{"B-OLD*"}));
  EXPECT_EQ((*loaded)[0]->uniqueID(), std::optional<std::string>("U-OLD"));
  EXPECT_FALSE(storedDictionary()->contains("schema-version")) << "loading writes nothing back";

  ASSERT_TRUE(persister_.savePairedDevices(*loaded));
  std::optional<hvx::ValueDictionary> rewritten = storedDictionary();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(hvx::Value(*rewritten).get<uint64_t>("schema-version"), std::optional<uint64_t>(9200));
  const hvx::Value::Array* devices = rewritten->find("paired-devices")->arrayValue();
  ASSERT_TRUE(devices && devices->size() == 1);
  EXPECT_EQ(*(*devices)[0].dictionaryValue(), (*loaded)[0]->persistedProperties());
}

TEST_F(PairedDeviceKeychainPersisterTest, SaveKeepsOrderAndAnEmptySetDeletesTheItem) {
  // Neither sorted nor with the active device first, so a save or load that reorders the list
  // shows up.
  const std::vector<PairedDeviceRef> devices = {keyedDevice("B-3", "U-3"), keyedDevice("B-1", "U-1", true),
                                                keyedDevice("B-2", "U-2")};
  ASSERT_TRUE(persister_.savePairedDevices(devices));
  // A fresh store has to read the files, so the order checked next is the one that was written.
  reopenStore();
  EXPECT_EQ(identifiers(*persister_.loadPairedDevices()), (Ids{"B-3", "B-1*", "B-2"}));

  ASSERT_TRUE(persister_.savePairedDevices({}));
  int32_t status = 0;
  EXPECT_FALSE(storedDictionary(&status));
  EXPECT_EQ(status, kNotFound) << "the item is gone, not emptied";
  EXPECT_EQ(identifiers(*persister_.loadPairedDevices()), Ids{});

  // With the item deleted, this save has to create it again rather than update it.
  ASSERT_TRUE(persister_.savePairedDevices({keyedDevice("B-4", "U-4")}));
  EXPECT_EQ(identifiers(*persister_.loadPairedDevices()), (Ids{"B-4"}));
}

TEST_F(PairedDeviceKeychainPersisterTest, FailedWritesAnswerNoAndKeepTheItem) {
  ASSERT_TRUE(persister_.savePairedDevices({keyedDevice("B-1", "U-1")}));
  store_->failNextWrite(KeychainStatus::storeFailure);
  EXPECT_FALSE(persister_.savePairedDevices({keyedDevice("B-2", "U-2")}));
  // Armed again because the failure covers one write only, and the save above used it up.
  store_->failNextWrite(KeychainStatus::storeFailure);
  EXPECT_FALSE(persister_.savePairedDevices({})) << "a delete that fails";
  EXPECT_EQ(identifiers(*persister_.loadPairedDevices()), (Ids{"B-1"}));

  hvx::ValueDictionary unencodable = keyedProperties("B-3", "U-3");
  // The bytes 0xFF 0xFE are not valid UTF-8, so the encoding itself fails and the stored item must
  // stay as it was.
  unencodable.set(std::string(HVXDevicePropertyName), hvx::Value(std::string("\xff\xfe", 2)));
  EXPECT_FALSE(persister_.savePairedDevices({pairing_test::HVXPairedDevice::initWithProperties(unencodable)}))
      << "text the coding refuses fails the save";
  EXPECT_EQ(identifiers(*persister_.loadPairedDevices()), (Ids{"B-1"}));
}

TEST_F(PairedDeviceKeychainPersisterTest, SaveLinePrintsPushTokenAndKeysTruncated) {
  auto sink = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped(sink);
  hvx::ValueDictionary properties = keyedProperties("B-1", "U-1");
  properties.set(std::string(HVXDevicePropertyPushToken), hvx::Value(hvx::Data(32, 0x5C)));
  properties.set(std::string(HVXDevicePropertyEncryptionClassAKey), hvx::Value(hvx::Data(40, 0xA7)));
  ASSERT_TRUE(persister_.savePairedDevices({pairing_test::HVXPairedDevice::initWithProperties(properties)}));
  // Without this flag the test would pass when no save line was logged at all.
  bool sawSaveLine = false;
  for (const hvx::LogRecord& record : sink->records()) {
    if (record.text.find("Saving paired devices to keychain") == std::string::npos) continue;
    sawSaveLine = true;
    // Six hex digits are three bytes, so the line may show at most two bytes of the repeated value
    // in a row.
    EXPECT_EQ(record.text.find("5c5c5c"), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("a7a7a7"), std::string::npos) << record.text;
    EXPECT_NE(record.text.find("B-1"), std::string::npos) << record.text;
  }
  EXPECT_TRUE(sawSaveLine);
}

TEST_F(PairedDeviceKeychainPersisterTest, ChildKilledRightAfterASavedChangeLeavesTheSavedSet) {
  const int status = hvx::test::runInChildThenKill([&] {
    // The child's own connection to the same files, as a second daemon process would have.
    auto store = CredentialStore::open(temp_.path() / "state", std::make_shared<platform::SettableProtectionState>());
    // _exit ends the child without running exit handlers copied from the parent. An ordinary exit
    // is not a SIGKILL, so either code fails the parent's assertion, with the status in the
    // message.
    if (!store) ::_exit(1);
    platform::SharedCredentialStore::install(store);
    HVXPairedDeviceRepository repository(std::make_shared<HVXPairedDeviceKeychainPersister>());
    // Nothing saves explicitly or closes the store before the kill, so the repository must have
    // stored each change by the time its call returns.
    if (!repository.loadPairedDevicesFromStorage() || !repository.addPairedDeviceWithCBUUID("B-1") ||
        !repository.addPairedDeviceWithCBUUID("B-2") ||
        repository.activatePairedDeviceWithCBUUID(std::string("B-2")) != HVXPairedDeviceActivationResultSuccess) {
      ::_exit(2);
    }
  });
  ASSERT_TRUE(hvx::test::killedBySigkill(status)) << "child status " << status;

  reopenStore();
  HVXPairedDeviceRepository restarted(std::make_shared<HVXPairedDeviceKeychainPersister>());
  ASSERT_TRUE(restarted.loadPairedDevicesFromStorage());
  // The activation was the last change before the kill; the star on B-2 shows that it reached the
  // files as well as the two additions.
  EXPECT_EQ(identifiers(restarted.allPairedDevices()), (Ids{"B-1", "B-2*"}));
}

}  // namespace
