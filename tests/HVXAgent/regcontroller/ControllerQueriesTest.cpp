// Unregistering, cancelling, the reports, the SIM and call-state checks, and the creation order.
#include <string>
#include <vector>

#include "tests/HVXAgent/regcontroller/ControllerFixture.h"

namespace regcontroller_test {
namespace {

using Calls = std::vector<std::string>;

// No controller exists when a test starts: the creation test has to watch create() itself, and the
// SIM check is static and needs none.
class ControllerQueriesTest : public ControllerTest {};

TEST_F(ControllerQueriesTest, CreationSetsUpKeysThenListensToTheThreeCentersInOrder) {
  // Calls create() directly rather than makeController, which would clear the journal and only
  // count the key set-up. Noting the set-up in the same journal as the centers proves that it
  // comes before the first addListener.
  controller_ = hvx::regcontroller::HVXVexloRegistrationController::create(
      {.setupKeys = [this] { journal_.note("keys.setupKeys"); }});
  EXPECT_EQ(journal_.calls, (Calls{"keys.setupKeys", "id.addListener", "hvx.addListener", "sms.addListener"}));
  EXPECT_TRUE(logged("Registration controller starting up (Linux 1.0 (1A100) Linux)"));
  EXPECT_EQ(controller_->deviceName(), "Test Device");
  EXPECT_EQ(id_->listeners.size(), 1u);
  EXPECT_EQ(hvx_->listeners.size(), 1u);
  EXPECT_EQ(sms_->listeners.size(), 1u);

  // This controller was never installed as an instance, so dropping the fixture's pointer ends it,
  // and its listener must then be gone from all three centers.
  controller_.reset();
  EXPECT_EQ(id_->listeners.size(), 0u);
  EXPECT_EQ(hvx_->listeners.size(), 0u);
  EXPECT_EQ(sms_->listeners.size(), 0u);
}

// Walks the four combinations of the two certificates. Only the first sends a deregistration and
// announces it; the other three return false and log the reason. The status reset, the end of
// simple authentication and the removal from the store happen in all four.
TEST_F(ControllerQueriesTest, UnregisteringNeedsBothCertificates) {
  struct Case {
    const char* name;
    bool authenticationCert;
    bool registrationCert;
    bool answer;
  };
  const Case cases[] = {
      {"both certificates", true, true, true},
      {"authentication certificate only", true, false, false},
      {"registration certificate only", false, true, false},
      {"neither", false, false, false},
  };
  makeController();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    listener_->events.clear();
    // Starts from a nonzero status so that the 0 expected below shows a real reset.
    Registration record = make({.cert = c.authenticationCert, .status = 8});
    if (c.registrationCert) record->setRegistrationCert(hvx::Data{7});
    record->setRunningSimpleAuthentication(true);
    // Tracked first, so that the check further down can tell whether unregistering also ended the
    // tracking.
    controller_->startTrackingActiveRegistration(record);

    EXPECT_EQ(controller_->unregisterInfo(record), c.answer);
    EXPECT_EQ(record->registrationStatus(), 0);
    EXPECT_FALSE(record->runningSimpleAuthentication());
    EXPECT_EQ(keychain_->removals[record.get()], 1) << "removed from the store either way";
    EXPECT_EQ(journal_.calls, c.answer ? Calls{"hvx.sendDeregistration"} : Calls{});
    EXPECT_EQ(listener_->events, c.answer ? Calls{"deregistrationWillStart"} : Calls{});
    // The registration certificate is left only where there was one and the request was refused.
    // With both certificates it is cleared, with the registration certificate alone it stays, and
    // in the other two cases it was never set.
    EXPECT_EQ(record->registrationCert().has_value(), c.registrationCert && !c.answer);
    const auto active = controller_->activeRegistrations();
    // A refused record is still the last tracked one, while a deregistered one is not. The first
    // test on the result covers the case where there is no list at all.
    EXPECT_EQ(active && active->back() == record, !c.answer);
    if (!c.answer) {
      EXPECT_TRUE(logged("Cannot deregister, invalid cert:"));
    }
    // Refused records are still tracked at this point; taking them out keeps one case from showing
    // up in the next.
    controller_->stopTrackingActiveRegistration(record);
  }
  EXPECT_TRUE(logged("Request to unregister:"));
  EXPECT_TRUE(logged("(Environment: production  Use Accounts: NO)"));
}

TEST_F(ControllerQueriesTest, CancellingAsksTheThreeCentersInOrder) {
  makeController();
  Registration record = make({});
  record->setRunningSimpleAuthentication(true);
  // The simple authentication flag is cleared by the controller itself, besides the three calls,
  // so a cancelled record does not go on looking busy.
  controller_->cancelActionsForRegistrationInfo(record);
  EXPECT_EQ(journal_.calls, (Calls{"hvx.cancelActions", "id.cancelActions", "sms.cancelActions"}));
  EXPECT_FALSE(record->runningSimpleAuthentication());
}

TEST_F(ControllerQueriesTest, ReportsGoToTheDeviceRegistrationCenterUnchanged) {
  makeController();
  Registration record = make({});
  // Two empty messages are enough: the journal entry holds their count, the 2 in the expected
  // line, and the URI.
  controller_->reportSpamWithMessagesToURIRegistration({hvx::Value(hvx::ValueDictionary{}), hvx::Value(hvx::ValueDictionary{})},
                                                       "mailto:me@example.com", record);
  controller_->reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIRegistration(
      "mailto:who@example.com", "M-1", hvx::Value(int64_t{1700000000}), "mailto:me@example.com", record);
  EXPECT_EQ(journal_.calls, (Calls{"hvx.reportSpam 2 mailto:me@example.com",
                                   "hvx.reportUnknownSender mailto:who@example.com M-1 1700000000 mailto:me@example.com"}));
  // Both reports must carry the very record that was passed in, which the call texts alone would
  // not show.
  EXPECT_EQ(journal_.records, (std::vector<Registration>{record, record}));
}

// Without SMS identification the answer is true even when telephony says it cannot register. With
// it, that telephony state wins over an inserted SIM, and a missing SIM matters only where
// requiresSIMInserted is set.
TEST_F(ControllerQueriesTest, ValidSIMStateForRegistration) {
  struct Case {
    const char* name;
    hvx::ValueDictionary facts;
    bool valid;
  };
  const Case cases[] = {
      {"no SMS identification", {{"registrationStateCanRegister", false}}, true},
      {"telephony says it cannot register",
       {{"supportsSMSIdentification", true}, {"SIMInserted", true}, {"registrationStateCanRegister", false}},
       false},
      {"a SIM", {{"supportsSMSIdentification", true}, {"SIMInserted", true}}, true},
      {"no SIM where one is needed", {{"supportsSMSIdentification", true}, {"requiresSIMInserted", true}}, false},
      {"no SIM and none needed", {{"supportsSMSIdentification", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFacts(c.facts);
    // The check is static and reads the facts just reloaded, so no controller is made in this
    // test.
    EXPECT_EQ(HVXVexloRegistrationController::validSIMStateForRegistration(), c.valid);
  }
  EXPECT_TRUE(logged(" SIM State says cannot register, registration State:"));
  EXPECT_TRUE(logged(" SIM is not inserted, cannot register"));
}

// Checks accepting and placing calls side by side. An account record, a device without telephony,
// allowAnyNetwork and airplane mode each get past an invalid SIM, or need none, while a locked SIM
// is refused even when inValidSIMState is true.
TEST_F(ControllerQueriesTest, CallStateQueries) {
  struct Case {
    const char* name;
    hvx::ValueDictionary facts;
    bool setUp;
    int64_t type;
    bool accept;
    const char* acceptLine;
    bool make;
    const char* makeLine;
  };
  const hvx::ValueDictionary telephony = {{"isTelephonyDevice", true}, {"inValidSIMState", true}};
  // Copies the telephony facts and sets the given ones over them, so a row names only what
  // differs. For example, with({{"isSIMLocked", true}}) keeps inValidSIMState at true.
  auto with = [&](std::initializer_list<std::pair<const char*, bool>> more) {
    hvx::ValueDictionary facts = telephony;
    for (const auto& [key, value] : more) facts.set(key, hvx::Value(value));
    return facts;
  };
  const Case cases[] = {
      // Accepting checks support before set-up, placing set-up before support.
      {"unsupported and not set up", with({{"registrationSupported", false}}), false, 0, false,
       "Registration is not supported, we cannot accept calls", false,
       "We're not restored from backup yet, we cannot make calls"},
      {"not set up", telephony, false, 0, false, "We're not restored from backup yet, we cannot accept calls", false,
       "We're not restored from backup yet, we cannot make calls"},
      {"a valid SIM", telephony, true, 0, true, nullptr, true, nullptr},
      {"an account record needs no SIM", with({{"inValidSIMState", false}}), true, 1, true, nullptr, true, nullptr},
      {"no telephony", {}, true, 0, true, nullptr, true, nullptr},
      {"any network allowed", with({{"inValidSIMState", false}, {"allowAnyNetwork", true}}), true, 0, true, nullptr,
       true, nullptr},
      {"airplane mode", with({{"inValidSIMState", false}, {"isAirplaneModeEnabled", true}}), true, 0, true, nullptr,
       true, nullptr},
      {"a locked SIM", with({{"isSIMLocked", true}}), true, 0, false, "Not a valid sim state, we cannot accept calls",
       false, "Not a valid sim state, we cannot make calls"},
      {"an invalid SIM", with({{"inValidSIMState", false}}), true, 0, false,
       "Not a valid sim state, we cannot accept calls", false, "Not a valid sim state, we cannot make calls"},
  };
  makeController();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFacts(c.facts);
    monitor_->setSetup(c.setUp);
    Registration record = make({.type = c.type});
    // Emptied before each of the two queries, so that a line logged for an earlier case or by the
    // other query cannot satisfy the check. A null line in the table means that no line is looked
    // for.
    log_->clear();
    EXPECT_EQ(controller_->validRegistrationStateToAcceptCallsForRegistration(record), c.accept);
    if (c.acceptLine) {
      EXPECT_TRUE(logged(c.acceptLine));
    }
    log_->clear();
    EXPECT_EQ(controller_->validRegistrationStateToMakeCallsForRegistration(record), c.make);
    if (c.makeLine) {
      EXPECT_TRUE(logged(c.makeLine));
    }
  }
}

}  // namespace
}  // namespace regcontroller_test
