// The spam and unknown-sender reports and the credential validation on the recording delivery:
// what each request carries, and that the reports' answers are only logged.

#include "HVXAgent/delivery/api/messages/HVXReportSpamMessage.h"
#include "HVXAgent/delivery/api/messages/HVXReportUnknownSenderMessage.h"
#include "HVXAgent/registration/api/messages/HVXValidateCredentialsMessage.h"
#include "tests/HVXAgent/regcontroller/center/CenterFixture.h"

namespace center_test {
namespace {

// Makes a fresh center for each test, so the recording delivery holds just the messages that the
// test itself caused.
class ReportsTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    makeCenter();
  }
  template <class Message>
  std::shared_ptr<Message> last() const {
    // Searches from the newest message backwards. The timestamp test depends on this: it sends
    // five reports of the same type and must look at the latest one in each round.
    for (auto it = delivery_->sentMessages().rbegin(); it != delivery_->sentMessages().rend(); ++it) {
      if (auto message = std::dynamic_pointer_cast<Message>(*it)) return message;
    }
    return nullptr;
  }
  Registration registered() {
    Registration r = registrable();
    // These bytes are the registration certificate that the spam report is expected to carry as
    // its ID certificate.
    r->setRegistrationCert(hvx::Data{0x30, 0x05});
    return r;
  }
};

TEST_F(ReportsTest, ASpamReportCarriesTheMessagesAndTheReportersCertificate) {
  // The array is passed through unchanged and ends up whole under "spam-messages".
  const hvx::Value::Array messages{hvx::Value(hvx::ValueDictionary{{"id", "m1"}, {"sender", "tel:+15550199"}})};
  center_->reportSpamWithMessagesSelfURIRegistration(messages, "mailto:user@example.com", registered());
  auto report = last<HVXReportSpamMessage>();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->messageBody(), (hvx::ValueDictionary{{"spam-messages", hvx::Value(messages)}}));
  EXPECT_EQ(report->IDCertificate(), (hvx::Data{0x30, 0x05}));
  EXPECT_EQ(report->selfURI(), std::string("mailto:user@example.com"));
  EXPECT_EQ(report->pushToken(), (hvx::Data{0xaa, 0xbb, 0xcc})) << "the push handler's token";
  EXPECT_TRUE(logged("Sending report spam message"));

  ASSERT_TRUE(delivery_->respondToMessage(report, hvx::ValueDictionary{{"status", int64_t{0}}, {"message", "received"}}));
  // The answer is handled on the engine, so its queued work has to run before the log can be
  // checked.
  engine_.runReady();
  EXPECT_TRUE(logged("Sent report spam message (responseMessage: received) (error: (null)) (resultCode: 0)"));
  EXPECT_TRUE(listener_->events.empty());
  // An hour of test time would bring out any delayed resend. The count stays at the one report
  // sent above.
  engine_.advance(3600);
  EXPECT_EQ(delivery_->sentMessages().size(), 1u) << "a report is never retried";
}

TEST_F(ReportsTest, TheUnknownSenderReportSendsTheTimestampAsA32BitNumber) {
  struct Case {
    const char* name;
    hvx::Value timestamp;
    int64_t sent;
  };
  // The timestamp is fitted into a signed 32-bit number. A fraction is cut off, so 1700000000.75
  // gives 1700000000. A value that is too large stops at the limit, so 2 to the power 40 gives
  // 2147483647 instead of wrapping to 0. Text counts as 0, and -5 keeps its sign.
  for (const Case& c : {Case{"integer", hvx::Value(int64_t{1700000000}), 1700000000},
                        Case{"real", hvx::Value(1700000000.75), 1700000000},
                        Case{"negative", hvx::Value(int64_t{-5}), -5},
                        Case{"past the 32-bit range", hvx::Value(int64_t{1} << 40), 2147483647},
                        Case{"not a number", hvx::Value("soon"), 0}}) {
    SCOPED_TRACE(c.name);
    center_->reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(
        "tel:+15550199", "MSG-1", c.timestamp, "tel:+15550100", registered());
    auto report = last<HVXReportUnknownSenderMessage>();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->messageBody(), (hvx::ValueDictionary{{"message-id", "MSG-1"},
                                                           {"sender-uri", "tel:+15550199"},
                                                           {"time-of-message", c.sent}}));
    EXPECT_EQ(report->selfURI(), std::string("tel:+15550100"));
  }
  EXPECT_TRUE(logged("Sending report Qalmo unknown sender message"));
}

TEST_F(ReportsTest, CredentialValidationSendsAPhonesDecodedSignatureAndAnAccountsTokenAsText) {
  // Counts the calls of the block shared by both checks. Each answer should add one, whatever its
  // status is.
  int answered = 0;
  auto count = [&answered](const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>&, int64_t,
                           const std::optional<hvx::ValueDictionary>&) { ++answered; };

  Registration phoneRecord = phone();
  phoneRecord->setHvxUserID("P:+15550100");
  // The certificate lets the phone record appear as an auth user of the check, which is asserted
  // below.
  keychain_->certs["P:+15550100"] = hvx::Data{4};
  center_->sendValidateCredentialWithDeliveryCompletionBlock(phoneRecord, count);
  auto phoneCheck = last<HVXValidateCredentialsMessage>();
  ASSERT_TRUE(phoneCheck);
  const std::string signature = "signature";  // the stored base64 text "c2lnbmF0dXJl" decoded
  EXPECT_EQ(phoneCheck->authenticationDataSig(), hvx::Data(signature.begin(), signature.end()));
  // The two kinds of record use separate fields, and the other one stays empty: a phone sends its
  // signature and no token, an account its token and no signature.
  EXPECT_FALSE(phoneCheck->authenticationDataAuthToken());
  EXPECT_EQ(phoneCheck->authenticationDataUserID(), phoneRecord->userID());
  ASSERT_EQ(phoneCheck->authUsers().size(), 1u);
  EXPECT_EQ(phoneCheck->authUsers()[0].userID, "P:+15550100");

  Registration accountRecord = registrable();
  center_->sendValidateCredentialWithDeliveryCompletionBlock(accountRecord, count);
  auto accountCheck = last<HVXValidateCredentialsMessage>();
  ASSERT_TRUE(accountCheck);
  ASSERT_TRUE(accountCheck->authenticationDataAuthToken());
  EXPECT_EQ(accountCheck->authenticationDataAuthToken()->value(), "account-token");
  EXPECT_FALSE(accountCheck->authenticationDataSig());
  EXPECT_EQ(accountCheck->authenticationDataUserID(), std::string("D:100"));
  EXPECT_EQ(accountCheck->pushToken(), accountRecord->pushToken());

  // The caller's block is the completion itself: it gets each answer once; the center reads
  // nothing of it.
  ASSERT_TRUE(delivery_->respondToMessage(phoneCheck, hvx::ValueDictionary{{"status", int64_t{0}}}));
  // Status 5000 stands for a refusal here. It still reaches the caller's block, so the count
  // becomes 2, but the listener hears nothing and the account keeps its token.
  ASSERT_TRUE(delivery_->respondToMessage(accountCheck, hvx::ValueDictionary{{"status", int64_t{5000}}}));
  engine_.runReady();
  EXPECT_EQ(answered, 2);
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_TRUE(accountRecord->authenticationToken()) << "a refused check changes no record";
}

}  // namespace
}  // namespace center_test
