/*
 * Checks how a registration record is built from a dictionary, which dictionaries are refused, and
 * what the record writes back. Tests start from recordDictionary(), change some keys, pass the
 * result through read() and then look at the record, the keychain store or the log. Reading has
 * side effects: legacy tokens and certificates move into the store reached through env_, so the
 * order of reads and store changes within a test matters. Writing has one too, since a device name
 * picked up during one call appears in the next dictionary.
 */
#include <gtest/gtest.h>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXRunningInDaemon.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/registration/RegistrationTestSupport.h"

namespace {

using registration_test::bytes;
using registration_test::recordDictionary;

// GoogleTest builds a new fixture, and with it a new engine_ and env_, for each test.
class RecordDictionaryTest : public ::testing::Test {
 protected:
  // Null means the whole dictionary was refused; a bad key never yields a partly filled record.
  std::shared_ptr<HVXVexloRegistration> read(const hvx::ValueDictionary& dictionary) {
    return HVXVexloRegistration::initWithDictionary(hvx::Value(dictionary));
  }

  // Declared before env_, so it is constructed first and destroyed last.
  platform::TestEngine engine_;
  registration_test::RegistrationEnvironment env_;
};

TEST_F(RecordDictionaryTest, RegisteredDictionaryReadsEveryField) {
  hvx::ValueDictionary dictionary = recordDictionary();
  dictionary.set("next-registration-date", hvx::Date{726000000});
  dictionary.set("profile-id", "P:12345");
  dictionary.set("self-handle", "mailto:self@example.com");
  dictionary.set("hvx-user-id", "D:777");
  dictionary.set("region-id", "R:US");
  dictionary.set("region-server-context", hvx::ValueDictionary{{"k", "v"}});
  dictionary.set("dependant-registrations", hvx::Value::Array{hvx::ValueDictionary{{"push-token", bytes("x")}}});
  // A zero has to survive as a present key: the comparison at the end of the test would notice if
  // it were dropped as a default.
  dictionary.set("dependant-registrations-response-code", int64_t{0});
  dictionary.set("identity-rsa-pair-signature", "sig-1");
  auto record = read(dictionary);
  ASSERT_NE(record, nullptr);
  // The status follows from what was read: 8 is the registered status, and the same dictionary
  // with an empty "uris" array gives 0 instead.
  EXPECT_EQ(record->registrationStatus(), 8);
  EXPECT_EQ(record->registrationType(), 1);
  EXPECT_EQ(record->serviceType(), "Qalmo");
  EXPECT_EQ(record->serviceIdentifier(), "com.vexlo.torvik") << "filled from the service type";
  EXPECT_EQ(record->mainID(), "someone@example.com");
  EXPECT_EQ(record->profileID(), "P:12345");
  EXPECT_EQ(record->ksHandle(), "mailto:self@example.com");
  EXPECT_EQ(record->registrationCert(), bytes("registration-certificate"));
  EXPECT_EQ(record->nextRegistrationDate(), hvx::Date{726000000});
  // Confirmed handles come back bare, without the mailto: or tel: prefix that URIs carry.
  EXPECT_EQ(record->confirmedEmails(), (std::vector<std::string>{"someone@example.com", "+15550109999"}));
  EXPECT_EQ(record->userID(), "someone@example.com");
  EXPECT_FALSE(record->needsMigration());

  std::optional<hvx::ValueDictionary> written = record->dictionaryRepresentation();
  ASSERT_TRUE(written);
  // Reading filled in the service identifier, so the expected dictionary must gain it before the
  // two are compared as whole values.
  dictionary.set("service-identifier", "com.vexlo.torvik");
  EXPECT_EQ(hvx::Value(*written), hvx::Value(dictionary)) << "what is read is written back";
}

// Each key present with a value of another kind refuses the whole dictionary.
TEST_F(RecordDictionaryTest, PresentValueOfTheWrongKindRefusesTheDictionary) {
  // Some rows go beyond a plain kind mismatch. The second "uris" row has the right container but
  // one integer element, 1e300 is a number too large for any integer type, and a null
  // "service-identifier" is refused although leaving that key out is accepted.
  const std::pair<const char*, hvx::Value> cases[] = {
      {"push-token", "text"},
      {"registration-date", int64_t{1}},
      {"next-registration-date", "tomorrow"},
      {"invitation-version", "4"},
      {"hvx-version", bytes("1")},
      {"identity-version", hvx::Date{1}},
      {"cdma", "yes"},
      {"identity-rsa-pair-signature", int64_t{1}},
      {"environment", int64_t{1}},
      {"main-id", hvx::Value::Array{}},
      {"profile-id", int64_t{5}},
      {"device-name", int64_t{42}},
      {"region-id", true},
      {"region-base-phone-number", int64_t{1}},
      {"region-server-context", hvx::Value::Array{}},
      {"dependant-registrations", hvx::ValueDictionary{}},
      {"self-handle", bytes("h")},
      {"dependant-registrations-ttl", 1.5},
      {"dependant-registrations-response-code", "0"},
      {"dependant-registrations-auth-retries", hvx::Value::Array{}},
      {"uris", "mailto:a@b.c"},
      {"uris", hvx::Value::Array{"mailto:a@b.c", int64_t{3}}},
      {"hvx-user-id", int64_t{9}},
      {"hvx-registration-cert", "cert"},
      {"hvx-authentication-cert", "cert"},
      {"auth-token", bytes("token")},
      {"type", "1"},
      {"type", 1e300},
      {"service", int64_t{0}},
      {"service-identifier", hvx::Value(nullptr)},
  };
  for (const auto& [key, value] : cases) {
    // A fresh dictionary for each row keeps the bad values apart, so a refusal can only come from
    // the key under test.
    hvx::ValueDictionary dictionary = recordDictionary();
    dictionary.set(key, value);
    EXPECT_EQ(read(dictionary), nullptr) << key << " = " << value.description();
  }
}

TEST_F(RecordDictionaryTest, MissingRequiredKeyRefusesAndOptionalOnesMayBeAbsent) {
  // Without any one of these keys no record is made at all.
  for (const char* key : {"push-token", "invitation-version", "environment", "main-id", "type", "service"}) {
    hvx::ValueDictionary dictionary = recordDictionary();
    dictionary.erase(key);
    EXPECT_EQ(read(dictionary), nullptr) << key;
  }
  // These may be missing when reading, yet all of them except "uris" are needed for writing, so a
  // record can be readable and still have no dictionary representation.
  for (const char* key : {"registration-date", "hvx-version", "identity-version", "hvx-registration-cert", "uris"}) {
    hvx::ValueDictionary dictionary = recordDictionary();
    dictionary.erase(key);
    EXPECT_NE(read(dictionary), nullptr) << key;
  }
  EXPECT_EQ(HVXVexloRegistration::initWithDictionary(nullptr), nullptr);
  EXPECT_EQ(read(hvx::ValueDictionary{}), nullptr);
  EXPECT_EQ(HVXVexloRegistration::initWithDictionary(hvx::Value("not a dictionary")), nullptr);
}

TEST_F(RecordDictionaryTest, EmptyURIsDropTheCertificate) {
  hvx::ValueDictionary dictionary = recordDictionary();
  // An empty array is of the right kind, so the dictionary is accepted; the record then gives up
  // its certificate and falls back from status 8 to 0.
  dictionary.set("uris", hvx::Value::Array{});
  auto record = read(dictionary);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->registrationCert(), std::nullopt);
  EXPECT_EQ(record->registrationStatus(), 0);
}

TEST_F(RecordDictionaryTest, LegacyCertificateAndBindingsNeedMigration) {
  hvx::ValueDictionary dictionary = recordDictionary();
  dictionary.erase("hvx-registration-cert");
  dictionary.erase("uris");
  // The legacy pair takes the place of the two erased keys. It is enough for status 8 and marks
  // the record for migration, but it is not passed off as current data: registrationCert() and
  // uris() stay unset.
  dictionary.set("cert", bytes("legacy"));
  dictionary.set("bindings", hvx::Value::Array{"mailto:old@example.com"});
  auto record = read(dictionary);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->registrationStatus(), 8);
  EXPECT_TRUE(record->needsMigration());
  EXPECT_EQ(record->registrationCert(), std::nullopt);
  EXPECT_EQ(record->uris(), std::nullopt);

  // The legacy certificate is still there, so this shows that it counts only together with at
  // least one binding.
  dictionary.set("bindings", hvx::Value::Array{});
  auto unbound = read(dictionary);
  ASSERT_NE(unbound, nullptr);
  EXPECT_FALSE(unbound->needsMigration()) << "empty bindings";
  EXPECT_EQ(unbound->registrationStatus(), 0);

  dictionary.set("bindings", "mailto:old@example.com");
  EXPECT_EQ(read(dictionary), nullptr) << "legacy keys are type-checked too";
  // Bindings are made valid again first, so that the refusal below can come only from the text in
  // "cert".
  dictionary.set("bindings", hvx::Value::Array{"x"});
  dictionary.set("cert", "text");
  EXPECT_EQ(read(dictionary), nullptr);
}

TEST_F(RecordDictionaryTest, ServiceIdentifierFilledOnlyWhenEmpty) {
  hvx::ValueDictionary dictionary = recordDictionary("someone@example.com", 1, "Pellux");
  dictionary.set("service-identifier", "");
  EXPECT_EQ(read(dictionary)->serviceIdentifier(), "com.vexlo.qvt");
  // An identifier that is already set is kept even though it differs from the com.vexlo.qvt that
  // this service type would supply.
  dictionary.set("service-identifier", "com.example.kept");
  EXPECT_EQ(read(dictionary)->serviceIdentifier(), "com.example.kept");
  // An unknown service name does not refuse the dictionary, unlike a missing or non-string one.
  // The record just has no service type, and that in turn blocks writing.
  dictionary.set("service", "NoSuchService");
  dictionary.erase("service-identifier");
  auto unknown = read(dictionary);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->serviceType(), std::nullopt);
  EXPECT_EQ(unknown->dictionaryRepresentation(), std::nullopt) << "a service type without a name is not written";
}

TEST_F(RecordDictionaryTest, WritingNeedsEveryRequiredItem) {
  // Reading tolerates the absence of these keys, but writing gives nothing rather than an
  // incomplete dictionary. The log gathers lines over the loop; each expected message ends in its
  // own key, so an earlier pass cannot satisfy a later one.
  for (const char* key : {"hvx-registration-cert", "registration-date", "hvx-version", "identity-version"}) {
    hvx::ValueDictionary dictionary = recordDictionary();
    dictionary.erase(key);
    auto record = read(dictionary);
    ASSERT_NE(record, nullptr) << key;
    EXPECT_EQ(record->dictionaryRepresentation(), std::nullopt) << key;
    EXPECT_TRUE(env_.logged(std::string("keychainDictionary: nil ") + key));
  }
}

TEST_F(RecordDictionaryTest, DeviceNameJoinsTheNextDictionary) {
  env_.device().name = "Kitchen Tablet";
  auto record = read(recordDictionary());
  ASSERT_NE(record, nullptr);
  // This call does more than return data: the device's name is missing from its result but is
  // remembered by the record, so only the second call shows "Kitchen Tablet". Merging the two
  // calls would lose what is tested.
  auto first = record->dictionaryRepresentation();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->contains("device-name"));
  auto second = record->dictionaryRepresentation();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->find("device-name")->as<std::string>(), "Kitchen Tablet");
}

TEST_F(RecordDictionaryTest, CDMAIsWrittenOnlyForPhoneNumberRecords) {
  // The second argument is the registration type: 0 for a phone number record, 1 for an account.
  // Both records accept the flag when read; the difference appears only in what they write.
  hvx::ValueDictionary phone = recordDictionary("+15550109999", 0);
  phone.set("cdma", true);
  auto phoneRecord = read(phone);
  ASSERT_NE(phoneRecord, nullptr);
  EXPECT_EQ(phoneRecord->dictionaryRepresentation()->find("cdma")->boolValue(), true);
  hvx::ValueDictionary account = recordDictionary();
  account.set("cdma", true);
  auto accountRecord = read(account);
  ASSERT_NE(accountRecord, nullptr);
  EXPECT_FALSE(accountRecord->dictionaryRepresentation()->contains("cdma"));
}

// The legacy SMS token moves into the store; a signature the store holds already wins.
TEST_F(RecordDictionaryTest, LegacySMSTokenMigratesUnlessTheStoreHasOne) {
  auto store = env_.keychain();
  hvx::ValueDictionary phone = recordDictionary("+15550109999", 0, "Pellux");
  phone.set("auth-token", "legacy-signature");
  // Read only for its effect on the store; the record itself is not needed.
  ASSERT_NE(read(phone), nullptr);
  std::optional<std::string> mainID;
  EXPECT_EQ(store->smsSignatureAndMainID(&mainID), "legacy-signature");
  EXPECT_EQ(mainID, "+15550109999");

  // Signature and number both differ from those in the dictionary, so the checks below can tell
  // which source won.
  store->setSMSSignatureMainID(std::string("stored-signature"), std::string("+15550100000"));
  auto record = read(phone);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(store->smsSignatureAndMainID(&mainID), "stored-signature");
  EXPECT_EQ(record->mainID(), "+15550100000") << "the record takes the store's number";

  // With no legacy token left to migrate, the store's number still replaces the dictionary's:
  // "+15550109999" goes in and "+15550100000" comes out.
  phone.erase("auth-token");
  auto without = read(phone);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(without->mainID(), "+15550100000") << "an existing signature's number is used";
}

TEST_F(RecordDictionaryTest, RefusedDictionaryMigratesNothing) {
  auto store = env_.keychain();
  hvx::ValueDictionary phone = recordDictionary("+15550109999", 0, "Pellux");
  phone.set("auth-token", "legacy-signature");
  phone.set("hvx-user-id", "D:1");
  phone.set("hvx-authentication-cert", bytes("auth-cert"));
  // The single bad value. The token and certificate above are valid and would migrate by
  // themselves, so the store stays empty only if reading completes its type checks before it
  // writes there.
  phone.set("device-name", int64_t{3});
  EXPECT_EQ(read(phone), nullptr);
  EXPECT_EQ(store->smsSignatureAndMainID(nullptr), std::nullopt);
  EXPECT_EQ(store->authenticationCertForID(std::string("D:1")), std::nullopt);
}

TEST_F(RecordDictionaryTest, LegacyAuthenticationCertMigratesUnlessOneIsStored) {
  auto store = env_.keychain();
  hvx::ValueDictionary dictionary = recordDictionary();
  // The store files certificates under this user ID, so the same "D:1" is used for the direct
  // lookups below.
  dictionary.set("hvx-user-id", "D:1");
  dictionary.set("hvx-authentication-cert", bytes("legacy-cert"));
  auto record = read(dictionary);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->authenticationCert(), bytes("legacy-cert"));

  store->setAuthenticationCertForID(bytes("newer-cert"), std::string("D:1"));
  // This second read still carries the legacy certificate and must not overwrite the newer one.
  ASSERT_NE(read(dictionary), nullptr);
  EXPECT_EQ(store->authenticationCertForID(std::string("D:1")), bytes("newer-cert"));
  // The certificate now belongs to the store, so it is left out of the written dictionary even
  // though the source had it.
  EXPECT_FALSE(read(dictionary)->dictionaryRepresentation()->contains("hvx-authentication-cert"));
}

TEST_F(RecordDictionaryTest, ReadLinesTruncateIdentifiersInTheDaemon) {
  // Has to be set before the read, because the lines are logged while the dictionary is being
  // read.
  hvx::setRunningInDaemonForTesting(true);
  hvx::ValueDictionary dictionary = recordDictionary("someone.with.a.long.name@example.com");
  dictionary.set("auth-token", "a-very-secret-token-value");
  ASSERT_NE(read(dictionary), nullptr);
  hvx::setRunningInDaemonForTesting(std::nullopt);
  EXPECT_TRUE(env_.logged("  Read environment: \"production\"  (Class: string)"));
  // An identifier is reduced to its length and first four characters: the address has 36
  // characters and starts with "some". The environment above is not an identifier and is logged in
  // full.
  EXPECT_TRUE(env_.logged("  Read main-id: <36 chars: some...>"));
  EXPECT_FALSE(env_.logged("someone.with.a.long.name"));
  EXPECT_FALSE(env_.logged("a-very-secret-token-value"));
}

}  // namespace
