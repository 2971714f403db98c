// The credentials service interface on the test engine with its service faked: each command's
// path and transport options, holding while the service has no account and flushing or failing
// later, the insertion-ordered pending requests and how a response, a send result or a time-out
// ends one (each exactly once), the switch of the paired device, and the dispatch with its
// sender check.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "platform/client/HVXServiceConstants.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXCredentialsAgent/support/FakeCredentialsServicePort.h"

namespace {

using hvx::Value;
using hvx::test::FakeCredentialsServicePort;

// These are device unique IDs. A sender ID is the same text behind the prefix "device:", and the
// bare form is refused as a sender further down.
constexpr const char* kCredIfPhone = "PHONE-1";
constexpr const char* kCredIfOther = "PHONE-2";

// What one request's completion heard.
struct CredIfOutcome {
  // A count rather than a flag, so that a completion that runs twice shows up as 2.
  int calls = 0;
  uint32_t command = 0;
  std::optional<hvx::ValueDictionary> response;
  bool success = false;
};

// The closure holds its own reference to the outcome, so a completion that runs late, even while
// the interface is being torn down, still writes to live memory.
HVXCredentialCompletion credIfRecord(const std::shared_ptr<CredIfOutcome>& outcome) {
  return [outcome](uint32_t command, std::optional<hvx::ValueDictionary> response, bool success) {
    ++outcome->calls;
    outcome->command = command;
    outcome->response = std::move(response);
    outcome->success = success;
  };
}

// The result is dereferenced unchecked, so the message must be one that encodes.
hvx::Data credIfEncoded(const hvx::ValueDictionary& message) { return *HVXRemoteCredentialEncodeMessage(message); }

// Builds the smallest message that can be matched: a command and a unique ID. Nothing in it is
// specific to responses, so tests also use it with odd commands to play an incoming request.
hvx::ValueDictionary credIfResponse(uint32_t command, const std::string& uniqueID) {
  return hvx::ValueDictionary{{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{command})},
                              {std::string(HVXRemoteCredentialKeyUniqueID), Value(uniqueID)}};
}

class CredentialsInterfaceTest : public ::testing::Test {
 protected:
  // The two flags of device() are "active" and "default paired", in that order. With both set on
  // one phone, a message from it passes the sender check of either path; tests that must tell the
  // paths apart replace this list.
  void SetUp() override {
    port_->setDevices({FakeCredentialsServicePort::device(kCredIfPhone, true, true)});
    interface_ = HVXCredentialsDaemonHVXInterface::create(port_);
  }
  // Dropping the interface fails the requests a test left pending. The engine then runs whatever
  // that made ready, while the port and the log sink still exist. A test that has already reset
  // the interface can pass through here again.
  void TearDown() override {
    interface_.reset();
    engine_.runReady();
  }

  // Each call overwrites lastUniqueID_, with an empty string when the command is refused, so a
  // test that needs an earlier ID copies it before the next request. A failing request may
  // complete inside sendRequest, before the ID is stored.
  std::shared_ptr<CredIfOutcome> request(uint32_t command, hvx::ValueDictionary keys = {}) {
    auto outcome = std::make_shared<CredIfOutcome>();
    lastUniqueID_ = interface_->sendRequest(command, std::move(keys), credIfRecord(outcome));
    return outcome;
  }
  // The default sender is the phone that SetUp makes both active and default paired. The message
  // goes through real encoding, so decoding is exercised on each delivery.
  void deliver(const hvx::ValueDictionary& message, const std::string& fromID = std::string("device:") + kCredIfPhone) {
    interface_->incomingDataFromID(credIfEncoded(message), fromID);
  }

  // Members are destroyed in reverse order, so the interface goes before the port, the log sink
  // and the engine it works with. scoped_ is built from log_ and has to follow it.
  platform::TestEngine engine_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{log_};
  std::shared_ptr<FakeCredentialsServicePort> port_ = std::make_shared<FakeCredentialsServicePort>();
  std::shared_ptr<HVXCredentialsDaemonHVXInterface> interface_;
  std::string lastUniqueID_;
};

}  // namespace

// Runs the nine request commands, the odd numbers from 1 to 17, through one interface and checks
// the destination, options and message that reach the port.
TEST_F(CredentialsInterfaceTest, EachRequestTravelsOnItsPathWithItsOptions) {
  struct TransportCase {
    uint32_t command;
    bool pairing;
    double timeout;
    const char* queueOne;  // null: none
    bool forcedUUID;
  };
  // The active device is not the default paired device here, so that the two paths differ.
  port_->setDevices({FakeCredentialsServicePort::device(kCredIfPhone, true, false)});
  // Two rows stand out. Command 11 takes the pairing path and carries a queue-one identifier;
  // command 13 has a 15 second time-out and sends its own unique ID as the message identifier.
  const std::vector<TransportCase> cases{
      {1, false, HVXMaxMessageTimeout, nullptr, false},  {3, false, HVXMaxMessageTimeout, nullptr, false},
      {5, false, HVXMaxMessageTimeout, nullptr, false},  {7, false, HVXMaxMessageTimeout, nullptr, false},
      {9, false, HVXMaxMessageTimeout, nullptr, false},
      {11, true, HVXMaxMessageTimeout, "HVXRemoteCredentialCommandRequestDeviceInfo", false},
      {13, false, 15, nullptr, true},                    {15, false, HVXMaxMessageTimeout, nullptr, false},
      {17, false, HVXMaxMessageTimeout, nullptr, false},
  };
  for (const TransportCase& row : cases) {
    SCOPED_TRACE(row.command);
    // Only the recorded sends are cleared, so index 0 is this row's message. The pending requests
    // stay and add up over the loop.
    port_->sends.clear();
    // The extra key shows that the caller's keys travel beside the command and unique ID that the
    // interface adds.
    request(row.command, hvx::ValueDictionary{{"extra", Value("kept")}});
    ASSERT_EQ(port_->sends.size(), 1u);
    const FakeCredentialsServicePort::Send& send = port_->sends[0];
    EXPECT_EQ(send.destination, row.pairing ? std::string(HVXDefaultPairedDevice) : std::string("device:") + kCredIfPhone);
    EXPECT_EQ(send.priority, 300);
    const Value options(send.options);
    EXPECT_EQ(options.get<double>(HVXSendMessageOptionTimeoutKey), row.timeout);
    // The getter gives an optional, and an empty optional is not equal to false. The option
    // therefore has to be written out as false; leaving it out would fail here.
    EXPECT_EQ(options.get<bool>(HVXSendMessageOptionEnforceRemoteTimeoutsKey), false);
    // For a row without a queue-one identifier the expected value is an empty optional, so the key
    // must yield no string at all.
    EXPECT_EQ(options.get<std::string>(HVXSendMessageOptionQueueOneIdentifierKey),
              row.queueOne ? std::optional<std::string>(row.queueOne) : std::nullopt);
    // Command 13 sends the bytes of its unique ID as the message identifier. That is what lets a
    // later send result, which names the message, be traced back to the request.
    EXPECT_EQ(options.get<hvx::Data>(HVXSendMessageOptionUUIDKey),
              row.forcedUUID ? HVXGetUUIDData(lastUniqueID_) : std::nullopt);
    const Value message(send.message);
    EXPECT_EQ(message.get<uint64_t>(HVXRemoteCredentialKeyCommand), row.command);
    EXPECT_EQ(message.get<std::string>(HVXRemoteCredentialKeyUniqueID), lastUniqueID_);
    EXPECT_EQ(message.get<std::string>("extra"), "kept");
    EXPECT_EQ(interface_->pendingDescription(lastUniqueID_), HVXRemoteCredentialCommandDescription(row.command));
  }
  // No response was delivered, so the nine requests are still waiting.
  EXPECT_EQ(interface_->pendingUniqueIDs().size(), cases.size());
}

TEST_F(CredentialsInterfaceTest, TheActivePathTakesTheFirstActiveDeviceAndThePairingPathNeedsNone) {
  // The inactive phone is listed first, so choosing by position instead of by the active flag
  // would send to PHONE-2.
  port_->setDevices({FakeCredentialsServicePort::device(kCredIfOther, false, true),
                     FakeCredentialsServicePort::device(kCredIfPhone, true, false)});
  request(kHVXRemoteCredentialCommandFetchPassword);
  ASSERT_EQ(port_->sends.size(), 1u);
  EXPECT_EQ(port_->sends[0].destination, std::string("device:") + kCredIfPhone);

  // With no active device the active path has no destination. The request fails inside the call,
  // before the port is asked to send, and the count of sends stays at 1.
  port_->setDevices({FakeCredentialsServicePort::device(kCredIfPhone, false, false)});
  std::shared_ptr<CredIfOutcome> failed = request(kHVXRemoteCredentialCommandFetchPassword);
  EXPECT_EQ(port_->sends.size(), 1u);
  EXPECT_EQ(failed->calls, 1);
  EXPECT_FALSE(failed->success);
  EXPECT_FALSE(failed->response);
  // A failed request leaves no pending entry a later response could complete a second time.
  EXPECT_FALSE(interface_->pendingDescription(lastUniqueID_));
  EXPECT_TRUE(log_->containsText("Couldn't find active device to send message"));

  // The list still holds no active and no default paired device. The pairing path sends all the
  // same, because its destination is a constant and not a device looked up in the list.
  request(kHVXRemoteCredentialCommandRequestDeviceInfo);
  ASSERT_EQ(port_->sends.size(), 2u);
  EXPECT_EQ(port_->sends[1].destination, std::string(HVXDefaultPairedDevice));
}

TEST_F(CredentialsInterfaceTest, ARefusedSendFailsTheRequestOnceAndARequestCommandIsNeeded) {
  // The port turns the send down, which must complete the request with failure at once and take
  // its pending entry away.
  port_->refuseSends = true;
  std::shared_ptr<CredIfOutcome> refused = request(kHVXRemoteCredentialCommandFetchRA);
  EXPECT_EQ(refused->calls, 1);
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(interface_->pendingUniqueIDs().empty());
  port_->refuseSends = false;
  // 0 and 19 lie outside the range 1 to 18, while 2 and 18 are even and so name responses. None of
  // them can open a request.
  for (uint32_t command : {0u, 2u, 18u, 19u}) {
    std::shared_ptr<CredIfOutcome> outcome = request(command);
    EXPECT_EQ(outcome->calls, 1) << command;
    EXPECT_FALSE(outcome->success);
    // An empty ID tells the caller that no request was registered, although the completion has
    // still run once.
    EXPECT_TRUE(lastUniqueID_.empty());
  }
  // This covers the refused send above as well: the fake records only the sends it accepts.
  EXPECT_TRUE(port_->sends.empty());
  EXPECT_TRUE(interface_->pendingUniqueIDs().empty());
}

// Three requests wait at once, so that a response matched by anything less than both its unique ID
// and its command would end the wrong one.
TEST_F(CredentialsInterfaceTest, AResponseCompletesOnlyItsPendingRequestOnce) {
  std::shared_ptr<CredIfOutcome> first = request(kHVXRemoteCredentialCommandFetchPassword);
  const std::string firstID = lastUniqueID_;
  std::shared_ptr<CredIfOutcome> second = request(kHVXRemoteCredentialCommandRequestIDStatus);
  const std::string secondID = lastUniqueID_;
  request(kHVXRemoteCredentialCommandFetchQLPX);
  const std::string thirdID = lastUniqueID_;
  // The vectors are compared in order, so the pending list must keep the order of the requests,
  // whatever order the IDs would sort in.
  EXPECT_EQ(interface_->pendingUniqueIDs(), (std::vector<std::string>{firstID, secondID, thirdID}));

  std::vector<std::string> handled;
  // Handlers are registered under the response's number, which is the request's plus one: request
  // 1 is answered by 2.
  interface_->setResponseHandler(2, [&](const hvx::ValueDictionary& response) {
    handled.push_back(Value(response).get<std::string>(HVXRemoteCredentialKeyPasswordOrToken).value_or(""));
    EXPECT_EQ(first->calls, 0);  // the handler sees the response before the completion
  });

  // Responses that match nothing change nothing.
  deliver(credIfResponse(2, "NOT-ISSUED"));
  // This one has the right command but no unique ID; the next has an empty one. Neither may fall
  // back on the oldest request for that command.
  deliver(hvx::ValueDictionary{{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{2})}});
  deliver(credIfResponse(2, ""));
  deliver(credIfResponse(4, firstID));    // another command's response under the ID
  // Command 14 is what the second request waits for, but it arrives under the first one's ID. It
  // must complete neither.
  deliver(credIfResponse(14, firstID));
  EXPECT_EQ(first->calls, 0);
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(interface_->pendingUniqueIDs().size(), 3u);

  hvx::ValueDictionary answer = credIfResponse(2, firstID);
  answer.set(std::string(HVXRemoteCredentialKeyPasswordOrToken), Value("pw-for-test"));
  deliver(answer);
  // The first delivery removed the pending entry, so the second finds nothing to match and reaches
  // neither the handler nor the completion.
  deliver(answer);  // a duplicate
  EXPECT_EQ(first->calls, 1);
  EXPECT_TRUE(first->success);
  EXPECT_EQ(first->command, 2u);
  ASSERT_TRUE(first->response);
  // The completion gets the response as it was decoded, with the command and unique ID still in
  // it.
  EXPECT_EQ(*first->response, answer);
  EXPECT_EQ(handled, std::vector<std::string>{"pw-for-test"});
  EXPECT_EQ(interface_->pendingUniqueIDs(), (std::vector<std::string>{secondID, thirdID}));
  EXPECT_EQ(second->calls, 0);
}

// Send results are looked up by the request's unique ID. Only command 13 sends under that ID, so
// only its request can be ended by a failed delivery; others wait for a response or their
// time-out.
TEST_F(CredentialsInterfaceTest, ADeliveryFailureUnderAForcedIdentifierFailsTheIDQueryOnly) {
  std::shared_ptr<CredIfOutcome> password = request(kHVXRemoteCredentialCommandFetchPassword);
  const std::string passwordID = lastUniqueID_;
  std::shared_ptr<CredIfOutcome> query = request(kHVXRemoteCredentialCommandRequestIDStatus);
  const std::string queryID = lastUniqueID_;

  // A successful send is not an answer, so the query goes on waiting.
  interface_->didSendWithSuccess(queryID, true, std::nullopt);
  // This is the identifier the port gave the password message, not the request's unique ID. The
  // failure finds no pending entry and the password request stays open.
  interface_->didSendWithSuccess(port_->sends[0].identifier, false, std::nullopt);
  interface_->didSendWithSuccess("UNKNOWN-ID", false, HVXError("com.example", 1, hvx::ValueDictionary{}));
  EXPECT_EQ(query->calls, 0);
  EXPECT_EQ(password->calls, 0);

  // Here the identifier is the query's own unique ID, so the failure completes it without waiting
  // for the time-out.
  interface_->didSendWithSuccess(queryID, false, HVXError("com.example", 1, hvx::ValueDictionary{}));
  EXPECT_EQ(query->calls, 1);
  EXPECT_FALSE(query->success);
  EXPECT_TRUE(log_->containsText("Found original completion block for this message"));
  // The entry is gone by now. Neither a repeated failure nor a late response may complete the
  // query again.
  interface_->didSendWithSuccess(queryID, false, std::nullopt);
  deliver(credIfResponse(14, queryID));
  EXPECT_EQ(query->calls, 1);
  EXPECT_EQ(interface_->pendingUniqueIDs(), std::vector<std::string>{passwordID});
}

// The clock is moved to just before and then onto each deadline. A deadline is the message's own
// time-out plus a margin, so the two requests expire at different times although they were sent
// together.
TEST_F(CredentialsInterfaceTest, APendingRequestFailsWhenItsMessagesTimeOutHasPassed) {
  std::shared_ptr<CredIfOutcome> query = request(kHVXRemoteCredentialCommandRequestIDStatus);
  std::shared_ptr<CredIfOutcome> sync = request(kHVXRemoteCredentialCommandAccountSyncMessage);
  const double margin = HVXCredentialsDaemonHVXInterface::kResponseTimeoutMargin;
  // For the query the deadline is 15 plus the margin; this stops 0.001 short of it.
  engine_.advance(15 + margin - 0.001);
  EXPECT_EQ(query->calls, 0);
  engine_.advance(0.001);
  EXPECT_EQ(query->calls, 1);
  EXPECT_FALSE(query->success);

  // The clock already stands at 15 + margin, so that amount is taken off again. The total reached
  // is HVXMaxMessageTimeout + margin - 0.01, just short of the second deadline.
  engine_.advance(HVXMaxMessageTimeout + margin - 15 - margin - 0.01);
  EXPECT_EQ(sync->calls, 0);
  engine_.advance(0.01);
  EXPECT_EQ(sync->calls, 1);
  EXPECT_TRUE(interface_->pendingUniqueIDs().empty());

  // An answered request's time-out does not fire later.
  std::shared_ptr<CredIfOutcome> answered = request(kHVXRemoteCredentialCommandFetchQLPX);
  deliver(credIfResponse(10, lastUniqueID_));
  // Moves past the point where the answered request would have expired; a timer that still acted
  // on it would raise the count to 2.
  engine_.advance(HVXMaxMessageTimeout + margin + 1);
  EXPECT_EQ(answered->calls, 1);
  EXPECT_TRUE(answered->success);
}

TEST_F(CredentialsInterfaceTest, HeldMessagesAreSentInOrderOnceTheServiceHasAnAccount) {
  // Without an account the port is not asked to send. Requests are put on the held list and are
  // pending at the same time.
  port_->accounts = false;
  std::shared_ptr<CredIfOutcome> first = request(kHVXRemoteCredentialCommandFetchPassword);
  const std::string firstID = lastUniqueID_;
  std::shared_ptr<CredIfOutcome> second = request(kHVXRemoteCredentialCommandRequestDeviceInfo);
  std::shared_ptr<CredIfOutcome> third = request(kHVXRemoteCredentialCommandRequestIDStatus);
  const std::string thirdID = lastUniqueID_;
  EXPECT_TRUE(port_->sends.empty());
  EXPECT_EQ(interface_->heldCount(), 3u);

  // Both steps are needed: the flag is what the port reports when asked, and the notification is
  // what sets off the flush.
  port_->accounts = true;
  interface_->activeAccountsChanged(true);
  ASSERT_EQ(port_->sends.size(), 3u);
  EXPECT_EQ(Value(port_->sends[0].message).get<std::string>(HVXRemoteCredentialKeyUniqueID), firstID);
  // The second and third messages show that path and options are kept through the wait: the
  // pairing destination with its queue-one identifier, and the forced identifier made from the
  // third unique ID.
  EXPECT_EQ(port_->sends[1].destination, std::string(HVXDefaultPairedDevice));
  EXPECT_EQ(Value(port_->sends[1].options).get<std::string>(HVXSendMessageOptionQueueOneIdentifierKey),
            "HVXRemoteCredentialCommandRequestDeviceInfo");
  EXPECT_EQ(Value(port_->sends[2].options).get<hvx::Data>(HVXSendMessageOptionUUIDKey), HVXGetUUIDData(thirdID));
  EXPECT_EQ(interface_->heldCount(), 0u);
  // Being sent at last is no outcome. The three requests still wait for their responses.
  EXPECT_EQ(first->calls + second->calls + third->calls, 0);
  // The flush emptied the held list, so a repeated notification must not send anything twice.
  interface_->activeAccountsChanged(true);
  EXPECT_EQ(port_->sends.size(), 3u);
}

// Three ways of losing held messages, run against one interface. A held request has a completion
// to fail, while a held answer has none and just disappears.
TEST_F(CredentialsInterfaceTest, HeldRequestsThatGoUnsentFailOnceAndHeldAnswersAreDropped) {
  struct DropCase {
    const char* name;
    std::function<void(HVXCredentialsDaemonHVXInterface&, FakeCredentialsServicePort&)> drop;
  };
  const std::vector<DropCase> cases{
      {"an empty account change", [](HVXCredentialsDaemonHVXInterface& i, FakeCredentialsServicePort&) {
         i.activeAccountsChanged(false);
       }},
      {"a switch", [](HVXCredentialsDaemonHVXInterface& i, FakeCredentialsServicePort&) {
         // The acknowledgement must have run once by the time the call returns, whatever was being
         // held.
         int acknowledged = 0;
         i.didSwitchActivePairedDevice(kCredIfOther, [&] { ++acknowledged; });
         EXPECT_EQ(acknowledged, 1);
       }},
      {"a flush whose send fails", [](HVXCredentialsDaemonHVXInterface& i, FakeCredentialsServicePort& port) {
         // The account is there, so the flush does try to send, and each held message then meets
         // the refusing port.
         port.accounts = true;
         port.refuseSends = true;
         i.activeAccountsChanged(true);
       }},
  };
  for (const DropCase& row : cases) {
    SCOPED_TRACE(row.name);
    // The rows share the fixture and the last one changes both switches, so each row sets them
    // again before it starts.
    port_->accounts = false;
    port_->refuseSends = false;
    std::shared_ptr<CredIfOutcome> sentBefore;
    {
      port_->accounts = true;
      // Sent while an account is present, this request is pending but not held. It shows that a
      // drop touches only the held messages.
      sentBefore = request(kHVXRemoteCredentialCommandFetchQLPX);  // sent and pending
      port_->accounts = false;
    }
    std::shared_ptr<CredIfOutcome> held = request(kHVXRemoteCredentialCommandFetchAuthToken);
    HVXCredentialRequestOrigin origin{kHVXRemoteCredentialCommandFetchPassword, "REQ-1", "device:PHONE-1", kCredIfPhone};
    // True here means that the answer was accepted for sending later. It counts as held beside the
    // request, which makes two.
    EXPECT_TRUE(interface_->sendResponse(origin, {}));
    EXPECT_EQ(interface_->heldCount(), 2u);
    const size_t sendsBefore = port_->sends.size();
    row.drop(*interface_, *port_);
    EXPECT_EQ(held->calls, 1);
    EXPECT_FALSE(held->success);
    EXPECT_EQ(interface_->heldCount(), 0u);
    // Nothing went out in any of the three cases; a send the port refuses is not recorded.
    EXPECT_EQ(port_->sends.size(), sendsBefore);
    // What was sent before stays pending.
    EXPECT_EQ(sentBefore->calls, 0);
    // Only the request sent earlier is left, because failing the held one also removed its pending
    // entry. Answering it below leaves the table empty for the next row.
    EXPECT_EQ(interface_->pendingUniqueIDs().size(), 1u);
    deliver(credIfResponse(10, interface_->pendingUniqueIDs()[0]));
    EXPECT_EQ(sentBefore->calls, 1);
  }
}

// The cap bounds what can pile up while there is no account. A new message is still accepted at
// the cap, and the oldest held one makes room for it.
TEST_F(CredentialsInterfaceTest, TheHeldListIsCappedFailingTheOldestFirst) {
  port_->accounts = false;
  const size_t cap = HVXCredentialsDaemonHVXInterface::kMaxHeldMessages;
  std::vector<std::shared_ptr<CredIfOutcome>> outcomes;
  // Two more than the cap are requested, so requests 0 and 1 are pushed out and fail, and request
  // 2 is the oldest one left.
  for (size_t i = 0; i < cap + 2; ++i) outcomes.push_back(request(kHVXRemoteCredentialCommandFetchPassword));
  EXPECT_EQ(interface_->heldCount(), cap);
  EXPECT_EQ(outcomes[0]->calls, 1);
  EXPECT_EQ(outcomes[1]->calls, 1);
  EXPECT_EQ(outcomes[2]->calls, 0);
  // The two that were pushed out have also left the pending table, so the held list and the table
  // agree.
  EXPECT_EQ(interface_->pendingUniqueIDs().size(), cap);
  port_->accounts = true;
  interface_->activeAccountsChanged(true);
  EXPECT_EQ(port_->sends.size(), cap);
}

// The sender check depends on the command: most commands are served for the active phone, command
// 11 for the default paired one. Giving the roles to different phones keeps one check from passing
// for the other.
TEST_F(CredentialsInterfaceTest, OnlyTheActivePairedDeviceIsServedAndCommandElevenOnlyTheDefaultOne) {
  // PHONE-1 active, PHONE-2 the default paired device but not active, PHONE-3 neither.
  port_->setDevices({FakeCredentialsServicePort::device("PHONE-3", false, false),
                     FakeCredentialsServicePort::device(kCredIfOther, false, true),
                     FakeCredentialsServicePort::device(kCredIfPhone, true, false)});
  std::vector<std::string> served;
  for (uint32_t command : {1u, 11u}) {
    // Each served request is noted as command, device and unique ID, for example "1 PHONE-1
    // REQ-9", with "-" where the request carried no ID.
    interface_->setRequestHandler(command, [&served](const hvx::ValueDictionary&, const HVXCredentialRequestOrigin& origin) {
      served.push_back(std::to_string(origin.command) + " " + origin.deviceUniqueID + " " + origin.uniqueID.value_or("-"));
    });
  }
  struct SenderCase {
    uint32_t command;
    const char* fromID;
    bool served;
  };
  // PHONE-9 is not in the device list, and "PHONE-1" without its prefix is not a sender ID, so
  // both are refused even for a command that the active phone may send.
  const std::vector<SenderCase> cases{
      {1, "device:PHONE-1", true},   {1, "device:PHONE-2", false}, {1, "device:PHONE-3", false},
      {1, "device:PHONE-9", false},  {1, "PHONE-1", false},        {11, "device:PHONE-2", true},
      {11, "device:PHONE-1", false}, {11, "device:PHONE-3", false},
  };
  for (const SenderCase& row : cases) {
    SCOPED_TRACE(std::to_string(row.command) + " from " + row.fromID);
    served.clear();
    hvx::ValueDictionary message = credIfResponse(row.command, "REQ-9");
    deliver(message, row.fromID);
    EXPECT_EQ(served.size(), row.served ? 1u : 0u);
    // servableSender must give the same verdict as the dispatch, since both are asked about the
    // same command and sender.
    EXPECT_EQ(interface_->servableSender(row.command, row.fromID).has_value(), row.served);
  }
  served.clear();
  // A request needs no unique ID to be served. The origin then holds an empty optional.
  deliver(hvx::ValueDictionary{{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{1})}},
          "device:PHONE-1");
  EXPECT_EQ(served, std::vector<std::string>{"1 PHONE-1 -"});
}

// An answer is addressed from the origin noted when the request came in. The target is checked
// when the answer is given and again when a held answer is flushed, because the active phone can
// change in between.
TEST_F(CredentialsInterfaceTest, AnAnswerGoesOnItsPathOnlyWhileTheDeviceThatAskedIsStillTheTarget) {
  // The origin holds the request's command, its unique ID, the sender ID and the device's unique
  // ID.
  HVXCredentialRequestOrigin password{kHVXRemoteCredentialCommandFetchPassword, "REQ-1", "device:PHONE-1", kCredIfPhone};
  // The keys carry a unique ID of their own to show that the origin's value replaces it.
  hvx::ValueDictionary keys{{std::string(HVXRemoteCredentialKeyPasswordOrToken), Value("pw-answer")},
                            {std::string(HVXRemoteCredentialKeyUniqueID), Value("overwritten")}};
  EXPECT_TRUE(interface_->sendResponse(password, keys));
  ASSERT_EQ(port_->sends.size(), 1u);
  // The active device is the default paired device: its destination is the default one.
  EXPECT_EQ(port_->sends[0].destination, std::string(HVXDefaultPairedDevice));
  // The answer's command is the request's plus one, here 1 + 1 = 2.
  EXPECT_EQ(Value(port_->sends[0].message).get<uint64_t>(HVXRemoteCredentialKeyCommand), 2u);
  EXPECT_EQ(Value(port_->sends[0].message).get<std::string>(HVXRemoteCredentialKeyUniqueID), "REQ-1");
  EXPECT_EQ(Value(port_->sends[0].options).get<double>(HVXSendMessageOptionTimeoutKey), HVXMaxMessageTimeout);
  EXPECT_FALSE(Value(port_->sends[0].options).find(HVXSendMessageOptionUUIDKey));
  // The password never reaches the log.
  EXPECT_FALSE(log_->containsText("pw-answer"));

  // A request without a unique ID is answered without one.
  HVXCredentialRequestOrigin noID{kHVXRemoteCredentialCommandFetchQLPX, std::nullopt, "device:PHONE-1", kCredIfPhone};
  EXPECT_TRUE(interface_->sendResponse(noID, keys));
  // The keys still contain "overwritten". It must be taken out rather than sent, or the other side
  // would see an ID it never issued.
  EXPECT_FALSE(Value(port_->sends[1].message).find(HVXRemoteCredentialKeyUniqueID));

  HVXCredentialRequestOrigin deviceInfo{kHVXRemoteCredentialCommandRequestDeviceInfo, "REQ-2", "device:PHONE-1",
                                        kCredIfPhone};
  EXPECT_TRUE(interface_->sendResponse(deviceInfo, {}));
  EXPECT_EQ(port_->sends[2].destination, std::string(HVXDefaultPairedDevice));
  // The queue-one identifier belongs to request 11 alone; its answer, 12, takes the pairing path
  // without one.
  EXPECT_FALSE(Value(port_->sends[2].options).find(HVXSendMessageOptionQueueOneIdentifierKey));

  // Another device became the target: the answer is not sent, now or at a flush.
  port_->setDevices({FakeCredentialsServicePort::device(kCredIfOther, true, true)});
  // PHONE-2 is the target now. Sending would hand it a password that PHONE-1 asked for, so the
  // answer is refused.
  EXPECT_FALSE(interface_->sendResponse(password, keys));
  port_->setDevices({FakeCredentialsServicePort::device(kCredIfPhone, true, true)});
  port_->accounts = false;
  // PHONE-1 is the target again, so the answer is accepted and held. The target changes before the
  // flush, which then has to drop it: the count stays at the three sends made above.
  EXPECT_TRUE(interface_->sendResponse(password, keys));
  port_->setDevices({FakeCredentialsServicePort::device(kCredIfOther, true, true)});
  port_->accounts = true;
  interface_->activeAccountsChanged(true);
  EXPECT_EQ(port_->sends.size(), 3u);
  // PHONE-2 is the right target here, but 2 is itself a response, so there is nothing to answer.
  EXPECT_FALSE(interface_->sendResponse(HVXCredentialRequestOrigin{2, "REQ-3", "device:PHONE-2", kCredIfOther}, {}));
}

TEST_F(CredentialsInterfaceTest, DeviceInformationIsTakenOnlyForAPendingRequestFromTheDefaultPairedDevice) {
  port_->setDevices({FakeCredentialsServicePort::device(kCredIfPhone, true, false),
                     FakeCredentialsServicePort::device(kCredIfOther, false, true)});
  int handled = 0;
  interface_->setResponseHandler(12, [&](const hvx::ValueDictionary&) { ++handled; });
  // The sender is the right one, but no request is pending under this ID, so the handler is not
  // called.
  deliver(credIfResponse(12, "UNSOLICITED"), "device:PHONE-2");
  std::shared_ptr<CredIfOutcome> info = request(kHVXRemoteCredentialCommandRequestDeviceInfo);
  deliver(credIfResponse(12, lastUniqueID_), "device:PHONE-1");  // active, not the default one
  // PHONE-7 is not a known device. Neither wrong sender may use up the pending request, which is
  // why the right phone can still complete it below.
  deliver(credIfResponse(12, lastUniqueID_), "device:PHONE-7");
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(info->calls, 0);
  deliver(credIfResponse(12, lastUniqueID_), "device:PHONE-2");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(info->calls, 1);
  EXPECT_TRUE(info->success);
}

TEST_F(CredentialsInterfaceTest, WhatDoesNotDecodeOrNamesNoKnownCommandReachesNoHandler) {
  int calls = 0;
  // Each number from 1 to 18 gets a handler, requests on the odd ones and responses on the even
  // ones, so a stray dispatch to any of them is counted.
  for (uint32_t command = 1; command <= 18; ++command) {
    if (command % 2) {
      interface_->setRequestHandler(command, [&](const hvx::ValueDictionary&, const HVXCredentialRequestOrigin&) { ++calls; });
    } else {
      interface_->setResponseHandler(command, [&](const hvx::ValueDictionary&) { ++calls; });
    }
  }
  // This sender passes the check on both paths, so a message that is dropped below is dropped for
  // its content.
  const std::string fromID = std::string("device:") + kCredIfPhone;
  // The value 0x100000001 has 1 in its low 32 bits and would reach the handler of command 1 if it
  // were cut down. The text "1" must not be converted, and the four bytes starting with 0x1f 0x8b
  // look compressed but hold no complete member.
  const std::vector<hvx::Data> inputs{
      credIfEncoded({}),
      credIfEncoded({{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{0})}}),
      credIfEncoded({{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{19})}}),
      credIfEncoded({{std::string(HVXRemoteCredentialKeyCommand), Value(int64_t{-1})}}),
      credIfEncoded({{std::string(HVXRemoteCredentialKeyCommand), Value(uint64_t{0x100000001})}}),
      credIfEncoded({{std::string(HVXRemoteCredentialKeyCommand), Value("1")}}),
      hvx::Data{0x1f, 0x8b, 0x08, 0x00},
      hvx::Data{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'},
      hvx::Data{},
  };
  for (const hvx::Data& input : inputs) interface_->incomingDataFromID(input, fromID);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log_->containsText("Unknown incoming HVX message with command 19, ignoring..."));
  // A request removed from the table is dropped too.
  interface_->setRequestHandler(1, nullptr);
  deliver(credIfResponse(1, "REQ"));
  EXPECT_EQ(calls, 0);
  // Command 3 still reaches its handler. Clearing one entry leaves the others in place, and the
  // zero counts above are not due to a dispatch that serves nobody.
  deliver(credIfResponse(3, "REQ"));
  EXPECT_EQ(calls, 1);
}

// One request has been sent and one is held, so both kinds of waiting are covered when the
// interface is destroyed.
TEST_F(CredentialsInterfaceTest, GoingAwayFailsEveryPendingRequestOnce) {
  std::shared_ptr<CredIfOutcome> sent = request(kHVXRemoteCredentialCommandFetchPassword);
  port_->accounts = false;
  std::shared_ptr<CredIfOutcome> held = request(kHVXRemoteCredentialCommandFetchAuthToken);
  interface_.reset();
  EXPECT_EQ(sent->calls, 1);
  EXPECT_EQ(held->calls, 1);
  EXPECT_FALSE(sent->success);
  // Moves past both deadlines, so that a timer outliving the interface would show as a second
  // completion.
  engine_.advance(HVXMaxMessageTimeout * 2);
  EXPECT_EQ(sent->calls, 1);
}
