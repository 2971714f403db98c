/*
 * Drives the registration store through a test environment whose credential store, log and write
 * counter can be inspected, and through an engine whose clock moves only when a test advances it.
 * Most cases change records, certificates or the signature, advance the clock past the deferred
 * save or the purge, and then check the stored item or what a store opened after a restart reads.
 * Others plant blobs or make a read or write fail first, to pin down when the store counts as
 * loaded and when it may overwrite what is stored. Failures are armed just before the call they
 * should hit, so the order of lines matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "HVXAgent/registration/HVXRegistrationKeychainUpgrade.h"
#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/RegistrationBlobCodec.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/process/Process.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/registration/RegistrationTestSupport.h"

namespace {

using Manager = hvx::registration::HVXVexloRegistrationKeychainManager;
using registration_test::accountRecord;
using registration_test::bytes;
using registration_test::kBlobAccount;
using registration_test::kBlobService;
using registration_test::mainIDs;
using registration_test::recordDictionary;

class KeychainManagerTest : public ::testing::Test {
 protected:
  static std::shared_ptr<HVXVexloRegistration> phoneRecord(const std::string& number, const std::string& service) {
    return HVXVexloRegistration::initWithDictionary(hvx::Value(recordDictionary(number, 0, service)));
  }

  // The stored blob of the current version, decoded.
  hvx::ValueDictionary storedBlob() {
    // A missing item and one that does not decode both come back as an empty dictionary. Tests
    // that dereference the result of find() therefore depend on a successful write having happened
    // before.
    std::optional<hvx::Data> data = env_.item(kBlobService, kBlobAccount);
    if (!data) return {};
    hvx::registration::DecodedRegistrationBlob decoded = hvx::registration::decodeRegistrationBlob(*data);
    return decoded.dictionary.value_or(hvx::ValueDictionary{});
  }

  // Puts the encoded bytes straight into the credential store without going through the manager,
  // so a test can plant versions and entries that the manager itself would not write.
  void storeBlob(const hvx::ValueDictionary& blob, const std::string& service = kBlobService,
                 const std::string& account = kBlobAccount) {
    hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(blob));
    ASSERT_TRUE(encoded) << encoded.error;
    env_.putItem(service, account, *encoded.bytes);
  }

  // Declared before the environment, so the engine is constructed first and destroyed last and
  // exists for the environment's whole lifetime.
  platform::TestEngine engine_;
  registration_test::RegistrationEnvironment env_;
};

// Version 0 has names of its own. From version 1 on the account name carries the number, as in
// "registrationV12" for 12, while the access group stays the same for the versions checked here.
TEST_F(KeychainManagerTest, ItemNamesOfEachVersion) {
  EXPECT_EQ(Manager::keychainServiceForVersion(0), "com.vexlo.registration.v0");
  EXPECT_EQ(Manager::keychainAccountForVersion(0), "registration");
  EXPECT_EQ(Manager::keychainServiceForVersion(1), "com.vexlo.pellux");
  EXPECT_EQ(Manager::keychainAccountForVersion(1), "registrationV1");
  EXPECT_EQ(Manager::keychainAccountForVersion(12), "registrationV12");
  EXPECT_EQ(Manager::keychainAccessGroupForVersion(0), "vexlo");
  EXPECT_EQ(Manager::keychainAccessGroupForVersion(1), "vexlo");
}

TEST_F(KeychainManagerTest, ManyChangesWithinHalfASecondMakeOneWrite) {
  auto store = env_.keychain();
  // Ten rounds of 0.04 s bring the clock to 0.4 s, still inside the half second, so nothing is
  // written yet. The later 0.2 s reaches 0.6 s. The last change came at 0.36 s, so a delay
  // restarted by each change would not be over until 0.86 s; the single write shows that it runs
  // from the first one.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store->addRegistration(accountRecord("user" + std::to_string(i) + "@example.com")));
    store->setAuthenticationCertForID(bytes("cert"), "D:" + std::to_string(i));
    engine_.advance(0.04);
  }
  EXPECT_EQ(env_.blobWrites(), 0u);
  EXPECT_TRUE(store->isSavePendingForTesting());
  engine_.advance(0.2);
  EXPECT_EQ(env_.blobWrites(), 1u);
  EXPECT_FALSE(store->isSavePendingForTesting());
  hvx::ValueDictionary blob = storedBlob();
  EXPECT_EQ(blob.find("version")->uint64Value(), 1u);
  EXPECT_EQ(blob.find("data")->arrayValue()->size(), 10u);
  EXPECT_EQ(blob.find("auth-certs")->dictionaryValue()->size(), 10u);
  // No signature was set, so its key is left out of the blob altogether instead of being stored
  // empty.
  EXPECT_FALSE(blob.contains("sms-signatures"));

  store->saveToKeychain();
  engine_.advance(0.6);
  EXPECT_EQ(env_.blobWrites(), 2u) << "a change after the write schedules the next one";
  EXPECT_GE(env_.postedCount(), 2u);
  for (const std::string& name : env_.posted()) EXPECT_EQ(name, "com.vexlo.hvx.registration-keychain-changed");
}

// The add happens at 0 s and the read at 60 s, which moves the purge from 120 s to 180 s. At 179 s
// the copy is still in memory, and at 180.5 s it is gone. The count taken in between shows that
// the purge writes once more, although the deferred save has already stored the only change.
TEST_F(KeychainManagerTest, PurgeWritesAndDrops120SecondsAfterTheLastUse) {
  auto store = env_.keychain();
  store->addRegistration(accountRecord("a@example.com"));
  engine_.advance(60);
  store->registrations();  // a use pushes the purge back
  engine_.advance(119);
  EXPECT_TRUE(store->isLoadedForTesting());
  const size_t writesBefore = env_.blobWrites();
  engine_.advance(1.5);
  EXPECT_FALSE(store->isLoadedForTesting());
  EXPECT_EQ(env_.blobWrites(), writesBefore + 1);
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com"})) << "loaded again";
}

TEST_F(KeychainManagerTest, PurgeKeepsChangesWhoseWriteFailed) {
  auto store = env_.keychain();
  store->addRegistration(accountRecord("a@example.com"));
  // Each armed failure is used up by one write, so it has to be set again before the next write
  // that should fail. The clock reads 0 s here, and the deferred write comes due within the
  // following second.
  env_.store().failNextWrite(platform::KeychainStatus::storeFailure);  // the deferred write
  engine_.advance(1);
  store->addRegistration(accountRecord("b@example.com"));
  env_.store().failNextWrite(platform::KeychainStatus::storeFailure);  // the next deferred write
  engine_.advance(1);
  env_.store().failNextWrite(platform::KeychainStatus::storeFailure);  // the purge's write
  // The last use was the add at 1 s, so the purge falls due at 121 s and this step ends at 122 s.
  // Dropping the copy after the failed write would lose both records, since neither has reached
  // the credential store. The read below counts as a use again and puts the next purge at 242 s,
  // which the step of 121 s passes.
  engine_.advance(120);
  EXPECT_TRUE(store->isLoadedForTesting()) << "a failed purge keeps the copy";
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com", "b@example.com"}));
  engine_.advance(121);
  EXPECT_FALSE(store->isLoadedForTesting()) << "the next purge writes and drops";

  env_.restart();
  EXPECT_EQ(mainIDs(env_.keychain()->registrations()), (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

TEST_F(KeychainManagerTest, RecordsSurviveARestartEqual) {
  auto store = env_.keychain();
  auto account = accountRecord("a@example.com");
  account->setProfileID(std::string("P:1"));
  account->setNextRegistrationDate(hvx::Date{730000000.25});
  account->setRegionServerContext(hvx::ValueDictionary{{"region", "US"}});
  auto phone = phoneRecord("+15550109999", "Pellux");
  phone->setIsCDMA(hvx::Value(true));
  store->addRegistration(account);
  store->addRegistration(phone);
  store->setAuthenticationCertForID(bytes("auth-cert"), std::string("D:1"));
  store->setSMSSignatureMainID(std::string("signature"), std::string("+15550109999"));
  // Both forms are taken before the write, so the comparison after the restart is against what the
  // records held when they were added.
  const auto accountForm = account->dictionaryRepresentation();
  const auto phoneForm = phone->dictionaryRepresentation();
  engine_.advance(1);

  env_.restart();
  auto reread = env_.keychain()->registrations();
  ASSERT_EQ(reread.size(), 2u);
  EXPECT_TRUE(reread[0]->isEqual(account));
  EXPECT_TRUE(reread[1]->isEqual(phone));
  EXPECT_EQ(reread[0]->dictionaryRepresentation(), accountForm);
  EXPECT_EQ(reread[1]->dictionaryRepresentation(), phoneForm);
  // The same pair has just compared equal, so the guid takes no part in isEqual and is not
  // restored from the blob.
  EXPECT_NE(reread[0]->guid(), account->guid()) << "a record read again is a new object";
  EXPECT_EQ(env_.keychain()->authenticationCertForID(std::string("D:1")), bytes("auth-cert"));
  std::optional<std::string> number;
  EXPECT_EQ(env_.keychain()->smsSignatureAndMainID(&number), "signature");
  EXPECT_EQ(number, "+15550109999");
}

TEST_F(KeychainManagerTest, CapDropsTheOldestOnlyForANewEntry) {
  auto store = env_.keychain();
  // The limit is checked against the count before the add. With u0 to u39 stored, u40 still fits
  // and makes 41. Adding u41 finds 41 stored and drops u0, so the list stays at 41 from then on,
  // with u1 in front.
  for (int i = 0; i < 40; ++i) store->addRegistration(accountRecord("u" + std::to_string(i) + "@example.com"));
  store->addRegistration(accountRecord("u40@example.com"));
  EXPECT_EQ(store->registrations().size(), 41u) << "40 stored: the add leaves 41";
  store->addRegistration(accountRecord("u41@example.com"));
  auto records = store->registrations();
  ASSERT_EQ(records.size(), 41u) << "41 stored: a new entry drops the oldest";
  EXPECT_EQ(records.front()->mainID(), "u1@example.com");

  // u20 is already stored, so its old entry goes and the new one is appended. The count stays at
  // 41 and u1 must survive: dropping the oldest before looking for an entry to replace would lose
  // it.
  store->addRegistration(accountRecord("u20@example.com"));
  records = store->registrations();
  ASSERT_EQ(records.size(), 41u);
  EXPECT_EQ(records.front()->mainID(), "u1@example.com") << "replacing an entry costs no other record";
  EXPECT_EQ(records.back()->mainID(), "u20@example.com") << "a replaced record moves to the end";
}

TEST_F(KeychainManagerTest, StoreEntriesAndLookups) {
  auto store = env_.keychain();
  store->addRegistration(phoneRecord("+15550100001", "Pellux"));
  store->addRegistration(accountRecord("a@example.com"));
  store->addRegistration(accountRecord("b@example.com"));
  store->addRegistration(phoneRecord("+15550100002", "Pellux"));
  // Four adds leave three entries. The second "Pellux" phone record replaces the first despite its
  // different number, because the number is not part of a phone entry's identity, and it takes its
  // place at the end of the list.
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com", "b@example.com", "+15550100002"}))
      << "one phone-number entry per service type, one account entry per login";
  EXPECT_FALSE(store->addRegistration(nullptr));

  auto found = store->registrationWithServiceTypeRegistrationTypeValue(std::string("Qalmo"), 1, std::string("b@example.com"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->mainID(), "b@example.com");
  EXPECT_NE(store->registrationWithServiceTypeRegistrationTypeValue(std::string("Pellux"), 0,
                                                                    std::string("phone-number-registration")),
            nullptr);
  EXPECT_EQ(store->registrationWithServiceTypeRegistrationTypeValue(std::string("Pellux"), 1, std::string("b@example.com")),
            nullptr);

  // The argument is a newly built record, so removal matches by the entry's identity and not by
  // object. The second call finds nothing left and answers false.
  EXPECT_TRUE(store->removeRegistration(accountRecord("a@example.com")));
  EXPECT_FALSE(store->removeRegistration(accountRecord("a@example.com")));
  EXPECT_FALSE(store->removeRegistration(nullptr));
  EXPECT_EQ(store->registrations().size(), 2u);
}

TEST_F(KeychainManagerTest, RemoveAllWritesAtOnceWhileASaveIsPending) {
  auto store = env_.keychain();
  store->addRegistration(accountRecord("a@example.com"));
  store->setAuthenticationCertForID(bytes("c"), std::string("D:1"));
  ASSERT_TRUE(store->isSavePendingForTesting());
  // The clock does not move between the adds and the check, so the one write counted below comes
  // from this call itself and not from the save that was pending.
  EXPECT_TRUE(store->removeAllRegistrations());
  EXPECT_EQ(env_.blobWrites(), 1u);
  hvx::ValueDictionary blob = storedBlob();
  EXPECT_FALSE(blob.contains("data"));
  EXPECT_TRUE(blob.contains("auth-certs")) << "an empty blob still carries certificates";
}

TEST_F(KeychainManagerTest, CertificatesAndSignature) {
  auto store = env_.keychain();
  // These checks have to come first: they show that an empty or absent ID returns before loading,
  // and any call that loads the store would hide that.
  EXPECT_EQ(store->authenticationCertForID(std::string("")), std::nullopt);
  EXPECT_EQ(store->authenticationCertForID(std::nullopt), std::nullopt);
  EXPECT_FALSE(store->isLoadedForTesting()) << "an empty user ID does not load";
  store->setAuthenticationCertForID(bytes("c"), std::string(""));
  EXPECT_FALSE(store->isLoadedForTesting());

  std::optional<std::string> number = std::string("untouched");
  EXPECT_EQ(store->smsSignatureAndMainID(&number), std::nullopt);
  EXPECT_EQ(number, "untouched") << "no signature: the out value is left alone";
  store->setSMSSignatureMainID(std::string("sig"), std::string("+15550109999"));
  EXPECT_EQ(store->smsSignatureAndMainID(&number), "sig");
  EXPECT_EQ(number, "+15550109999");
  // An empty number counts as a removal even though a signature is passed along with it. The read
  // that follows also shows that the caller may pass null when it does not want the number.
  store->setSMSSignatureMainID(std::string("sig"), std::string(""));
  EXPECT_EQ(store->smsSignatureAndMainID(nullptr), std::nullopt) << "an empty number removes both";
  // The signature must not show up in the log in quoted form, neither when it is set nor when it
  // is read.
  EXPECT_FALSE(env_.logged("\"sig\""));
}

TEST_F(KeychainManagerTest, VersionZeroBlobIsUpgraded) {
  std::ifstream in(std::string(HVX_SOURCE_DIR) + "/tests/HVXAgent/registration/fixtures/v0-account-registration.bplist",
                   std::ios::binary);
  hvx::Data fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(fixture.empty());
  // Only the version 0 item exists, so the load has to upgrade it. The one old entry becomes two
  // records, one for each service type, with the same login and profile ID.
  env_.putItem("com.vexlo.registration.v0", "registration", fixture);

  auto store = env_.keychain();
  auto records = store->registrations();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->serviceType(), "Pellux") << "the calling service type first";
  EXPECT_EQ(records[1]->serviceType(), "Qalmo");
  for (const auto& record : records) {
    EXPECT_EQ(record->mainID(), "someone@example.com");
    EXPECT_EQ(record->profileID(), "P:9876");
    EXPECT_EQ(record->registrationType(), 1);
    EXPECT_EQ(record->registrationStatus(), 8);
    ASSERT_TRUE(record->migrationContext());
    EXPECT_EQ(record->migrationContext()->find("user-id")->as<std::string>(), "P:9876");
    EXPECT_FALSE(record->migrationContext()->contains("main-id")) << "the V0 dictionary as it was";
  }
  store->saveToKeychain();
  engine_.advance(1);
  hvx::ValueDictionary blob = storedBlob();
  EXPECT_EQ(blob.find("version")->uint64Value(), 1u);
  ASSERT_EQ(blob.find("data")->arrayValue()->size(), 2u);
  // The old dictionary is kept on the record in memory only. It is not written into the new blob,
  // which is why the records read after the restart have no migration context.
  EXPECT_FALSE((*blob.find("data")->arrayValue())[0].dictionaryValue()->contains("migrated-v0-dictionary"));

  env_.restart();
  records = env_.keychain()->registrations();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) EXPECT_FALSE(record->migrationContext()) << "read from the V1 blob";
}

TEST_F(KeychainManagerTest, VersionZeroPhoneNumberCopiesOnlyTheNumber) {
  hvx::ValueDictionary v0 = recordDictionary("ignored", 0, "Old");
  // Without "main-id" the phone number is the only possible source of the new main ID. The user ID
  // is set to show that it is not copied for type 0, whereas the upgraded account record in the
  // test above does take its profile ID from it.
  v0.erase("main-id");
  v0.set("phone-number", "+15550109999");
  v0.set("user-id", "P:1");
  std::optional<hvx::ValueDictionary> upgraded = HVXRegistrationKeychainUpgradeV0ToV1(&v0);
  ASSERT_TRUE(upgraded);
  const hvx::Value::Array& data = *upgraded->find("data")->arrayValue();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].get<std::string>("main-id"), "+15550109999");
  EXPECT_EQ(data[0].get<std::string>("profile-id"), std::nullopt);
  EXPECT_EQ(data[0].get<std::string>("service"), "Pellux");
  EXPECT_EQ(data[1].get<std::string>("service"), "Qalmo");

  // A type that is neither 0 nor 1 still produces entries, but without a main ID. An empty
  // dictionary, a null pointer or a version with no upgrade step yields no result at all.
  v0.set("type", int64_t{5});
  upgraded = HVXRegistrationKeychainUpgradeV0ToV1(&v0);
  EXPECT_EQ((*upgraded->find("data")->arrayValue())[0].get<std::string>("main-id"), std::nullopt) << "other types copy nothing";
  hvx::ValueDictionary empty;
  EXPECT_EQ(HVXRegistrationKeychainUpgradeV0ToV1(&empty), std::nullopt);
  EXPECT_EQ(HVXRegistrationKeychainUpgradeBlob(nullptr), std::nullopt);
  hvx::ValueDictionary future{{"version", uint64_t{9}}};
  EXPECT_EQ(HVXRegistrationKeychainUpgradeBlob(&future), std::nullopt);
}

TEST_F(KeychainManagerTest, BlobOfAHigherVersionLoadsAsItIs) {
  // The blob says version 7 but lies under the current version's item name. There is no upgrade
  // from 7, so this shows that the load uses the data without one instead of refusing it.
  storeBlob(hvx::ValueDictionary{{"version", uint64_t{7}},
                                 {"data", hvx::Value::Array{recordDictionary("a@example.com")}}});
  EXPECT_EQ(mainIDs(env_.keychain()->registrations()), (std::vector<std::string>{"a@example.com"}));
}

TEST_F(KeychainManagerTest, InvalidEntriesAreDroppedAndPhoneRecordsRepaired) {
  hvx::ValueDictionary broken = recordDictionary("b@example.com");
  // One field of the wrong type is enough to reject the whole record. Of the four entries the
  // valid account and the unnamed phone record remain; this one and the plain string are dropped,
  // and the log reports 2 of 4.
  broken.set("device-name", int64_t{1});
  hvx::ValueDictionary unnamed = recordDictionary("", 0, "com.vexlo.private.ferrix.multiplex1");
  storeBlob(hvx::ValueDictionary{
      {"version", uint64_t{1}},
      {"data", hvx::Value::Array{recordDictionary("a@example.com"), broken, "not a dictionary", unnamed}},
      {"sms-signatures", hvx::ValueDictionary{{"phone-number-registration", "sig"},
                                              {"phone-number-registration-main-id", "+15550109999"}}},
  });
  auto records = env_.keychain()->registrations();
  EXPECT_EQ(mainIDs(records), (std::vector<std::string>{"a@example.com", "+15550109999"}))
      << "a phone-number record without number takes the stored one";
  EXPECT_TRUE(env_.logged("Expected to load 4 registration objects, but only loaded 2"));
}

// Bytes the store cannot read stay where they are and are copied aside; the store starts empty.
TEST_F(KeychainManagerTest, CorruptOrOversizedBlobIsRefusedWithoutErasingIt) {
  hvx::Data oversized(hvx::registration::kMaxRegistrationBlobBytes + 1, 'x');
  // The binary plist header keeps the format check from being the reason for the refusal. The blob
  // is one byte over the limit.
  std::copy_n("bplist00", 8, oversized.begin());
  // The cases fail at different stages: a binary header with no valid content, XML whose root is
  // an array, a dictionary whose version is a string, and a blob that is too large.
  const hvx::Data cases[] = {
      bytes("bplist00 this is not a property list"),
      bytes("<?xml version=\"1.0\"?><plist><array/></plist>"),
      bytes("<plist version=\"1.0\"><dict><key>version</key><string>one</string></dict></plist>"),
      oversized,
  };
  for (const hvx::Data& blob : cases) {
    // The restart comes before the new bytes are planted, so the store under test has not loaded
    // anything yet and reads this round's blob.
    env_.restart();
    env_.putItem(kBlobService, kBlobAccount, blob);
    auto store = env_.keychain();
    EXPECT_TRUE(store->registrations().empty());
    EXPECT_TRUE(store->isLoadedForTesting());
    EXPECT_EQ(env_.item(kBlobService, kBlobAccount), blob) << "not erased";
    // From the second round on this item still holds the previous round's bytes, so the check also
    // requires a newly refused blob to replace an older copy.
    EXPECT_EQ(env_.item(kBlobService, "registrationV1-refused"), blob) << "kept aside";
    store->addRegistration(accountRecord("a@example.com"));
    engine_.advance(1);
    EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com"}));
    EXPECT_EQ(env_.item(kBlobService, "registrationV1-refused"), blob) << "the copy outlives the next save";
  }
}

TEST_F(KeychainManagerTest, RefusedBlobThatCannotBeKeptAsideLeavesTheStoreUnloaded) {
  env_.putItem(kBlobService, kBlobAccount, bytes("garbage"));
  // Loading garbage makes the store write the copy it keeps aside, and that is the write that
  // fails here. Staying unloaded then protects the original, since a store that counted as loaded
  // and empty could save over the only copy left.
  env_.store().failNextWrite(platform::KeychainStatus::storeFailure);
  auto store = env_.keychain();
  EXPECT_TRUE(store->registrations().empty());
  EXPECT_FALSE(store->isLoadedForTesting());
  EXPECT_EQ(env_.item(kBlobService, kBlobAccount), bytes("garbage"));
}

// An unreadable state (store upgrading, class C before the first unlock) leaves the store
// unloaded, the lock free, and the stored blob untouched; the next use reads again.
TEST_F(KeychainManagerTest, UnreadableStoreStaysUnloadedAndRetries) {
  env_.keychain()->addRegistration(accountRecord("a@example.com"));
  engine_.advance(1);
  const std::optional<hvx::Data> stored = env_.item(kBlobService, kBlobAccount);

  env_.restart();
  env_.store().setUpgrading(true);
  auto store = env_.keychain();
  EXPECT_TRUE(store->registrations().empty());
  EXPECT_FALSE(store->isLoadedForTesting());
  bool otherThreadGotIn = false;
  // The flag needs no synchronization of its own because join() orders the thread's write before
  // the read. A lock still held after the failed load would keep the call from returning, and the
  // test would hang at the join.
  std::thread other([&] { otherThreadGotIn = !store->isLoadedForTesting(); });
  other.join();
  EXPECT_TRUE(otherThreadGotIn) << "the lock is free";
  env_.store().setUpgrading(false);
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com"}));

  env_.restartBeforeFirstUnlock();
  store = env_.keychain();
  EXPECT_TRUE(store->registrations().empty());
  EXPECT_FALSE(store->isLoadedForTesting()) << "class C before the first unlock is not an empty store";
  store->addRegistration(accountRecord("b@example.com"));
  engine_.advance(1);
  env_.lockState().unlock();
  EXPECT_EQ(env_.item(kBlobService, kBlobAccount), stored) << "nothing overwrote the stored blob";
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com", "b@example.com"}))
      << "the add made before the unlock goes over what the load read";
}

TEST_F(KeychainManagerTest, AFailedReadNeitherStartsEmptyNorOverwritesTheBlob) {
  env_.keychain()->addRegistration(accountRecord("a@example.com"));
  engine_.advance(1);
  const std::optional<hvx::Data> stored = env_.item(kBlobService, kBlobAccount);
  ASSERT_TRUE(stored.has_value());

  env_.restart();
  env_.store().failNextRead(platform::KeychainStatus::storeFailure);
  auto store = env_.keychain();
  EXPECT_TRUE(store->registrations().empty());
  EXPECT_FALSE(store->isLoadedForTesting()) << "an unreadable item is not an empty store";
  // 200 s covers both the half-second save delay and the 120 s purge interval, so neither path may
  // write an empty state over the item. Only one read was set to fail, so a later load succeeds.
  engine_.advance(200);
  EXPECT_EQ(env_.item(kBlobService, kBlobAccount), stored) << "nothing overwrote the stored blob";
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com"})) << "the next use reads it";
}

// What must survive an end right after it is written at once; a store that could not be read
// writes nothing then and keeps the change for its scheduled write.
TEST_F(KeychainManagerTest, AWriteAtOnceStoresTheCopyWithoutWaitingForTheSaveDelay) {
  auto store = env_.keychain();
  store->addRegistration(accountRecord("a@example.com"));
  EXPECT_TRUE(store->saveToKeychainAtOnce());
  EXPECT_EQ(env_.blobWrites(), 1u);
  env_.restart();
  EXPECT_EQ(mainIDs(env_.keychain()->registrations()), (std::vector<std::string>{"a@example.com"}));

  env_.restart();
  // From here on the store cannot load, so the add is held as one unsaved change. The immediate
  // write answers false without touching the item. Once the credential store is readable, the next
  // read merges the change, and the scheduled save writes it and brings the count back to 0.
  env_.store().setUpgrading(true);
  store = env_.keychain();
  store->addRegistration(accountRecord("b@example.com"));
  const size_t writes = env_.blobWrites();
  EXPECT_FALSE(store->saveToKeychainAtOnce());
  EXPECT_EQ(env_.blobWrites(), writes);
  EXPECT_EQ(store->unsavedChangeCountForTesting(), 1u);
  env_.store().setUpgrading(false);
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com", "b@example.com"}));
  engine_.advance(1);
  EXPECT_EQ(env_.blobWrites(), writes + 1);
  EXPECT_EQ(store->unsavedChangeCountForTesting(), 0u);
}

TEST_F(KeychainManagerTest, PendingSaveMarkIsClearedWhenTheStoreIsUnloaded) {
  env_.store().setUpgrading(true);
  auto store = env_.keychain();
  // Schedules a save for a store that never loads. The mark has to be cleared even though the save
  // is skipped, because a mark left standing would keep later changes from being scheduled, as the
  // second half checks.
  store->saveToKeychain();
  engine_.advance(1);
  EXPECT_FALSE(store->isSavePendingForTesting());
  EXPECT_TRUE(env_.logged("** We haven't loaded anything, ignoring save to keychain **"));

  env_.store().setUpgrading(false);
  store->addRegistration(accountRecord("a@example.com"));
  engine_.advance(1);
  EXPECT_EQ(env_.blobWrites(), 1u) << "later changes are written on schedule again";
  EXPECT_EQ(storedBlob().find("data")->arrayValue()->size(), 1u);
}

TEST_F(KeychainManagerTest, ExitWritesAPendingSave) {
  int exitStatus = -100;
  // The hook has to be in place before exit() is called so that the test process goes on running.
  // It captures a local by reference, so it is removed again before the test returns.
  platform::Process::setExitHookForTesting([&](int status) { exitStatus = status; });
  auto store = env_.keychain();
  store->addRegistration(accountRecord("a@example.com"));
  ASSERT_EQ(env_.blobWrites(), 0u);
  // The clock has not moved since the add, so the write counted below comes from the exit path and
  // not from the save delay.
  platform::Process::exit(0);
  platform::Process::setExitHookForTesting({});
  EXPECT_EQ(exitStatus, 0);
  EXPECT_EQ(env_.blobWrites(), 1u);
  EXPECT_EQ(storedBlob().find("data")->arrayValue()->size(), 1u);
  EXPECT_FALSE(store->isSavePendingForTesting());
}

TEST_F(KeychainManagerTest, SystemMigrationReloadsWithoutMarkingLoaded) {
  storeBlob(hvx::ValueDictionary{{"version", uint64_t{1}}, {"data", hvx::Value::Array{recordDictionary("a@example.com")}}});
  auto store = env_.keychain();
  // The store has not been used yet, and the notification must not make it count as loaded. The
  // read that follows still performs a normal load and finds the planted record.
  store->systemDidFinishMigration();
  EXPECT_FALSE(store->isLoadedForTesting());
  EXPECT_EQ(mainIDs(store->registrations()), (std::vector<std::string>{"a@example.com"}));
}

}  // namespace
