// Starting an authentication, the stored token, the renewed token and the stored password or
// the prompt, up to the request that goes out or the event that ends it.
#include <string>
#include <vector>

#include "tests/HVXAgent/authentication/CenterFixture.h"

namespace authentication_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Follows an authentication from its start to the request that goes out or the event that ends it.
// The tests script the password manager's answers in the order the center asks for them: stored
// token, then either a renewed token or a stored password, and finally the prompt. Which branch is
// taken depends on supportsTokens, which replaces the password fallback by a renewal. The two
// builder functions make those answers, and table tests run one answer per row on a new record.
// Since center and fakes are shared by the rows, what a row leaves pending is cancelled or cleared
// before the next.
StoredTokenAnswer storedToken(std::optional<std::string> username, std::optional<std::string> profileID,
                              std::optional<std::string> token, std::optional<int64_t> status = std::nullopt) {
  StoredTokenAnswer answer;
  answer.username = std::move(username);
  answer.profileID = std::move(profileID);
  if (token) answer.token = hvx::SensitiveString(*token);
  answer.status = status;
  answer.info = hvx::ValueDictionary{{"reason", hvx::Value("scripted")}};
  return answer;
}

TEST_F(CenterTest, AnEmptyLoginFailsWithError16AndStatusMinusOne) {
  // A missing login and an empty one must behave alike, so both go through the same checks.
  for (const std::optional<std::string>& login : {std::optional<std::string>(), std::optional<std::string>("")}) {
    listener_->events.clear();
    // Starts at status 2, so the -1 below is a real change and not the value it began with.
    Registration r = make({.email = login, .status = 2});
    EXPECT_FALSE(center_->authenticateRegistration(r));
    EXPECT_THAT(listener_->events, ElementsAre("failed 16"));
    EXPECT_EQ(r->registrationStatus(), -1);
    EXPECT_FALSE(center_->_registrationIsAuthenticating(r));
  }
  // The login is checked before the password manager is asked for anything.
  EXPECT_THAT(passwords_->calls, IsEmpty());
}

TEST_F(CenterTest, StartingRaisesTheStatusAndQueuesTheRecordOnce) {
  Registration r = make({.status = 3});
  EXPECT_TRUE(center_->authenticateRegistration(r));
  // Raised from 3 to 4. The record with status 7 further down shows that a higher value is never
  // lowered to 4.
  EXPECT_EQ(r->registrationStatus(), 4);
  EXPECT_TRUE(center_->_registrationIsAuthenticating(r));
  // A second call while authenticating asks for nothing more and still says YES.
  EXPECT_TRUE(center_->authenticateRegistration(r));
  // One fetch for two calls. The login is asked for in lower case although the record keeps its
  // own spelling.
  EXPECT_THAT(passwords_->calls, ElementsAre("fetchAuthToken D:1001 someone@example.com Qalmo"));
  EXPECT_EQ(center_->authenticatingRegistrations().size(), 1u);
  // A record further on keeps its status.
  Registration later = make({.email = "other@example.com", .profileID = "D:7", .status = 7});
  EXPECT_TRUE(center_->authenticateRegistration(later));
  EXPECT_EQ(later->registrationStatus(), 7);
}

// What a stored-token answer does on the path without token requests (a fallback to the
// password exists).
struct StoredTokenCase {
  const char* name;
  int64_t type;
  StoredTokenAnswer answer;
  std::vector<std::string> events;
  std::vector<std::string> laterCalls;  // the calls after the token fetch
  std::optional<std::string> profileIDAfter;
};

// Event and follow-up call are independent of each other. With status 5103 the listener hears
// "failed 34" and the password is fetched all the same. An ID from the answer is adopted only
// along with a token: the "no token" row offers D:3003, and the record stays at D:1001.
TEST_F(CenterTest, StoredTokenAnswers) {
  const std::vector<StoredTokenCase> cases = {
      {"token and profile ID", 1, storedToken("someone@example.com", "D:3003", "feed"), {"succeeded"}, {}, "D:3003"},
      {"token without profile ID, account record", 1, storedToken("someone@example.com", std::nullopt, "feed"),
       {"succeeded"}, {}, "D:1001"},
      {"token without profile ID, phone record", 0, storedToken("someone@example.com", std::nullopt, "feed"), {},
       {"fetchPassword D:1001 someone@example.com Qalmo"}, "D:1001"},
      {"profile ID with @ is never stored", 1, storedToken("someone@example.com", "someone@example.com", "feed"),
       {"succeeded"}, {}, "D:1001"},
      {"no token", 1, storedToken("someone@example.com", "D:3003", std::nullopt), {},
       {"fetchPassword D:1001 someone@example.com Qalmo"}, "D:1001"},
      {"nothing stored", 1, storedToken(std::nullopt, std::nullopt, std::nullopt), {},
       {"fetchPassword D:1001 someone@example.com Qalmo"}, "D:1001"},
      {"no token, status 5103: the fallback and the failure", 1,
       storedToken("someone@example.com", std::nullopt, std::nullopt, 5103), {"failed 34"},
       {"fetchPassword D:1001 someone@example.com Qalmo"}, "D:1001"},
      {"no token, status 5100", 1, storedToken("someone@example.com", std::nullopt, std::nullopt, 5100),
       {"failed 33"}, {"fetchPassword D:1001 someone@example.com Qalmo"}, "D:1001"},
  };
  for (const StoredTokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    listener_->events.clear();
    passwords_->calls.clear();
    // Type 1 is the account record and type 0 the phone record of the row names. It decides the
    // row with a token but no profile ID: the account record succeeds, the phone record goes on to
    // the password.
    Registration r = make({.type = c.type});
    ASSERT_TRUE(center_->authenticateRegistration(r));
    ASSERT_TRUE(passwords_->answerTokenFetch(c.answer));
    EXPECT_EQ(listener_->events, c.events);
    // Skips the token fetch, which is the first call of the row. The answered fetch above
    // guarantees that there is one to skip.
    std::vector<std::string> later(passwords_->calls.begin() + 1, passwords_->calls.end());
    EXPECT_EQ(later, c.laterCalls);
    EXPECT_EQ(r->profileID(), c.profileIDAfter);
    // A fetched token is the password store's own: the record's token is not written.
    EXPECT_FALSE(tokenOf(r));
    // Rows that fell back to the password are still waiting for it. Cancelling them and dropping
    // their open fetches lets the next row begin with nothing pending.
    center_->cancelActionsForRegistrationInfo(r);
    passwords_->passwordFetches.clear();
  }
  // Belongs to the row whose profile ID contains an @. The log is not cleared between rows, so
  // checking once after the loop is enough.
  EXPECT_TRUE(log_->containsText("About to insert bogus profile ID"));
}

TEST_F(CenterTest, AStoredTokenSetsTheOwnHandle) {
  Registration r = make({});
  center_->authenticateRegistration(r);
  StoredTokenAnswer answer = storedToken("someone@example.com", "D:1001", "feed");
  answer.selfHandle = "mailto:someone@example.com";
  passwords_->answerTokenFetch(answer);
  // The own handle is taken from the stored answer, and the authentication ends there without a
  // password or a request.
  EXPECT_EQ(r->ksHandle(), "mailto:someone@example.com");
  EXPECT_FALSE(center_->_registrationIsAuthenticating(r));
}

// The path with token requests: no fallback, a missing token is renewed.
struct TokenRequestCase {
  const char* name;
  StoredTokenAnswer stored;
  std::optional<RenewedTokenAnswer> renewal;  // answered when the stored answer leads to one
  std::vector<std::string> events;
  std::optional<std::string> tokenAfter;
};

// The profile ID and handle are filled in even for refused or cancelled renewals, so it is the
// token, the flag and the status that decide the outcome.
RenewedTokenAnswer renewed(std::optional<std::string> token, bool cancelled = false,
                           std::optional<int64_t> status = std::nullopt) {
  RenewedTokenAnswer answer;
  answer.profileID = "D:4004";
  answer.selfHandle = "mailto:someone@example.com";
  if (token) answer.token = hvx::SensitiveString(*token);
  answer.cancelled = cancelled;
  answer.status = status;
  return answer;
}

TEST_F(CenterTest, TokenRequestPath) {
  passwords_->supportsTokens = true;
  // Has a user name but no token, the combination that leads to a renewal. With an empty user name
  // the same path ends in error 17 instead.
  const StoredTokenAnswer none = storedToken("someone@example.com", std::nullopt, std::nullopt);
  const std::vector<TokenRequestCase> cases = {
      {"renewed token", none, renewed("beef"), {"succeeded"}, "beef"},
      {"renewal cancelled", none, renewed(std::nullopt, true), {"failed 0"}, std::nullopt},
      {"renewal refused with 5103", none, renewed(std::nullopt, false, 5103), {"failed 34"}, std::nullopt},
      {"renewal refused with 5100", none, renewed(std::nullopt, false, 5100), {"failed 33"}, std::nullopt},
      {"renewal without a token", none, renewed(std::nullopt), {"failed 17"}, std::nullopt},
      {"stored answer with 5103", storedToken("someone@example.com", std::nullopt, std::nullopt, 5103),
       std::nullopt, {"failed 34"}, std::nullopt},
      {"stored answer with 5100", storedToken("someone@example.com", std::nullopt, std::nullopt, 5100),
       std::nullopt, {"failed 33"}, std::nullopt},
      // Nothing else would end these: they fail with error 17 and leave the queue.
      {"stored answer with another status", storedToken("someone@example.com", std::nullopt, std::nullopt, 7),
       std::nullopt, {"failed 17"}, std::nullopt},
      {"stored answer with an empty user name", storedToken("", "D:1001", std::nullopt), std::nullopt, {"failed 17"},
       std::nullopt},
  };
  for (const TokenRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    listener_->events.clear();
    // A token stored by an earlier row would otherwise be found again, since the rows use records
    // with the same default account.
    tokens_->tokens.clear();
    Registration r = make({});
    ASSERT_TRUE(center_->authenticateRegistration(r));
    ASSERT_TRUE(passwords_->answerTokenFetch(c.stored));
    // Rows without a renewal must finish on the stored answer alone. The check for open renewals
    // below would catch one that was asked for anyway.
    if (c.renewal) {
      ASSERT_TRUE(passwords_->answerRenewal(*c.renewal));
    }
    EXPECT_TRUE(passwords_->renewals.empty());
    EXPECT_EQ(listener_->events, c.events);
    EXPECT_EQ(tokenOf(r), c.tokenAfter);
    EXPECT_FALSE(center_->_registrationIsAuthenticating(r));
    // Picks the rows that failed on the stored answer itself. Their event has to pass on the
    // dictionary that storedToken put into the answer, which is where "scripted" comes from.
    if (c.events == std::vector<std::string>{"failed 17"} && !c.renewal) {
      EXPECT_EQ(listener_->infos.back().get<std::string>("reason"), "scripted");
    }
  }
  // The password fallback does not exist on this path, so no row may have asked for one.
  EXPECT_THAT(passwords_->passwordFetches, IsEmpty());
}

TEST_F(CenterTest, ForcingANewTokenRenewsWithTheStrippedLogin) {
  passwords_->supportsTokens = true;
  Registration r = make({.email = "mailto:Someone@Example.com"});
  ASSERT_TRUE(center_->authenticateRegistrationForceNewToken(r, true));
  // A forced renewal skips the stored-token fetch, as this is the only call. The login loses its
  // mailto: prefix and its capitals on the way.
  EXPECT_THAT(passwords_->calls, ElementsAre("requestAuthToken D:1001 someone@example.com Qalmo NO NO"));
  passwords_->answerRenewal(renewed("beef"));
  EXPECT_THAT(listener_->events, ElementsAre("succeeded"));
  // Profile ID and own handle are replaced by those of the renewal; the record began with D:1001.
  EXPECT_EQ(r->profileID(), "D:4004");
  EXPECT_EQ(r->ksHandle(), "mailto:someone@example.com");
}

TEST_F(CenterTest, AStoredPasswordIsSentWithTheLoginAsStored) {
  Registration r = make({});
  center_->authenticateRegistration(r);
  passwords_->answerTokenFetch(storedToken(std::nullopt, std::nullopt, std::nullopt));
  passwords_->answerPasswordFetch({.username = "someone@example.com", .password = hvx::SensitiveString("pw-1")});
  auto requests = authenticateRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The request carries the record's own spelling, while the password manager was asked with the
  // lower-case form.
  EXPECT_EQ(requests[0]->username(), "Someone@Example.com");
  EXPECT_EQ(requests[0]->password()->value(), "pw-1");
  EXPECT_EQ(requests[0]->pushToken(), (hvx::Data{1, 2, 3, 4}));
  EXPECT_TRUE(requests[0]->ksAuthID() && requests[0]->ksAuthID()->starts_with("t:"));
  // Neither profile ID nor token travels with it.
  EXPECT_FALSE(requests[0]->profileID());
  EXPECT_FALSE(requests[0]->authToken());
  // A stored password is used without asking the user.
  EXPECT_THAT(passwords_->prompts, IsEmpty());
}

// The prompt when no password is stored.
struct PromptCase {
  const char* name;
  PasswordPromptAnswer answer;
  size_t requestsSent;
  std::vector<std::string> events;
};

// A missing and an empty password both end as error 17, and a cancelled prompt as error 0. None of
// the three sends a request or leaves the record authenticating.
TEST_F(CenterTest, PromptAnswers) {
  const std::vector<PromptCase> cases = {
      {"answered", {.password = hvx::SensitiveString("typed"), .info = {}, .cancelled = false}, 1, {}},
      {"cancelled", {.password = std::nullopt, .info = {}, .cancelled = true}, 0, {"failed 0"}},
      {"no password", {.password = std::nullopt, .info = {{"why", hvx::Value("empty")}}, .cancelled = false}, 0,
       {"failed 17"}},
      {"empty password", {.password = hvx::SensitiveString(""), .info = {}, .cancelled = false}, 0, {"failed 17"}},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    listener_->events.clear();
    passwords_->calls.clear();
    // Sent requests pile up over the rows, so each row is measured by the difference to this
    // count.
    const size_t before = authenticateRequests().size();
    Registration r = make({.email = "mailto:Someone@Example.com"});
    center_->authenticateRegistration(r);
    passwords_->answerTokenFetch(storedToken(std::nullopt, std::nullopt, std::nullopt));
    // Nothing stored names no user: the prompt names the record's login.
    passwords_->answerPasswordFetch({});
    ASSERT_EQ(passwords_->calls.back(), "requestPassword someone@example.com Qalmo NO NO YES");
    passwords_->answerPrompt(c.answer);
    EXPECT_EQ(authenticateRequests().size() - before, c.requestsSent);
    EXPECT_EQ(listener_->events, c.events);
    if (c.requestsSent) {
      EXPECT_EQ(authenticateRequests().back()->password()->value(), "typed");
      // The request is out but unanswered, so the record is still authenticating. The cancel at
      // the end of the loop takes it out.
      EXPECT_TRUE(center_->_registrationIsAuthenticating(r));
    } else {
      EXPECT_FALSE(center_->_registrationIsAuthenticating(r));
    }
    center_->cancelActionsForRegistrationInfo(r);
  }
  // A typed password is never stored anywhere.
  for (const std::string& call : passwords_->calls) EXPECT_FALSE(call.starts_with("setPassword"));
  EXPECT_THAT(tokens_->tokens, IsEmpty());
}

// Two names are known by themselves, "Calling" shares the name Pellux, and whatever else the table
// tries, including an empty or absent type, falls back to Nimbro.
TEST_F(CenterTest, ThePromptNamesTheServiceByItsDisplayName) {
  struct Row {
    std::string serviceType;
    std::string displayName;
  };
  for (const Row& row : std::vector<Row>{{"Qalmo", "Qalmo"},
                                         {"Pellux", "Pellux"},
                                         {"Calling", "Pellux"},
                                         {"com.vexlo.private.ferrix.test", "Nimbro"},
                                         {"", "Nimbro"}}) {
    EXPECT_EQ(Center::_displayStringForHVXRegistrationServiceType(row.serviceType),
              row.displayName)
        << row.serviceType;
  }
  EXPECT_EQ(Center::_displayStringForHVXRegistrationServiceType(std::nullopt), "Nimbro");
}

TEST_F(CenterTest, SendingWithoutARecordTellsNoOne) {
  // Returns true even without a record, so the return value does not tell whether anything was
  // sent. With no record to report on, the log line is the only trace.
  EXPECT_TRUE(center_->reallySendAuthenticationPassword(nullptr, hvx::SensitiveString("pw")));
  EXPECT_TRUE(center_->reallySendAuthenticationPassword(nullptr, std::nullopt));
  EXPECT_THAT(listener_->events, IsEmpty());
  EXPECT_THAT(delivery_->sentMessages(), IsEmpty());
  EXPECT_TRUE(log_->containsText("Missing registration info"));
  // With a record, an empty password fails it without sending.
  Registration r = make({});
  // An empty password is turned down before a message is built, with the same error 17 as an empty
  // answer from the prompt.
  EXPECT_TRUE(center_->reallySendAuthenticationPassword(r, hvx::SensitiveString("")));
  EXPECT_THAT(listener_->events, ElementsAre("failed 17"));
  EXPECT_THAT(delivery_->sentMessages(), IsEmpty());
}

}  // namespace
}  // namespace authentication_test
