// The account's remote send through a recording delivery controller, and the operations beside
// it: the bag's service switch, the caller check, acknowledgements and results passed on,
// decryption while registration is inactive, the default-device decision and server commands.
#include "tests/HVXAgent/delivery/send/AccountSendFixture.h"

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/messaging/UUIDData.h"

namespace account_send_test {
namespace {

// Enters at the account's remote-send method instead of its public send, so a test sees what that
// step alone hands to the controller.
class AccountRemoteSendTest : public AccountSendFixture {
 protected:
  void sendRemotely(std::shared_ptr<HVXSendParameters> p, Calls& calls) {
    // The payload goes in as the parameters' own data, with no protobuf and no will-send block, so
    // results come back through the completion alone.
    account_->_sendRemotelyWithSendParametersDataProtobufWillSendBlockCompletionBlock(p, p->data(), std::nullopt,
                                                                                      nullptr, calls.completion());
  }
};

TEST_F(AccountRemoteSendTest, TheBagsServiceSwitchFailsTheSendWithCode2AsItsLastCall) {
  struct Case {
    const char* name;
    std::optional<Value> value;
    bool sent;
  };
  // A missing key and 0 both leave the service on. The row with 2 shows that the switch is not a
  // comparison with 1.
  const Case cases[] = {
      {"missing key", std::nullopt, true}, {"0", Value(int64_t{0}), true}, {"1", Value(int64_t{1}), false},
      {"2", Value(int64_t{2}), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unrelated key gives the missing-key row a loaded bag that simply lacks the switch.
    ValueDictionary bag{{"other", Value(int64_t{1})}};
    // The switch is per service: the key is the prefix followed by the service identifier the
    // fixture's service carries.
    if (c.value) bag.set("service-disable-" + kServiceID, *c.value);
    ASSERT_NO_FATAL_FAILURE(setMessagingBag(bag));
    controller_->sends.clear();
    Calls calls;
    sendRemotely(toBob(), calls);
    EXPECT_EQ(controller_->sends.size(), c.sent ? 1u : 0u);
    // A send that got through is left unanswered. Its stored completion points at this round's
    // Calls, so it must not be answered once the round is over.
    if (c.sent) continue;
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0].code, 2);
    ASSERT_TRUE(calls.calls[0].error);
    EXPECT_EQ(calls.calls[0].error->code(), 2);
    EXPECT_TRUE(calls.calls[0].lastCall);
  }
}

TEST_F(AccountRemoteSendTest, NoCallerIDFailsWithCode7) {
  auto p = toBob();
  p->setFromID(std::nullopt);
  Calls calls;
  sendRemotely(p, calls);
  EXPECT_TRUE(controller_->sends.empty());
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].code, 7);
  EXPECT_EQ(calls.calls[0].error->domain(), HVXSendErrorDomain);
  EXPECT_TRUE(calls.calls[0].lastCall);
}

TEST_F(AccountRemoteSendTest, HandsTheMessageToTheControllerAndPassesItsReportsOn) {
  auto p = toBob();
  p->setPriority(300);
  p->setCommand(int64_t{242});
  Calls calls;
  sendRemotely(p, calls);
  ASSERT_EQ(controller_->sends.size(), 1u);
  const ControllerSend& sent = controller_->sends[0];
  EXPECT_EQ(Value(sent.dictionary).get<int64_t>(HVXCommandKey), 242);
  EXPECT_FALSE(sent.dictionary.contains("ack")) << "urgent 242 wants a response";
  EXPECT_TRUE(sent.wantsResponse);
  EXPECT_EQ(sent.priority, 300);
  EXPECT_EQ(sent.fromID, "mailto:me@example.com") << "the caller ID's URI form";
  EXPECT_EQ(sent.topic, kTopic);
  EXPECT_EQ(sent.service, kServiceID);
  EXPECT_EQ(sent.toPeople, (Strings{kBob}));
  ASSERT_TRUE(p->messageUUID());
  EXPECT_EQ(sent.messageID, QJUUIDStringFromData(*p->messageUUID())) << "the UUID made is the one handed on";

  // An acknowledgement alone is reported once the main queue has run, and is not final.
  sent.ack();
  EXPECT_TRUE(calls.calls.empty());
  engine_.runReady();
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].code, 0);
  EXPECT_FALSE(calls.calls[0].lastCall) << "an acknowledgement is not final";
  controller_->answer(0, 0, true);
  ASSERT_EQ(calls.calls.size(), 2u);
  EXPECT_TRUE(calls.calls[1].lastCall);
}

// An acknowledgement that came with the last result leaves the final report alone.
TEST_F(AccountRemoteSendTest, AnAcknowledgementThatCameWithTheLastResultIsNotReportedApart) {
  Calls calls;
  sendRemotely(toBob(), calls);
  ASSERT_EQ(controller_->sends.size(), 1u);
  controller_->sends[0].ack();
  controller_->answer(0, 0, true);
  engine_.runReady();
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].code, 0);
  EXPECT_TRUE(calls.calls[0].lastCall);
}

TEST_F(AccountRemoteSendTest, AFailedDeliveryReachesTheCallerUnchanged) {
  Calls calls;
  sendRemotely(toBob(), calls);
  // answer() builds an error with the same code, so 4 must arrive both as the plain code and
  // inside the error.
  controller_->answer(0, 4, true);
  ASSERT_EQ(calls.calls.size(), 1u);
  EXPECT_EQ(calls.calls[0].code, 4);
  EXPECT_EQ(calls.calls[0].error->code(), 4);
  EXPECT_TRUE(calls.calls[0].lastCall);
}

TEST_F(AccountRemoteSendTest, DecryptionWhileRegistrationIsInactiveCallsBackWithAFailure) {
  account_->fields.flags.isRegistrationActive = false;
  int calls = 0;
  // Starts as true so that a callback that never ran could not pass for a reported failure.
  bool succeeded = true;
  int64_t errorType = 0;
  // The callback must run before this call returns: the queue is not run afterwards, and the
  // lambda refers to locals of this test.
  account_->decryptMessageDataMyURIFromURITokenEncryptionTypeCompletionBlock(
      hvx::Data{1}, std::nullopt, kBob, hvx::Data(32, 1), 1,
      [&](const std::optional<hvx::Data>&, int64_t, bool success, const std::optional<hvx::Data>& result,
          int64_t type) {
        ++calls;
        // Either a success flag or returned data counts as success, so the check below demands
        // that both are absent.
        succeeded = success || result;
        errorType = type;
      });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(succeeded);
  EXPECT_NE(errorType, 0);
}

TEST_F(AccountRemoteSendTest, DefaultDeviceDecision) {
  const ValueDictionary paired{
      {std::string(HVXDevicePropertyIdentities),
       Value(Value::Array{Value(ValueDictionary{{std::string(HVXDevicePropertyIdentitiesURI), Value("mailto:Me@Example.com")}})})}};
  struct Case {
    const char* name;
    bool paired;
    bool proxy;
    bool secondAccount;
    std::optional<ValueDictionary> defaultPaired;
    std::string fromID;
    bool answer;
  };
  // Rows are built to be compared. Row one differs from row five only in pairing, row three from
  // row four only in the second account, row four from row five only in the caller ID, and row
  // four from row six only in the paired record.
  const Case cases[] = {
      {"not paired", false, true, true, paired, "other@example.com", false},
      {"no proxy delivery", true, false, true, std::nullopt, "other@example.com", false},
      {"one account on the service", true, true, false, paired, "me@example.com", true},
      {"the paired device's own ID, compared as equivalent", true, true, true, paired, "me@example.com", false},
      {"another ID", true, true, true, paired, "other@example.com", true},
      {"no account has a paired record", true, true, true, std::nullopt, "me@example.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // makeAccount adds to the registry, so without clearing it the accounts of SetUp and earlier
    // rounds would still be listed.
    registry_->list.clear();
    pairing_->paired = c.paired;
    auto service = makeService({{std::string(HVXServicePropertyProxyDelivery), Value(c.proxy)}});
    auto account = makeAccount("A1", service);
    if (c.secondAccount) {
      // Both accounts get the same service object, because the registry matches services by
      // pointer and not by identifier.
      auto other = makeAccount("A2", service);
      // The record sits on the other account, not on the one asked, so the decision has to look
      // across the service's accounts.
      other->defaultPairedDependentRegistrationValue = c.defaultPaired;
    }
    EXPECT_EQ(account->shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(c.fromID), c.answer);
  }
}

TEST_F(AccountRemoteSendTest, ServerCommandGoesOnTheAccountsTopicWithItsResult) {
  for (int64_t result : {int64_t{0}, int64_t{2}}) {
    SCOPED_TRACE(result);
    // The recording controller completes a server message inside the call, with this code and no
    // error object, so the result can be checked straight away.
    controller_->serverResult = result;
    Calls calls;
    account_->sendServerMessageCommandCompletionBlock(ValueDictionary{{"k", Value(int64_t{1})}}, 160,
                                                      calls.completion());
    EXPECT_EQ(controller_->serverTopics.back(), kTopic);
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0].code, result);
    EXPECT_TRUE(calls.calls[0].lastCall);
  }
}

}  // namespace
}  // namespace account_send_test
