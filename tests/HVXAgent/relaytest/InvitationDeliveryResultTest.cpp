// The delivery results of an invitation session's messages: the success mapping, the failure
// table with its re-registration (once per account in 10 minutes), the report per message
// class, the initiate's move to the server's conference ID with the queued messages fixed up,
// and the relay parameters of an accept's answer with the addresses that may be used.
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/relaytest/codecs/HVXInvitationFieldCodecs.h"
#include "HVXAgent/relaytest/messages/HVXInvitationMessage.h"
#include "HVXAgent/relaytest/session/HVXInvitationDeliveryResult.h"
#include "platform/delivery/PXMessageDeliveryError.h"
#include "tests/HVXAgent/relaytest/RelayTestSessionsWorld.h"

namespace {

using hvx::relaytest::HVXInvitationDeliveryResult;
using hvx::relaytest::HVXInvitationRelayAddressIsUsable;

const std::string kDeliveryResultAccount = "acct-1";
const hvx::Data kDeliveryResultToken = {0xde, 0xad, 0xbe, 0xef};
// The token's bytes de ad be ef written as upper-case hex digits: the session takes its new
// conference ID from the token in the answer. Change the two constants together.
const std::string kDeliveryResultServerConference = "DEADBEEF";

template <typename Message>
std::shared_ptr<Message> deliveryResultMessage(const std::optional<std::string>& conference,
                                               const std::string& topic = "com.vexlo.qvt") {
  auto message = std::make_shared<Message>();
  message->setTopic(topic);
  // The values are wrapped as std::string on purpose: a bare literal would put a const char* into
  // the std::any, and a cast to std::string would then fail. "ID" and "conference" reappear in the
  // failure reports.
  HVXMessageUserInfo info{{"ID", std::any(std::string("remote@example.com"))}};
  if (conference) info["conference"] = std::any(*conference);
  message->setUserInfo(std::move(info));
  return message;
}

// One entry of "canonicalizedPeers". An initiate delivered with code 0 stays a success when its
// answer lists this peer, and becomes 5030 when the answer lists none.
hvx::Value deliveryResultReachedPeer() {
  return hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("P:remote@example.com")},
                                         {"push-token", hvx::Value(hvx::Data{1, 2, 3})},
                                         {"canonical-id", hvx::Value("mailto:remote@example.com")},
                                         {"status", hvx::Value(0)}});
}

template <typename T>
std::optional<T> deliveryResultEntry(const hvx::ValueDictionary& dictionary, std::string_view key) {
  // The dictionary is copied into a Value to use its typed look-up. The result is optional, and an
  // empty one never equals a plain value, so a comparison with a missing entry fails without
  // reading anything.
  return hvx::Value(dictionary).get<T>(key);
}

// One world, one account and one session per test. Tests that need an untouched re-registration
// limit or another conference ID make further accounts and sessions in the same world_.
class InvitationDeliveryResultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = world_.addAccount(kDeliveryResultAccount, "me@example.com");
    // The account has to be in the world first, because the session is made for its unique ID. No
    // conference ID is given, so the session starts with a provisional one of its own.
    session_ = world_.makeSession(std::nullopt, kDeliveryResultAccount);
  }
  int reregisterCount() const {
    int count = 0;
    // Counts by name, since the account records its calls as strings and others may stand among
    // them.
    for (const std::string& call : account_->calls) count += call == "reregister" ? 1 : 0;
    return count;
  }
  HVXInvitationDeliveryResult deliver(const std::shared_ptr<HVXBaseMessage>& message, int64_t code,
                                      const std::optional<hvx::ValueDictionary>& response = hvx::ValueDictionary{},
                                      const std::optional<HVXError>& error = std::nullopt) {
    // The message takes in the answer before the session handles the result, so the token and
    // peers it carries are in place by then. The cast is unchecked: with a response, the message
    // must derive from HVXInvitationMessage. Passing std::nullopt skips this step, and the report
    // then has no "result" entry; the default empty dictionary still gives one.
    if (response) std::static_pointer_cast<HVXInvitationMessage>(message)->handleResponseDictionary(*response);
    return session_->handleDeliveryResult(message, error, code, response);
  }

  // Declared first, so it outlives the account and the session below, which live in it.
  hvx::relaytest::testing::RelayTestSessionsWorld world_;
  std::shared_ptr<hvx::testing::FakeAccount> account_;
  std::shared_ptr<hvx::relaytest::HVXDInvitationSession> session_;
};

}  // namespace

TEST_F(InvitationDeliveryResultFixture, SuccessMappingAndFailureTable) {
  struct Case {
    int64_t code;
    bool generic;  // an HVXSendMessage rather than a reject
    int64_t handled;
    bool reregisters;
    std::optional<int64_t> errorCode;  // PXErrorDomain error left; none: no error, no report
  };
  // 5058 is a success for HVXSendMessage and a failure for a reject, hence its two rows.
  // Re-registration and errors don't overlap: the codes that re-register leave no error. 5004,
  // 5030 and the unlisted 4242 keep their code and cause neither.
  const std::vector<Case> cases = {
      {0, false, 0, false, std::nullopt},       {5020, false, 0, false, std::nullopt},
      {5058, true, 0, false, std::nullopt},     {5058, false, 5058, false, 5058},
      {5000, false, 5000, true, std::nullopt},  {5002, false, 5002, true, std::nullopt},
      {5004, false, 5004, false, std::nullopt}, {5006, false, 5006, true, std::nullopt},
      {5029, false, 5029, true, std::nullopt},  {5032, false, 5032, true, std::nullopt},
      {5033, false, 5033, true, std::nullopt},  {5034, false, 5034, true, std::nullopt},
      {5057, false, 5057, false, 5057},         {5063, false, 5063, false, 5063},
      {5064, false, 5064, false, 5064},         {5030, false, 5030, false, std::nullopt},
      {4242, false, 4242, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh account each row: the re-registration limit is per account.
    const std::string uniqueID = "acct-" + std::to_string(c.code) + (c.generic ? "g" : "");
    // 5058 occurs twice, so the suffix keeps "acct-5058g" and "acct-5058" apart.
    auto account = world_.addAccount(uniqueID, uniqueID + "@example.com");
    auto session = world_.makeSession(std::nullopt, uniqueID);
    std::shared_ptr<HVXBaseMessage> message;
    if (c.generic) {
      message = deliveryResultMessage<HVXSendMessage>("K");
    } else {
      message = deliveryResultMessage<HVXRejectMessage>("K");
    }
    // No delivery error is passed in, so an error in the result was made by the handler from the
    // code alone, which is why its user info must be empty.
    const HVXInvitationDeliveryResult result = session->handleDeliveryResult(message, std::nullopt, c.code, hvx::ValueDictionary{});
    EXPECT_EQ(result.handledCode, c.handled);
    EXPECT_EQ(result.reregistered, c.reregisters);
    // Counts all calls on the account, so a call other than the re-registration would fail the row
    // too.
    EXPECT_EQ(account->calls.size(), c.reregisters ? 1u : 0u);
    if (c.errorCode) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->domain(), std::string(PXErrorDomain));
      EXPECT_EQ(result.error->code(), *c.errorCode);
      EXPECT_EQ(result.error->userInfo().size(), 0u);
      ASSERT_TRUE(result.report);
      EXPECT_EQ(deliveryResultEntry<int64_t>(result.report->userInfo(), "result"), c.handled);
    } else {
      EXPECT_FALSE(result.error);
      EXPECT_FALSE(result.report);
    }
  }
}

TEST_F(InvitationDeliveryResultFixture, DeliveryErrorsKeptOnFailureDroppedOnMappedSuccess) {
  const HVXError transport(std::string(PXErrorDomain), 7, hvx::ValueDictionary{{"why", hvx::Value("lost")}});
  auto reject = deliveryResultMessage<HVXRejectMessage>("K");
  // For a reject 5020 maps to 0, and the transport error passed with it is dropped.
  EXPECT_FALSE(deliver(reject, 5020, std::nullopt, transport).error);

  auto cancel = deliveryResultMessage<HVXCancelMessage>("K");
  cancel->setReason(4);
  cancel->setPeers(hvx::Value::Array{hvx::Value(hvx::ValueDictionary{{"id", hvx::Value("x")}})});
  // By the table, 5004 alone leaves no error and no report. Here the delivery error brings the
  // report about, and its code, domain and user info go in as the "internal" entries. Reason and
  // peers come from the cancel itself.
  const HVXInvitationDeliveryResult failed = deliver(cancel, 5004, std::nullopt, transport);
  ASSERT_TRUE(failed.report);
  const hvx::ValueDictionary& info = failed.report->userInfo();
  EXPECT_EQ(deliveryResultEntry<int64_t>(info, "internalCode"), 7);
  EXPECT_EQ(deliveryResultEntry<std::string>(info, "internalErrorDomain"), std::string(PXErrorDomain));
  EXPECT_TRUE(info.find("internalUserInfo"));
  EXPECT_EQ(deliveryResultEntry<int64_t>(info, "reason"), 4);
  EXPECT_TRUE(info.find("peers"));
  EXPECT_EQ(deliveryResultEntry<std::string>(info, "conference"), "K");
  EXPECT_EQ(deliveryResultEntry<std::string>(info, "ID"), "remote@example.com");
  EXPECT_TRUE(info.find("messageBody"));
  // No result dictionary: no "result" entry.
  EXPECT_FALSE(info.find("result"));
  // The logged report names the peer list by its size only.
  EXPECT_TRUE(world_.log->containsText("\"peers\": \"1 entries\""));
}

TEST_F(InvitationDeliveryResultFixture, ReportCodePerMessageClass) {
  struct Case {
    std::shared_ptr<HVXBaseMessage> message;
    int64_t code;
    bool posted;
  };
  // Both kinds of cancel build a report but don't post it; the others post theirs. The generic
  // HVXSendMessage has report code 0.
  const std::vector<Case> cases = {
      {deliveryResultMessage<HVXAcceptMessage>("K"), 4, true},
      {deliveryResultMessage<HVXRejectMessage>("K"), 4, true},
      {deliveryResultMessage<HVXCancelMessage>("K"), 3, false},
      {deliveryResultMessage<HVXInitiateMessage>("K"), 1, true},
      {deliveryResultMessage<HVXRelayInitiateMessage>("K"), 7, true},
      {deliveryResultMessage<HVXRelayUpdateMessage>("K"), 8, true},
      {deliveryResultMessage<HVXRelayCancelMessage>("K"), 9, false},
      {deliveryResultMessage<HVXSendMessage>("K"), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message->className()));
    // 5064 leaves an error without re-registering, so one session can serve all rows and the
    // ten-minute limit plays no part.
    const HVXInvitationDeliveryResult result = deliver(c.message, 5064);
    ASSERT_TRUE(result.report);
    EXPECT_EQ(result.report->domain(), std::string(hvx::relaytest::kHVXInvitationReportErrorDomain));
    EXPECT_EQ(result.report->code(), c.code);
    // An unposted report is still returned in the result, so the checks above hold for the cancels
    // as well.
    EXPECT_EQ(result.reportPosted, c.posted);
  }
}

TEST_F(InvitationDeliveryResultFixture, ReregistersAtMostOncePerAccountInTenMinutes) {
  auto other = world_.addAccount("acct-2", "two@example.com");
  auto otherSession = world_.makeSession(std::nullopt, "acct-2");
  EXPECT_TRUE(deliver(deliveryResultMessage<HVXRejectMessage>("K"), 5000).reregistered);
  // The limit belongs to the account and not to the code: 5006 would re-register by itself, but
  // 5000 has just used the slot.
  EXPECT_FALSE(deliver(deliveryResultMessage<HVXRejectMessage>("K"), 5006).reregistered);
  EXPECT_EQ(reregisterCount(), 1);
  // Another account has its own slot.
  EXPECT_TRUE(otherSession->handleDeliveryResult(deliveryResultMessage<HVXRejectMessage>("K"), std::nullopt, 5034, {})
                  .reregistered);
  world_.engine.advance(599);
  EXPECT_FALSE(deliver(deliveryResultMessage<HVXRejectMessage>("K"), 5000).reregistered);
  // 600 s after the first re-registration, the limit is over to the second. The refused tries at 0
  // s and 599 s didn't extend it, or this one would be refused as well.
  world_.engine.advance(1);
  EXPECT_TRUE(deliver(deliveryResultMessage<HVXRejectMessage>("K"), 5000).reregistered);
  EXPECT_EQ(reregisterCount(), 2);
  EXPECT_EQ(other->calls.size(), 1u);
}

TEST_F(InvitationDeliveryResultFixture, DeliveredInitiateMovesTheSessionAndFixesQueuedMessages) {
  // A copy, because the session's conference ID changes during the delivery and the old one is
  // needed to check what became of it.
  const std::string provisional = session_->conferenceID();
  auto sameConference = deliveryResultMessage<HVXCancelMessage>(provisional);
  auto otherConference = deliveryResultMessage<HVXSendMessage>("OTHER");
  // Two messages still waiting in the queue when the initiate's answer arrives: one for the
  // conference that moves and one for another, which must stay as it is.
  world_.delivery->held = {sameConference, otherConference};

  auto initiate = deliveryResultMessage<HVXInitiateMessage>(provisional, "com.vexlo.private.kq");
  const HVXInvitationDeliveryResult result =
      deliver(initiate, 0,
              hvx::ValueDictionary{{"s", hvx::Value(kDeliveryResultToken)},
                                   {"canonicalizedPeers", hvx::Value(hvx::Value::Array{deliveryResultReachedPeer()})}});
  EXPECT_EQ(result.handledCode, 0);
  EXPECT_FALSE(result.report);
  EXPECT_EQ(session_->conferenceID(), kDeliveryResultServerConference);
  // The registry is re-keyed with the session: the server's ID finds the same object and the
  // provisional ID finds nothing.
  EXPECT_EQ(world_.registry->sessionForKey(kDeliveryResultServerConference), session_);
  EXPECT_FALSE(world_.registry->sessionForKey(provisional));
  // The token is kept under the old conference ID, so a look-up by the provisional ID can still
  // get it after the move.
  EXPECT_EQ(session_->_mappedSessionTokenForConferenceID(provisional), kDeliveryResultToken);
  EXPECT_EQ(session_->_callTypeForConferenceID(kDeliveryResultServerConference), 1);
  EXPECT_EQ(session_->initiatedConferences(), std::vector<std::string>{kDeliveryResultServerConference});
  // Messages queued under the provisional ID were built before the token was known, so they
  // receive it now; the one for OTHER must not.
  EXPECT_EQ(sameConference->sessionToken(), kDeliveryResultToken);
  EXPECT_FALSE(otherConference->sessionToken());
  // The reached peer went to the queued cancel of the conference, which had none.
  ASSERT_TRUE(sameConference->peers());
  EXPECT_EQ(sameConference->peers()->size(), 1u);
}

TEST_F(InvitationDeliveryResultFixture, InitiateThatReachedNoPeerOrCarriedNoToken) {
  struct Case {
    const char* name;
    hvx::ValueDictionary response;
    int64_t handled;
    bool moves;  // to the server's conference ID, the token recorded for the old one
  };
  const std::vector<Case> cases = {
      // The token moves the session before the peers are read; no peer reached makes it 5030.
      {"no peer", hvx::ValueDictionary{{"s", hvx::Value(kDeliveryResultToken)}}, 5030, true},
      {"no token",
       hvx::ValueDictionary{{"canonicalizedPeers", hvx::Value(hvx::Value::Array{deliveryResultReachedPeer()})}}, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uniqueID = std::string("acct-") + c.name;
    const std::string before = std::string("K-") + c.name;
    world_.addAccount(uniqueID, uniqueID + "@example.com");
    auto session = world_.makeSession(before, uniqueID);
    auto initiate = deliveryResultMessage<HVXInitiateMessage>(before);
    initiate->handleResponseDictionary(c.response);
    // The transport reports success in both rows, so a 5030 can only come from the handler finding
    // no reached peer in the answer.
    const HVXInvitationDeliveryResult result = session->handleDeliveryResult(initiate, std::nullopt, 0, c.response);
    EXPECT_EQ(result.handledCode, c.handled);
    EXPECT_EQ(session->conferenceID(), c.moves ? kDeliveryResultServerConference : before);
    // The token is recorded under the old ID exactly when the session moved, even if the initiate
    // then ends as 5030, because that step comes before the peers are read.
    EXPECT_EQ(session->_mappedSessionTokenForConferenceID(before).has_value(), c.moves);
    if (c.handled == 5030) {
      // A 5030 found by the handler has an error and a report, unlike a 5030 delivered as the code
      // of a reject, which leaves neither. The report names the server's conference, although the
      // message was made with the old ID, since the move came first.
      ASSERT_TRUE(result.report);
      EXPECT_EQ(result.report->code(), 1);
      EXPECT_EQ(deliveryResultEntry<int64_t>(result.report->userInfo(), "result"), 5030);
      EXPECT_EQ(deliveryResultEntry<std::string>(result.report->userInfo(), "conference"), kDeliveryResultServerConference);
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->code(), 5030);
    } else {
      EXPECT_FALSE(result.report);
    }
    // The ID is asked of the session, as one row has moved it and the other has not. Removing it
    // keeps the first row's "DEADBEEF" session out of the next row.
    world_.registry->removeInvitationSessionWithConferenceID(session->conferenceID());
  }
}

TEST_F(InvitationDeliveryResultFixture, FailedInitiateWithTokenStillMovesButRecordsNothing) {
  const std::string provisional = session_->conferenceID();
  auto initiate = deliveryResultMessage<HVXInitiateMessage>(provisional);
  const HVXInvitationDeliveryResult result =
      deliver(initiate, 5004, hvx::ValueDictionary{{"s", hvx::Value(kDeliveryResultToken)}});
  EXPECT_EQ(result.handledCode, 5004);
  // The token alone decides the move, whatever the code. The token mapping and the list of
  // initiated conferences need a delivered code of success, so with 5004 both stay empty.
  EXPECT_EQ(session_->conferenceID(), kDeliveryResultServerConference);
  EXPECT_TRUE(session_->initiatedConferences().empty());
  EXPECT_FALSE(session_->_mappedSessionTokenForConferenceID(provisional));
}

TEST_F(InvitationDeliveryResultFixture, AcceptAnswerGivesTheInlineRelayParameters) {
  // The relay address below is loopback, which is refused unless local relays are allowed.
  world_.setPreference("HVXRelayTestAllowLocalRelays", hvx::Value(true));
  auto accept = deliveryResultMessage<HVXAcceptMessage>(kDeliveryResultServerConference);
  accept->setSessionToken(kDeliveryResultToken);
  const hvx::Data relayIP = {127, 0, 0, 1};
  // Lower-case "h" and "o" describe the session's own relay, upper-case "H" and "O" the peer's.
  // The three data values differ in length and fill, and the ports by one, so that a mix-up of two
  // keys shows.
  const HVXInvitationDeliveryResult result =
      deliver(accept, 0,
              hvx::ValueDictionary{{"t", hvx::Value(1)},
                                   {"k", hvx::Value(hvx::Data(8, 1))},
                                   {"q", hvx::Value(hvx::Data(12, 2))},
                                   {"r", hvx::Value(hvx::Data(20, 3))},
                                   {"h", hvx::Value(relayIP)},
                                   {"o", hvx::Value(3478)},
                                   {"H", hvx::Value(relayIP)},
                                   {"O", hvx::Value(3479)}});
  ASSERT_TRUE(result.relayParameters);
  const hvx::ValueDictionary& parameters = *result.relayParameters;
  EXPECT_EQ(deliveryResultEntry<int64_t>(parameters, "VZRelayType"), 1);
  EXPECT_EQ(deliveryResultEntry<hvx::Data>(parameters, "VZRelayParameter_ConnectionID"), hvx::Data(8, 1));
  EXPECT_EQ(deliveryResultEntry<hvx::Data>(parameters, "VZRelayParameter_TransactionID"), hvx::Data(12, 2));
  EXPECT_EQ(deliveryResultEntry<hvx::Data>(parameters, "VZRelayParameter_Token"), hvx::Data(20, 3));
  EXPECT_EQ(deliveryResultEntry<int64_t>(parameters, "VZRelayParameter_SelfRelayPort"), 3478);
  EXPECT_EQ(deliveryResultEntry<int64_t>(parameters, "VZRelayParameter_PeerRelayPort"), 3479);

  // Without the preference a loopback relay is left out; without a relay type nothing is asked.
  world_.setPreference("HVXRelayTestAllowLocalRelays", hvx::Value(false));
  // A fresh message, because deliver() writes each answer into the message it is given.
  auto again = deliveryResultMessage<HVXAcceptMessage>(kDeliveryResultServerConference);
  const HVXInvitationDeliveryResult local =
      deliver(again, 0, hvx::ValueDictionary{{"t", hvx::Value(1)}, {"h", hvx::Value(relayIP)}, {"o", hvx::Value(1)}});
  // Only the address is refused: the parameters are still returned, just without the self relay
  // IP.
  ASSERT_TRUE(local.relayParameters);
  EXPECT_FALSE(local.relayParameters->find("VZRelayParameter_SelfRelayIP"));
  auto plain = deliveryResultMessage<HVXAcceptMessage>(kDeliveryResultServerConference);
  // "k" alone is not enough; without "t" no parameters are made at all.
  EXPECT_FALSE(deliver(plain, 0, hvx::ValueDictionary{{"k", hvx::Value(hvx::Data(8, 1))}}).relayParameters);
}

TEST(InvitationRelayAddressRules, WhichAddressesMayBeUsed) {
  struct Case {
    hvx::Data address;
    // Wider than a port on purpose: in 16 bits 70000 would wrap to 4464 and look valid.
    int64_t port;
    bool allowLocal;
    bool usable;
  };
  const std::vector<Case> cases = {
      {{203, 0, 113, 5}, 3478, false, true},   {{203, 0, 113, 5}, 0, false, false},
      {{203, 0, 113, 5}, 70000, false, false}, {{203, 0, 113}, 3478, false, false},
      {{203, 0, 113, 5, 1}, 3478, false, false}, {{0, 0, 0, 0}, 3478, true, false},
      {{224, 0, 0, 1}, 3478, true, false},     {{239, 255, 255, 250}, 3478, true, false},
      {{255, 255, 255, 255}, 3478, true, false}, {{127, 0, 0, 1}, 3478, false, false},
      {{127, 0, 0, 1}, 3478, true, true},      {{10, 1, 2, 3}, 3478, false, false},
      {{172, 16, 0, 1}, 3478, false, false},   {{172, 32, 0, 1}, 3478, false, true},
      {{192, 168, 1, 1}, 3478, false, false},  {{192, 168, 1, 1}, 3478, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.address) + " port " + std::to_string(c.port));
    EXPECT_EQ(HVXInvitationRelayAddressIsUsable(c.address, c.port, c.allowLocal), c.usable);
  }
}

TEST_F(InvitationDeliveryResultFixture, CompletionBlockOfAGoneSessionDoesNothing) {
  const std::string provisional = session_->conferenceID();
  HVXMessageCompletion block = session_->deliveryCompletionBlock();
  ASSERT_TRUE(block);
  // The block is live while the session is: a 5000 through it re-registers.
  block(deliveryResultMessage<HVXRejectMessage>("K"), std::nullopt, 5000, std::nullopt);
  EXPECT_EQ(reregisterCount(), 1);
  // Past the 600 s limit, so if the second call re-registers nothing, the limit can't be the
  // reason.
  world_.engine.advance(601);
  world_.registry->removeInvitationSessionWithConferenceID(provisional);
  // The registry and the fixture each hold the session, so both must let go before it is
  // destroyed. The block outlives it and must not keep it alive: a strong reference there would
  // let the next call raise the count to 2.
  session_.reset();
  block(deliveryResultMessage<HVXRejectMessage>("K"), std::nullopt, 5000, std::nullopt);
  EXPECT_EQ(reregisterCount(), 1);
}
