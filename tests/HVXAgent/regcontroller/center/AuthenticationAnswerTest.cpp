// The HVX authentication answer: each result code's report, what becomes of the record and its
// credential, and the request the center sends.

#include <string>

#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"
#include "HVXAgent/regcontroller/center/AuthenticationData.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "tests/HVXAgent/regcontroller/center/CenterFixture.h"

namespace center_test {
namespace {

// A row is split in two: code, cert and userID are fed into the answer, and the fields after them
// are what the test expects of the listener, the record, the keychain and the retry. A row without
// a code takes the delivery failure path, so its cert and userID are not used.
struct AnswerCase {
  const char* name;
  int64_t type;                       // 1 account, 0 phone number
  std::optional<int64_t> code;        // none: the delivery fails without an answer
  std::optional<hvx::Data> cert;      // in the answer
  std::optional<std::string> userID;  // in the answer
  // The test appends a space and the record's guid before comparing, so "authFailed 18" here
  // stands for "authFailed 18 " followed by the guid.
  std::string event;                  // what the listener hears, without the guid
  int64_t status;                     // the record's status afterwards (it starts at 3)
  bool credentialKept;
  // Leaving this empty is an expectation too: the keychain must then hold no certificate under any
  // user ID.
  std::optional<std::string> storedUnder;  // the user ID the certificate is stored under
  bool retried;                            // authenticated again later
};

// Compared byte for byte with what the keychain stores, so a row that succeeds also shows the
// certificate was passed on unchanged.
const hvx::Data kCert{0x30, 0x82, 0x01};

class AuthenticationAnswerTable : public CenterTest, public ::testing::WithParamInterface<AnswerCase> {};

// Each row gets its own center and sends one real request before the answer is played back, so the
// outcome is reached through the center's own bookkeeping and not by calling its handler directly.
TEST_P(AuthenticationAnswerTable, ReportsAndKeepsWhatTheCodeSays) {
  const AnswerCase& c = GetParam();
  makeCenter();
  Registration r = c.type == 1 ? account() : phone();
  // Starting from 3 makes both outcomes visible: a code that fails the record moves it to -1, and
  // one that leaves it alone shows 3 again.
  r->setRegistrationStatus(3);
  controller_->active = {r};
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(r);
  ASSERT_TRUE(request);
  // Whatever was reported while the request was going out is dropped, so the count of one below
  // covers the answer alone.
  listener_->events.clear();

  if (c.code) {
    answer(request, *c.code, c.cert, c.userID);
  } else {
    // No answer arrives at all here; the delivery reports an error, and the work this queues has
    // to run before the listener can be checked.
    ASSERT_TRUE(delivery_->failMessage(request, HVXError(std::string(kHVXURLLoadingErrorDomain), -1004)));
    engine_.runReady();
  }

  ASSERT_EQ(listener_->events.size(), 1u);
  EXPECT_EQ(listener_->events[0], c.event + " " + r->guid());
  EXPECT_EQ(r->registrationStatus(), c.status);
  // The same accessor is read for both kinds of record: an account's token and a phone number's
  // signature.
  EXPECT_EQ(r->authenticationToken().has_value(), c.credentialKept);
  if (c.storedUnder) {
    // The key is the user ID after the center's clean-up. For "D:100-1" in the answer, both the
    // keychain key and the record's user ID must be "D:100".
    EXPECT_EQ(keychain_->certs.at(*c.storedUnder), kCert);
    EXPECT_EQ(r->hvxUserID(), c.storedUnder);
    EXPECT_EQ(r->keyPairSignature(), "key-pair-signature");
  } else {
    EXPECT_TRUE(keychain_->certs.empty());
  }
  // Whatever the outcome, the record must leave both the running authentications and the queue. A
  // retry still to come shows only in its pending delay, checked last.
  EXPECT_TRUE(center_->currentAuthentications().empty());
  EXPECT_FALSE(center_->activeRegistrations());
  EXPECT_EQ(center_->pendingAuthenticationRetryDelay(r).has_value(), c.retried);
}

// Code 5000 costs an account its token but leaves a phone number its signature. 5068 and a missing
// answer keep the credential and are the only rows retried. 5003 and 5999 drop it and set the
// status to -1. A success with an unusable certificate or user ID reports 9 but keeps status and
// credential. The limit counts the prefix: "D:" with 254 digits is 256 characters and passes, with
// 255 it is 257 and fails.
INSTANTIATE_TEST_SUITE_P(
    Codes, AuthenticationAnswerTable,
    ::testing::Values(
        AnswerCase{"Success", 1, 0, kCert, "D:100", "authenticated", 3, true, "D:100", false},
        AnswerCase{"PhoneSuccess", 0, 0, kCert, "P:+15550100", "authenticated", 3, true, "P:+15550100", false},
        AnswerCase{"DashOneStripped", 1, 0, kCert, "D:100-1", "authenticated", 3, true, "D:100", false},
        AnswerCase{"OneWithoutDashKept", 1, 0, kCert, "D:1001", "authenticated", 3, true, "D:1001", false},
        AnswerCase{"AccountUnauthenticated", 1, 5000, std::nullopt, std::nullopt, "authFailed 18", 3, false,
                   std::nullopt, false},
        AnswerCase{"PhoneUnauthenticatedKeepsSignature", 0, 5000, std::nullopt, std::nullopt, "authFailed 18", 3,
                   true, std::nullopt, false},
        AnswerCase{"BadRequest", 1, 5003, std::nullopt, std::nullopt, "authFailed 9", -1, false, std::nullopt, false},
        AnswerCase{"RateLimitKeepsSignature", 0, 5068, std::nullopt, std::nullopt, "authFailed 30", 3, true,
                   std::nullopt, true},
        AnswerCase{"RateLimitKeepsToken", 1, 5068, std::nullopt, std::nullopt, "authFailed 30", 3, true,
                   std::nullopt, true},
        AnswerCase{"OtherCode", 0, 5999, std::nullopt, std::nullopt, "authFailed 10", -1, false, std::nullopt, false},
        AnswerCase{"NoAnswerKeepsSignature", 0, std::nullopt, std::nullopt, std::nullopt, "authFailed 8", 3, true,
                   std::nullopt, true},
        AnswerCase{"SuccessWithoutCert", 0, 0, std::nullopt, "P:+15550100", "authFailed 9", 3, true, std::nullopt,
                   false},
        AnswerCase{"SuccessWithEmptyCert", 1, 0, hvx::Data{}, "D:100", "authFailed 9", 3, true, std::nullopt, false},
        AnswerCase{"SuccessWithoutUserID", 1, 0, kCert, std::nullopt, "authFailed 9", 3, true, std::nullopt, false},
        AnswerCase{"UserIDOverLimit", 1, 0, kCert, "D:" + std::string(255, '7'), "authFailed 9", 3, true,
                   std::nullopt, false},
        AnswerCase{"UserIDAtLimit", 1, 0, kCert, "D:" + std::string(254, '7'), "authenticated", 3, true,
                   "D:" + std::string(254, '7'), false},
        AnswerCase{"UserIDWithControlCharacter", 1, 0, kCert, "D:1\n00", "authFailed 9", 3, true, std::nullopt,
                   false}),
    [](const ::testing::TestParamInfo<AnswerCase>& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CenterTest, TheRequestCarriesTheRealmTheCertificateRequestAndTheAuthenticationData) {
  makeCenter();
  Registration r = account("User@Example.com", "D:100");
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(r);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->bagKey(), "id-authenticate-ks-id");
  EXPECT_EQ(request->userID(), "D:100");
  // The login goes into the certificate request with its capitals intact.
  const std::string csr = "csr:User@Example.com";
  EXPECT_EQ(request->csr(), hvx::Data(csr.begin(), csr.end()));
  EXPECT_EQ(request->protocolVersion(), "1");
  EXPECT_EQ(request->timeout(), 36000);
  const hvx::ValueDictionary expected{{"is-account", hvx::Value(true)},
                                      {"token", hvx::Value("account-token")},
                                      {"push-token", hvx::Value(hvx::Data{0xaa, 0xbb, 0xcc})}};
  // The whole dictionary is compared, so an additional key fails the test as much as a missing
  // one.
  EXPECT_EQ(request->authenticationInfo(), expected);
  EXPECT_EQ(center_->currentAuthentications(), std::vector<Registration>{r});
  EXPECT_FALSE(logged("account-token")) << "the token never reaches a log line";

  Registration p = phone("Qalmo", "+1 555 0100");
  // The account's request is still unanswered and listed as current; it is cancelled before the
  // phone record is tried on the same center.
  center_->cancelActionsForRegistrationInfo(r);
  std::shared_ptr<HVXAuthenticateMessage> phoneRequest = authenticateNow(p);
  ASSERT_TRUE(phoneRequest);
  EXPECT_EQ(phoneRequest->bagKey(), "id-authenticate-phone-number");
  // The number is sent without its spaces: "+1 555 0100" becomes "+15550100".
  EXPECT_EQ(phoneRequest->userID(), "+15550100");
  ASSERT_TRUE(phoneRequest->authenticationInfo()->find("is-account"));
  // For a phone number the key is sent as false, not left out.
  EXPECT_EQ(*phoneRequest->authenticationInfo()->find("is-account"), hvx::Value(false));
}

TEST_F(CenterTest, UnauthenticatedAnswerLogsTheAuthenticationDataMasked) {
  makeCenter();
  Registration r = account();
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(r);
  ASSERT_TRUE(request);
  answer(request, 5000, std::nullopt, std::nullopt);
  // Finding the mask shows that the data was logged at all; without it, the check for the token
  // would also pass on an empty log.
  EXPECT_TRUE(logged("<masked>"));
  EXPECT_FALSE(logged("account-token"));
}

TEST_F(CenterTest, PhoneAnswerUpdatesEveryActivePhoneRecordButReportsOnlyTheWaitingOnes) {
  makeCenter();
  Registration asked = phone("Qalmo");
  Registration waiting = phone("Pellux");
  Registration idle = phone("calling");
  Registration accountRecord = account();
  controller_->active = {asked, waiting, idle, accountRecord};
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(asked);
  ASSERT_TRUE(request);
  // Queued but not sent: this record is still waiting when the answer for the first one comes in,
  // while the third is never asked for.
  ASSERT_TRUE(center_->authenticateRegistration(waiting));
  listener_->events.clear();

  answer(request, 0, kCert, "P:+15550100");

  // The exact list fixes the order, the asked record first, and shows that the idle one is updated
  // silently.
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"authenticated " + asked->guid(),
                                                         "authenticated " + waiting->guid()}));
  for (const Registration& r : {asked, waiting, idle}) {
    EXPECT_EQ(r->hvxUserID(), "P:+15550100");
    EXPECT_EQ(r->keyPairSignature(), "key-pair-signature");
    EXPECT_GE(keychain_->saves[r.get()], 1) << "saved";
  }
  // Being active is not enough: an account record must not take over a phone number's user ID.
  EXPECT_EQ(accountRecord->hvxUserID(), std::nullopt);
  EXPECT_FALSE(center_->activeRegistrations()) << "the waiting record left the queue";
}

TEST_F(CenterTest, AccountRecordTheControllerDoesNotListIsStillUpdatedAndReported) {
  makeCenter();
  Registration r = account();
  // With nothing listed as active, the center can only reach the record through the request it
  // belongs to.
  controller_->active = {};
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(r);
  ASSERT_TRUE(request);
  listener_->events.clear();
  answer(request, 0, kCert, "D:100");
  EXPECT_EQ(listener_->events, std::vector<std::string>{"authenticated " + r->guid()});
  EXPECT_EQ(r->hvxUserID(), "D:100");
}

TEST_F(CenterTest, TrustedOverrideTurnsEveryAnswerIntoItsCode) {
  std::shared_ptr<platform::PreferenceStore> prefs = platform::SharedPreferenceStore::get();
  ASSERT_TRUE(prefs);
  ASSERT_TRUE(prefs->setValueForKey("com.vexlo.registration", "overrideProvisionResponseCode", hvx::Value(true)));
  ASSERT_TRUE(prefs->setValueForKey("com.vexlo.registration", "provisionCodeOverride", hvx::Value(int64_t{0})));
  makeCenter();
  Registration r = account();
  std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(r);
  ASSERT_TRUE(request);
  listener_->events.clear();
  // The server's 5003 is replaced by 0, but the certificate and user ID still come from the
  // answer, which is why it has to carry valid ones for the success to hold.
  answer(request, 5003, kCert, "D:100");
  EXPECT_EQ(listener_->events, std::vector<std::string>{"authenticated " + r->guid()});
  EXPECT_TRUE(logged("Overriding response code for registration with: 0"));
}

// The error's domain picks its slot (generic, URL, POSIX), as in the get-dependent metric.
TEST_F(CenterTest, MetricOfAnAuthenticationNamesTheRecordKindAndTheErrorSlot) {
  struct Case {
    HVXError error;
    const char* slots;
  };
  // URL loading and HTTP stack errors share the middle slot, POSIX errors take the last, and an
  // unknown domain falls back to the first.
  const Case cases[] = {
      {HVXError(std::string(kHVXURLLoadingErrorDomain), -1004), "null, -1004, null"},
      {HVXError(std::string(kHVXHTTPStackErrorDomain), 404), "null, 404, null"},
      {HVXError(std::string(kHVXPOSIXErrorDomain), 61), "null, null, 61"},
      {HVXError("com.example.other", 7), "7, null, null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.domain());
    makeCenter();
    // Emptied on each round, so that the single entry expected below belongs to this case.
    metrics_->clear();
    Registration r = phone();
    std::shared_ptr<HVXAuthenticateMessage> request = authenticateNow(r);
    ASSERT_TRUE(request);
    ASSERT_TRUE(delivery_->failMessage(request, c.error));
    engine_.runReady();
    ASSERT_EQ(metrics_->submitted().size(), 1u);
    const std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
    // Read from the machine the test runs on, so the expected text holds with and without Wi-Fi.
    const std::string connection = network && network->wiFiActiveAndReachable() ? "2" : "1";
    EXPECT_EQ(metrics_->submitted()[0].description(),
              "PXQMTLogRegistrationAuthenticate(null, 0, " + connection + ", " +
                  std::to_string(HVXQMTResponseCodeFromPXResponseCode(1)) + ", " +
                  std::to_string(HVXQMTRegistrationErrorFromRegistrationError(8)) + ", 1, 0, " + c.slots + ")");
  }
}

TEST(AuthenticationData, ServerUserIDLimits) {
  using hvx::regcontroller::isStorableServerUserID;
  EXPECT_TRUE(isStorableServerUserID("D:100"));
  EXPECT_TRUE(isStorableServerUserID(std::string(256, 'a')));
  EXPECT_FALSE(isStorableServerUserID(std::string(257, 'a')));
  EXPECT_FALSE(isStorableServerUserID(""));
  // The explicit length keeps the NUL in the string; built from the literal alone, it would end at
  // "D:1".
  EXPECT_FALSE(isStorableServerUserID(std::string("D:1\0", 4)));
  EXPECT_FALSE(isStorableServerUserID("D:\x7f"));
  // These bytes are negative where char is signed, so a plain "less than 0x20" comparison would
  // wrongly refuse them.
  EXPECT_TRUE(isStorableServerUserID("P:+15550100 \xc3\xa9")) << "UTF-8 beyond ASCII is no control character";
}

}  // namespace
}  // namespace center_test
