// The notifications other answers of the center use: what each does to the lists and the
// record, and who hears it.

#include <stdexcept>

#include "tests/HVXAgent/regcontroller/center/CenterFixture.h"

namespace center_test {
namespace {

// A listener that throws from every event it hears.
class ThrowingListener final : public HVXVexloHVXRegistrationCenterListener {
 public:
  // Only the registered event is overridden, so that is the one that throws. The test below looks
  // for this text in the center's log.
  void centerSucceededRegistration(HVXVexloHVXRegistrationCenter&, const Registration&) override {
    throw std::runtime_error("listener broke");
  }
};

// The failure handler is called directly, with no request sent. Wiping covers the stored signature
// as well as the record's own fields, and the wiped record is saved once.
TEST_F(CenterTest, RegistrationFailureWipesTheRecordSoItMustAuthenticateAgain) {
  makeCenter();
  Registration p = phone();
  p->setUris(std::vector<std::string>{"tel:+15550100"});
  p->setRegistrationCert(hvx::Data{1});
  p->setHvxUserID("P:+15550100");
  keychain_->certs["P:+15550100"] = hvx::Data{9};
  // Queues the record first, so that the check on queuedRegistrations() below shows the failure
  // taking it out.
  ASSERT_TRUE(center_->sendRegistration(p));
  // 6001 is the response code and 9 the registration error; the listener's event carries the 9.
  center_->_notifyRegistrationFailureResponseCodeRegistrationErrorErrorInfo(p, 6001, 9, std::nullopt, hvx::Value());
  EXPECT_EQ(p->mainID(), std::nullopt);
  EXPECT_FALSE(keychain_->signature) << "a phone record loses its signature";
  EXPECT_EQ(p->uris(), std::nullopt);
  EXPECT_EQ(p->registrationCert(), std::nullopt);
  EXPECT_EQ(keychain_->saves[p.get()], 1);
  EXPECT_EQ(listener_->events, std::vector<std::string>{"registerFailed 9 " + p->guid()});
  EXPECT_EQ(center_->queuedRegistrations(), std::nullopt);
  ASSERT_EQ(metrics_->submitted().size(), 1u);
  EXPECT_EQ(metrics_->submitted()[0].function, "PXQMTLogRegistrationRegister");
}

// The recording listener is taken off and added again behind the throwing one, so it is the later
// of the two and still has to hear the event.
TEST_F(CenterTest, RegistrationSuccessMarksTheRecordRegisteredAndAListenerThatThrowsIsContained) {
  auto throwing = std::make_shared<ThrowingListener>();
  makeCenter();
  center_->removeListener(listener_.get());
  center_->addListener(throwing);
  center_->addListener(listener_);
  Registration r = registrable();
  ASSERT_TRUE(center_->sendRegistration(r));
  // The clock has not moved since the send, so no request has gone out; the record is put among
  // the current ones by hand to show that success removes it.
  center_->currentRegistrations().push_back(r);
  center_->_notifyRegistrationSuccess(r);
  EXPECT_EQ(r->registrationStatus(), 8);
  EXPECT_TRUE(center_->currentRegistrations().empty());
  EXPECT_EQ(listener_->events, std::vector<std::string>{"registered " + r->guid()});
  EXPECT_TRUE(logged("Exception: listener broke in handler: "));
}

// Both calls pass fatal as true, so the status alone decides: 7 falls to -1, while 8 stays.
TEST_F(CenterTest, FatalProvisionFailureFailsOnlyARecordNotYetRegistered) {
  makeCenter();
  Registration registering = account("a@example.com", "D:1");
  registering->setRegistrationStatus(7);
  Registration registered = account("b@example.com", "D:2");
  registered->setRegistrationStatus(8);
  center_->_notifyProvisionFailureResponseCodeRegistrationErrorErrorFatalInfo(registering, 5003, 9, std::nullopt, true,
                                                                              hvx::Value());
  center_->_notifyProvisionFailureResponseCodeRegistrationErrorErrorFatalInfo(registered, 5003, 9, std::nullopt, true,
                                                                              hvx::Value());
  EXPECT_EQ(registering->registrationStatus(), -1);
  EXPECT_EQ(registered->registrationStatus(), 8);
}

// An empty list gives neither event nor log line. The second call, with one record, shows that the
// listener was attached and would have heard a report.
TEST_F(CenterTest, AllSucceededWithNoRecordsIsNotReported) {
  makeCenter();
  center_->_notifyAllSuccessfulRegistrations({});
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_FALSE(logged("All HVX registrations success"));
  center_->_notifyAllSuccessfulRegistrations({registrable()});
  EXPECT_EQ(listener_->events, std::vector<std::string>{"allRegistered 1"});
}

// For a disabled record both the success and the failure are dropped, and the failure submits no
// metric either.
TEST_F(CenterTest, EmailQueryResultOfADisabledRecordReachesNoListener) {
  makeCenter();
  Registration r = account();
  r->setIsDisabled(true);
  center_->_notifyEmailQuerySuccessEmailInfo(r, {});
  center_->_notifyEmailQueryFailureResponseCodeRegistrationErrorErrorInfo(r, 5000, 20, std::nullopt, hvx::Value());
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_TRUE(metrics_->submitted().empty());
  // The same failure on the same record now gets through, which leaves the disabled flag as the
  // one cause of the silence above.
  r->setIsDisabled(false);
  center_->_notifyEmailQueryFailureResponseCodeRegistrationErrorErrorInfo(r, 5000, 20, std::nullopt, hvx::Value());
  EXPECT_EQ(listener_->events, std::vector<std::string>{"emailsFailed 20 " + r->guid()});
  ASSERT_EQ(metrics_->submitted().size(), 1u);
  EXPECT_EQ(metrics_->submitted()[0].function, "PXQMTLogRegistrationGetHandles");
}

}  // namespace
}  // namespace center_test
