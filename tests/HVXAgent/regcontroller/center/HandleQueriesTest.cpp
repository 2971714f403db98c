// The get-handles query on the recording delivery: one request per user ID, its answer shared
// by every record and block that waited, the answer table, and the records it cannot send for.

#include <any>

#include "HVXAgent/registration/api/messages/HVXProfileGetHandlesMessage.h"
#include "platform/delivery/URLLoadingError.h"
#include "tests/HVXAgent/regcontroller/center/CenterFixture.h"

namespace center_test {
namespace {

// The e-mail information each success gave, by record guid.
class EmailInfoListener final : public HVXVexloHVXRegistrationCenterListener {
 public:
  // Stores the info of a success under the record's guid; a later success for the same record
  // replaces the earlier one.
  void centerSucceededCurrentEmailsRequestEmailInfo(HVXVexloHVXRegistrationCenter&, const Registration& r,
                                                    const hvx::Value::Array& info) override {
    emailInfo[r->guid()] = info;
  }
  std::map<std::string, hvx::Value::Array> emailInfo;
};

// One block call as "<guid> <result code> <succeeded>".
struct BlockCalls {
  // Calls in the order the center made them, so a test can check both the order and that no block
  // ran twice.
  std::vector<std::string> calls;
  // The block keeps a pointer to this struct, so the struct must stay in place for as long as the
  // center may still call a block it was given.
  HVXVexloHVXRegistrationCenter::ValidatedEmailsCompletion block() {
    // The record can be null: a query for a null record calls its block with that null, which is
    // written as "null 1 NO".
    return [this](const Registration& r, int64_t code, bool succeeded, const hvx::Value&) {
      calls.push_back((r ? r->guid() : std::string("null")) + " " + std::to_string(code) + " " +
                      (succeeded ? "YES" : "NO"));
    };
  }
};

// Runs get-handles queries against a center whose delivery records requests instead of sending
// them. A test asks through `center_`, picks the recorded request out of `queries()`, and feeds it
// a response with `answer()`, which also runs the engine so that the callbacks have come by the
// time it returns. The outcome is then read from the blocks, the listeners, the record itself and
// the journal shared with the scripted ID center.
class HandleQueriesTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(idCenter_);
    // The scripted ID center is installed before the center is made, so no part of the center's
    // life runs without it.
    makeCenter();
    center_->addListener(emails_);
  }

  // An account record with a certificate under a shared user ID.
  Registration certified(const std::string& mainID, const std::string& userID = "D:100") {
    Registration r = account(mainID);
    r->setHvxUserID(userID);
    // The certificate is filed under the user ID, not the record, so two records made with the
    // default "D:100" share one certificate.
    keychain_->certs[userID] = hvx::Data{7, 7};
    return r;
  }

  // Keeps the order of sending and includes requests already answered, so the second query of a
  // test is `queries()[1]` even after the first is finished.
  std::vector<std::shared_ptr<HVXProfileGetHandlesMessage>> queries() const {
    std::vector<std::shared_ptr<HVXProfileGetHandlesMessage>> found;
    for (const auto& m : delivery_->sentMessages()) {
      if (auto query = std::dynamic_pointer_cast<HVXProfileGetHandlesMessage>(m)) found.push_back(query);
    }
    return found;
  }

  // Builds the response body and delivers it. `answer(query, 5000)` gives a status of 5000 with an
  // empty handle list and no self-handle key.
  void answer(const std::shared_ptr<HVXProfileGetHandlesMessage>& query, int64_t code, hvx::Value::Array handles = {},
              std::optional<std::string> selfHandle = std::nullopt) {
    hvx::ValueDictionary response{{"status", code}, {"handles", hvx::Value(std::move(handles))}};
    if (selfHandle) response.set("self-handle", hvx::ValueDictionary{{"uri", *selfHandle}});
    // A fatal failure here leaves this helper but not the calling test, whose later expectations
    // still run.
    ASSERT_TRUE(delivery_->respondToMessage(query, response));
    // The callbacks run from the engine, so without this step the blocks and listeners would not
    // have been called yet.
    engine_.runReady();
  }

  // One entry of the answer's handle list; the URI keeps its "mailto:" or "tel:" scheme, which the
  // center strips.
  static hvx::Value handle(const std::string& uri, int64_t status, const std::string& device = "Phone") {
    return hvx::Value(hvx::ValueDictionary{{"uri", uri}, {"status", status}, {"device-name", device}});
  }

  // Must be declared before `idCenter_`, whose initializer uses it: members are initialized in the
  // order of declaration.
  regcontroller_test::Journal journal_;
  std::shared_ptr<regcontroller_test::ScriptedIDCenter> idCenter_ =
      std::make_shared<regcontroller_test::ScriptedIDCenter>(journal_);
  std::shared_ptr<EmailInfoListener> emails_ = std::make_shared<EmailInfoListener>();
  BlockCalls blocks_;
};

// The second record has the same user ID, so its query joins the request already in flight. Its
// prompt flag of true has no effect: the shared request keeps the first query's false.
TEST_F(HandleQueriesTest, TwoRecordsOfOneUserShareOneRequestAndTheFirstQuerysPromptFlag) {
  Registration first = certified("a@example.com");
  Registration second = certified("b@example.com");
  EXPECT_TRUE(center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(first, false,
                                                                                             blocks_.block()));
  // The result is true although no second request goes out: it tells that the query was accepted,
  // not that it sent something.
  EXPECT_TRUE(center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(second, true,
                                                                                             blocks_.block()));
  ASSERT_EQ(queries().size(), 1u);
  ASSERT_TRUE(center_->currentGetHandlesRegistrations());
  // The waiting records are kept by user ID, in the order in which they asked.
  EXPECT_EQ(center_->currentGetHandlesRegistrations()->at("D:100"), (std::vector<Registration>{first, second}));

  // 5000 with the first query's "no prompt": both records fail, nobody asks for a password.
  answer(queries()[0], 5000);
  // YES beside 5000 means that an answer arrived, not that the query succeeded; a delivery error
  // gives NO.
  EXPECT_EQ(blocks_.calls, (std::vector<std::string>{first->guid() + " 5000 YES", second->guid() + " 5000 YES"}));
  EXPECT_EQ(listener_->events,
            (std::vector<std::string>{"emailsFailed 20 " + first->guid(), "emailsFailed 20 " + second->guid()}));
  // Had the second query's flag counted, the journal would hold a request for a new token.
  EXPECT_TRUE(journal_.calls.empty());
  EXPECT_FALSE(first->authenticationToken()) << "the 5000 answer discards the token";
  // Once nobody waits, the table is absent altogether rather than present and empty.
  EXPECT_FALSE(center_->currentGetHandlesRegistrations());
  EXPECT_EQ(center_->pendingGetHandlesBlockCount(), 0u);
}

// The request carries the push token, user ID and certificate that belong to the record, and the
// record itself travels in the user info.
TEST_F(HandleQueriesTest, TheRequestIsSignedForTheRecordsUser) {
  Registration r = certified("a@example.com");
  r->setPushToken(hvx::Data{1, 2});
  // An empty block is allowed; the query goes out all the same.
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(r, false, {});
  ASSERT_EQ(queries().size(), 1u);
  const auto query = queries()[0];
  EXPECT_EQ(query->pushToken(), (hvx::Data{1, 2}));
  ASSERT_EQ(query->authUsers().size(), 1u);
  EXPECT_EQ(query->authUsers()[0].userID, "D:100");
  EXPECT_EQ(query->authUsers()[0].certificate, (hvx::Data{7, 7}));
  ASSERT_TRUE(query->userInfo());
  // `any_cast` throws unless the stored type is exactly `Registration`, so this checks the type as
  // well as the record.
  EXPECT_EQ(std::any_cast<Registration>(query->userInfo()->at("info")), r);
  // No push identity is set up here; that is logged but does not hold the request back.
  EXPECT_TRUE(logged("  Missing push identity"));
}

// Five entries go in, and two addresses and three info entries come out. The entry with 5052 and
// the bare string are dropped, while the one with status 5051 but no URI yields an empty info
// entry and no address.
TEST_F(HandleQueriesTest, OnlyEntriesWithStatus5051AreTaken) {
  Registration r = certified("a@example.com");
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(r, true, blocks_.block());
  answer(queries()[0], 0,
         {handle("mailto:a@example.com", 5051, "Kitchen"), handle("mailto:b@example.com", 5052),
          hvx::Value(hvx::ValueDictionary{{"status", int64_t{5051}}}), hvx::Value("mailto:c@example.com"),
          handle("tel:+15550100", 5051)},
         "mailto:a@example.com");
  // The "mailto:" and "tel:" schemes are removed and the order of the answer is kept.
  EXPECT_EQ(r->vettedEmails(), (std::vector<std::string>{"a@example.com", "+15550100"}));
  // The self-handle, unlike the vetted addresses, keeps its scheme.
  EXPECT_EQ(r->ksHandle(), std::string("mailto:a@example.com"));
  // An info entry holds just the URI and the device name; the status is not passed on.
  const hvx::Value::Array expected{
      hvx::Value(hvx::ValueDictionary{{"uri", "a@example.com"}, {"device-name", "Kitchen"}}),
      hvx::Value(hvx::ValueDictionary{}),
      hvx::Value(hvx::ValueDictionary{{"uri", "+15550100"}, {"device-name", "Phone"}})};
  // If no success was reported, `operator[]` inserts an empty array and the comparison fails
  // instead of crashing.
  EXPECT_EQ(hvx::Value(emails_->emailInfo[r->guid()]), hvx::Value(expected));
  EXPECT_EQ(blocks_.calls, std::vector<std::string>{r->guid() + " 0 YES"});

  // An answer with no handle taken leaves an empty list, not none.
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(r, true, {});
  answer(queries()[1], 0, {handle("mailto:b@example.com", 5052)});
  // The two addresses of the first answer are replaced, not added to.
  EXPECT_EQ(r->vettedEmails(), std::vector<std::string>{});
}

// Such a query returns false and calls its block with code 1 and NO before it returns; the engine
// is never run in this test.
TEST_F(HandleQueriesTest, ARecordThatCannotBeQueriedIsAnsweredAtOnceWithOne) {
  // The certificate is found under the record's user ID: without either there is none.
  Registration noCert = account("a@example.com");
  noCert->setHvxUserID("D:999");
  Registration noUser = account("b@example.com");
  EXPECT_FALSE(center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(noCert, true,
                                                                                              blocks_.block()));
  EXPECT_FALSE(center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(noUser, true,
                                                                                              blocks_.block()));
  EXPECT_FALSE(center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(nullptr, true,
                                                                                              blocks_.block()));
  // With no block there is nobody to tell, so four refused queries leave three calls below.
  EXPECT_FALSE(center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(noCert, true, {}));
  EXPECT_EQ(blocks_.calls, (std::vector<std::string>{noCert->guid() + " 1 NO", noUser->guid() + " 1 NO", "null 1 NO"}));
  EXPECT_TRUE(queries().empty());
  EXPECT_FALSE(center_->currentGetHandlesRegistrations());
  EXPECT_TRUE(logged("  => Ignoring query, we have no auth cert"));
}

// The same 5000 as in the shared-request test, but with the prompt allowed: the center goes for a
// new token instead of reporting error 20.
TEST_F(HandleQueriesTest, A5000AnswerWithThePromptAllowedAsksForANewTokenAndReportsNothing) {
  Registration r = certified("a@example.com");
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(r, true, blocks_.block());
  answer(queries()[0], 5000);
  EXPECT_EQ(journal_.calls, std::vector<std::string>{"id.authenticateRegistration(newToken)"});
  EXPECT_TRUE(listener_->events.empty());
  // The block is not held back until the new token arrives; it gets the 5000 at once.
  EXPECT_EQ(blocks_.calls, std::vector<std::string>{r->guid() + " 5000 YES"});
  EXPECT_FALSE(passwords_->tokens.count("D:100"));
}

// Both ways of failing reach the listener as error 9, but the block can tell them apart: 5003
// comes with YES because an answer arrived, the delivery error with the no-result code and NO.
TEST_F(HandleQueriesTest, OtherCodesAndDeliveryErrorsFailWithServerError) {
  Registration r = certified("a@example.com");
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(r, true, blocks_.block());
  answer(queries()[0], 5003);
  // The first query is finished, so this one sends a request of its own, found at index 1.
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(r, true, blocks_.block());
  ASSERT_TRUE(delivery_->failMessage(queries()[1], HVXError(std::string(kHVXURLLoadingErrorDomain), -1001)));
  engine_.runReady();
  EXPECT_EQ(blocks_.calls, (std::vector<std::string>{r->guid() + " 5003 YES", r->guid() + " " +
                                                          std::to_string(kPXMessageDeliveryNoResultCode) + " NO"}));
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"emailsFailed 9 " + r->guid(), "emailsFailed 9 " + r->guid()}));
  EXPECT_FALSE(r->vettedEmails()) << "only a success sets the vetted e-mails";
}

// The center must forget the answered request before it calls the blocks. Otherwise the query made
// inside the block would join the finished request, and the count of requests would stay at 1.
TEST_F(HandleQueriesTest, ABlockThatAsksAgainSendsAFreshRequest) {
  Registration r = certified("a@example.com");
  int answered = 0;
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(
      r, true, [&](const Registration& again, int64_t, bool, const hvx::Value&) {
        ++answered;
        EXPECT_TRUE(center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(again, true, {}));
      });
  answer(queries()[0], 0);
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(queries().size(), 2u);
  // Two queries of the same record before the answer: both blocks, once each.
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(r, true, blocks_.block());
  // The nested query's request is still open, so the query above joined it, and this one answer
  // serves both.
  answer(queries()[1], 0);
  EXPECT_EQ(blocks_.calls, std::vector<std::string>{r->guid() + " 0 YES"});
  EXPECT_EQ(center_->pendingGetHandlesBlockCount(), 0u);
  // The first block belonged to the first answer and must not run again with the second.
  EXPECT_EQ(answered, 1);
}

// Being disabled silences the listener only: the request is sent, the addresses are stored and the
// block is called.
TEST_F(HandleQueriesTest, ADisabledRecordIsUpdatedButNotReported) {
  Registration r = certified("a@example.com");
  r->setIsDisabled(true);
  center_->queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(r, true, blocks_.block());
  answer(queries()[0], 0, {handle("mailto:a@example.com", 5051)});
  EXPECT_EQ(r->vettedEmails(), std::vector<std::string>{"a@example.com"});
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_EQ(blocks_.calls.size(), 1u);
}

}  // namespace
}  // namespace center_test
