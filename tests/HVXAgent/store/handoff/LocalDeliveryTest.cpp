// The stored deliveries for the paired device: the account loop's admission and the replay of
// one batch per account, the clients' updates and the delete after the last call.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HandOffFixture.h"
#include "platform/foundation/HVXMessageKeys.h"

namespace handoff_test {
namespace {

using hvx::store::LocalDelivery;

// Gives a key's string for comparison. A missing key and a value that is not a string both come
// back as "(absent)", so a failed check prints that word instead of dereferencing null.
std::string text(const hvx::ValueDictionary& dictionary, std::string_view key) {
  const hvx::Value* value = dictionary.find(key);
  const std::string* string = value ? value->stringValue() : nullptr;
  return string ? *string : std::string("(absent)");
}

class LocalDeliveryTest : public HandOffFixture {
 protected:
  void SetUp() override {
    HandOffFixture::SetUp();
    // The 2 sets this service apart from the one in AccountOfAnInternetServiceIsSkipped, which is
    // made with 0 and whose account the loop passes over. The budget list is what admission is
    // asked about first.
    service_ = makeService("com.vexlo.local", 2, {"budget-local"});
    account_ = addAccount("account-1", service_);
  }

  // A message for the paired device, waiting unsent.
  std::string waiting(const std::string& identifier, std::optional<Strings> overrides = std::nullopt) {
    HVXSendParameters p = minimalParameters("account-1");
    // Has to agree with runLoop()'s default priority, just as the class D store below agrees with
    // the class runLoop() passes.
    p.setPriority(200);
    p.setIdentifier(identifier);
    p.setAlternateCallbackID("alt-" + identifier);
    p.setMainAccountUUID(std::string("main-account"));
    p.setLocalDestinationDeviceUUID(kDevice);
    // Without overrides the message carries no budgets of its own, which decides whether a refused
    // account gets a second admission question.
    if (overrides) p.setCadenzIdentifiersOverride(*overrides);
    std::optional<Stored> stored = storeOutgoing(store(kClassD), p, identifier, false, true);
    return stored ? stored->guid : std::string();
  }

  void runLoop(const Strings& accounts, int64_t priority = 200) {
    LocalDelivery::_processLocalMessagesWithAccountUUIDsPriorityDataProtectionClass(
        std::make_shared<Strings>(accounts), priority, kClassD);
    // The loop's work is queued, so it has to run before a test looks at sends, rows or logs.
    settle();
  }

  Strings sentIdentifiers() const {
    Strings identifiers;
    for (const EntrySend& send : sendSide_->threadSends) identifiers.push_back(send.parameters->identifier().value_or(""));
    return identifiers;
  }

  std::shared_ptr<HVXDService> service_;
  std::shared_ptr<hvx::testing::FakeAccount> account_;
};

TEST_F(LocalDeliveryTest, ElevenWaitingMessagesGoOutAsTenThenOne) {
  Strings identifiers;
  for (int i = 0; i < 11; ++i) identifiers.push_back(waiting("m" + std::to_string(i)));
  runLoop({"account-1"});
  EXPECT_EQ(sentIdentifiers(), Strings(identifiers.begin(), identifiers.begin() + 10));
  EXPECT_EQ(rows(kClassD, "is_sent = 1"), 10) << "marked sent before they are handed on";
  for (size_t i = 0; i < sendSide_->threadSends.size(); ++i) sendSide_->answerThreadSend(i, 0, true);
  settle();
  EXPECT_EQ(rows(kClassD), 1);
  EXPECT_EQ(updates_->updates.size(), 10u);

  sendSide_->threadSends.clear();
  runLoop({"account-1"});
  EXPECT_EQ(sentIdentifiers(), Strings{"m10"});
}

// The unknown account comes first in the list, so the test also shows that skipping it does not
// end the loop.
TEST_F(LocalDeliveryTest, UnknownAccountIsSkippedAndTheNextOneRunsOnce) {
  waiting("only");
  runLoop({"nobody", "account-1"});
  EXPECT_TRUE(logged("Skipping invalid accountUUID nobody for account (null)"));
  EXPECT_EQ(sentIdentifiers(), Strings{"only"});
  // A single question means that "nobody" never reached admission and that account-1 was not taken
  // twice.
  EXPECT_EQ(admission_->questions.size(), 1u);
  EXPECT_TRUE(logged("No pending non-urgent local messages to send, returning"));
}

TEST_F(LocalDeliveryTest, AccountOfAnInternetServiceIsSkipped) {
  addAccount("internet", makeService("com.vexlo.internet", 0));
  runLoop({"internet"});
  EXPECT_TRUE(admission_->questions.empty());
  EXPECT_TRUE(sendSide_->threadSends.empty());
}

TEST_F(LocalDeliveryTest, RefusedAccountIsCheckedAgainOnlyWithItsStoredBudgets) {
  struct Case {
    const char* name;
    std::optional<Strings> stored;
    bool overridesAdmitted;
    std::vector<Strings> questions;
    size_t sends;
  };
  const std::vector<Case> cases = {
      {"no stored budgets: skipped after one question", std::nullopt, true, {{"budget-local"}}, 0},
      {"stored budgets admitted on the second question", Strings{"o-1", "o-2"}, true,
       {{"budget-local"}, {"o-1", "o-2"}}, 1},
      {"stored budgets refused too", Strings{"o-1", "o-2"}, false, {{"budget-local"}, {"o-1", "o-2"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admission_->questions.clear();
    admission_->refused = {{"budget-local"}};
    if (!c.overridesAdmitted) admission_->refused.insert(Strings{"o-1", "o-2"});
    sendSide_->threadSends.clear();
    const std::string guid = waiting("refused", c.stored);
    runLoop({"account-1"});
    std::vector<Strings> asked;
    for (const auto& question : admission_->questions) asked.push_back(question.values);
    EXPECT_EQ(asked, c.questions);
    EXPECT_EQ(sendSide_->threadSends.size(), c.sends);
    store(kClassD)->deleteOutgoingMessageWithGUIDAlternateGUID(guid, std::nullopt);
    engine_.runReady();
  }
}

TEST_F(LocalDeliveryTest, NoRoomOnThePairedDeviceSendsNothing) {
  waiting("kept");
  tunnel_->room = false;
  runLoop({"account-1"});
  EXPECT_TRUE(sendSide_->threadSends.empty());
  EXPECT_EQ(rows(kClassD, "is_sent = 0"), 1);
}

TEST_F(LocalDeliveryTest, FinalResultIsBroadcastUnlessSilentlyFailedOnASwitch) {
  struct Case {
    const char* name;
    bool silentlyFail;
    int64_t code;
    bool broadcast;
  };
  const std::vector<Case> cases = {
      {"success", false, 0, true},
      {"device not active", false, 24, true},
      {"device not active on a silent-fail service", true, 24, false},
      {"other failure on a silent-fail service", true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendSide_->silentlyFail = c.silentlyFail;
    sendSide_->threadSends.clear();
    updates_->updates.clear();
    const std::string guid = waiting("update");
    runLoop({"account-1"});
    ASSERT_EQ(sendSide_->threadSends.size(), 1u);
    sendSide_->answerThreadSend(0, c.code, false);
    settle();
    EXPECT_TRUE(updates_->updates.empty()) << "nothing before the last call";
    EXPECT_EQ(rows(kClassD, "guid = '" + guid + "'"), 1);
    sendSide_->answerThreadSend(0, c.code, true);
    settle();
    EXPECT_EQ(rows(kClassD, "guid = '" + guid + "'"), 0) << "deleted whatever the outcome";
    ASSERT_EQ(updates_->updates.size(), c.broadcast ? 1u : 0u);
    if (!c.broadcast) continue;
    const hvx::store::OutgoingMessageUpdates::Update& update = updates_->updates[0];
    EXPECT_EQ(update.topic, "com.vexlo.local.topic");
    EXPECT_EQ(update.identifier, "update");
    EXPECT_EQ(update.alternateCallbackID, "alt-update");
    EXPECT_EQ(update.account, "main-account");
    EXPECT_EQ(update.responseCode, c.code);
    EXPECT_EQ(update.error.has_value(), c.code != 0);
    EXPECT_EQ(text(update.context, HVXMessageContextServiceIdentifierKey), "com.vexlo.local");
    EXPECT_EQ(text(update.context, HVXMessageContextOriginalDestinationDeviceKey), kDevice);
  }
}

TEST_F(LocalDeliveryTest, SubAccountReplaysUnderItsSuperAccountNamingItsOwnService) {
  auto superAccount = addAccount("super", makeService("com.vexlo.super", 0, {"budget-super"}));
  account_->superAccountValue = superAccount;
  waiting("sub");
  runLoop({"account-1"});
  ASSERT_EQ(sendSide_->threadSends.size(), 1u);
  EXPECT_EQ(sendSide_->threadSends[0].context->subService(), "com.vexlo.local.topic");
  EXPECT_EQ(sendSide_->threadSends[0].context->servicePushTopic(), "com.vexlo.super.topic");
  ASSERT_EQ(admission_->questions.size(), 1u);
  EXPECT_EQ(admission_->questions[0].values, Strings{"budget-super"});
}

TEST_F(LocalDeliveryTest, ReplayWithoutAnAccountSendsNothing) {
  waiting("orphan");
  queueOf(200).async([] {
    LocalDelivery::_sendLocalDeliveryMessagesForAccountUUIDThreadContextPriorityDataProtectionClass(
        std::nullopt, nullptr, 200, kClassD);
  });
  settle();
  EXPECT_TRUE(sendSide_->threadSends.empty());
  EXPECT_TRUE(logged("_sendLocalDeliveryMessagesForAccountUUID called with no accountUUID."));
}

}  // namespace
}  // namespace handoff_test
