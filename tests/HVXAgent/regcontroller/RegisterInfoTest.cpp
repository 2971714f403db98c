// registerInfo: which center a record goes to, what status it ends in, what the listeners hear.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/strings/Base64Data.h"
#include "tests/HVXAgent/regcontroller/ControllerFixture.h"

namespace regcontroller_test {
namespace {

using Calls = std::vector<std::string>;

// One row of the table: the device, the record and the center's reply go in; the calls, the final
// status, the listener events and the answer come out. `answer` also tells whether the record must
// be on the active list afterwards.
struct RegisterCase {
  const char* name;
  hvx::ValueDictionary facts;  // laid over the built-in facts
  RecordShape shape;
  bool centerAccepts;
  Calls asked;
  int64_t statusAfter;
  Calls events;
  bool answer;
};

// Phone rows need this fact. Without it a phone number record fails with reason 1 before any
// center is asked.
const hvx::ValueDictionary kPhoneDevice = {{"supportsSMSIdentification", true}};

// The default shape is an account record already, so nothing is changed; the name just lets
// account rows read like the phone rows.
RecordShape account(RecordShape shape) { return shape; }
// A phone record is type 0 and has no profile ID. Both are set last, so they override whatever the
// row gave.
RecordShape phone(RecordShape shape) {
  shape.type = 0;
  shape.profileID.reset();
  return shape;
}
// Fills in the profile data a registration waits for. The vetted emails are an empty list on
// purpose: having the list counts, not having entries in it.
RecordShape ready(RecordShape shape) {
  shape.vettedEmails = std::vector<std::string>{};
  shape.regionID = "R:US";
  shape.regionBasePhoneNumber = "+15555550100";
  return shape;
}

class RegisterInfoTest : public ControllerTest {};

TEST_F(RegisterInfoTest, EachRecordGoesToTheCenterItNeeds) {
  const std::string noMainID;
  // In the rows the number after "failed" is the reason given to the listeners. A refusal by the
  // center comes after the status was raised: the refused phone record goes from 4 to 6 and stays
  // there, but no willStart is heard. The SMS path sets 4 from either side, from 2 as well as from
  // 6, while a record at 8 is not lowered by an authentication.
  const RegisterCase cases[] = {
      // The checks run in the order device support (1), push token (14), service and type (1).
      {"unsupported device, no push token", {{"registrationSupported", false}},
       account({.serviceType = "no such type", .pushToken = false}), true, {}, -1, {"failed 1"}, false},
      {"no push token, unsupported service type", {}, account({.serviceType = "no such type", .pushToken = false}),
       true, {}, -1, {"failed 14"}, false},
      {"unsupported service type", {}, account({.serviceType = "no such type"}), true, {}, -1, {"failed 1"}, false},
      {"a phone number on a device without SMS identification", {}, phone({.token = true}), true, {}, -1,
       {"failed 1"}, false},
      {"a type of no kind", {}, account({.type = 2}), true, {}, -1, {"failed 1"}, false},

      {"account without profile ID, holding token and certificate", {},
       ready({.profileID = "", .token = true, .cert = true}), true, {"id.authenticateRegistration"}, 0,
       {"willStart"}, true},
      {"account with neither token nor certificate", {}, ready({}), true, {"id.authenticateRegistration"}, 0,
       {"willStart"}, true},
      {"account with a token only", {}, account({.token = true}), true, {"hvx.authenticateRegistration"}, 0,
       {"willStart"}, true},
      {"account with a token only, refused by the center", {}, account({.token = true}), false,
       {"hvx.authenticateRegistration"}, 0, {}, false},
      {"account ready with token and certificate", {}, ready({.token = true, .cert = true, .status = 4}), true,
       {"hvx.sendRegistration"}, 6, {"willStart"}, true},
      {"account with token and certificate, no profile data yet", {},
       account({.token = true, .cert = true, .status = 4}), true,
       {"hvx.queryValidatedEmails(prompt)", "id.queryInitialInvitationContext"}, 4, {}, false},
      {"account with a certificate only", {}, ready({.cert = true}), true, {"hvx.sendRegistration"}, 0,
       {"willStart"}, true},

      {"phone record without main ID, whatever it holds", kPhoneDevice,
       phone({.mainID = std::nullopt, .token = true, .cert = true, .status = 6}), true, {"sms.sendRegistration"}, 4,
       {"willStart"}, true},
      {"phone record with an empty main ID", kPhoneDevice, phone({.mainID = noMainID, .token = true}), true,
       {"sms.sendRegistration"}, 4, {"willStart"}, true},
      {"phone record with a token", kPhoneDevice, phone({.mainID = "+15555550100", .token = true, .status = 4}),
       true, {"hvx.authenticateRegistration"}, 6, {"willStart"}, true},
      {"phone record with token and certificate", kPhoneDevice,
       phone({.mainID = "+15555550100", .token = true, .cert = true, .status = 4}), true, {"hvx.sendRegistration"},
       6, {"willStart"}, true},
      {"phone record migrating its signature", kPhoneDevice,
       phone({.mainID = "+15555550100", .status = 4, .migrationSignature = hvx::Data{'s', 'i', 'g'}}), true,
       {"hvx.authenticateRegistration"}, 6, {"willStart"}, true},
      {"phone record holding nothing", kPhoneDevice, phone({.mainID = "+15555550100", .status = 2}), true,
       {"sms.sendRegistration"}, 4, {"willStart"}, true},
      {"registered phone record keeps its status", kPhoneDevice,
       phone({.mainID = "+15555550100", .token = true, .status = 8}), true, {"hvx.authenticateRegistration"}, 8,
       {"willStart"}, true},
      {"phone record refused by the center", kPhoneDevice,
       phone({.mainID = "+15555550100", .token = true, .status = 4}), false, {"hvx.authenticateRegistration"}, 6,
       {}, false},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFacts(c.facts);
    // The stores outlive a single row, so a token or signature left from one record could be found
    // for the next and change its path.
    keychain_->signature.reset();
    passwords_->tokens.clear();
    makeController();
    // Only this center is told to refuse, so the refused rows are ones that lead to it.
    hvx_->accepts = c.centerAccepts;
    // Events from building the controller or from the row before must not be counted as this
    // record's.
    listener_->events.clear();
    Registration record = make(c.shape);

    EXPECT_EQ(controller_->registerInfo(record), c.answer);
    EXPECT_EQ(journal_.calls, c.asked);
    EXPECT_EQ(record->registrationStatus(), c.statusAfter);
    EXPECT_EQ(listener_->events, c.events);
    const auto active = controller_->activeRegistrations();
    // An accepted record is on the active list exactly once and a refused one not at all. The list
    // is nullopt when empty, hence the test of `active` before counting.
    EXPECT_EQ(active && std::count(active->begin(), active->end(), record) == 1, c.answer);
    // Rows with two calls are covered as well: each call must have been made for this record.
    for (const Registration& asked : journal_.records) EXPECT_EQ(asked, record);
  }
}

// The migration's signature becomes the record's token, stored as text under its number.
TEST_F(RegisterInfoTest, AMigratedSignatureIsTakenAsTheToken) {
  // The record has no token of its own, so the signature found in the store afterwards can only
  // come from the migration data.
  writeFacts(kPhoneDevice);
  makeController();
  Registration record = make(phone({.mainID = "+15555550100", .migrationSignature = hvx::Data{1, 2, 3}}));
  EXPECT_TRUE(controller_->registerInfo(record));
  // The bytes 1, 2, 3 are put through the text conversion before comparing, because the store
  // holds a string and not raw data.
  EXPECT_EQ(keychain_->signature, hvx::_PXStringFromBaseData({1, 2, 3}));
  EXPECT_EQ(keychain_->signatureMainID, "+15555550100");
}

// A failure notice sets the record Failed before the listeners hear of it; only an account
// record leaves the registration store.
TEST_F(RegisterInfoTest, AFailureRemovesOnlyAccountRecordsFromTheStore) {
  makeController();
  // Notes the record's status at the moment of the notice. Reading it after registerInfo returned
  // would not show whether the status was set before or after the listeners were told.
  struct Heard final : RecordingListener {
    void note(std::string event, Registration r) override {
      // 99 stands for a notice without a record, so it cannot be mistaken for the -1 of a failed
      // one. The status is read first because the record is moved into the base call on the next
      // line.
      statusHeard = r ? r->registrationStatus() : 99;
      RecordingListener::note(std::move(event), std::move(r));
    }
    int64_t statusHeard = 0;
  };
  auto heard = std::make_shared<Heard>();
  controller_->addListener(heard);
  // Both records lack a push token and start at status 6, so they fail at the same check and
  // differ only in their type.
  Registration accountRecord = make(account({.pushToken = false, .status = 6}));
  Registration phoneRecord = make(phone({.pushToken = false, .status = 6}));

  EXPECT_FALSE(controller_->registerInfo(accountRecord));
  EXPECT_EQ(heard->statusHeard, -1);
  EXPECT_FALSE(controller_->registerInfo(phoneRecord));
  // The counts are kept per object, by its address, and a record that was never removed reads as
  // 0.
  EXPECT_EQ(keychain_->removals[accountRecord.get()], 1);
  EXPECT_EQ(keychain_->removals[phoneRecord.get()], 0);
  EXPECT_TRUE(logged("Removing registration info from keychain"));
}

// Raised to Authenticated, the record is reported as updated 1 s later if it has not moved on.
TEST_F(RegisterInfoTest, RegistrationUpdatedFollowsOneSecondAfterAuthentication) {
  makeController();
  // The three records start at 5, 3 and 8. The first two are raised to 6 and the third keeps its
  // 8, so it never qualifies for the later notice.
  Registration waits = make(ready({.token = true, .cert = true, .status = 5}));
  Registration movesOn = make(ready({.mainID = "other@example.com", .profileID = "P:2", .token = true,
                                     .cert = true, .status = 3}));
  Registration registered = make(ready({.mainID = "third@example.com", .token = true, .cert = true, .status = 8}));
  ASSERT_TRUE(controller_->registerInfo(waits));
  ASSERT_TRUE(controller_->registerInfo(movesOn));
  ASSERT_TRUE(controller_->registerInfo(registered));
  // Moves this record past Authenticated within the second, so the delayed check finds 7 instead
  // of 6 and stays silent.
  movesOn->setRegistrationStatus(7);
  listener_->events.clear();
  listener_->records.clear();

  // The two steps add up to exactly 1 s: nothing may be heard at 0.999 s, and the notice is due
  // with the last millisecond.
  engine_.advance(0.999);
  EXPECT_TRUE(listener_->events.empty());
  engine_.advance(0.001);
  EXPECT_EQ(listener_->events, Calls{"updated"});
  EXPECT_EQ(listener_->records, std::vector<Registration>{waits});
  EXPECT_EQ(registered->registrationStatus(), 8) << "a registered record is not lowered";
}

// The repair copies from the other tracked account records holding both values, the last one
// winning, and saves the record for each.
TEST_F(RegisterInfoTest, RegionRepairTakesTheLastOtherTrackedAccountRecord) {
  makeController();
  // Token, certificate and vetted emails are present, so the region values are all that keeps this
  // record from being registered.
  Registration record = make(account({.token = true, .cert = true, .vettedEmails = std::vector<std::string>{}}));
  Registration first = make(account({.mainID = "a@example.com", .regionID = "R:A", .regionBasePhoneNumber = "+1A"}));
  // This record has a region but no base phone number and must not be used as a source; the next
  // has both values but is a phone record.
  Registration halfway = make(account({.mainID = "b@example.com", .regionID = "R:B"}));
  Registration phoneRecord = make(phone({.mainID = "+1C", .regionID = "R:C", .regionBasePhoneNumber = "+1C"}));
  Registration last = make(account({.mainID = "d@example.com", .regionID = "R:D", .regionBasePhoneNumber = "+1D"}));
  // The record under repair is tracked too, so the search has to pass over it.
  for (const Registration& r : {record, first, halfway, phoneRecord, last}) controller_->startTrackingRegistration(r);
  journal_.clear();

  EXPECT_TRUE(controller_->registerInfo(record));
  EXPECT_EQ(record->regionID(), "R:D");
  EXPECT_EQ(record->regionBasePhoneNumber(), "+1D");
  // Two sources qualify, `first` and `last`, and each copy is saved: R:A is written and then
  // replaced by R:D.
  EXPECT_EQ(keychain_->saves[record.get()], 2);
  // The repair makes the registration possible in the same call. The invitation context is still
  // queried, but the validated emails are not, since the record already has that list.
  EXPECT_EQ(journal_.calls, (Calls{"id.queryInitialInvitationContext", "hvx.sendRegistration"}));
  EXPECT_TRUE(logged("let's fix that"));
}

// The readiness check alone: each refusal names what is missing.
TEST_F(RegisterInfoTest, TheReadinessCheckRefusesIncompleteRecords) {
  makeController();
  struct Case {
    RecordShape shape;
    const char* line;
  };
  // Each row is complete up to the one value its line names. The last has all the profile data but
  // neither token nor certificate, so it gets through those checks and is refused at the end.
  const Case cases[] = {
      {phone({.mainID = std::nullopt, .token = true}), "Missing MainID, Not sending HVX Authentication/Register for:"},
      {ready({.profileID = "", .token = true}), "Missing ProfileID, Not sending HVX Authentication/Register for:"},
      {account({.token = true, .regionID = "", .regionBasePhoneNumber = "+1"}),
       "Missing regionID, Not sending HVX Authentication/Register for:"},
      {account({.token = true, .regionID = "R:US"}),
       "Missing regionBasePhoneNumber, Not sending HVX Authentication/Register for:"},
      {ready({}), "Not sending HVX Registration or Authentication for:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The last row depends on this: a token left by an earlier row could make its record ready to
    // send.
    passwords_->tokens.clear();
    keychain_->signature.reset();
    // The check is called directly, without registerInfo, so neither the repair nor the choice of
    // a center comes before it.
    EXPECT_FALSE(HVXRegistrationSendAuthenticationOrRegistration(make(c.shape)));
    EXPECT_TRUE(logged(c.line));
  }
  // A refusal ends in the log alone; none of the rows led to a center being asked.
  EXPECT_TRUE(journal_.calls.empty());
}

}  // namespace
}  // namespace regcontroller_test
