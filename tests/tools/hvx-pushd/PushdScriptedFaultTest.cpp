// Faults the admin interface scripts per token, as a sender's push connection meets them.
#include <gtest/gtest.h>

#include "tests/tools/hvx-pushd/PushdFixture.h"

namespace hvx::test {
namespace {

using platform::PushCodes;

// Scripts a fault for one token through the admin interface, then sends over a push connection and
// checks what the sender hears and what the receiver gets. One test body compares acceptances,
// response, final result and delivery with a table row. Faults that cut or refuse a connection
// have tests of their own, since they are judged by the close or the refusal. The fault has to be
// set before the send or hello it is meant to change.
struct FaultCase {
  const char* name;
  hvx::ValueDictionary faults;
  bool onSender;                  // scripted for the sender's token, else the receiver's
  int accepted;                   // acceptances the sender gets
  std::optional<int64_t> response;  // the receiver's response, none when withheld
  std::optional<int64_t> result;    // the final result, none when withheld
  bool delivered;                 // the receiver gets the message
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PushdScriptedFaultTest : public PushdTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PushdScriptedFaultTest, TheSenderHearsWhatWasScripted) {
  const FaultCase& c = GetParam();
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> receiver = device();
  // A fault belongs to a token, so it matters which end it is set on. WithheldAcceptance is the
  // one row scripted for the sender; the others are set on the receiver.
  ASSERT_TRUE(server().setFaults(c.onSender ? sender->token() : receiver->token(), c.faults));

  Answer answer = answerTo(*sender, sender->send(kTopic, kMessageCommand, messageTo(receiver->token())));
  EXPECT_EQ(answer.accepted, c.accepted);
  EXPECT_EQ(responseFor(answer, receiver->token()), c.response);
  EXPECT_EQ(answer.results.size(), c.result ? 1u : 0u);
  // The size check above does not stop the test, so this guards against reading from an empty list
  // when the expected result never came.
  if (c.result && !answer.results.empty()) {
    EXPECT_EQ(answer.results[0], *c.result);
  }

  // The round trip lets a message already on its way reach the queue first. Without it, a count of
  // zero could simply mean that the test looked too early.
  ASSERT_TRUE(receiver->sync());
  EXPECT_EQ(receiver->queuedCount<platform::PushMessageFrame>(), c.delivered ? 1u : 0u);
  // A message that was delivered is still in the store at this point, so both counts are 1. A
  // scripted response code keeps the message out of both.
  EXPECT_EQ(server().storedMessages(receiver->token()).size(), c.delivered ? 1u : 0u);
}

// A scripted code reaches the sender twice: Code1002 is accepted once, then gives 1002 as the
// response and as the final result. WithheldResponse silences both although the message arrives.
// Cleared sets an empty dictionary, which must behave like having no fault.
INSTANTIATE_TEST_SUITE_P(
    Faults, PushdScriptedFaultTest,
    ::testing::Values(
        FaultCase{"Code1", {{"responseCode", 1}}, false, 1, 1, 1, false},
        FaultCase{"Code1002", {{"responseCode", 1002}}, false, 1, 1002, 1002, false},
        FaultCase{"Code1003", {{"responseCode", 1003}}, false, 1, 1003, 1003, false},
        FaultCase{"BadSignature5032", {{"responseCode", 5032}}, false, 1, 5032, 5032, false},
        FaultCase{"RateLimited7000", {{"responseCode", 7000}}, false, 1, 7000, 7000, false},
        FaultCase{"WithheldAcceptance", {{"withholdAcceptance", true}}, true, 0, PushCodes::kTaken, PushCodes::kTaken, true},
        FaultCase{"WithheldResponse", {{"withholdResponse", true}}, false, 1, std::nullopt, std::nullopt, true},
        FaultCase{"Cleared", {}, false, 1, PushCodes::kTaken, PushCodes::kTaken, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

class PushdDroppedConnectionTest : public PushdTest {};

TEST_F(PushdDroppedConnectionTest, ASendIsAcceptedThenTheSendersConnectionCloses) {
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> receiver = device();
  ASSERT_TRUE(server().setFaults(sender->token(), {{"dropConnection", true}}));
  const uint64_t id = sender->send(kTopic, kMessageCommand, messageTo(receiver->token()));
  // Waiting for the close first means nothing more can arrive, so the missing response and result
  // below are final and not merely late.
  EXPECT_TRUE(sender->waitForClose());
  EXPECT_TRUE(sender->takeQueued<platform::PushAcceptedFrame>());
  EXPECT_FALSE(sender->takeQueued<platform::PushResponseFrame>());
  EXPECT_FALSE(sender->takeQueued<platform::PushResultFrame>());
  (void)id;
  EXPECT_TRUE(receiver->waitFor<platform::PushMessageFrame>()) << "what was accepted is delivered";
}

TEST_F(PushdDroppedConnectionTest, AScriptedRefusalKeepsTheDeviceOutUntilCleared) {
  std::unique_ptr<PushTestClient> client = device();
  ASSERT_TRUE(server().setFaults(client->token(), {{"refuseConnect", true}}));
  client->disconnect();
  // The connection itself is let in; the refusal answers the hello, which is where the device
  // makes itself known.
  ASSERT_TRUE(client->connect(server().pushPort()));
  EXPECT_FALSE(client->hello());
  ASSERT_TRUE(client->refused());
  EXPECT_EQ(client->refused()->code, PushCodes::kRefusedByScript);

  // An empty dictionary clears the script. The client then gets in with the same identity, so the
  // refusal left nothing behind.
  ASSERT_TRUE(server().setFaults(client->token(), {}));
  EXPECT_TRUE(client->connectAndHello(server().pushPort()));
}

TEST_F(PushdDroppedConnectionTest, TheAdminInterfaceDropsADeviceOnRequest) {
  std::unique_ptr<PushTestClient> client = device();
  ASSERT_TRUE(server().disconnect(client->token()));
  EXPECT_TRUE(client->waitForClose());
  // False because the device has no connection left to drop. This must follow waitForClose, or the
  // first drop might still be under way.
  EXPECT_FALSE(server().disconnect(client->token()));
}

}  // namespace
}  // namespace hvx::test
