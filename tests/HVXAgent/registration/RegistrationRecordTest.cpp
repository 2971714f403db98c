/*
 * Drives registration records mainly through their setters and checks what they derive: normalised
 * candidates, the handles to register, whether they may register or send, equality, and where
 * credentials are kept. Account tests start from account(), while phone number tests use a bare
 * init(), whose type is already 0. The device, password manager and keychain behind env_ steer the
 * outcome, and tests change them between calls on the same record, so the record must consult them
 * on each call. Credentials take two routes: accounts go to the password manager, phone numbers to
 * the keychain store.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "HVXAgent/registration/HVXRegistrationNames.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/registration/RegistrationTestSupport.h"

namespace {

using registration_test::bytes;
using registration_test::recordDictionary;
using StringList = std::vector<std::string>;

class RecordTest : public ::testing::Test {
 protected:
  // An account record of the messaging service, registering what the test gives it.
  std::shared_ptr<HVXVexloRegistration> account() {
    auto record = HVXVexloRegistration::init();
    // A new record has type 0, a phone number, so the account type must be set explicitly.
    record->setRegistrationType(1);
    record->setServiceType(std::string("Qalmo"));
    record->setMainID(std::string("someone@example.com"));
    return record;
  }

  // Lets tests compare handles without depending on the order in which the record returns them.
  // The list is taken by value, and an unset list stays unset, so it is not confused with an empty
  // one.
  static std::optional<StringList> sorted(std::optional<StringList> list) {
    if (list) std::sort(list->begin(), list->end());
    return list;
  }

  platform::TestEngine engine_;
  registration_test::RegistrationEnvironment env_;
};

TEST_F(RecordTest, NewRecordIsEmptyWithItsOwnGuid) {
  auto first = HVXVexloRegistration::init();
  auto second = HVXVexloRegistration::init();
  EXPECT_EQ(first->registrationStatus(), 0);
  EXPECT_EQ(first->registrationType(), 0);
  // The usual text form of a UUID: 32 digits and 4 hyphens make 36 characters.
  EXPECT_EQ(first->guid().size(), 36u);
  EXPECT_NE(first->guid(), second->guid());
  EXPECT_EQ(first->mainID(), std::nullopt);
  EXPECT_EQ(first->candidateEmails(), std::nullopt);
}

TEST_F(RecordTest, StatusAndTypeNames) {
  // Named values run from -1 to 8. The cases 9 and -2 lie just outside either end and get the
  // fallback text, which is compared word for word.
  EXPECT_EQ(HVXStringFromRegistrationStatus(-1), "HVXDRegistrationStatusFailed");
  EXPECT_EQ(HVXStringFromRegistrationStatus(0), "HVXDRegistrationStatusUnregistered");
  EXPECT_EQ(HVXStringFromRegistrationStatus(4), "HVXDRegistrationStatusWaitingForAuthenticationResponse");
  EXPECT_EQ(HVXStringFromRegistrationStatus(8), "HVXDRegistrationStatusRegistered");
  EXPECT_EQ(HVXStringFromRegistrationStatus(9), "Status name no found for HVXDRegistrationStatus");
  EXPECT_EQ(HVXStringFromRegistrationStatus(-2), "Status name no found for HVXDRegistrationStatus");
  EXPECT_EQ(StringForHVXRegistrationType(0), "PhoneNumber");
  EXPECT_EQ(StringForHVXRegistrationType(1), "VexloID");
}

TEST_F(RecordTest, CandidatesAreNormalisedAndKeptOnce) {
  auto record = account();
  // Addresses are lowercased, so the first two calls give one entry. The phone number loses its
  // spaces, brackets and hyphen, and the unset value is ignored.
  record->addCandidateEmail(std::string("Friend@Example.com"));
  record->addCandidateEmail(std::string("friend@example.COM"));
  record->addCandidateEmail(std::string("+1 (555) 010-9999"));
  record->addCandidateEmail(std::nullopt);
  EXPECT_EQ(record->candidateEmails(), (StringList{"friend@example.com", "+15550109999"}));
  // Removal normalises its argument as well, so a handle can be removed in a spelling other than
  // the one it was added with.
  record->removeCandidateEmail(std::string("FRIEND@example.com"));
  record->removeCandidateEmail(std::string("+1 555 010 9999"));
  EXPECT_EQ(record->candidateEmails(), std::nullopt) << "an emptied list is none again";
}

TEST_F(RecordTest, RemoveBindingRemovesEveryOccurrence) {
  auto record = account();
  // The duplicate is deliberate: one call must take out both copies and return true, after which a
  // second call finds nothing and returns false.
  record->setUris(StringList{"mailto:a@x.com", "tel:+1555", "mailto:a@x.com"});
  EXPECT_TRUE(record->removeBinding("mailto:a@x.com"));
  EXPECT_EQ(record->uris(), (StringList{"tel:+1555"}));
  EXPECT_FALSE(record->removeBinding("mailto:a@x.com"));
}

TEST_F(RecordTest, UserIDNeedsTheRecordsKind) {
  auto record = account();
  EXPECT_EQ(record->userID(), "someone@example.com");
  record->setMainID(std::string("+1 (555) 010-9999"));
  EXPECT_EQ(record->userID(), std::nullopt) << "an account whose login is a phone number";
  // The same login now yields an ID, in normalised form, because type 0 expects a phone number.
  // Type 2 below has no user ID whatever the login is.
  record->setRegistrationType(0);
  EXPECT_EQ(record->userID(), "+15550109999");
  record->setRegistrationType(2);
  EXPECT_EQ(record->userID(), std::nullopt);
}

TEST_F(RecordTest, AutoRegisteringAccountLeavesItsOwnHandleOut) {
  auto record = account();
  record->setShouldAutoRegisterAllHandles(true);
  record->setKSHandle(std::string("self@example.com"));
  // The record's own handle was set without a prefix but still matches its mailto: URI here, so it
  // is left out. What remains is the union of URIs, vetted handles and candidates, all without
  // prefixes.
  record->setUris(StringList{"mailto:self@example.com", "mailto:other@example.com"});
  record->setVettedEmails(StringList{"vetted@example.com"});
  record->addCandidateEmail(std::string("candidate@example.com"));
  EXPECT_EQ(sorted(record->emailsToRegister()),
            (StringList{"candidate@example.com", "other@example.com", "vetted@example.com"}));
}

TEST_F(RecordTest, HandleSelectionModes) {
  auto ks = account();
  ks->setShouldRegisterUsingKSHandle(true);
  // In this mode the URIs are never a fallback: with no own handle the result is unset, and with
  // one it is that handle alone.
  ks->setUris(StringList{"mailto:other@example.com"});
  EXPECT_EQ(ks->emailsToRegister(), std::nullopt) << "no own handle: nothing";
  ks->setKSHandle(std::string("self@example.com"));
  EXPECT_EQ(ks->emailsToRegister(), (StringList{"self@example.com"}));

  // With neither mode switched on, the record registers its URIs and candidates, and the vetted
  // address is left out.
  auto manual = account();
  manual->setUris(StringList{"mailto:other@example.com"});
  manual->setVettedEmails(StringList{"vetted@example.com"});
  manual->addCandidateEmail(std::string("cand@example.com"));
  EXPECT_EQ(sorted(manual->emailsToRegister()), (StringList{"cand@example.com", "other@example.com"}))
      << "vetted handles are only for auto-registering accounts";
}

TEST_F(RecordTest, SentinelAndDeviceNumberAreStrippedWhateverTheirCase) {
  env_.device().smsIdentification = true;
  env_.device().number = "+15550109999";
  for (const char* service : {"Qalmo", "Pellux", "com.vexlo.private.ferrix.multiplex1"}) {
    auto record = account();
    record->setServiceType(std::string(service));
    // The tel: URI is the device's own number. With SMS identification on it is dropped along with
    // the sentinel, leaving one handle for each of the three services.
    record->setUris(StringList{"tel:+15550109999", "mailto:other@example.com"});
    // Written in capitals to show that the sentinel is recognised after normalisation rather than
    // by its exact spelling.
    record->addCandidateEmail(std::string("__HVX_SENTINEL_ALIAS__"));
    EXPECT_EQ(record->emailsToRegister(), (StringList{"other@example.com"})) << service;
  }
  env_.device().smsIdentification = false;
  auto record = account();
  record->setUris(StringList{"tel:+15550109999"});
  EXPECT_EQ(record->emailsToRegister(), (StringList{"+15550109999"})) << "no SMS identification: kept";
}

TEST_F(RecordTest, CanRegisterAndCanSendRegistration) {
  // Needed for the sentinel further down: without SMS support hasSentinel() is false even when the
  // alias is a candidate.
  env_.device().sms = true;
  auto record = account();
  record->setShouldAutoRegisterAllHandles(true);
  EXPECT_TRUE(record->canRegister()) << "auto-registering account without URIs";
  EXPECT_FALSE(record->canSendRegistration());
  // Region ID and base phone number are supplied together, yet they do not make the record ready
  // to send. That also takes the sentinel or a handle to register.
  record->setRegionID(std::string("R:US"));
  record->setRegionBasePhoneNumber(std::string("+15550100000"));
  EXPECT_FALSE(record->canSendRegistration()) << "region but no sentinel and nothing to register";
  record->addCandidateEmail(std::string("__hvx_sentinel_alias__"));
  EXPECT_TRUE(record->hasSentinel());
  EXPECT_TRUE(record->canSendRegistration());

  // An account that does not register automatically needs both a region and something to register,
  // so canRegister() turns true only after the candidate is added.
  auto manual = account();
  EXPECT_FALSE(manual->canRegister()) << "no region";
  manual->setRegionID(std::string("R:US"));
  manual->setRegionBasePhoneNumber(std::string("+15550100000"));
  EXPECT_FALSE(manual->canRegister());
  manual->addCandidateEmail(std::string("friend@example.com"));
  EXPECT_TRUE(manual->canRegister());

  // A phone number record is checked against the SIM instead: once the device requires one, it
  // must be inserted. The region plays no part, as none is set here.
  auto phone = HVXVexloRegistration::init();
  env_.device().requiresSIM = true;
  EXPECT_FALSE(phone->canRegister());
  env_.device().simInserted = true;
  EXPECT_TRUE(phone->canRegister());
  phone->setRegistrationType(5);
  // The SIM is taken out again to show that type 5 ignores the requirement that has just stopped
  // the phone number record.
  env_.device().simInserted = false;
  EXPECT_TRUE(phone->canRegister()) << "other types";
}

TEST_F(RecordTest, SentinelNeedsSMS) {
  auto record = account();
  record->addCandidateEmail(std::string("__hvx_sentinel_alias__"));
  EXPECT_FALSE(record->hasSentinel());
  // The candidate is untouched; only the device changes, so the answer cannot be fixed at the time
  // the alias is added.
  env_.device().sms = true;
  EXPECT_TRUE(record->hasSentinel());
}

TEST_F(RecordTest, EqualityComparesTheIdentityFieldsOnly) {
  // Both records come from equal dictionaries, so each difference below is one the test itself
  // introduces.
  auto a = HVXVexloRegistration::initWithDictionary(hvx::Value(recordDictionary()));
  auto b = HVXVexloRegistration::initWithDictionary(hvx::Value(recordDictionary()));
  ASSERT_TRUE(a && b);
  b->setRegistrationStatus(3);
  b->setRegistrationDate(hvx::Date{1});
  b->setRegionID(std::string("elsewhere"));
  EXPECT_TRUE(a->isEqual(b)) << "status, dates and region take no part";
  EXPECT_TRUE(a->isEqual(a));

  a->setIsCDMA(hvx::Value(false));
  EXPECT_TRUE(a->isEqual(b)) << "an unset C2K flag counts as 0";
  a->setIsCDMA(hvx::Value(int64_t{1}));
  EXPECT_FALSE(a->isEqual(b));
  // Clears the flag so that the device name is the only difference in the next comparison. The
  // name is cleared in turn before the candidate is added.
  a->setIsCDMA(std::nullopt);

  b->setDeviceName(std::string("phone"));
  EXPECT_FALSE(a->isEqual(b)) << "set on one side only";
  b->setDeviceName(std::nullopt);
  b->addCandidateEmail(std::string("x@example.com"));
  EXPECT_FALSE(a->isEqual(b));
  EXPECT_FALSE(a->isEqual(std::shared_ptr<HVXVexloRegistration>()));
}

TEST_F(RecordTest, StoreIdentity) {
  // Store identity is looser than isEqual(). For phone numbers the service type decides and the
  // number is ignored, so two different numbers count as the same record.
  auto phone1 = HVXVexloRegistration::init();
  phone1->setServiceType(std::string("Pellux"));
  phone1->setMainID(std::string("+15550100001"));
  auto phone2 = HVXVexloRegistration::init();
  phone2->setServiceType(std::string("Pellux"));
  phone2->setMainID(std::string("+15550100002"));
  EXPECT_TRUE(phone1->_keychain_isEqual(*phone2)) << "one phone-number record per service type";
  phone2->setServiceType(std::string("Qalmo"));
  EXPECT_FALSE(phone1->_keychain_isEqual(*phone2));

  auto a = account();
  auto b = account();
  // The push token plays no part for accounts; the login does, as the change of main ID shows.
  b->setPushToken(bytes("other"));
  EXPECT_TRUE(a->_keychain_isEqual(*b)) << "same login";
  b->setMainID(std::string("other@example.com"));
  EXPECT_FALSE(a->_keychain_isEqual(*b));
  a->setRegistrationType(7);
  b->setRegistrationType(7);
  // Gives both records the same login again, so the mismatch can come only from type 7.
  b->setMainID(a->mainID());
  EXPECT_FALSE(a->_keychain_isEqual(*b)) << "other types have no comparison value";
}

TEST_F(RecordTest, DescriptionTruncatesIdentifiers) {
  auto record = HVXVexloRegistration::initWithDictionary(hvx::Value(recordDictionary("someone.long@example.com")));
  ASSERT_NE(record, nullptr);
  record->setProfileID(std::string("P:1234567890123456"));
  std::string text = record->description();
  EXPECT_NE(text.find("[Registered: YES] [Type: VexloID]"), std::string::npos) << text;
  EXPECT_NE(text.find("[Main ID: <24 chars: some...>]"), std::string::npos) << text;
  EXPECT_NE(text.find("[Service Type: Qalmo] [Env: production]"), std::string::npos) << text;
  EXPECT_EQ(text.find("someone.long"), std::string::npos) << text;
  EXPECT_EQ(text.find("1234567890123456"), std::string::npos) << text;
  EXPECT_EQ(text.find("push-token-0123"), std::string::npos) << text;
}

TEST_F(RecordTest, AccountTokenGoesThroughThePasswordManager) {
  auto record = account();
  record->setMainID(std::string("Someone@Example.com"));
  // The answer has to be prepared before the token is requested. Besides returning the token, that
  // request copies the profile ID and own handle from the answer into the record.
  env_.passwords().answer.profileID = "P:42";
  env_.passwords().answer.selfHandle = "self@example.com";
  env_.passwords().answer.token = hvx::SensitiveString("account-token");
  std::optional<hvx::SensitiveString> token = record->authenticationToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->value(), "account-token");
  // The login was set with capitals, but the password manager is asked for the normalised name.
  // Comparing the whole list also proves that there was just one fetch.
  EXPECT_EQ(env_.passwords().fetches, (StringList{"someone@example.com|Qalmo|(none)"}));
  EXPECT_EQ(record->profileID(), "P:42") << "repaired from the answer";
  EXPECT_EQ(record->ksHandle(), "self@example.com");
  EXPECT_FALSE(env_.logged("account-token"));

  env_.passwords().answer.token = hvx::SensitiveString("");
  EXPECT_EQ(record->authenticationToken(), std::nullopt) << "empty token";
  env_.passwords().answers = false;
  EXPECT_EQ(record->authenticationToken(), std::nullopt) << "no answer";

  record->setAuthenticationToken(hvx::SensitiveString("new-token"));
  ASSERT_EQ(env_.passwords().sets.size(), 1u);
  EXPECT_EQ(env_.passwords().sets[0].username, "someone@example.com");
  EXPECT_EQ(env_.passwords().sets[0].token, "new-token");
  // Setting the token waits for the password manager rather than handing the change over and
  // returning at once.
  EXPECT_TRUE(env_.passwords().sets[0].waited);
}

TEST_F(RecordTest, PhoneNumberTokenIsTheStoresSignature) {
  auto record = HVXVexloRegistration::init();
  record->setMainID(std::string("+15550109999"));
  EXPECT_EQ(record->authenticationToken(), std::nullopt);
  // For a phone number the token is saved as the store's SMS signature together with the record's
  // main ID, and the password manager is not involved. Setting it to nothing removes it again.
  record->setAuthenticationToken(hvx::SensitiveString("sms-signature"));
  EXPECT_EQ(record->authenticationToken()->value(), "sms-signature");
  std::optional<std::string> mainID;
  env_.keychain()->smsSignatureAndMainID(&mainID);
  EXPECT_EQ(mainID, "+15550109999");
  EXPECT_TRUE(env_.passwords().sets.empty());
  record->setAuthenticationToken(std::nullopt);
  EXPECT_EQ(record->authenticationToken(), std::nullopt);
}

TEST_F(RecordTest, AuthenticationCertLivesInTheStoreUnderTheUserID) {
  auto record = account();
  record->setAuthenticationCert(bytes("cert"));
  EXPECT_EQ(record->authenticationCert(), std::nullopt) << "no user ID: nothing stored";
  record->setHvxUserID(std::string("D:5"));
  // The certificate must be set a second time: the first attempt had no user ID to file it under
  // and was dropped, not held back until an ID arrived.
  record->setAuthenticationCert(bytes("cert"));
  EXPECT_EQ(env_.keychain()->authenticationCertForID(std::string("D:5")), bytes("cert"));
  record->setAuthenticationCert(std::nullopt);
  EXPECT_EQ(record->authenticationCert(), std::nullopt);
}

}  // namespace
