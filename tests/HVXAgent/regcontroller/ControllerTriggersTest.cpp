// What the device changes, reaching the controller through its facts and its system monitor.
#include <string>
#include <tuple>
#include <vector>

#include "tests/HVXAgent/regcontroller/ControllerFixture.h"

namespace regcontroller_test {
namespace {

using Calls = std::vector<std::string>;
using Records = std::vector<Registration>;

// The tests here set the facts, build the controller, track a few records and then change one
// fact. What the controller does in answer is read from journal_, where the fakes note each call
// together with its record.
class ControllerTriggersTest : public ControllerTest {
 protected:
  // The device registration center calls of one kind, with their records.
  Records askedFor(const std::string& call) const {
    // The journal keeps two parallel lists: calls[i] and records[i] describe the same call. The
    // result keeps the order of the calls, so a test can check the order of sending as well as the
    // set of records.
    Records records;
    for (size_t i = 0; i < journal_.calls.size(); ++i) {
      if (journal_.calls[i] == call) records.push_back(journal_.records[i]);
    }
    return records;
  }
  // Tracking a new record itself journals a heartbeat update, so the journal is emptied afterwards
  // and holds just what the next change of facts causes.
  void track(const Records& records) {
    for (const Registration& r : records) controller_->startTrackingRegistration(r);
    journal_.clear();
  }
};

TEST_F(ControllerTriggersTest, RemovingTheSIMDeregistersOnlyTheTrackedPhoneRecords) {
  // The facts are in place before the controller is built, so an inserted SIM is its starting
  // state and the later write counts as a change.
  writeFacts({{"supportsSMSIdentification", true}, {"SIMInserted", true}});
  makeController();
  Registration first = make({.type = 0, .mainID = "+15555550100"});
  // The account record is tracked between the two phone records, which shows that it is skipped
  // without disturbing the order of the others.
  Registration accountRecord = make({});
  Registration second = make({.type = 0, .serviceType = "Pellux", .mainID = "+15555550101"});
  track({first, accountRecord, second});

  // The SMS identification fact is written again with the same value, which leaves SIMInserted as
  // the one fact that differs.
  writeFacts({{"supportsSMSIdentification", true}, {"SIMInserted", false}});
  // Comparing the whole journal, not just one kind of call, also proves that nothing was asked for
  // the account record.
  EXPECT_EQ(journal_.calls, (Calls{"hvx.sendDeregistration", "hvx.sendDeregistration"}));
  EXPECT_EQ(askedFor("hvx.sendDeregistration"), (Records{first, second}));
  // Deregistering leaves the records tracked. The return of the SIM below depends on that, since
  // it finds the records to register again in this list.
  EXPECT_EQ(controller_->trackedRegistrations(), (Records{first, accountRecord, second})) << "the lists keep them";

  journal_.clear();
  // With the SIM back, the same two phone records are registered in tracked order, and the account
  // record is again left alone.
  writeFacts({{"supportsSMSIdentification", true}, {"SIMInserted", true}});
  EXPECT_EQ(askedFor("hvx.sendRegistration"), (Records{first, second}));
  EXPECT_TRUE(logged("SIM Inserted. Checking to see if we need to re-register due to SIM swap."));
}

// The log line matters as much as the empty journal: it shows that the SIM change was noticed and
// ended at the empty list, rather than never arriving.
TEST_F(ControllerTriggersTest, ASIMChangeWithNothingTrackedSendsNothing) {
  makeController();
  writeFacts({{"SIMInserted", true}});
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_TRUE(logged("  => No registrations active"));
}

// A change of the radio technology (or of the telephony registration state) re-registers the
// phone records whose stored C2K flag is not the device's; an invalid SIM or a device without
// the entitlement sends nothing.
TEST_F(ControllerTriggersTest, ATechnologyChangeReRegistersPhoneRecordsWhoseC2KFlagDiffers) {
  // `facts` is the base of each case, to which the loop adds the fact under test; `sends` tells
  // whether the two records with a differing flag are registered.
  struct Case {
    const char* name;
    hvx::ValueDictionary facts;
    bool sends;
  };
  // The last case is entitled like the first, but it requires a SIM and gives no SIMInserted fact,
  // so the SIM check is what stops it.
  const Case cases[] = {
      {"entitled, valid SIM", {{"pelluxNonWiFiEntitled", true}}, true},
      {"not entitled", {}, false},
      {"SIM not ready", {{"pelluxNonWiFiEntitled", true}, {"supportsSMSIdentification", true},
                         {"requiresSIMInserted", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hvx::ValueDictionary facts = c.facts;
    // The device's own C2K flag is true from the start in each case, so the later writes change
    // nothing that the records are compared with.
    facts.set("isC2KEquipment", hvx::Value(true));
    writeFacts(facts);
    makeController();
    // This stored flag equals the device's, so the record is passed over. The next one stores the
    // number 0, which differs from true, and the third stores no flag at all, which counts as
    // differing too. The account record is not considered whatever its flag.
    Registration matches = make({.type = 0, .mainID = "+15555550100"});
    matches->setIsCDMA(hvx::Value(true));
    Registration differs = make({.type = 0, .mainID = "+15555550101"});
    differs->setIsCDMA(hvx::Value(int64_t{0}));
    Registration unset = make({.type = 0, .mainID = "+15555550102"});
    Registration accountRecord = make({});
    track({matches, differs, unset, accountRecord});

    // In the entitled case this one change sends `differs` and `unset`, in tracked order. In the
    // other two cases it sends nothing.
    facts.set("radioTechnology", hvx::Value("LTE"));
    writeFacts(facts);
    EXPECT_EQ(askedFor("hvx.sendRegistration"), (c.sends ? Records{differs, unset} : Records{}));

    // The telephony registration state runs the same check.
    journal_.clear();
    // The radio technology stays at the value written above, so the telephone number is the only
    // change. The stored flags have not moved since the first pass, which is why the same two
    // records are expected again.
    facts.set("telephoneNumber", hvx::Value("+15555550199"));
    writeFacts(facts);
    EXPECT_EQ(askedFor("hvx.sendRegistration"), (c.sends ? Records{differs, unset} : Records{}));
  }
  // These lines are looked for after the loop because they come from different cases: the match
  // from the entitled one, the next two from the refusals in turn.
  EXPECT_TRUE(logged("  => Registration matches, not re-registering: "));
  EXPECT_TRUE(logged("  => Device is not entitled for this, ignoring tech change"));
  EXPECT_TRUE(logged("SIM Is not ready for registration, ignoring this."));
  EXPECT_TRUE(logged("Registration Status change, seeing if we need to re-register"));
}

// Renamed before the first unlock, the records wait for it and are then registered once each;
// after it, a rename registers at once every record whose stored name differs.
TEST_F(ControllerTriggersTest, ARenameBeforeTheFirstUnlockWaitsForIt) {
  // The monitor is installed ahead of the controller, so the controller starts on a device that is
  // locked and has not been unlocked since boot.
  installMonitor({.unlockedSinceBoot = false, .locked = true});
  makeController();
  // This record holds all that a registration needs, while `second` has neither token nor
  // certificate. The two therefore take different paths after the unlock: one is registered, the
  // other authenticated first.
  Registration first = make(
      {.token = true, .cert = true, .regionID = "R", .regionBasePhoneNumber = "+1", .deviceName = "Test Device"});
  first->setVettedEmails(std::vector<std::string>{});
  Registration second = make({.mainID = "b@example.com", .profileID = "P:2", .deviceName = "Test Device"});
  track({first, second});

  // Two renames arrive while locked, and the engine runs after each so that both are handled. The
  // deferred list must still hold each record once, or the unlock would send it twice.
  writeFacts({{"deviceName", "Kitchen"}});
  engine_.runReady();
  writeFacts({{"deviceName", "Hall"}});
  engine_.runReady();
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_EQ(controller_->deviceName(), "Hall");
  EXPECT_EQ(controller_->deferredRegisters(), (Records{first, second}));
  EXPECT_TRUE(logged("Device name changed from Kitchen to Hall"));
  EXPECT_TRUE(logged("  => Deferring registration for device name change, we're locked"));

  // The deferred records go out when the engine runs after the unlock, in the order they were
  // tracked, with one call each despite the two renames.
  ASSERT_TRUE(monitor_->unlock());
  engine_.runReady();
  EXPECT_EQ(journal_.calls, (Calls{"hvx.sendRegistration", "id.authenticateRegistration"}));
  EXPECT_EQ(journal_.records, (Records{first, second}));
  // The list is emptied by the unlock, so a record is not sent again from it later.
  EXPECT_TRUE(controller_->deferredRegisters().empty());
  EXPECT_TRUE(logged("First unlock, checking deferred registrations: 2"));

  // Unlocked now: a rename registers at once, except a record already named so.
  journal_.clear();
  // This record already bears the coming name, so the rename below has nothing to correct in it.
  // The other still stores its old name and is sent.
  second->setDeviceName("Porch");
  writeFacts({{"deviceName", "Porch"}});
  engine_.runReady();
  EXPECT_EQ(journal_.records, (Records{first}));
  EXPECT_TRUE(logged("  => Sending registration for device name change"));
}

// `first` and `equal` are separate objects of the same shape. Tracking the second replaces the
// first, and the entry moves to the end: first, other becomes other, equal.
TEST_F(ControllerTriggersTest, ReTrackingAnEqualRecordKeepsOneEntryWithoutTouchingTheHeartbeat) {
  makeController();
  Registration first = make({});
  Registration equal = make({});
  Registration other = make({.mainID = "b@example.com"});
  controller_->startTrackingRegistration(first);
  controller_->startTrackingRegistration(other);
  // A record that is new to the list updates the heartbeat once, so two records give two updates.
  EXPECT_EQ(journal_.calls, (Calls{"heartbeat.updateHeartbeat", "heartbeat.updateHeartbeat"}));
  journal_.clear();

  controller_->startTrackingRegistration(equal);
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_EQ(controller_->trackedRegistrations(), (Records{other, equal}));

  controller_->stopTrackingRegistration(first);  // equal to the tracked one: it goes
  // Taking an entry out updates the heartbeat just as adding one does.
  EXPECT_EQ(journal_.calls, Calls{"heartbeat.updateHeartbeat"});
  controller_->stopTrackingRegistration(other);
  // A list with nothing left is reported as nullopt, not as an empty vector, so callers have to
  // test for it before they iterate.
  EXPECT_EQ(controller_->trackedRegistrations(), std::nullopt);
  journal_.clear();
  controller_->stopTrackingRegistration(other);
  EXPECT_TRUE(journal_.calls.empty()) << "nothing to remove, nothing to update";
}

// Adding compares by equality, removing from the authenticated and active lists by identity.
TEST_F(ControllerTriggersTest, AuthenticatedAndActiveListsRemoveTheVeryObject) {
  makeController();
  Registration first = make({});
  Registration equal = make({});
  // Both lists follow the same rules, so one body runs over two sets of member pointers. The add,
  // remove and list methods of the two must keep matching signatures, or the tuples no longer
  // share one type.
  for (auto [add, remove, list] : {
           std::tuple{&HVXVexloRegistrationController::addAuthenticatedRegistration,
                      &HVXVexloRegistrationController::removeAuthenticatedRegistration,
                      &HVXVexloRegistrationController::authenticatedRegistrations},
           std::tuple{&HVXVexloRegistrationController::startTrackingActiveRegistration,
                      &HVXVexloRegistrationController::stopTrackingActiveRegistration,
                      &HVXVexloRegistrationController::activeRegistrations},
       }) {
    HVXVexloRegistrationController& controller = *controller_;
    (controller.*add)(first);
    (controller.*add)(equal);
    // The second add finds an equal entry and takes its place, so the list has one record and it
    // is the later object.
    EXPECT_EQ((controller.*list)(), Records{equal});
    (controller.*remove)(first);
    EXPECT_EQ((controller.*list)(), Records{equal}) << "an equal record is not this one";
    (controller.*remove)(equal);
    // Removing the very object that is held empties the list, which then reads as nullopt.
    EXPECT_EQ((controller.*list)(), std::nullopt);
  }
  // Unlike the tracked list, these two neither update the heartbeat nor ask a center for anything.
  EXPECT_TRUE(journal_.calls.empty());
}

// The three records differ in type, in the letter case of the main ID and in the KS handle flag,
// so each query has something to leave out.
TEST_F(ControllerTriggersTest, ActiveRegistrationQueries) {
  writeFacts({{"supportsSMSIdentification", true}});
  makeController();
  Registration mixedCase = make({.mainID = "User@Example.com"});
  Registration phone = make({.type = 0, .mainID = "+15555550100"});
  Registration registrable = make({.mainID = "c@example.com"});
  registrable->setShouldRegisterUsingKSHandle(true);
  for (const Registration& r : {mixedCase, phone, registrable}) controller_->startTrackingActiveRegistration(r);

  // The user ID is matched without regard to letter case: the query and the stored main ID are
  // capitalized differently here.
  EXPECT_EQ(controller_->activeRegistrationsMatchingUserID("user@EXAMPLE.com"), Records{mixedCase});
  EXPECT_EQ(controller_->activeRegistrationsOfType(0), Records{phone});
  EXPECT_EQ(controller_->activeRegistrationsOfType(1), (Records{mixedCase, registrable}));
  // The phone record is included without the flag, an account record only with it; `mixedCase` has
  // none and is left out.
  EXPECT_EQ(controller_->activeRegistrationsToRegister(), (Records{phone, registrable}));
}

}  // namespace
}  // namespace regcontroller_test
