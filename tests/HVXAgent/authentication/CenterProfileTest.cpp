// The account's profile requests on the recording delivery: what goes out, what waits for an
// authentication, and what each answer reports and changes.
#include <string>
#include <vector>

#include "HVXAgent/registration/api/messages/HVXProfileGetDefaultInvitationContext.h"
#include "HVXAgent/registration/api/messages/HVXProfileLinkHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileUnlinkHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateHandleMessage.h"
#include "HVXAgent/registration/api/messages/HVXProfileValidateInvitationContext.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "tests/HVXAgent/authentication/CenterFixture.h"

namespace authentication_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the registration center through its profile requests and compares the message sent, the
// events the listener hears and the changes to the record. A test makes a record, calls a center
// method, picks the request out of the recording delivery by its class, and answers it with a
// result code and a response dictionary. Table tests make a new record for each row but share one
// center, listener and delivery. They therefore clear the listener's events per row and look at
// the last sent message, because the sent messages pile up. Where credentials are missing or
// refused, the tests look into the center's named queues instead.
constexpr const char* kHandle = "new@example.org";

class CenterProfileTest : public CenterTest {
 protected:
  // An account record with its credentials: requests go out at once.
  Registration authenticated() { return make({.storedToken = "0a0b0c0d"}); }

  // Filters the delivery's messages by dynamic cast and keeps their sending order, so back() is
  // the latest request of that class. The list is built anew on each call and does not follow
  // later sends.
  template <typename Message>
  std::vector<std::shared_ptr<Message>> sent() const {
    std::vector<std::shared_ptr<Message>> found;
    for (const auto& message : delivery_->sentMessages()) {
      if (auto request = std::dynamic_pointer_cast<Message>(message)) found.push_back(request);
    }
    return found;
  }

  // Answers the last sent request with `resultCode` and `response` (plus its status).
  void answerLast(int64_t resultCode, hvx::ValueDictionary response = {}) {
    // An ASSERT here leaves only this helper, not the calling test. It keeps back() below from
    // being called on an empty list.
    ASSERT_FALSE(delivery_->sentMessages().empty());
    // The code travels twice, as "status" inside the response and as the delivery's result code,
    // so the two agree whichever one is read.
    response.set("status", hvx::Value(resultCode));
    ASSERT_TRUE(delivery_->respondToMessage(delivery_->sentMessages().back(), response, resultCode));
    // Runs the work that is ready after the answer, so callers can compare events as soon as this
    // returns.
    engine_.runReady();
  }

  // With no status the key is left out altogether, which the center treats differently from any
  // number: with result 0 it means "linked" for a validation and a failure for a link.
  static hvx::ValueDictionary vetting(std::optional<int64_t> status) {
    hvx::ValueDictionary response;
    if (status) response.set("vetting-status", hvx::Value(*status));
    return response;
  }

  // A record without a candidate list reads as an empty one, so the tests using this cannot tell
  // "never set" from "emptied".
  static std::vector<std::string> candidates(const Registration& r) {
    return r->candidateEmails().value_or(std::vector<std::string>());
  }
};

// Both lists are compared whole, so an empty watcherCalls demands that the watcher was not
// touched.
struct VettingCase {
  const char* name;
  int64_t resultCode;
  std::optional<int64_t> vettingStatus;
  std::vector<std::string> events;
  std::vector<std::string> watcherCalls;
};

// The vetting status outranks the result code: 5052 reports a sent mail even with result 5001, and
// 5036 fails the request although the result is 0. Without a vetting status the result code
// decides: 0 and 5051 mean already linked, while 5099 ends as error 9.
TEST_F(CenterProfileTest, VettingAnswers) {
  const std::string vetted = std::string("vetting sent ") + kHandle;
  const std::string linked = std::string("linked ") + kHandle;
  const std::string failed = std::string("vetting failed ") + kHandle + " ";
  const std::vector<VettingCase> cases = {
      {"vetting mail sent: the watcher looks for it", 0, 5052, {vetted}, {std::string("start ") + kHandle}},
      {"5052 wins over a failing result", 5001, 5052, {vetted}, {std::string("start ") + kHandle}},
      {"result 0, no vetting status: already linked", 0, std::nullopt, {linked}, {}},
      {"5051: already linked", 5051, std::nullopt, {linked}, {}},
      {"invalid e-mail", 0, 5036, {failed + "25"}, {}},
      {"in use", 0, 5038, {failed + "26"}, {}},
      {"in use elsewhere", 0, 5055, {failed + "26"}, {}},
      {"legacy or inactive", 0, 5088, {failed + "24"}, {}},
      {"any other result", 5099, std::nullopt, {failed + "9"}, {}},
  };
  for (const VettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Listener and watcher outlive the row. Without clearing them, the whole-list comparisons
    // below would also see the events of earlier rows.
    listener_->events.clear();
    watcher_->calls.clear();
    Registration r = authenticated();
    // The return value says that the request was taken on, not how it ends; the outcome arrives as
    // an event after the answer.
    EXPECT_TRUE(center_->validateEmailForRegistration(kHandle, r));
    auto requests = sent<HVXProfileValidateHandleMessage>();
    ASSERT_FALSE(requests.empty());
    // The caller passes the bare address, and the center adds the mailto: scheme for the request.
    EXPECT_EQ(requests.back()->URI(), std::string("mailto:") + kHandle);
    EXPECT_EQ(requests.back()->profileID(), "D:1001");
    // Checked with ASSERT because the next line dereferences the token.
    ASSERT_TRUE(requests.back()->authToken());
    EXPECT_EQ(requests.back()->authToken()->value(), "0a0b0c0d");
    answerLast(c.resultCode, vetting(c.vettingStatus));
    EXPECT_EQ(listener_->events, c.events);
    // The watcher is started in the two 5052 rows, with the bare handle, and stays untouched in
    // the others.
    EXPECT_EQ(watcher_->calls, c.watcherCalls);
  }
}

// The same 5052 answer as for an e-mail address still gives the event, but the watcher looks for
// mail and has nothing to find for a phone number.
TEST_F(CenterProfileTest, AVettedPhoneNumberStartsNoMailSearch) {
  Registration r = authenticated();
  center_->validateEmailForRegistration("+15555550123", r);
  answerLast(0, vetting(5052));
  EXPECT_THAT(listener_->events, ElementsAre("vetting sent +15555550123"));
  EXPECT_THAT(watcher_->calls, IsEmpty());
}

TEST_F(CenterProfileTest, Vetting5000DropsTheTokenAndAsksAgainOnceAuthenticated) {
  // Puts the password manager on the path where a missing token is renewed, so losing the token
  // here leads to a new authentication.
  passwords_->supportsTokens = true;
  Registration r = authenticated();
  center_->validateEmailForRegistration(kHandle, r);
  answerLast(5000);
  // No event yet, neither success nor failure, because the request is going to be repeated and its
  // outcome is still open.
  EXPECT_THAT(listener_->events, IsEmpty());
  EXPECT_FALSE(tokenOf(r));
  // A renewal, and the repeated request waits for the authentication it started.
  EXPECT_EQ(sent<HVXProfileValidateHandleMessage>().size(), 1u);
  // The repeat sits in the queue while the count of sent messages stays at one. Sending it at once
  // would go out without a token.
  EXPECT_EQ(center_->_queueForKey(Center::kValidationQueue).size(), 1u);
  EXPECT_TRUE(center_->_registrationIsAuthenticating(r));
  EXPECT_FALSE(passwords_->calls.empty());
}

// One answer to a link request. Unlike a validation it yields exactly one event in every row, so a
// single string is enough.
struct LinkCase {
  const char* name;
  int64_t resultCode;
  std::optional<int64_t> vettingStatus;
  std::string event;
  bool candidate;  // the handle left among the candidate e-mails
};

// A link is judged more strictly than a validation. It needs result 0 together with status 5051;
// result 0 alone gives error 9, and 5052, which is good news for a validation, gives error 23
// here.
TEST_F(CenterProfileTest, LinkAnswers) {
  const std::string failed = std::string("link failed ") + kHandle + " ";
  const std::vector<LinkCase> cases = {
      {"linked", 0, 5051, std::string("linked ") + kHandle, true},
      {"not vetted", 0, 5052, failed + "23", false},
      {"invalid e-mail is 23 for a link", 0, 5036, failed + "23", false},
      {"in use", 0, 5038, failed + "26", false},
      {"in use elsewhere", 0, 5055, failed + "26", false},
      {"result 0 without a vetting status is no proof", 0, std::nullopt, failed + "9", false},
      {"any other result", 5032, std::nullopt, failed + "9", false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    listener_->events.clear();
    Registration r = authenticated();
    // The handle is a candidate before the request, so the check after the answer shows whether
    // the answer left it there or took it away.
    r->addCandidateEmail(kHandle);
    center_->linkHandleVettingTokenForRegistration(kHandle, hvx::SensitiveString("c0ffee"), r);
    auto requests = sent<HVXProfileLinkHandleMessage>();
    ASSERT_FALSE(requests.empty());
    ASSERT_TRUE(requests.back()->authenticationData());
    // A missing key gives a null pointer, and a value of another type gives no string, so both are
    // checked before the token is read.
    const hvx::Value* token = requests.back()->authenticationData()->find("vetting-token");
    ASSERT_TRUE(token && token->stringValue());
    EXPECT_EQ(*token->stringValue(), "c0ffee");
    answerLast(c.resultCode, vetting(c.vettingStatus));
    EXPECT_THAT(listener_->events, ElementsAre(c.event));
    // Turns "some candidate is left" into a bool to match the row: true for the linked row, false
    // for the failures, which drop the handle.
    EXPECT_EQ(!candidates(r).empty(), c.candidate);
    // A successful link adds the handle to the vetted addresses as well as leaving it among the
    // candidates.
    if (c.candidate) {
      EXPECT_THAT(r->vettedEmails().value_or(std::vector<std::string>()), ElementsAre(kHandle));
    }
  }
}

TEST_F(CenterProfileTest, Link5000ParksTheSameTokenAgain) {
  passwords_->supportsTokens = true;
  Registration r = authenticated();
  center_->linkHandleVettingTokenForRegistration(kHandle, hvx::SensitiveString("c0ffee"), r);
  answerLast(5000);
  EXPECT_THAT(listener_->events, IsEmpty());
  // Links wait in their own queue, apart from the validations, which use kValidationQueue.
  const auto waiting = center_->_queueForKey(Center::kConfirmQueue);
  ASSERT_EQ(waiting.size(), 1u);
  // The cast also proves that the parked message is a link request and not some other kind.
  auto again = std::dynamic_pointer_cast<HVXProfileLinkHandleMessage>(waiting[0]);
  ASSERT_TRUE(again && again->authenticationData());
  const hvx::Value* token = again->authenticationData()->find("vetting-token");
  ASSERT_TRUE(token && token->stringValue());
  // The caller hands the token over once, so the repeat has to carry it along. Without it the
  // parked link would have no proof of vetting to show.
  EXPECT_EQ(*token->stringValue(), "c0ffee");
}

// With no token the authentication data is still present but empty. The key is left out rather
// than sent with an empty value.
TEST_F(CenterProfileTest, ALinkWithoutTokenLeavesTheKeyOut) {
  Registration r = authenticated();
  center_->linkHandleVettingTokenForRegistration(kHandle, std::nullopt, r);
  auto requests = sent<HVXProfileLinkHandleMessage>();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0]->authenticationData());
  EXPECT_TRUE(requests[0]->authenticationData()->empty());
}

TEST_F(CenterProfileTest, TheWatchersTokenLinksTheHandle) {
  Registration r = authenticated();
  ASSERT_EQ(watcher_->listeners.size(), 1u);
  // The watcher's listener entry has to be locked before use, and a null result would mean that
  // the listener is already gone.
  auto listener = watcher_->listeners[0].lock();
  ASSERT_TRUE(listener);
  // Plays the watcher finding a token in a mail. The center turns this callback into a link
  // request without the caller asking for one.
  listener->centerFoundEmailVettingTokenForRegistrationInfo(*watcher_, kHandle, hvx::SensitiveString("beef"), r);
  auto requests = sent<HVXProfileLinkHandleMessage>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->URI(), std::string("mailto:") + kHandle);
  // The token may travel in the request but must not turn up in the log.
  EXPECT_FALSE(log_->containsText("beef"));
}

// Shared by the region validation and the default context tests. The response is given without its
// status, which answerLast adds.
struct RegionCase {
  const char* name;
  int64_t resultCode;
  hvx::ValueDictionary response;
  std::vector<std::string> events;
};

// A successful validation reports "verified" although these responses carry no "validated" flag.
// The codes 5059 to 5062 all end as error 28, and 5099 as error 9.
TEST_F(CenterProfileTest, RegionValidationAnswers) {
  // Used by the first row. The second row leaves out "region-id" and reports '' instead of falling
  // back to the R:FR that was asked for.
  const hvx::ValueDictionary region{{"region-id", hvx::Value("R:FR")},
                                    {"base-phone-number", hvx::Value("+33100000000")}};
  const std::vector<RegionCase> cases = {
      {"validated", 0, region, {"region ok 'R:FR' +33100000000 verified"}},
      {"no region ID: an empty string", 0, {{"base-phone-number", hvx::Value("+33100000000")}},
       {"region ok '' +33100000000 verified"}},
      {"too short", 5059, {}, {"region failed 28"}},
      {"too long", 5060, {}, {"region failed 28"}},
      {"bad country code", 5061, {}, {"region failed 28"}},
      {"malformed", 5062, {}, {"region failed 28"}},
      {"any other result", 5099, {}, {"region failed 9"}},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    listener_->events.clear();
    Registration r = authenticated();
    center_->validateRegionPhoneNumberForRegistration("R:FR", "+33100000000", r);
    auto requests = sent<HVXProfileValidateInvitationContext>();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()->regionID(), "R:FR");
    answerLast(c.resultCode, c.response);
    EXPECT_EQ(listener_->events, c.events);
    // The base number is checked for successes alone; the table makes no statement about it after
    // a failure.
    if (c.resultCode == 0) {
      EXPECT_EQ(r->regionBasePhoneNumber(), "+33100000000");
    }
  }
}

// Differs from validating and linking a handle: the credentials are renewed in the same way, but
// the request is neither parked nor sent again.
TEST_F(CenterProfileTest, Region5000RenewsCredentialsWithoutAnEventOrARepeat) {
  passwords_->supportsTokens = true;
  Registration r = authenticated();
  center_->validateRegionPhoneNumberForRegistration("R:FR", "+33100000000", r);
  answerLast(5000);
  EXPECT_THAT(listener_->events, IsEmpty());
  EXPECT_FALSE(tokenOf(r));
  EXPECT_EQ(sent<HVXProfileValidateInvitationContext>().size(), 1u);
  // Together with the single sent message this shows that the request is dropped and not merely
  // delayed.
  EXPECT_TRUE(center_->_queueForKey(Center::kProfileValidationQueue).empty());
  EXPECT_FALSE(passwords_->calls.empty());
}

// The initial-region event closes every row, after the region event when there is one. Failures
// are not reported as "region failed", so a listener learns of them only by the missing region
// event.
TEST_F(CenterProfileTest, DefaultContextAnswers) {
  const std::vector<RegionCase> cases = {
      {"the server's validated flag", 0,
       {{"region-id", hvx::Value("R:US")}, {"base-phone-number", hvx::Value("+15555550100")},
        {"validated", hvx::Value(int64_t{0})}},
       {"region ok 'R:US' +15555550100 unverified", "initial region"}},
      {"5000: only the initial-region event", 5000, {}, {"initial region"}},
      {"a failure: only the initial-region event", 5099, {}, {"initial region"}},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    listener_->events.clear();
    Registration r = authenticated();
    center_->queryInitialInvitationContextForRegistration(r);
    ASSERT_FALSE(sent<HVXProfileGetDefaultInvitationContext>().empty());
    answerLast(c.resultCode, c.response);
    EXPECT_EQ(listener_->events, c.events);
    // Holds in both directions: 5000 drops the token, while the success and the 5099 failure leave
    // it in place.
    EXPECT_EQ(!tokenOf(r), c.resultCode == 5000);
  }
  // Even the 5000 row starts no authentication. The token is gone, but nothing renews it at this
  // point.
  EXPECT_TRUE(center_->authenticatingRegistrations().empty());
}

// The failure row shows that 5036 gets no error number of its own here: it is 9, where a
// validation reports 25 and a link 23.
TEST_F(CenterProfileTest, UnlinkAnswers) {
  for (const int64_t code : {int64_t{0}, int64_t{5036}}) {
    SCOPED_TRACE(code);
    listener_->events.clear();
    Registration r = authenticated();
    r->addCandidateEmail(kHandle);
    // Two handles, so that a success can be seen to remove the unlinked one and keep the other:
    // one is left after code 0, both after 5036.
    r->setUris(std::vector<std::string>{std::string("mailto:") + kHandle, "mailto:kept@example.org"});
    center_->unlinkHandleForRegistration(kHandle, r);
    ASSERT_FALSE(sent<HVXProfileUnlinkHandleMessage>().empty());
    answerLast(code);
    EXPECT_THAT(listener_->events,
                ElementsAre(code == 0 ? std::string("unlinked ") + kHandle
                                      : std::string("unlink failed ") + kHandle + " 9"));
    // The candidate entry is gone whatever the answer was, unlike the URI list.
    EXPECT_TRUE(candidates(r).empty());
    EXPECT_EQ(r->uris()->size(), code == 0 ? 1u : 2u);
  }
}

// The sentinel alias is confirmed on the spot, and its event reaches the listener even for a
// disabled record, whose authentication events are otherwise held back.
TEST_F(CenterProfileTest, TheSentinelIsConfirmedWithoutARequestEvenWhenDisabled) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    listener_->events.clear();
    Registration r = authenticated();
    r->setIsDisabled(disabled);
    // The upper-case spelling is recognised too, and the event repeats it as the caller gave it.
    const std::string sentinel = hvx::asciiUppercase(std::string(kHVXServiceDefaultsSentinelAlias));
    center_->validateEmailForRegistration(sentinel, r);
    EXPECT_THAT(listener_->events, ElementsAre("linked " + sentinel));
    EXPECT_FALSE(candidates(r).empty());
    // The alias becomes a candidate but not a vetted address, in contrast to a handle confirmed by
    // a link answer.
    EXPECT_FALSE(r->vettedEmails());
  }
  // Checked after both rounds: neither the enabled nor the disabled record caused a request or a
  // metric.
  EXPECT_TRUE(delivery_->sentMessages().empty());
  EXPECT_TRUE(metrics_->submitted().empty());
}

TEST_F(CenterProfileTest, RemovingAnEmail) {
  Registration withToken = authenticated();
  withToken->addCandidateEmail(kHandle);
  withToken->setUris(std::vector<std::string>{kHandle});
  // The two calls differ in letter case, and each raises its event although the handle was listed
  // once. Nothing is sent for them; the record is changed locally and the listener is told that a
  // registration is needed.
  center_->removeEmailForRegistration("New@Example.org", withToken);
  center_->removeEmailForRegistration(kHandle, withToken);
  EXPECT_TRUE(candidates(withToken).empty());
  EXPECT_TRUE(withToken->uris()->empty());
  EXPECT_THAT(listener_->events, ElementsAre("registration required", "registration required"));
  EXPECT_TRUE(passwords_->calls.empty());

  listener_->events.clear();
  // Made without a stored token. The removal then starts an authentication instead of raising the
  // event, so the listener stays silent for now.
  Registration withoutToken = make({.email = "other@example.com"});
  center_->removeEmailForRegistration(kHandle, withoutToken);
  EXPECT_THAT(listener_->events, IsEmpty());
  EXPECT_TRUE(center_->_registrationIsAuthenticating(withoutToken));
  EXPECT_TRUE(delivery_->sentMessages().empty());
}

TEST_F(CenterProfileTest, ARequestWaitsForItsRecordsAuthentication) {
  // The token is stored but the profile ID is missing: the stored-token answer brings it.
  Registration r = make({.profileID = std::nullopt, .storedToken = "0a0b0c0d"});
  center_->validateEmailForRegistration(kHandle, r);
  // A stored token alone is not enough to send: without a profile ID the request is parked and an
  // authentication is started.
  EXPECT_TRUE(delivery_->sentMessages().empty());
  EXPECT_EQ(center_->_queueForKey(Center::kValidationQueue).size(), 1u);
  EXPECT_TRUE(center_->_registrationIsAuthenticating(r));
  StoredTokenAnswer answer;
  answer.username = "someone@example.com";
  answer.profileID = "D:3003";
  answer.token = hvx::SensitiveString("0a0b0c0d");
  // Ends the authentication as a success, which in turn serves the waiting queues.
  ASSERT_TRUE(passwords_->answerTokenFetch(answer));
  engine_.runReady();
  auto requests = sent<HVXProfileValidateHandleMessage>();
  ASSERT_EQ(requests.size(), 1u);
  // The ID comes from the answer, so credentials are filled in when the request leaves the queue
  // and not when it is parked.
  EXPECT_EQ(requests[0]->profileID(), "D:3003");
  EXPECT_TRUE(center_->_queueForKey(Center::kValidationQueue).empty());
}

// A success serves the waiting requests of all records, so each request has to be judged by its
// own record's credentials. Here the second record has a profile ID but no token, and its unlink
// stays queued.
TEST_F(CenterProfileTest, AnotherRecordsSuccessLeavesAnUnauthenticatedRecordsRequestWaiting) {
  Registration first = make({.profileID = std::nullopt, .storedToken = "0a0b0c0d"});
  Registration second = make({.email = "other@example.com", .profileID = "D:1002"});
  center_->validateEmailForRegistration(kHandle, first);
  center_->unlinkHandleForRegistration("old@example.org", second);
  StoredTokenAnswer answer;
  answer.username = "someone@example.com";
  answer.profileID = "D:3003";
  answer.token = hvx::SensitiveString("0a0b0c0d");
  ASSERT_TRUE(passwords_->answerTokenFetch(answer));
  engine_.runReady();
  // The first record's request went out; the second's would only earn a 5000.
  EXPECT_EQ(sent<HVXProfileValidateHandleMessage>().size(), 1u);
  EXPECT_TRUE(sent<HVXProfileUnlinkHandleMessage>().empty());
  EXPECT_EQ(center_->_queueForKey(Center::kUnlinkQueue).size(), 1u);
  // Cancelling the second record drops it.
  center_->cancelActionsForRegistrationInfo(second);
  EXPECT_TRUE(center_->_queueForKey(Center::kUnlinkQueue).empty());
}

TEST_F(CenterProfileTest, MetricsOfTheProfileEvents) {
  Registration r = authenticated();
  center_->validateEmailForRegistration(kHandle, r);
  answerLast(0, vetting(5052));
  center_->linkHandleVettingTokenForRegistration(kHandle, hvx::SensitiveString("c0ffee"), r);
  answerLast(0, vetting(5038));
  // One metric for each answered request, whether it succeeded (5052 for the validation) or failed
  // (5038 for the link).
  EXPECT_EQ(metrics_->submitted().size(), 2u);
}

}  // namespace
}  // namespace authentication_test
