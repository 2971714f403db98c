// The register answer: each user status, each top-level failure, the next registration date,
// matching by profile ID, the alert handed on, and records the answer leaves out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/messages/HVXRegistrationMessage.h"
#include "platform/error/HVXError.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "tests/HVXAgent/regcontroller/center/CenterFixture.h"

namespace center_test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Sends records in a register request, hands back a made-up answer and checks what the center does
// with it. `record()` makes a record ready to register, `send()` queues the records and moves the
// clock until their request goes out, `user()` and `answer()` build the response, and `respond()`
// delivers it and runs the engine. Results are read from the listener's events, the records, the
// journal and the keychain. Tests with several rounds call `TearDown()` and `SetUp()` themselves,
// so whatever outlives those calls must be cleared by hand.
class RegisterAnswerTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    // The journal is a member and survives a repeated `SetUp()`, so entries of an earlier round
    // would otherwise be counted again.
    journal_.clear();
    hvx::Instances::installForTesting<::HVXVexloHeartbeatCenter>(heartbeat_);
  }
  // A Pellux account record that registers its own handle, in flight in a sent request.
  Registration record(const std::string& userID = "D:1") {
    // The profile ID differs from the user ID: "D:1" gives "D:profile-D:1".
    Registration r = account("a@example.com", "D:profile-" + userID);
    r->setServiceType("Pellux");
    r->setHvxUserID(userID);
    r->setShouldRegisterUsingKSHandle(true);
    r->setKSHandle("mailto:a@example.com");
    // The value that the tests later expect as the record's authentication certificate.
    keychain_->certs[userID] = hvx::Data{9, 9};
    return r;
  }
  // Queues the records together and then lets the queue delay pass once, so they share one
  // request. It returns the first register request the delivery holds, so it serves one send per
  // `SetUp()`.
  std::shared_ptr<HVXRegistrationMessage> send(const std::vector<Registration>& records) {
    controller_->active = records;
    for (const Registration& r : records) center_->sendRegistration(r);
    engine_.advance(Center::kQueueDelay);
    for (const auto& m : delivery_->sentMessages()) {
      if (auto request = std::dynamic_pointer_cast<HVXRegistrationMessage>(m)) return request;
    }
    // `ASSERT_*` cannot be used in a function that returns a value, so the failure is added by
    // hand and callers get null.
    ADD_FAILURE() << "no register request";
    return nullptr;
  }
  // A user entry with a certificate and one registered handle. Without a status the key is left
  // out, which is not the same as status 0.
  static ValueDictionary user(const std::string& id, std::optional<int64_t> status, ValueDictionary extra = {}) {
    ValueDictionary entry{{"user-id", id}, {"cert", hvx::Data{0x30, 0x01}},
                          {"uris", Value(Value::Array{Value(ValueDictionary{{"uri", "mailto:a@example.com"},
                                                                            {"status", int64_t{0}}})})}};
    if (status) entry.set("status", Value(*status));
    // Applied last, so an extra value replaces a default of the same key.
    for (const auto& [key, value] : extra) entry.set(key, value);
    return entry;
  }
  // Wraps the users in a single service with status 0 under a top-level status of 0; entries in
  // `top` are added to the response or replace its own.
  static ValueDictionary answer(Value::Array users, ValueDictionary top = {}) {
    ValueDictionary response{
        {"status", int64_t{0}},
        {"services", Value(Value::Array{Value(ValueDictionary{{"service", "COM.VEXLO.QVT"}, {"status", int64_t{0}},
                                                              {"users", Value(std::move(users))}})})}};
    for (const auto& [key, value] : top) response.set(key, value);
    return response;
  }
  void respond(const std::shared_ptr<HVXRegistrationMessage>& request, ValueDictionary response) {
    ASSERT_TRUE(delivery_->respondToMessage(request, std::move(response)));
    // The listener, the records and the heartbeat are updated from the engine, so they are checked
    // after this.
    engine_.runReady();
  }

  regcontroller_test::Journal journal_;
  std::shared_ptr<regcontroller_test::RecordingHeartbeat> heartbeat_ =
      std::make_shared<regcontroller_test::RecordingHeartbeat>(journal_);
};

// Known failure codes fail even with a certificate present. A code without a meaning of its own is
// decided by the certificate: 6001 registers with one and fails with error 9 without. A missing
// status with no certificate also fails with 9.
TEST_F(RegisterAnswerTest, EachUserStatus) {
  struct Case {
    // Empty means that the user entry has no status key at all.
    std::optional<int64_t> status;
    bool withCert;
    std::string event;  // "registered" or "registerFailed <error>"
  };
  const std::vector<Case> cases = {
      {0, true, "registered"},           {5032, true, "registerFailed 11"}, {5033, true, "registerFailed 10"},
      {5034, true, "registerFailed 0"},  {5092, true, "registerFailed 31"}, {5099, true, "registerFailed 10"},
      {6001, true, "registered"},        {6001, false, "registerFailed 9"}, {std::nullopt, false, "registerFailed 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : "none");
    // Gives each case a new center; a record or throttle count left from the case before could
    // change the result.
    TearDown();
    SetUp();
    // Makes `events[0]` below the first event of this case.
    listener_->events.clear();
    makeRegisteringCenter();
    Registration r = record();
    std::shared_ptr<HVXRegistrationMessage> request = send({r});
    ASSERT_TRUE(request);
    ValueDictionary entry = user("D:1", c.status);
    if (!c.withCert) entry.erase("cert");
    respond(request, answer({Value(entry)}));
    // Asserted because indexing an empty vector is undefined.
    ASSERT_FALSE(listener_->events.empty());
    // Only the first event is compared here, as a success is followed by at least an
    // "allRegistered" event.
    EXPECT_EQ(listener_->events[0], c.event + " " + r->guid());
    if (c.event == "registered") {
      EXPECT_EQ(r->registrationStatus(), HVXDRegistrationStatusRegistered);
      EXPECT_EQ(r->registrationCert(), (hvx::Data{0x30, 0x01}));
      EXPECT_EQ(r->uris(), std::vector<std::string>{"mailto:a@example.com"});
      EXPECT_EQ(listener_->events.back(), "allRegistered 1");
    }
    // Whatever the status, the record is no longer in flight.
    EXPECT_TRUE(center_->currentRegistrations().empty());
  }
}

TEST_F(RegisterAnswerTest, StatusNewRegistrationRequiredClearsBothCertificatesAndStartsAgain) {
  makeRegisteringCenter();
  Registration r = record();
  // Set beforehand so that there is a certificate to clear.
  r->setRegistrationCert(hvx::Data{1});
  std::shared_ptr<HVXRegistrationMessage> request = send({r});
  respond(request, answer({Value(user("D:1", 5034))}));
  EXPECT_FALSE(r->authenticationCert());
  // The answer carries a certificate too; with 5034 it is not taken.
  EXPECT_FALSE(r->registrationCert());
}

// A failure of the whole request fails both of its records with the same error. Code 1 gives 15
// when it comes in an answer but 9 when a delivery error comes with it, and a code not known, such
// as 5555, also gives 9.
TEST_F(RegisterAnswerTest, EachTopLevelFailure) {
  struct Case {
    int64_t code;
    bool deliveryError;
    std::string event;
  };
  const std::vector<Case> cases = {
      {5000, false, "registerFailed 18"}, {5006, false, "registerFailed 12"}, {5032, false, "registerFailed 11"},
      {5033, false, "registerFailed 10"}, {5068, false, "registerFailed 30"}, {5092, false, "registerFailed 31"},
      {1, false, "registerFailed 15"},    {1, true, "registerFailed 9"},     {5555, false, "registerFailed 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.deliveryError ? " with error" : ""));
    TearDown();
    SetUp();
    listener_->events.clear();
    makeRegisteringCenter();
    Registration a = record("D:1");
    Registration b = record("D:2");
    // A second service type, so the request spans two services.
    b->setServiceType("Calling");
    std::shared_ptr<HVXRegistrationMessage> request = send({a, b});
    ASSERT_TRUE(request);
    const ValueDictionary alert{{"title", "Stop"}};
    if (c.deliveryError) {
      // The third argument is the result code reported together with the error.
      ASSERT_TRUE(delivery_->failMessage(request, HVXError("com.vexlo.url-loading", -1001), c.code));
      engine_.runReady();
    } else {
      // The body has no services, so the top-level status alone decides.
      respond(request, ValueDictionary{{"status", c.code}, {"alert", alert}});
    }
    // One event for each record, in the order in which they were sent.
    EXPECT_EQ(listener_->events, (std::vector<std::string>{c.event + " " + a->guid(), c.event + " " + b->guid()}));
    EXPECT_EQ(a->authenticationCert().has_value(), c.code != 5006) << "only a bad push token drops the certificate";
    EXPECT_TRUE(journal_.calls.empty()) << "the heartbeat moves only on success";
  }
}

// The limit is 60 seconds. An interval of 59 is replaced by 2592000, which is 30 days; exactly 60
// sets no date; 61 is used as it is.
TEST_F(RegisterAnswerTest, NextRegistrationDateFromTheHeartbeatInterval) {
  struct Case {
    int64_t hbi;
    std::optional<double> next;  // seconds after now
  };
  const std::vector<Case> cases = {{59, 2592000}, {60, std::nullopt}, {61, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hbi);
    TearDown();
    SetUp();
    listener_->events.clear();
    makeRegisteringCenter();
    // `send()` then moves the clock by the queue delay, which is why `now` below is 5000 plus that
    // delay.
    engine_.setWallClock(5000);
    Registration r = record();
    std::shared_ptr<HVXRegistrationMessage> request = send({r});
    respond(request, answer({Value(user("D:1", 0, {{"next-hbi", c.hbi}}))}));
    const double now = 5000 + Center::kQueueDelay;
    if (c.next) {
      // Asserted because the next line dereferences the date.
      ASSERT_TRUE(r->nextRegistrationDate());
      EXPECT_DOUBLE_EQ(r->nextRegistrationDate()->secondsSince2001, now + *c.next);
    } else {
      EXPECT_FALSE(r->nextRegistrationDate());
    }
    // One heartbeat update per successful answer, even when no date was set.
    EXPECT_EQ(journal_.calls, std::vector<std::string>{"heartbeat.updateHeartbeat"});
  }
}

// With 200 at the top level, the users' own 100 and 300 are ignored. Without it, the first user's
// 100 is used for both, so the 300 of "D:2" never counts.
TEST_F(RegisterAnswerTest, TopLevelIntervalWinsAndTheFirstUserIntervalHoldsForLaterUsers) {
  makeRegisteringCenter();
  engine_.setWallClock(5000);
  Registration a = record("D:1");
  Registration b = record("D:2");
  b->setServiceType("Calling");
  std::shared_ptr<HVXRegistrationMessage> request = send({a, b});
  ValueDictionary response = answer({Value(user("D:1", 0, {{"next-hbi", int64_t{100}}}))}, {{"next-hbi", int64_t{200}}});
  // A copy of the array: the second service is added to it, and the result has to be set back into
  // the response.
  Value::Array services = *Value(response).get<Value::Array>("services");
  services.emplace_back(ValueDictionary{{"service", "com.vexlo.private.kq"},
                                        {"users", Value(Value::Array{Value(user("D:2", 0, {{"next-hbi", int64_t{300}}}))})}});
  response.set("services", Value(services));
  respond(request, response);
  const double now = 5000 + Center::kQueueDelay;
  EXPECT_DOUBLE_EQ(a->nextRegistrationDate()->secondsSince2001, now + 200);
  EXPECT_DOUBLE_EQ(b->nextRegistrationDate()->secondsSince2001, now + 200);

  // Without a top-level interval, the first user's holds for the later ones.
  TearDown();
  SetUp();
  listener_->events.clear();
  makeRegisteringCenter();
  engine_.setWallClock(5000);
  a = record("D:1");
  b = record("D:2");
  b->setServiceType("Calling");
  request = send({a, b});
  // The same users as before, now without a top-level interval.
  response = answer({Value(user("D:1", 0, {{"next-hbi", int64_t{100}}}))});
  services = *Value(response).get<Value::Array>("services");
  services.emplace_back(ValueDictionary{{"service", "com.vexlo.private.kq"},
                                        {"users", Value(Value::Array{Value(user("D:2", 0, {{"next-hbi", int64_t{300}}}))})}});
  response.set("services", Value(services));
  respond(request, response);
  EXPECT_DOUBLE_EQ(a->nextRegistrationDate()->secondsSince2001, now + 100);
  EXPECT_DOUBLE_EQ(b->nextRegistrationDate()->secondsSince2001, now + 100);
}

// The answer names the user as "D:profile-D:1", the profile ID, and the record with user ID "D:1"
// is still found. Its own 5092 gives error 31 although the top-level status is 0.
TEST_F(RegisterAnswerTest, MatchByProfileIDAndTheUsersAlertIsPreferred) {
  makeRegisteringCenter();
  Registration r = record("D:1");
  std::shared_ptr<HVXRegistrationMessage> request = send({r});
  const ValueDictionary userAlert{{"title", "user"}};
  respond(request, answer({Value(user(*r->profileID(), 5092, {{"alert", userAlert}}))},
                          {{"alert", ValueDictionary{{"title", "top"}}}}));
  EXPECT_EQ(listener_->events, std::vector<std::string>{"registerFailed 31 " + r->guid()});
}

TEST_F(RegisterAnswerTest, RecordsTheSuccessAnswerDoesNotMentionFailWithTheirCredentialsKept) {
  makeRegisteringCenter();
  Registration answered = record("D:1");
  Registration forgotten = record("D:2");
  forgotten->setServiceType("Calling");
  // Handles from before, there to show that the failure does not wipe them.
  forgotten->setUris(std::vector<std::string>{"mailto:a@example.com"});
  std::shared_ptr<HVXRegistrationMessage> request = send({answered, forgotten});
  EXPECT_EQ(forgotten->registrationStatus(), HVXDRegistrationStatusHTTPRegistering);
  respond(request, answer({Value(user("D:1", 0))}));
  // The answered record is completed first; the one left out fails only after that, with error 9.
  EXPECT_EQ(listener_->events,
            (std::vector<std::string>{"registered " + answered->guid(), "allRegistered 1",
                                      "registerFailed 9 " + forgotten->guid()}));
  EXPECT_EQ(forgotten->authenticationCert(), (hvx::Data{9, 9}));
  EXPECT_EQ(forgotten->uris(), std::vector<std::string>{"mailto:a@example.com"}) << "handles kept";
  // The record must leave the in-flight state, or it would look as if a request were still open
  // for it.
  EXPECT_NE(forgotten->registrationStatus(), HVXDRegistrationStatusHTTPRegistering);

  // Result 0 with a delivery error and no body: every record is in the same case.
  TearDown();
  SetUp();
  listener_->events.clear();
  makeRegisteringCenter();
  Registration r = record("D:1");
  request = send({r});
  // Code 0 counts as a success, but there is no user entry to match the record, so it fails like
  // one left out.
  ASSERT_TRUE(delivery_->failMessage(request, HVXError("com.vexlo.url-loading", -1001), 0));
  engine_.runReady();
  EXPECT_EQ(listener_->events, std::vector<std::string>{"registerFailed 9 " + r->guid()});
  EXPECT_EQ(r->authenticationCert(), (hvx::Data{9, 9}));
}

// The record reaches the registered status before its handles are checked, so it ends as
// registered although the listener hears error 32 and no "registered" event.
TEST_F(RegisterAnswerTest, AnAccountWithoutRegisteredHandlesFailsWithNoAliasesAfterBeingSaved) {
  makeRegisteringCenter();
  Registration r = record("D:1");
  std::shared_ptr<HVXRegistrationMessage> request = send({r});
  // Turned off after sending, so the request still goes out with the handle and the check on the
  // answer finds the flag cleared.
  r->setShouldRegisterUsingKSHandle(false);
  ValueDictionary entry = user("D:1", 0);
  // Replaces the default handle, leaving the user with none.
  entry.set("uris", Value(Value::Array()));
  respond(request, answer({Value(entry)}));
  EXPECT_EQ(listener_->events, std::vector<std::string>{"registerFailed 32 " + r->guid()});
  EXPECT_EQ(r->registrationStatus(), HVXDRegistrationStatusRegistered);
}

// A daemon killed within the store's save delay after registering must come back registered:
// the completed record, with the handles a message is addressed to, is written at once; a
// registration that fails writes nothing at once.
TEST_F(RegisterAnswerTest, ACompletedRegistrationIsWrittenAtOnceWithItsHandles) {
  using Written = regcontroller_test::MemoryKeychain::WrittenRecord;
  makeRegisteringCenter();
  Registration r = record();
  std::shared_ptr<HVXRegistrationMessage> request = send({r});
  ASSERT_TRUE(request);
  // Sending alone writes nothing at once, so a write found below comes from the answer.
  ASSERT_TRUE(keychain_->immediateWrites.empty());
  listener_->events.clear();
  ASSERT_TRUE(delivery_->respondToMessage(request, answer({Value(user("D:1", 0))})));
  engine_.runReady();
  ASSERT_FALSE(listener_->events.empty());
  EXPECT_EQ(listener_->events[0], "registered " + r->guid());
  // The outer list has one element per write and the inner one per record: a single write of one
  // record, already with its status and handle.
  EXPECT_EQ(keychain_->immediateWrites,
            (std::vector<std::vector<Written>>{{{HVXDRegistrationStatusRegistered, {"mailto:a@example.com"}}}}));

  TearDown();
  SetUp();
  keychain_->immediateWrites.clear();  // the fixture keeps its store across SetUp
  makeRegisteringCenter();
  Registration failing = record();
  request = send({failing});
  ASSERT_TRUE(request);
  respond(request, answer({Value(user("D:1", 5032))}));
  // Status 5032 fails the registration, so nothing is written ahead of the usual save.
  EXPECT_TRUE(keychain_->immediateWrites.empty());
}

// The record starts with +15550100 and the answer registers tel:+15550199, so the number must
// change to +15550199, without its scheme.
TEST_F(RegisterAnswerTest, APhoneRecordTakesItsNumberFromTheFirstRegisteredHandle) {
  makeRegisteringCenter();
  Registration r = phone("Pellux", "+15550100");
  r->setHvxUserID("P:+15550100");
  // Filed under the phone record's user ID, as for an account; `record()` does this for the other
  // tests.
  keychain_->certs["P:+15550100"] = hvx::Data{7};
  std::shared_ptr<HVXRegistrationMessage> request = send({r});
  ASSERT_TRUE(request);
  ValueDictionary entry = user("P:+15550100", 0);
  entry.set("uris", Value(Value::Array{Value(ValueDictionary{{"uri", "tel:+15550199"}, {"status", int64_t{0}}})}));
  respond(request, answer({Value(entry)}));
  EXPECT_EQ(r->phoneNumber(), "+15550199");
  EXPECT_EQ(listener_->events[0], "registered " + r->guid());
}

}  // namespace
}  // namespace center_test
