// The credentials agent's local requests: what each local request becomes (request 5 without a
// profile ID, 7 without the should-remember flag, 15 with its archived payload), what each
// response gives the client (reply 2 without and 6 with "requestID", 14 without a dictionary),
// response 12's device information with every value present, and, through the service interface
// on the test engine, one reply per local request on every path.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/local/HVXCredentialsLocalRequests.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXRemoteCredentialAgentClient.h"
#include "platform/messaging/QJCoding.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXCredentialsAgent/CredentialsAgentFakes.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::test::credentials::FakeCredentialsServicePort;
using hvx::test::credentials::FakeCredentialsStores;
using hvx::test::credentials::kPeerFromID;
using hvx::test::credentials::peerMessage;

// The dictionary is taken by value, so the caller's copy stays whole and can serve as the base of
// another expected result.
ValueDictionary localRequestsWithout(ValueDictionary keys, std::initializer_list<std::string_view> gone) {
  for (std::string_view key : gone) keys.erase(key);
  return keys;
}

// A local request that carries every local key.
ValueDictionary localRequestWithEverything(int64_t command) {
  // Local names are not the protocol's: "username" here becomes "userName" there, and "message"
  // holds an encoded dictionary as data, not the dictionary itself.
  return {{"command", Value(command)},
          {"profileID", Value("P1")},
          {"username", Value("someone@example.com")},
          {"service", Value("Qalmo")},
          {"badPassword", Value(true)},
          {"showForgotPassword", Value(true)},
          {"shouldRememberPassword", Value(true)},
          {"IDs", Value(Value::Array{Value("mailto:a@example.com")})},
          {"lightQuery", Value(true)},
          {"allowQuery", Value(false)},
          {"serviceTypes", Value(Value::Array{Value("com.vexlo.torvik")})},
          {"message", Value(*QJEncodeDictionary({{"c", Value(int64_t{1})}}))}};
}

}  // namespace

// Each row's local request carries every local key, and the result is compared as a whole. A key
// that does not belong to the command therefore fails the row just as a missing one does.
TEST(CredentialsLocalRequestsTest, EachLocalRequestBecomesItsProtocolRequest) {
  struct LocalRequestCase {
    int64_t command;
    ValueDictionary expected;
  };
  // The three values that identify an account. Commands 1 and 3 send exactly these, and the two
  // prompts are built from them.
  const ValueDictionary credential{{"profileID", Value("P1")}, {"userName", Value("someone@example.com")}, {"service", Value("Qalmo")}};
  ValueDictionary prompt5 = localRequestsWithout(credential, {"profileID"});
  prompt5.set("badPassword", Value(true));
  prompt5.set("showForgotPassword", Value(true));
  prompt5.set("shouldRememberPassword", Value(true));
  ValueDictionary prompt7 = credential;
  prompt7.set("badPassword", Value(true));
  prompt7.set("showForgotPassword", Value(true));
  // Commands 9 and 11 send no keys, however much the client gave. For 15 the encoded data under
  // "message" is decoded and travels as a dictionary under "syncPayload".
  for (const LocalRequestCase& row : {
           LocalRequestCase{1, credential},
           LocalRequestCase{3, credential},
           LocalRequestCase{5, prompt5},  // no profile ID, whatever the client gave
           LocalRequestCase{7, prompt7},  // no should-remember flag
           LocalRequestCase{9, {}},
           LocalRequestCase{11, {}},
           LocalRequestCase{13, {{"IDs", Value(Value::Array{Value("mailto:a@example.com")})},
                                 {"service", Value("Qalmo")},
                                 {"lightQuery", Value(true)},
                                 {"allowQuery", Value(false)}}},
           LocalRequestCase{15, {{"syncPayload", Value(ValueDictionary{{"c", Value(int64_t{1})}})}}},
           LocalRequestCase{17, {{"serviceTypes", Value(Value::Array{Value("com.vexlo.torvik")})}}},
       }) {
    SCOPED_TRACE(row.command);
    std::optional<HVXCredentialsForwardedRequest> request = HVXCredentialsRequestFromLocal(localRequestWithEverything(row.command));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, static_cast<uint32_t>(row.command));
    EXPECT_EQ(request->keys, row.expected);
  }
}

// A prompt's three flags default to false and are written out, so the receiver finds them in each
// prompt. Other values are left out when they are absent or of the wrong type.
TEST(CredentialsLocalRequestsTest, MissingValuesAreLeftOutButFlagsAreAlwaysWritten) {
  // The user name is a number here. It is dropped rather than turned into text, and the request is
  // still made.
  std::optional<HVXCredentialsForwardedRequest> prompt =
      HVXCredentialsRequestFromLocal({{"command", Value(int64_t{5})}, {"username", Value(int64_t{7})}});
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->keys, (ValueDictionary{{"badPassword", Value(false)},
                                           {"showForgotPassword", Value(false)},
                                           {"shouldRememberPassword", Value(false)}}));
  // A payload that is not an archived dictionary is left out.
  for (const Value& message : {Value("not data"), Value(hvx::Data{1, 2, 3}), Value(*QJEncodeArray({Value(1)}))}) {
    std::optional<HVXCredentialsForwardedRequest> sync = HVXCredentialsRequestFromLocal({{"command", Value(int64_t{15})}, {"message", message}});
    // The request is still forwarded, only without its payload. The three messages fail in
    // different ways: text instead of data, bytes that do not decode, and an encoded array.
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync->keys.empty()) << Value(sync->keys).description();
  }
}

// Even numbers are responses and so are not forwarded. 4294967297 is 2^32 + 1 and would become
// command 1 if it were cut to 32 bits; the text "1" and an empty value are no commands either.
TEST(CredentialsLocalRequestsTest, ACommandThatIsNotARequestIsNotForwarded) {
  for (const Value& command : {Value(int64_t{0}), Value(int64_t{2}), Value(int64_t{18}), Value(int64_t{19}),
                               Value(int64_t{-1}), Value(int64_t{4294967297}), Value("1"), Value()}) {
    EXPECT_FALSE(HVXCredentialsRequestFromLocal({{"command", command}})) << command.description();
  }
}

// One response with many keys is reused for several commands, so the differences between the
// replies come from the command alone.
TEST(CredentialsLocalRequestsTest, EachResponseFillsTheReplyOfItsCommand) {
  // The request ID is in this response from the start, which is what makes its absence from
  // replies 2 and 4 meaningful.
  const ValueDictionary strings{{"requestID", Value("R")},      {"profileID", Value("P")},  {"userName", Value("u")},
                                {"service", Value("s")},        {"outServiceID", Value("o")}, {"outSelfID", Value("me")},
                                {"passwordOrToken", Value("secret")}};
  ValueDictionary prompt = strings;
  prompt.set("wasCancelled", Value(true));
  // Two names change on the way to the client: "userName" becomes "username" and "service" becomes
  // "serviceIdentifier". The rest keep theirs.
  const ValueDictionary fetchReply{{"profileID", Value("P")},    {"username", Value("u")},  {"serviceIdentifier", Value("s")},
                                   {"outServiceID", Value("o")}, {"outSelfID", Value("me")}, {"passwordOrToken", Value("secret")}};
  // Reply 6 drops the profile ID and gains the request ID. Its three flags are written out even
  // though the response held only wasCancelled; the two it lacked read as false.
  ValueDictionary promptReply = localRequestsWithout(fetchReply, {"profileID"});
  promptReply.set("requestID", Value("R"));
  promptReply.set("wasCancelled", Value(true));
  promptReply.set("wasSavedInKeychain", Value(false));
  promptReply.set("forgotPasswordClicked", Value(false));
  // Reply 8 differs from reply 6 only in keeping the profile ID.
  ValueDictionary tokenPromptReply = promptReply;
  tokenPromptReply.set("profileID", Value("P"));
  const ValueDictionary statuses{{"mailto:a@example.com", Value(int64_t{1})}};
  struct ReplyCase {
    const char* name;
    uint32_t command;
    ValueDictionary response;
    ValueDictionary reply;
  };
  // The row for 12 passes on only "success": the device's identifier stays out of the client's
  // reply and takes another way. In 14 a status value that is not a dictionary is left out without
  // spoiling the rest, and in 16 an absent "success" reads as false.
  for (const ReplyCase& row : {
           ReplyCase{"2 has no request ID", 2, strings, fetchReply},
           ReplyCase{"4", 4, strings, fetchReply},
           ReplyCase{"6 has the request ID", 6, prompt, promptReply},
           ReplyCase{"8 has both", 8, prompt, tokenPromptReply},
           ReplyCase{"2 of a user name only", 2, {{"userName", Value("u")}}, {{"username", Value("u")}}},
           ReplyCase{"10", 10, {{"qalmoAccountInfo", Value(Value::Array{})}}, {{"qalmo-account-info", Value(Value::Array{})}}},
           ReplyCase{"12", 12, {{"success", Value(true)}, {"identifier", Value("X")}}, {{"success", Value(true)}}},
           ReplyCase{"16 without success", 16, {}, {{"success", Value(false)}}},
           ReplyCase{"14 in full", 14, {{"success", Value(true)}, {"idStatusUpdates", Value(statuses)}, {"fromURI", Value("tel:+1")}},
                     {{"success", Value(true)}, {"idStatusUpdates", Value(statuses)}, {"fromURI", Value("tel:+1")}}},
           ReplyCase{"14 without a dictionary", 14, {{"success", Value(true)}, {"idStatusUpdates", Value("x")}, {"fromURI", Value("tel:+1")}},
                     {{"success", Value(true)}, {"fromURI", Value("tel:+1")}}},
           ReplyCase{"18", 18, {{"accountMap", Value(ValueDictionary{{"s", Value(Value::Array{})}})}},
                     {{"accountMap", Value(ValueDictionary{{"s", Value(Value::Array{})}})}}},
           ReplyCase{"a request command", 1, strings, {}},
           ReplyCase{"command 0", 0, strings, {}},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HVXCredentialsLocalReplyKeys(row.command, row.response, true), row.reply);
    // The same full response yields nothing once the request counts as failed, so the flag
    // outweighs whatever the response holds.
    EXPECT_TRUE(HVXCredentialsLocalReplyKeys(row.command, row.response, false).empty());
  }
  // Success without a response also gives an empty reply, not one filled with default flags.
  EXPECT_TRUE(HVXCredentialsLocalReplyKeys(2, std::nullopt, true).empty());
}

// Device information needs no complete set: each value that is there is moved to its device
// property key, and one that is absent is skipped without holding back the others.
TEST(CredentialsLocalRequestsTest, ResponseTwelveHandsOnEveryValuePresent) {
  // "success" describes the exchange and not the device, so it does not appear in the result.
  const ValueDictionary withoutClassC{{"identifier", Value("ID")},
                                      {"encryptionKey", Value(hvx::Data{1})},
                                      {"encryptionClassAKey", Value(hvx::Data{2})},
                                      {"privateDeviceData", Value(hvx::Data{3})},
                                      {"deviceName", Value("Watch")},
                                      {"hardwareVersion", Value("W1,1")},
                                      {"success", Value(true)}};
  EXPECT_EQ(HVXCredentialsPairedDeviceInfoFromResponse(withoutClassC),
            (ValueDictionary{{std::string(HVXDevicePropertyIdentifier), Value("ID")},
                             {std::string(HVXDevicePropertyEncryptionKey), Value(hvx::Data{1})},
                             {std::string(HVXDevicePropertyEncryptionClassAKey), Value(hvx::Data{2})},
                             {std::string(HVXDevicePropertyPrivateDeviceData), Value(hvx::Data{3})},
                             {std::string(HVXDevicePropertyName), Value("Watch")},
                             {std::string(HVXDevicePropertyHardwareVersion), Value("W1,1")}}));
  // A single value is enough to give a result.
  EXPECT_EQ(HVXCredentialsPairedDeviceInfoFromResponse({{"deviceName", Value("Watch")}}),
            (ValueDictionary{{std::string(HVXDevicePropertyName), Value("Watch")}}));
}

// Ties the two ends together: what the client builds is fed straight into the agent's conversion,
// so a key or number changed on one side only would fail here.
TEST(CredentialsLocalRequestsTest, TheClientsRequestsAreTheAgentsRequests) {
  // What halvixd sends is forwarded as commands 15 and 11.
  const ValueDictionary message{{"c", Value(int64_t{2})}};
  // The client encodes the dictionary and the agent decodes it again, so the payload must come out
  // equal to the message that went in.
  std::optional<HVXCredentialsForwardedRequest> sync =
      HVXCredentialsRequestFromLocal(*HVXRemoteCredentialAgentClient::accountSyncRequest(message));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->command, 15u);
  EXPECT_EQ(sync->keys, (ValueDictionary{{"syncPayload", Value(message)}}));
  std::optional<HVXCredentialsForwardedRequest> info = HVXCredentialsRequestFromLocal(HVXRemoteCredentialAgentClient::deviceInfoRequest());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->command, 11u);
}

namespace {

// Local requests forwarded through the service interface on a fake port.
class CredentialsLocalForwardingTest : public ::testing::Test {
 protected:
  // The handlers are installed before any request is made, because response 12 reaches the stores
  // through one of them and not through the reply.
  void SetUp() override {
    interface_ = HVXCredentialsDaemonHVXInterface::create(port_);
    HVXCredentialsInstallResponseHandlers(*interface_, stores_);
  }
  // Forwards a local request; its replies are counted.
  size_t forward(ValueDictionary local) {
    // The closure keeps an index and not a reference, since a later call can grow replies_ and
    // move its elements.
    const size_t index = replies_.size();
    // The slot has to exist before the request is forwarded: an unknown command is answered inside
    // that call.
    replies_.emplace_back();
    HVXCredentialsForwardIPCRequestToHVX(*interface_, local,
                                         [this, index](const ValueDictionary& keys) { replies_[index].push_back(keys); });
    return index;
  }
  // Reads the ID from the last message the port accepted, so something must have been sent. It
  // keeps naming the same request until another one goes out.
  std::string sentUniqueID() const { return *port_->lastSent().find("uniqueID")->stringValue(); }
  // After the delivery the engine runs what is ready, so that work left on it is finished before
  // the test looks at replies or stores.
  void respond(uint32_t command, const std::string& uniqueID, ValueDictionary keys, const char* fromID = kPeerFromID) {
    interface_->incomingDataFromID(peerMessage(command, uniqueID, std::move(keys)), fromID);
    engine_.runReady();
  }

  // The engine is declared first so that it outlives the interface. replies_ is destroyed before
  // the interface, so the tests here settle their requests before they end.
  platform::TestEngine engine_;
  std::shared_ptr<FakeCredentialsServicePort> port_ = std::make_shared<FakeCredentialsServicePort>();
  std::shared_ptr<FakeCredentialsStores> stores_ = std::make_shared<FakeCredentialsStores>();
  std::shared_ptr<HVXCredentialsDaemonHVXInterface> interface_;
  std::vector<std::vector<ValueDictionary>> replies_;
};

}  // namespace

TEST_F(CredentialsLocalForwardingTest, AnUnknownCommandIsAnsweredAtOnceAndEmpty) {
  const size_t index = forward({{"command", Value(int64_t{2})}});
  // One empty dictionary is one empty reply. An empty list would mean that the client is still
  // waiting.
  EXPECT_EQ(replies_[index], std::vector<ValueDictionary>{ValueDictionary{}});
  EXPECT_TRUE(port_->sent.empty());
  EXPECT_TRUE(interface_->pendingUniqueIDs().empty());
}

// The reply is tied to the pending request, so it is given when the first response ends that
// request and cannot be given again.
TEST_F(CredentialsLocalForwardingTest, AResponseFillsTheOneReplyAndADuplicateChangesNothing) {
  const size_t index = forward({{"command", Value(int64_t{1})}, {"username", Value("u")}, {"service", Value("Qalmo")}});
  ASSERT_EQ(port_->sent.size(), 1u);
  EXPECT_EQ(*port_->sent[0].message.find("userName")->stringValue(), "u");
  // Sending alone gives no reply; the client waits for the response.
  EXPECT_TRUE(replies_[index].empty());
  const std::string uniqueID = sentUniqueID();
  // The request ID in this response must not show up in the reply, since reply 2 leaves it out.
  respond(2, uniqueID, {{"passwordOrToken", Value("secret")}, {"requestID", Value("R")}});
  // The duplicate carries another password, so a reply that was replaced would show as clearly as
  // a second one.
  respond(2, uniqueID, {{"passwordOrToken", Value("other")}});
  EXPECT_EQ(replies_[index], (std::vector<ValueDictionary>{ValueDictionary{{"passwordOrToken", Value("secret")}}}));
}

// The client gets the same single empty reply whether the request fails before sending, at sending
// or while held, so it is not left waiting.
TEST_F(CredentialsLocalForwardingTest, EveryFailureIsOneEmptyReply) {
  struct ForwardingFailureCase {
    const char* name;
    bool activeDevice;
    bool acceptsSends;
    bool accounts;
  };
  for (const ForwardingFailureCase& row : {ForwardingFailureCase{"no active device", false, true, true},
                                           ForwardingFailureCase{"the service refuses", true, false, true},
                                           ForwardingFailureCase{"held, then no account", true, true, false}}) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so the three switches are set again for each.
    port_->devicesList[0].isActive = row.activeDevice;
    port_->acceptsSends = row.acceptsSends;
    port_->accounts = row.accounts;
    const size_t index = forward({{"command", Value(int64_t{9})}});
    if (!row.accounts) {
      // A held request has not failed yet. Its reply comes only when the service reports that
      // there is no account, which drops the held list.
      EXPECT_TRUE(replies_[index].empty());
      interface_->activeAccountsChanged(false);
    }
    engine_.runReady();
    EXPECT_EQ(replies_[index], std::vector<ValueDictionary>{ValueDictionary{}});
  }
}

// The response serves two receivers: its handler stores the device's properties, and the
// completion gives the client "success". Both depend on a pending request and on the right sender.
TEST_F(CredentialsLocalForwardingTest, ResponseTwelveSetsThePairedDeviceInfoOnlyForItsRequest) {
  const ValueDictionary device{{"identifier", Value("B")}, {"deviceName", Value("Watch")}, {"success", Value(true)}};
  respond(12, "UNSOLICITED", device);  // no request pending: nothing changes
  EXPECT_TRUE(stores_->pairedDeviceInfos.empty());

  const size_t index = forward({{"command", Value(int64_t{11})}});
  ASSERT_EQ(port_->sent.size(), 1u);
  EXPECT_EQ(port_->sent[0].destination, std::string(HVXDefaultPairedDevice));
  // The unique ID is right but the sender is not. The request stays pending, so the same ID still
  // works in the next delivery.
  respond(12, sentUniqueID(), device, hvx::test::credentials::kOtherFromID);  // not the default paired device
  EXPECT_TRUE(stores_->pairedDeviceInfos.empty());
  respond(12, sentUniqueID(), device);
  ASSERT_EQ(stores_->pairedDeviceInfos.size(), 1u);
  // Only the device's own values are stored, under their property names; "success" is left to the
  // client's reply below.
  EXPECT_EQ(stores_->pairedDeviceInfos[0], (ValueDictionary{{std::string(HVXDevicePropertyIdentifier), Value("B")},
                                                            {std::string(HVXDevicePropertyName), Value("Watch")}}));
  EXPECT_EQ(replies_[index], (std::vector<ValueDictionary>{ValueDictionary{{"success", Value(true)}}}));
}

// An ID query is sent under its own unique ID, so a failed delivery can be traced to it and the
// client hears at once instead of after the time-out.
TEST_F(CredentialsLocalForwardingTest, AnIDQueryWhoseDeliveryFailsRepliesEmptyOnce) {
  const size_t index = forward({{"command", Value(int64_t{13})}, {"IDs", Value(Value::Array{Value("tel:+1")})}});
  ASSERT_EQ(port_->sent.size(), 1u);
  interface_->didSendWithSuccess(sentUniqueID(), false, std::nullopt);
  // The failure has already ended the request, so this late response finds nothing to complete,
  // even though it reports success.
  respond(14, sentUniqueID(), {{"success", Value(true)}});
  EXPECT_EQ(replies_[index], std::vector<ValueDictionary>{ValueDictionary{}});
}
