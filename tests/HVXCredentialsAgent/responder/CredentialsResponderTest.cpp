// The credentials agent's answers to the paired device, on the test engine with this device's
// stores faked: each request's response keys (a fetch that finds only a user name, a cancelled
// prompt, no messaging account, no device information, an ID query without results, an account
// sync without payload, accounts by service with the phone-only rule), what the stores are asked,
// and that an answer goes only to the device that asked while it still is the target.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsResponder.h"
#include "platform/client/HVXServiceConstants.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXCredentialsAgent/CredentialsAgentFakes.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::test::credentials::FakeCredentialsServicePort;
using hvx::test::credentials::FakeCredentialsStores;
using hvx::test::credentials::kOtherFromID;
using hvx::test::credentials::kPeerFromID;
using hvx::test::credentials::peerMessage;
using Account = HVXCredentialsStores::Account;

class CredentialsResponderTest : public ::testing::Test {
 protected:
  // port_ and stores_ already exist through their member initialisers. The responder is installed
  // on the interface before any message arrives, so every ask() finds it in place.
  void SetUp() override {
    interface_ = HVXCredentialsDaemonHVXInterface::create(port_);
    HVXCredentialsResponder::install(interface_, stores_);
  }
  // The paired device's request arrives; what was sent back, without the command and unique ID
  // (checked here), or none.
  std::optional<ValueDictionary> ask(uint32_t command, ValueDictionary keys = {}, const char* fromID = kPeerFromID) {
    // The count before the request tells a new answer from one left by an earlier ask() in the
    // same test; if it has not grown, the request went unanswered.
    const size_t before = port_->sent.size();
    interface_->incomingDataFromID(peerMessage(command, "REQ-1", std::move(keys)), fromID);
    // Answers may depend on queued work, so the engine must run before the port is examined.
    engine_.runReady();
    if (port_->sent.size() == before) return std::nullopt;
    ValueDictionary answer = port_->sent.back().message;
    // An answer's command is the request's plus one: 1 is answered by 2, 17 by 18.
    EXPECT_EQ(answer.find("command")->uint64Value(), command + 1);
    EXPECT_EQ(*answer.find("uniqueID")->stringValue(), "REQ-1");
    // With the two envelope keys gone, callers compare the entire remaining dictionary, so an
    // unexpected extra key fails a test just as a missing one does.
    answer.erase("command");
    answer.erase("uniqueID");
    return answer;
  }

  // Kept ahead of the other members so that it is built before them and destroyed after them.
  platform::TestEngine engine_;
  std::shared_ptr<FakeCredentialsServicePort> port_ = std::make_shared<FakeCredentialsServicePort>();
  std::shared_ptr<FakeCredentialsStores> stores_ = std::make_shared<FakeCredentialsStores>();
  std::shared_ptr<HVXCredentialsDaemonHVXInterface> interface_;
};

}  // namespace

TEST_F(CredentialsResponderTest, FetchesAnswerWithWhatThePasswordManagerFound) {
  struct FetchCase {
    const char* name;
    uint32_t command;
    PXCredentialFetchResult result;
    ValueDictionary answer;
    const char* call;
  };
  PXCredentialFetchResult full;
  full.requestID = "R1";
  full.username = "someone@example.com";
  full.service = "Qalmo";
  full.profileID = "P1";
  full.selfHandle = "mailto:someone@example.com";
  full.passwordOrToken = hvx::SensitiveString("secret");
  // Only the user name is set. The expected answer then has a single key: fields the result lacks
  // are left out, not sent empty.
  PXCredentialFetchResult nameOnly;
  nameOnly.username = "someone@example.com";
  // Two fields change name on the way out: the result's profileID is sent as outServiceID and its
  // selfHandle as outSelfID.
  const ValueDictionary fullAnswer{{"requestID", Value("R1")},
                                   {"userName", Value("someone@example.com")},
                                   {"service", Value("Qalmo")},
                                   {"outServiceID", Value("P1")},
                                   {"outSelfID", Value("mailto:someone@example.com")},
                                   {"passwordOrToken", Value("secret")}};
  // Commands 1 and 3 differ only in the store call they make; the same result gives the same
  // answer keys for both.
  for (const FetchCase& row : {FetchCase{"password", 1, full, fullAnswer, "fetchPassword"},
                               FetchCase{"token", 3, full, fullAnswer, "fetchAuthToken"},
                               FetchCase{"only a user name", 1, nameOnly, {{"userName", Value("someone@example.com")}}, "fetchPassword"}}) {
    SCOPED_TRACE(row.name);
    // Calls accumulate in the fake, so they are cleared to make calls[0] belong to this row.
    stores_->calls.clear();
    stores_->fetchResult = row.result;
    // The request spells the name with a capital S and the scripted result does not. This shows
    // that the store receives the name exactly as sent, while the answer carries the name the
    // store returned.
    EXPECT_EQ(ask(row.command, {{"profileID", Value("P1")}, {"userName", Value("Someone@example.com")}, {"service", Value("Qalmo")}}),
              row.answer);
    ASSERT_EQ(stores_->calls.size(), 1u);
    EXPECT_EQ(stores_->calls[0].what, row.call);
    EXPECT_EQ(stores_->calls[0].profileID, "P1");
    EXPECT_EQ(stores_->calls[0].username, "Someone@example.com");
    EXPECT_EQ(stores_->calls[0].service, "Qalmo");
  }
  // Values of the wrong kind are not passed on.
  stores_->calls.clear();
  // An integer profileID becomes no profile at all and an array userName becomes an empty string;
  // the store is still asked.
  ask(1, {{"profileID", Value(int64_t{1})}, {"userName", Value(Value::Array{})}});
  ASSERT_EQ(stores_->calls.size(), 1u);
  EXPECT_FALSE(stores_->calls[0].profileID);
  EXPECT_EQ(stores_->calls[0].username, "");
}

TEST_F(CredentialsResponderTest, PromptsAskOnThisDeviceAndAlwaysAnswerTheirFlags) {
  // Only the cancelled flag is set on the result. The expected answer nevertheless holds the other
  // two as false, so the asking device can rely on all three being present.
  PXCredentialRequestResult cancelled;
  cancelled.requestID = "R2";
  cancelled.username = "someone@example.com";
  cancelled.cancelled = true;
  stores_->requestResult = cancelled;
  const ValueDictionary answer{{"requestID", Value("R2")},
                               {"userName", Value("someone@example.com")},
                               {"wasCancelled", Value(true)},
                               {"wasSavedInKeychain", Value(false)},
                               {"forgotPasswordClicked", Value(false)}};
  EXPECT_EQ(ask(5, {{"userName", Value("someone@example.com")}, {"service", Value("Qalmo")}, {"badPassword", Value(true)},
                    {"shouldRememberPassword", Value(true)}, {"profileID", Value("ignored")}}),
            answer);
  EXPECT_EQ(ask(7, {{"profileID", Value("P1")}, {"userName", Value("someone@example.com")}, {"showForgotPassword", Value(true)},
                    {"shouldRememberPassword", Value(true)}}),
            answer);
  ASSERT_EQ(stores_->calls.size(), 2u);
  EXPECT_EQ(stores_->calls[0].what, "requestPassword");
  // The request sets badPassword and shouldRememberPassword but no showForgotPassword, and the
  // absent flag reaches the store as false.
  EXPECT_EQ(stores_->calls[0].flags, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(stores_->calls[1].what, "requestAuthToken");
  EXPECT_EQ(stores_->calls[1].profileID, "P1");
  // Here badPassword is absent, hence false, and showForgotPassword is true. The request's
  // shouldRememberPassword is dropped, leaving two flags instead of three.
  EXPECT_EQ(stores_->calls[1].flags, (std::vector<bool>{false, true}));  // no should-remember flag
}

TEST_F(CredentialsResponderTest, AccountsAreAnsweredPerServiceWithThePhoneOnlyRule) {
  const ValueDictionary phone{{"LoginAs", Value("tel:+15550100")}};
  const ValueDictionary email{{"LoginAs", Value("mailto:someone@example.com")}};
  // Having no accounts still produces an answer with an empty array, unlike device info, where
  // having nothing to say means silence.
  EXPECT_EQ(ask(9), (ValueDictionary{{"qalmoAccountInfo", Value(Value::Array{})}}));  // no enabled account

  const std::string qalmo(HVXServiceNameQalmo);
  // The middle account has no info dictionary and must be skipped without disturbing the order of
  // the other two.
  stores_->accountsByService[qalmo] = {Account{phone, 0}, Account{std::nullopt, 0}, Account{email, 1}};
  // Holds the same phone and email accounts as above, but under the phone-only service just the
  // phone account may appear in the answer.
  stores_->accountsByService[HVXCredentialsResponder::kPhoneOnlyAccountService] = {Account{email, 1}, Account{phone, 0}};
  EXPECT_EQ(ask(9), (ValueDictionary{{"qalmoAccountInfo", Value(Value::Array{Value(phone), Value(email)})}}));
  EXPECT_EQ(stores_->accountQueries.back(), std::vector<std::string>{qalmo});

  // The integer is ignored and the repeated service collapses into one map key, so five entries
  // yield three. The service the store knows nothing about still gets a key, with an empty array.
  const Value::Array services{Value(qalmo), Value(HVXCredentialsResponder::kPhoneOnlyAccountService), Value("com.vexlo.qvt"),
                              Value(int64_t{3}), Value(qalmo)};
  EXPECT_EQ(ask(17, {{"serviceTypes", Value(services)}}),
            (ValueDictionary{{"accountMap", Value(ValueDictionary{
                                                {qalmo, Value(Value::Array{Value(phone), Value(email)})},
                                                {HVXCredentialsResponder::kPhoneOnlyAccountService, Value(Value::Array{Value(phone)})},
                                                {"com.vexlo.qvt", Value(Value::Array{})}})}}));
  // A missing serviceTypes, and below it a string where an array is expected, both count as an
  // empty list: the answer is an empty map, not silence.
  EXPECT_EQ(ask(17), (ValueDictionary{{"accountMap", Value(ValueDictionary{})}}));
  EXPECT_EQ(ask(17, {{"serviceTypes", Value("com.vexlo.torvik")}}), (ValueDictionary{{"accountMap", Value(ValueDictionary{})}}));
}

TEST_F(CredentialsResponderTest, DeviceInfoGoesOnThePairingPathAndNoInfoIsNoAnswer) {
  EXPECT_FALSE(ask(11));  // no information: the request stays unanswered

  // The answer is built from selected properties under its own key names, so the unrelated entry
  // must not leak to the other device. The success key is added by the responder and is not part
  // of the local information.
  stores_->localInfo = ValueDictionary{{std::string(HVXDevicePropertyIdentifier), Value("A")},
                                       {std::string(HVXDevicePropertyEncryptionClassCKey), Value(hvx::Data{9})},
                                       {std::string(HVXDevicePropertyName), Value("Phone")},
                                       {"unrelated", Value(true)}};
  EXPECT_EQ(ask(11), (ValueDictionary{{"identifier", Value("A")},
                                      {"encryptionClassCKey", Value(hvx::Data{9})},
                                      {"deviceName", Value("Phone")},
                                      {"success", Value(true)}}));
  // The answer is addressed to the default paired device constant and not to the ID the request
  // came from.
  EXPECT_EQ(port_->sent.back().destination, std::string(HVXDefaultPairedDevice));
}

TEST_F(CredentialsResponderTest, IDQueriesReadOnlyTheIDsAndTheService) {
  // A light query must be answered exactly like a full one, so both run through the same
  // expectations.
  for (bool light : {false, true}) {
    SCOPED_TRACE(light);
    // The second pass would otherwise start with the statuses set at the end of the first.
    stores_->idStatuses.clear();
    // No statuses still counts as success; idStatusUpdates is simply left out instead of being
    // sent as an empty dictionary.
    EXPECT_EQ(ask(13, {{"IDs", Value(Value::Array{Value("tel:+1"), Value(int64_t{2})})}, {"service", Value("com.vexlo.torvik")},
                       {"lightQuery", Value(light)}}),
              (ValueDictionary{{"service", Value("com.vexlo.torvik")}, {"success", Value(true)}}));
    stores_->idStatuses = {{"tel:+1", 1}};
    EXPECT_EQ(ask(13, {{"IDs", Value(Value::Array{Value("tel:+1")})}, {"service", Value("com.vexlo.torvik")}, {"lightQuery", Value(light)}}),
              (ValueDictionary{{"service", Value("com.vexlo.torvik")},
                               {"idStatusUpdates", Value(ValueDictionary{{"tel:+1", Value(int64_t{1})}})},
                               {"success", Value(true)}}));
  }
  // Guards the indexing below. The first request listed "tel:+1" and the integer 2, and only the
  // string may reach the store.
  ASSERT_FALSE(stores_->idQueries.empty());
  EXPECT_EQ(stores_->idQueries[0].destinations, std::vector<std::string>{"tel:+1"});
  EXPECT_EQ(stores_->idQueries[0].listenerID, HVXCredentialsResponder::kIDQueryListenerID);
}

TEST_F(CredentialsResponderTest, AccountSyncIsAnsweredWithSuccessAndHandsOnOnlyAPayload) {
  const ValueDictionary payload{{"c", Value(int64_t{2})}};
  EXPECT_EQ(ask(15, {{"syncPayload", Value(payload)}}), (ValueDictionary{{"success", Value(true)}}));
  EXPECT_EQ(ask(15), (ValueDictionary{{"success", Value(true)}}));
  EXPECT_EQ(ask(15, {{"syncPayload", Value("text")}}), (ValueDictionary{{"success", Value(true)}}));
  // Three requests were answered with success, but one payload was handed on: a missing one and
  // one that is not a dictionary are both dropped without changing the answer.
  EXPECT_EQ(stores_->syncPayloads, std::vector<ValueDictionary>{payload});
}

TEST_F(CredentialsResponderTest, OnlyThePairedDeviceThatAskedIsServedAndAnswered) {
  // Another device, known or not, is not served.
  EXPECT_FALSE(ask(15, {}, kOtherFromID));
  EXPECT_FALSE(ask(15, {}, "device:NOBODY"));
  EXPECT_TRUE(stores_->calls.empty());

  // The asking device stops being the active one before the password manager answers.
  PXCredentialFetchResult found;
  found.passwordOrToken = hvx::SensitiveString("secret");
  stores_->fetchResult = found;
  // Sent directly and not through ask(), which would run the engine at once and leave no moment to
  // switch the active device between request and answer.
  interface_->incomingDataFromID(peerMessage(1, "REQ-2", {{"userName", Value("u")}}), kPeerFromID);
  // The switch happens after the request was accepted but before the queued work runs, so the
  // target has changed by the time the answer is due.
  port_->devicesList[0].isActive = false;
  port_->devicesList[1].isActive = true;
  engine_.runReady();
  // The lookup itself did take place; it is the answer, with the password in it, that must not be
  // sent to either device.
  EXPECT_EQ(stores_->calls.size(), 1u);
  EXPECT_TRUE(port_->sent.empty());

  // Device info is served for the default paired device even when another one is active.
  stores_->localInfo = ValueDictionary{{std::string(HVXDevicePropertyIdentifier), Value("A")}};
  // The second device is still the active one from the switch above, yet the default paired device
  // gets its answer.
  EXPECT_TRUE(ask(11));
  // Being active does not help the other device here: device info is tied to the default paired
  // one.
  EXPECT_FALSE(ask(11, {}, kOtherFromID));
}
