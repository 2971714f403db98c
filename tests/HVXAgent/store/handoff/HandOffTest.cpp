// The store's answer to an outgoing message: which calls the client gets in which order, where
// the message goes, and when its stored copy leaves the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HandOffFixture.h"

namespace handoff_test {
namespace {

using hvx::store::HandOff;

TEST(HandOffBulkTest, PriorityAndAdHocTypeDecide) {
  struct Case {
    int64_t priority;
    uint32_t adHocType;
    bool bulkable;
  };
  // Both conditions must hold. {300, 0} fails on its priority and {200, 2} on its type, while
  // {100, 1} and {200, 0} pass both; {300, 1} shows that a good type does not make up for priority
  // 300.
  const std::vector<Case> cases = {
      {300, 0, false}, {200, 2, false}, {100, 5, false}, {100, 1, true}, {200, 0, true}, {300, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandOff::_canBulkMessageWithPriorityAdHocServiceType(c.priority, c.adHocType), c.bulkable)
        << c.priority << "/" << c.adHocType;
  }
}

class HandOffTest : public HandOffFixture {};

TEST_F(HandOffTest, BulkTestReadsTheServiceOfTheParametersAccount) {
  addAccount("local", makeService("com.vexlo.local", 2));
  HVXSendParameters parameters;
  // Priority 200 can be bulked by itself, so the type of the account's service is what decides
  // here.
  parameters.setPriority(200);
  parameters.setAccountUUID(std::string("local"));
  EXPECT_FALSE(HandOff::_canBulkMessageWithParameters(parameters));
  parameters.setAccountUUID(std::string("unknown"));  // no service: type 0
  EXPECT_TRUE(HandOff::_canBulkMessageWithParameters(parameters));
}

// Each row stores one message through the hand-off, then answers every send the account entry
// was given with (0, last call).
TEST_F(HandOffTest, StoreAnswersInTheirOrder) {
  struct Case {
    const char* name;
    int64_t adHocType;
    int64_t priority;
    bool canSend;
    bool refused = false;
    bool bypassCadenz = false;
    bool accountExists = true;
    bool sendThrows = false;
    std::optional<int64_t> sendAnswersAtOnce = std::nullopt;
    std::vector<Call> expected;
    size_t sends = 0;
    int64_t rowsLeft = 0;
    int windowRuns = 0;
    size_t admissionQuestions = 0;
  };
  const Call persisted{11, std::nullopt, false};
  const Call success{0, std::nullopt, true};
  const std::vector<Case> cases = {
      {.name = "urgent internet message sent at once", .adHocType = 0, .priority = 300, .canSend = true,
       .expected = {persisted, success}, .sends = 1},
      {.name = "account answers before returning: 11 still first", .adHocType = 0, .priority = 300, .canSend = true,
       .sendAnswersAtOnce = 0, .expected = {persisted, success}, .sends = 1},
      {.name = "non-urgent internet message left to the window", .adHocType = 0, .priority = 200, .canSend = false,
       .expected = {persisted, success}, .rowsLeft = 1, .windowRuns = 1},
      {.name = "non-urgent message whose account went", .adHocType = 0, .priority = 100, .canSend = false,
       .accountExists = false, .expected = {{2, 2, true}}},
      {.name = "urgent local message passes a refusing budget", .adHocType = 2, .priority = 300, .canSend = true,
       .refused = true, .expected = {persisted, success}, .sends = 1, .admissionQuestions = 1},
      {.name = "local message bypassing the budget", .adHocType = 5, .priority = 200, .canSend = true,
       .bypassCadenz = true, .expected = {persisted, success}, .sends = 1},
      {.name = "refused local message waits in the store", .adHocType = 2, .priority = 200, .canSend = true,
       .refused = true, .expected = {persisted}, .rowsLeft = 1, .admissionQuestions = 1},
      {.name = "local message that may not go now: the stored deliveries replay it", .adHocType = 2,
       .priority = 200, .canSend = false, .expected = {persisted}, .sends = 1, .admissionQuestions = 1},
      {.name = "send path throws", .adHocType = 0, .priority = 300, .canSend = true, .sendThrows = true,
       .expected = {persisted, {10, std::nullopt, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HVXDService> service = makeService("com.vexlo.case", c.adHocType);
    accounts_->list.clear();
    if (c.accountExists) addAccount("account-1", service);
    sendSide_->threadSends.clear();
    sendSide_->throwOnThreadSend = c.sendThrows;
    sendSide_->threadSendAnswerAtOnce = c.sendAnswersAtOnce;
    admission_->questions.clear();
    admission_->refused.clear();
    if (c.refused) admission_->refused.insert(service->cadenzIdentifiers());
    pipeline_->nonUrgentRuns = 0;

    Calls calls;
    auto parameters = parametersFor("account-1", c.priority, std::string("id-") + c.name);
    parameters->setBypassCadenz(c.bypassCadenz);
    parameters->setLocalDestinationDeviceUUID(kDevice);
    const std::string guid = storeAndHandOff(requestFor(parameters, service, calls), c.canSend);
    ASSERT_FALSE(guid.empty());
    const size_t sent = sendSide_->threadSends.size();
    for (size_t i = 0; i < sent && !c.sendAnswersAtOnce; ++i) sendSide_->answerThreadSend(i, 0, true);
    settle();

    EXPECT_EQ(calls.calls, c.expected);
    EXPECT_EQ(sent, c.sends);
    EXPECT_EQ(rows(kClassD, "guid = '" + guid + "'"), c.rowsLeft);
    EXPECT_EQ(pipeline_->nonUrgentRuns, c.windowRuns);
    EXPECT_EQ(admission_->questions.size(), c.admissionQuestions);
    if (c.rowsLeft) {
      EXPECT_EQ(rows(kClassD, "guid = '" + guid + "' AND is_sent = 0"), 1) << "left unsent";
    }
    store(kClassD)->deleteOutgoingMessageWithGUIDAlternateGUID(guid, std::nullopt);
    engine_.runReady();
  }
}

TEST_F(HandOffTest, UrgentQuestionIsToldWithoutWaitingForItsAnswer) {
  std::shared_ptr<HVXDService> service = makeService("com.vexlo.local", 2);
  addAccount("account-1", service);
  admission_->refused.insert(service->cadenzIdentifiers());
  Calls calls;
  storeAndHandOff(requestFor(parametersFor("account-1", 300, "urgent"), service, calls), true);
  ASSERT_EQ(admission_->questions.size(), 1u);
  // Without a completion the refusal scripted above has no way back to the hand-off, so it cannot
  // hold the message up.
  EXPECT_FALSE(admission_->questions[0].hadCompletion);
  EXPECT_EQ(admission_->questions[0].priority, 300);
}

TEST_F(HandOffTest, UnstoredMessageFailsWithClassUnavailable) {
  std::shared_ptr<HVXDService> service = makeService("com.vexlo.case", 0);
  addAccount("account-1", service);
  Calls calls;
  auto completion = HandOff::storeCompletionForRequest(requestFor(parametersFor("account-1", 300, "x"), service, calls));
  queueOf(300).async([&] { completion("guid-x", false, true); });
  settle();
  EXPECT_EQ(calls.calls, (std::vector<Call>{{18, 18, true}}));
  EXPECT_TRUE(sendSide_->threadSends.empty());
}

// The code 11 a full local queue earns reaches the client only once the row is in the database.
TEST_F(HandOffTest, FullQueueNoticeComesAfterTheCommit) {
  std::shared_ptr<HVXDService> service = makeService("com.vexlo.local", 2);
  addAccount("account-1", service);
  auto parameters = parametersFor("account-1", 300, "full-queue");
  // Bypassing the budget keeps admission out of the way, leaving the full queue as the point of
  // interest.
  parameters->setBypassCadenz(true);
  std::vector<int64_t> rowsAtCall;
  hvx::store::HandOffRequest request;
  // requestFor() needs a Calls, but its completion is replaced below, so nothing is recorded in
  // it.
  Calls unused;
  request = requestFor(parameters, service, unused);
  request.localQueueFull = true;
  request.completion = [&](int64_t code, const std::optional<HVXError>&, bool) {
    // The row is counted inside the call itself; counting afterwards could not tell whether the
    // commit came before or after the notice.
    if (code == 11) rowsAtCall.push_back(rows(kClassD, "identifier = 'full-queue'"));
  };
  storeAndHandOff(std::move(request), true);
  // One entry with value 1 shows two things: the row was there when code 11 came, and code 11 came
  // just once.
  EXPECT_EQ(rowsAtCall, (std::vector<int64_t>{1}));
  EXPECT_TRUE(logged(
      "Telling clients (via HVXResponsePersisted) not to replay this message if the daemon crashes because the URGENT "
      "priority queue (dataProtectionClass: Class D) is full"));
}

TEST_F(HandOffTest, ForwardedMessageLeavesTheStoreOnlyOnTheLastCall) {
  std::shared_ptr<HVXDService> service = makeService("com.vexlo.case", 0);
  addAccount("account-1", service);
  Calls calls;
  const std::string guid = storeAndHandOff(requestFor(parametersFor("account-1", 300, "acked"), service, calls), true);
  ASSERT_EQ(sendSide_->threadSends.size(), 1u);
  sendSide_->answerThreadSend(0, 0, false);  // the server's acknowledgement
  settle();
  EXPECT_EQ(rows(kClassD, "guid = '" + guid + "'"), 1);
  sendSide_->answerThreadSend(0, 0, true);
  settle();
  EXPECT_EQ(rows(kClassD, "guid = '" + guid + "'"), 0);
  sendSide_->answerThreadSend(0, 2, true);  // a stray call after the final one passes nothing on
  settle();
  EXPECT_EQ(calls.calls, (std::vector<Call>{{11, std::nullopt, false}, {0, std::nullopt, false}, {0, std::nullopt, true}}));
}

TEST_F(HandOffTest, WaitingUrgentLocalMessageWithRoomStartsTheUrgentReplay) {
  std::shared_ptr<HVXDService> service = makeService("com.vexlo.local", 2);
  addAccount("account-1", service);
  tunnel_->room = true;
  auto parameters = parametersFor("account-1", 300, "urgent-waiting");
  parameters->setLocalDestinationDeviceUUID(kDevice);
  admission_->refused.clear();
  Calls calls;
  storeAndHandOff(requestFor(parameters, service, calls), false);
  EXPECT_TRUE(logged("Handling Space Becoming available for urgent local messages"));
  // The replay of the hand-off itself sends it; the urgent loop finds it already marked sent.
  EXPECT_EQ(sendSide_->threadSends.size(), 1u);
}

// The account has the message while its row goes to the disk; code 11 comes once the store's
// sync has made the row durable, and still before the send's own reports.
TEST_F(HandOffTest, TheSendStartsBeforeCodeElevenWhichWaitsForTheDisk) {
  std::shared_ptr<HVXDService> service = makeService("com.vexlo.case", 0);
  addAccount("account-1", service);
  sendSide_->threadSendAnswerAtOnce = 0;
  std::vector<size_t> sendsAtPersisted;
  std::vector<int64_t> codes;
  bool durableAtPersisted = false;
  hvx::store::HandOffRequest request;
  Calls unused;
  request = requestFor(parametersFor("account-1", 300, "durable"), service, unused);
  request.completion = [&](int64_t code, const std::optional<HVXError>&, bool) {
    codes.push_back(code);
    if (code != 11) return;
    sendsAtPersisted.push_back(sendSide_->threadSends.size());
    bool ranAtOnce = false;
    store(kClassD)->performWhenStoredMessagesDurable(platform::Queue::current(), [&] { ranAtOnce = true; });
    durableAtPersisted = ranAtOnce;
  };
  storeAndHandOff(std::move(request), true);
  settle();
  EXPECT_EQ(sendsAtPersisted, (std::vector<size_t>{1}));
  EXPECT_TRUE(durableAtPersisted);
  EXPECT_EQ(codes, (std::vector<int64_t>{11, 0}));
}

}  // namespace
}  // namespace handoff_test
