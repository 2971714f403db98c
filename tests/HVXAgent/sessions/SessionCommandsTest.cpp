// The session commands: the keys each one carries, the split of a send between the default
// paired device and the other destinations, the phone-Velith local copy, the parameters of one
// send and its will-send and completion callbacks, over a recording account send side.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/messaging/UUIDData.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/TokenURIs.h"
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/sessions/SessionsFixture.h"

namespace {

using CommandsSession = hvx::sessions::HVXDSession;
using CommandsKeys = std::set<std::string>;

// The rows below expect this service to differ from the default topic in three ways: its
// invitation carries no connection count hint, a started session may send a message a second time
// locally, and will-send leaves the session's destinations as they were.
constexpr const char* kCommandsPhoneVelithService = "com.vexlo.private.ferrix.phonevelith";
// Invitations and accepts for this service carry key material, a self SSRC and a start sequence
// number, and they lack the cloud paired control channel and phone-Velith keys that the default
// topic's messages have.
constexpr const char* kCommandsLegacyService = "com.vexlo.private.ferrix.screensharing";
// This token counts as the device's own only once a test hands it to the push handler. It differs
// from the peer tokens, so a destination built from one of those is kept by the own-token filter.
const hvx::Data kCommandsOwnToken{0x0A, 0x0B, 0x0C};
const hvx::Data kCommandsPeerToken{0x1A, 0x1B};
const hvx::Data kCommandsOtherToken{0x2A, 0x2B};

// Builds a destination string that holds both a push token and a URI. The session can get the
// token back out of it, which the will-send rows rely on: they pass such strings in and expect the
// raw token bytes in the daemon event.
std::string commandsTokenDestination(const hvx::Data& token, const std::string& uri = "mailto:c@example.com") {
  return *HVXCopyIDForTokenWithURI(token, uri);
}

// Every send the session makes through the account, with its callbacks kept for the test.
class CommandsRecordingSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  // One captured send. Its callbacks are stored and not run, so the send stays pending until a
  // test invokes them, with the arguments and on the queue the test chooses. The completion sits
  // behind a shared pointer and is called by dereferencing it.
  struct Send {
    std::shared_ptr<HVXSendParameters> parameters;
    WillSend willSend;
    std::shared_ptr<Completion> completion;
  };
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override {}
  // Takes over the parameters and both callbacks and returns without answering. Whatever a session
  // does before its callbacks run can therefore be checked separately from what the callbacks
  // cause.
  void sendMessageWithSendParameters(::HVXDAccount&, std::shared_ptr<HVXSendParameters> parameters, WillSend willSend,
                                     Completion completion) override {
    sends.push_back(Send{std::move(parameters), std::move(willSend), std::make_shared<Completion>(std::move(completion))});
  }
  // Sends in the order the session made them. Tests index into this list, so loops that reuse the
  // fixture clear it before each row; otherwise index 0 would still be the first row's send.
  std::vector<Send> sends;
};

// Reduces a message to its key names. Comparing whole sets makes a surplus key fail a row just as
// a missing one does, and the order of the dictionary does not matter.
CommandsKeys commandsKeysOf(const hvx::ValueDictionary& message) {
  CommandsKeys keys;
  for (const auto& entry : message) keys.insert(entry.first);
  return keys;
}

// Copies each view into an owned string, so the set can be compared with the one taken from a
// message and does not depend on the lifetime of the arguments.
CommandsKeys commandsKeys(std::initializer_list<std::string_view> keys) {
  CommandsKeys out;
  for (std::string_view key : keys) out.insert(std::string(key));
  return out;
}

class SessionCommandsTest : public hvx::sessions::testing::SessionsFixture {
 protected:
  // The base set-up runs first because accounts_ is used right after it. The recording send side
  // must be installed before a test makes its sessions send, and the paired list is what makes
  // HVXDefaultPairedDevice count as a paired destination.
  void SetUp() override {
    SessionsFixture::SetUp();
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    accounts_->pairedDestinations = {std::string(HVXDefaultPairedDevice)};
  }
  // Makes an outgoing session for a service. The default topic uses the fixture's account; another
  // service gets an account named after it, so kCommandsLegacyService leads to
  // "ACC-com.vexlo.private.ferrix.screensharing". The service decides which message keys and which
  // send rules apply.
  std::shared_ptr<CommandsSession> make(CommandsSession::Destinations destinations,
                                        const std::string& serviceID = hvx::sessions::testing::kSessionsTopic) {
    std::string accountID = hvx::sessions::testing::kSessionsAccountID;
    if (serviceID != hvx::sessions::testing::kSessionsTopic) {
      accountID = "ACC-" + serviceID;
      // Several rows of one test ask for the same service, so the account is looked up first and
      // added just once.
      if (!accounts_->accountWithUniqueID(accountID)) addAccount(accountID, services_->add(serviceID), {});
    }
    // The same account ID and destinations go into the options as into the session itself, so the
    // two agree. Sessions made here all use the ID "S-1"; a test that needs another ID calls the
    // initializer directly.
    return CommandsSession::initWithAccountDestinationsOptions(accountID, destinations,
                                                               outgoingOptions("S-1", destinations, accountID));
  }
  // Picks out the events that report the tokens an invitation went to. Other daemon traffic is
  // skipped, so the size of the result is the number of reports.
  std::vector<hvx::testing::RecordingDaemon::Event> sentToTokensEvents() const {
    std::vector<hvx::testing::RecordingDaemon::Event> out;
    for (const hvx::testing::RecordingDaemon::Event& event : daemon_->events()) {
      if (event.selector == "session:invitationSentToTokens:shouldBreakBeforeMake:") out.push_back(event);
    }
    return out;
  }
  // Returns a reference into the event, so the event must outlive it: callers keep the vector of
  // events in a local variable. In the token report, argument 0 is the session ID, 1 the array of
  // tokens and 2 the break-before-make flag.
  static const hvx::Value::Array& eventArguments(const hvx::testing::RecordingDaemon::Event& event) {
    return *event.message.find(hvx::kCallArgumentsKey)->arrayValue();
  }

  // Created with the fixture object, before SetUp runs, so it is ready to be installed there. The
  // fixture and the sessions share this one object, which is how a test sees what a session sent.
  std::shared_ptr<CommandsRecordingSendSide> sendSide_ = std::make_shared<CommandsRecordingSendSide>();
};

}  // namespace

// Builds each message directly, without sending it, and compares its complete key set with the
// row. Optional parts follow their argument: a DECLINE with data adds the context key, and one
// without data is left with the common keys alone.
TEST_F(SessionCommandsTest, EachCommandCarriesItsKeys) {
  // The keys shared by every row. Their values are checked against the session at the end of the
  // loop.
  const CommandsKeys common = commandsKeys({HVXDSessionMessageVersion, HVXDSessionMessageSessionID,
                                            HVXDSessionMessageParticipantID});
  auto with = [&common](std::initializer_list<std::string_view> more) {
    CommandsKeys keys = common;
    for (std::string_view key : more) keys.insert(std::string(key));
    return keys;
  };
  // Present in all the invitation rows, whatever the service and with or without a blob. The rows
  // add the keys that depend on their arguments or on the service.
  const CommandsKeys invitationBase =
      with({HVXDSessionMessageTransportType, HVXDSessionMessageDeclineOnNetworkError,
            HVXDSessionMessageNeedsToWaitForPreConnectionData, HVXDSessionMessageDisableEncryption,
            HVXDSessionMessageSingleChannelDirectMode, HVXDSessionMessageUseStunMessageIntegrity,
            HVXDSessionMessageUseSecureTXControlMessage});
  // Takes the set by value, so invitationBase stays unchanged and can be extended afresh for each
  // invitation row.
  auto plus = [](CommandsKeys keys, std::initializer_list<std::string_view> more) {
    for (std::string_view key : more) keys.insert(std::string(key));
    return keys;
  };
  const hvx::Data blob{1, 2};
  const hvx::Data data{9};
  struct Row {
    const char* name;
    const char* service;
    // Some message builders return a plain dictionary and invitationMessage returns an optional
    // one. The optional result type lets all of them share one table.
    std::function<std::optional<hvx::ValueDictionary>(CommandsSession&)> build;
    CommandsKeys keys;
    // True when building the message should log the missing-blob warning exactly once; false
    // demands that it is not logged at all.
    bool warns;
  };
  // An options dictionary that is given but empty still produces the invite options key. Reason 0
  // in a CANCEL leaves the end reason out, while 29 puts it in. The Remote accept on the default
  // topic is handed a blob as its last argument, yet carries no blob key and warns; the Legacy
  // accept given the same arguments carries it without a warning.
  const std::vector<Row> rows = {
      {"INVITATION non-legacy", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.invitationMessage(hvx::ValueDictionary{}, data, true, blob); },
       plus(invitationBase, {HVXDSessionMessageBlob, HVXDSessionMessageInviteOptions, HVXDSessionMessageContext,
                             HVXDSessionMessageConnectionCountHint, HVXDSessionMessageUseCloudPairedControlChannel,
                             HVXDSessionMessageUsePhoneVelithLocalMessage}),
       false},
      {"INVITATION legacy", kCommandsLegacyService,
       [&](CommandsSession& s) { return s.invitationMessage(std::nullopt, std::nullopt, false, blob); },
       plus(invitationBase, {HVXDSessionMessageBlob, HVXDSessionMessageConnectionCountHint,
                             HVXDSessionMessageKeyMaterial, HVXDSessionMessageSelfSSRC,
                             HVXDSessionMessageSelfSeqStart}),
       false},
      {"relay INVITATION without Blob", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.invitationMessage(std::nullopt, std::nullopt, false, std::nullopt); },
       plus(invitationBase, {HVXDSessionMessageConnectionCountHint, HVXDSessionMessageUseCloudPairedControlChannel,
                             HVXDSessionMessageUsePhoneVelithLocalMessage}),
       true},
      {"INVITATION with a connection count hint of 1", kCommandsPhoneVelithService,
       [&](CommandsSession& s) { return s.invitationMessage(std::nullopt, std::nullopt, false, blob); },
       plus(invitationBase, {HVXDSessionMessageBlob, HVXDSessionMessageUseCloudPairedControlChannel,
                             HVXDSessionMessageUsePhoneVelithLocalMessage}),
       false},
      {"ACCEPT to the default paired device", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.acceptMessage(CommandsSession::AcceptForm::DefaultPairedDevice, data, {}); },
       with({HVXDSessionMessageBlob, HVXDSessionMessageContext, HVXDSessionMessageUseCloudPairedControlChannel,
             HVXDSessionMessageUseStunMessageIntegrity, HVXDSessionMessageUseSecureTXControlMessage}),
       false},
      {"ACCEPT over a relay without local blob", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.acceptMessage(CommandsSession::AcceptForm::Remote, std::nullopt, blob); },
       with({HVXDSessionMessageUseCloudPairedControlChannel, HVXDSessionMessageUseStunMessageIntegrity,
             HVXDSessionMessageUseSecureTXControlMessage, HVXDSessionMessageUsePhoneVelithLocalMessage}),
       true},
      {"ACCEPT legacy", kCommandsLegacyService,
       [&](CommandsSession& s) { return s.acceptMessage(CommandsSession::AcceptForm::Legacy, std::nullopt, blob); },
       with({HVXDSessionMessageBlob, HVXDSessionMessageKeyMaterial, HVXDSessionMessageSelfSSRC,
             HVXDSessionMessageSelfSeqStart}),
       false},
      {"CANCEL with reason 0", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.cancelMessage(0, data); }, with({HVXDSessionMessageContext}), false},
      {"CANCEL with reason 29", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.cancelMessage(29, std::nullopt); },
       with({HVXDSessionMessageRemoteEndReason}), false},
      {"DECLINE", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.declineMessage(data); }, with({HVXDSessionMessageContext}), false},
      {"DECLINE without data", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.declineMessage(std::nullopt); }, common, false},
      {"MESSAGE", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.sessionMessage(data); }, with({HVXDSessionMessageInfo}), false},
      {"END", hvx::sessions::testing::kSessionsTopic, [&](CommandsSession& s) { return s.endMessage(data); },
       with({HVXDSessionMessageContext}), false},
      {"REINITIATE", hvx::sessions::testing::kSessionsTopic,
       [&](CommandsSession& s) { return s.reinitiateMessage(4); }, with({HVXDSessionMessageReinitiateSubcommand}),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The warning is counted per row, so records from the previous row have to go first.
    sink_->clear();
    std::shared_ptr<CommandsSession> session = make({"mailto:c@example.com"}, row.service);
    std::optional<hvx::ValueDictionary> message = row.build(*session);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(commandsKeysOf(*message), row.keys);
    EXPECT_EQ(logged("Warning, missing " + std::string(HVXDSessionMessageBlob) + " to add to message"),
              row.warns ? 1u : 0u);
    // The key comparison above shows only that the common keys exist. These lines check that their
    // values come from this very session and from the current protocol version.
    EXPECT_EQ(*message->find(HVXDSessionMessageSessionID)->stringValue(), session->uniqueID());
    EXPECT_EQ(*message->find(HVXDSessionMessageParticipantID)->stringValue(), session->participantID());
    EXPECT_EQ(message->find(HVXDSessionMessageVersion)->uint64Value(), HVXSessionProtocolVersionNumber());
  }
}

// A legacy invitation draws fresh key material and numbering, and the session has to keep the same
// values it sent, or the two ends would work with different ones.
TEST_F(SessionCommandsTest, LegacyKeyMaterialIsKeptInTheSession) {
  std::shared_ptr<CommandsSession> session = make({"mailto:c@example.com"}, kCommandsLegacyService);
  std::optional<hvx::ValueDictionary> message = session->invitationMessage(std::nullopt, std::nullopt, false, {});
  ASSERT_TRUE(message.has_value());
  const hvx::Data* material = message->find(HVXDSessionMessageKeyMaterial)->dataValue();
  ASSERT_NE(material, nullptr);
  // The length has to be confirmed before the comparison below: std::equal reads as many bytes
  // from the session's side as the message holds.
  ASSERT_EQ(material->size(), kHVXSessionKeyMaterialLength);
  EXPECT_TRUE(std::equal(material->begin(), material->end(), session->keyMaterial().begin()));
  EXPECT_EQ(message->find(HVXDSessionMessageSelfSSRC)->uint64Value(), session->SSRCSend());
  EXPECT_EQ(message->find(HVXDSessionMessageSelfSeqStart)->uint64Value(), session->seqSendStart());
  // Building the invitation sets the running sequence number to its start value, so nothing has
  // been counted yet.
  EXPECT_EQ(session->seqSend(), session->seqSendStart());

  // A second invitation from the same session must not repeat the first one's key. The pointer to
  // the first key stays valid because it points into the earlier message, which is still alive.
  std::optional<hvx::ValueDictionary> again = session->invitationMessage(std::nullopt, std::nullopt, false, {});
  EXPECT_NE(*again->find(HVXDSessionMessageKeyMaterial)->dataValue(), *material) << "drawn afresh each time";
}

TEST_F(SessionCommandsTest, CancelCarriesANonZeroReasonAsAnInteger) {
  std::shared_ptr<CommandsSession> session = make({"mailto:c@example.com"});
  // The message is a temporary that lives until the end of this statement, so the value is found
  // and read within the same expression. It is read back as a signed 64-bit integer.
  EXPECT_EQ(session->cancelMessage(30, std::nullopt).find(HVXDSessionMessageRemoteEndReason)->int64Value(), 30);
}

// The default paired device needs local delivery and the others do not, and that flag belongs to a
// whole send. One invitation to a mixed list is therefore split in two.
TEST_F(SessionCommandsTest, InvitationToThePairedDeviceAndTwoRemotesLeavesAsTwoSends) {
  const std::string peer = commandsTokenDestination(kCommandsPeerToken);
  const std::string other = commandsTokenDestination(kCommandsOtherToken, "mailto:d@example.com");
  // The paired device stands in the middle on purpose. It must still leave first, and the
  // remaining two must keep their order: peer, then other.
  std::shared_ptr<CommandsSession> session = make({peer, std::string(HVXDefaultPairedDevice), other});
  session->_sendMessageWithCommand(*session->invitationMessage(std::nullopt, std::nullopt, false, hvx::Data{}),
                                   CommandsSession::kCommandInvitation);
  ASSERT_EQ(sendSide_->sends.size(), 2u);
  const HVXSendParameters& paired = *sendSide_->sends[0].parameters;
  const HVXSendParameters& remote = *sendSide_->sends[1].parameters;
  EXPECT_EQ(paired.destinations(), std::vector<std::string>{std::string(HVXDefaultPairedDevice)});
  EXPECT_TRUE(paired.localDelivery());
  EXPECT_EQ(remote.destinations(), (std::vector<std::string>{peer, other}));
  EXPECT_FALSE(remote.localDelivery());
  // Both identifiers must exist before they are dereferenced below. The halves are separate
  // messages, so they have different identifiers, and each message UUID is derived from the
  // identifier of its own send.
  ASSERT_TRUE(paired.identifier() && remote.identifier());
  EXPECT_NE(*paired.identifier(), *remote.identifier());
  EXPECT_EQ(remote.messageUUID(), HVXGetUUIDData(*remote.identifier()));
  EXPECT_EQ(paired.messageUUID(), HVXGetUUIDData(*paired.identifier()));
}

// The extra local copy depends on three things together: the phone-Velith service, the started
// state, and the peer having asked for it. The first row meets all three; each of the others
// changes one and expects a single send.
TEST_F(SessionCommandsTest, PhoneVelithMessageGoesAgainLocallyOnlyWhenStartedAndThePeerAsked) {
  struct Row {
    const char* name;
    const char* service;
    uint32_t state;
    bool peerFlag;
    size_t sends;
  };
  const Row rows[] = {
      {"started, peer asked", kCommandsPhoneVelithService, CommandsSession::kStateStarted, true, 2},
      {"accepted", kCommandsPhoneVelithService, CommandsSession::kStateAccepted, true, 1},
      {"peer did not ask", kCommandsPhoneVelithService, CommandsSession::kStateStarted, false, 1},
      {"another client type", hvx::sessions::testing::kSessionsTopic, CommandsSession::kStateStarted, true, 1},
  };
  const std::string peer = commandsTokenDestination(kCommandsPeerToken);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sendSide_->sends.clear();
    std::shared_ptr<CommandsSession> session = make({peer}, row.service);
    session->setState(row.state);
    // With false the setter is not called at all, so that row covers a peer that said nothing
    // about the flag, not one that refused.
    if (row.peerFlag) session->setRemoteUsePhoneVelithLocalMessage(hvx::Value(true));
    session->sendSessionMessage(hvx::Data{7});
    ASSERT_EQ(sendSide_->sends.size(), row.sends);
    const HVXSendParameters& first = *sendSide_->sends[0].parameters;
    EXPECT_FALSE(first.localDelivery());
    // The ordinary send names no session. The local copy does, which together with local delivery
    // is what tells the two apart.
    EXPECT_EQ(first.sessionID(), std::nullopt);
    EXPECT_EQ(first.message()->find(HVXDSessionMessageInfo)->dataValue()->size(), 1u);
    if (row.sends == 2) {
      const HVXSendParameters& local = *sendSide_->sends[1].parameters;
      // Unlike the halves of a split invitation, the copy repeats the identifier and UUID of the
      // first send: it is the same message taking a second route to the same destinations.
      EXPECT_EQ(local.identifier(), first.identifier());
      EXPECT_EQ(local.messageUUID(), first.messageUUID());
      EXPECT_TRUE(local.localDelivery());
      EXPECT_EQ(local.sessionID(), session->uniqueID());
      EXPECT_EQ(local.destinations(), first.destinations());
    }
  }
}

// Fixes the parameters that do not depend on the command, and the two that do: an invitation gets
// a timeout that the remote side must also enforce, while MESSAGE and END get neither.
TEST_F(SessionCommandsTest, OneSendsParameters) {
  struct Row {
    int64_t command;
    bool hasTimeout;
  };
  const Row rows[] = {{CommandsSession::kCommandInvitation, true}, {CommandsSession::kCommandMessage, false},
                      {CommandsSession::kCommandEnd, false}};
  const std::string peer = commandsTokenDestination(kCommandsPeerToken);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    sendSide_->sends.clear();
    std::shared_ptr<CommandsSession> session = make({peer});
    // An END body serves for all the rows because the command travels as a separate argument. The
    // send must pass both on unchanged.
    const hvx::ValueDictionary message = session->endMessage(std::nullopt);
    session->_sendMessageWithCommand(message, row.command);
    ASSERT_EQ(sendSide_->sends.size(), 1u);
    const HVXSendParameters& sent = *sendSide_->sends[0].parameters;
    EXPECT_EQ(sent.priority(), 300);
    EXPECT_EQ(sent.command(), row.command);
    EXPECT_EQ(sent.message(), message);
    EXPECT_EQ(sent.destinations(), std::vector<std::string>{peer});
    EXPECT_EQ(sent.fromID(), session->fromID());
    EXPECT_TRUE(sent.encryptPayload());
    EXPECT_TRUE(sent.fireAndForget());
    EXPECT_FALSE(sent.alwaysSkipSelf());
    // Asking for this registration property is what lets the will-send callback receive it in its
    // property map, where its presence turns on break-before-make.
    EXPECT_EQ(sent.interestingRegistrationProperties(),
              std::vector<std::string>{std::string(HVXRegistrationPropertyIsC2KEquipment)});
    EXPECT_EQ(sent.timeout(), row.hasTimeout ? std::optional<double>(session->inviteTimeout()) : std::nullopt);
    EXPECT_EQ(sent.enforceRemoteTimeouts(), row.hasTimeout);
  }
}

// Covers the two reasons for sending nothing at all: no destination is left after filtering, or
// the account cannot be found. Each is logged once.
TEST_F(SessionCommandsTest, NothingLeavesWithoutAnAccountOrToOnlyTheOwnToken) {
  // The filter compares destinations with the token held by the push handler for this port, so the
  // token has to be set before the first send.
  HVXPushHandler::sharedInstanceWithPortName(std::string(hvx::core::kHVXDaemonPushPortName))
      ->setPushToken(kCommandsOwnToken);
  std::shared_ptr<CommandsSession> self = make({commandsTokenDestination(kCommandsOwnToken)});
  self->setState(CommandsSession::kStateStarted);
  self->sendSessionMessage(std::nullopt);
  EXPECT_TRUE(sendSide_->sends.empty());
  EXPECT_EQ(logged("No destinations to send message to, ignoring..."), 1u);
  // Having nobody to send to is not a failure of the session, so its state must not move.
  EXPECT_EQ(self->state(), CommandsSession::kStateStarted);

  // The own token is dropped, the plain URI and the other token stay.
  const std::string peer = commandsTokenDestination(kCommandsPeerToken);
  // Three destinations go in and two come out, in their original order. A plain URI has no token
  // that could match the device's own, so it passes.
  std::shared_ptr<CommandsSession> mixed = make({commandsTokenDestination(kCommandsOwnToken), "mailto:e@example.com", peer});
  mixed->sendSessionMessage(std::nullopt);
  ASSERT_EQ(sendSide_->sends.size(), 1u);
  EXPECT_EQ(sendSide_->sends[0].parameters->destinations(), (std::vector<std::string>{"mailto:e@example.com", peer}));

  sendSide_->sends.clear();
  // Built without make(), which would tie the session to an existing account. The destination
  // carries a foreign token, so the missing account is the one thing that can stop this send.
  std::shared_ptr<CommandsSession> orphan = CommandsSession::initWithAccountDestinationsOptions(
      "NO-SUCH-ACCOUNT", {peer}, outgoingOptions("S-2", {peer}, "NO-SUCH-ACCOUNT"));
  orphan->sendSessionMessage(std::nullopt);
  EXPECT_TRUE(sendSide_->sends.empty());
  EXPECT_EQ(logged("HVXDSession - No account with unique ID NO-SUCH-ACCOUNT found to send a message, bailing..."), 1u);
}

// Runs the stored will-send callback with made-up results of picking destinations. For an
// invitation, the callback updates the destinations of a relay session and reports the tokens to
// clients; for another command it must change nothing.
TEST_F(SessionCommandsTest, WillSendTellsTheClientsOfAnInvitationOnly) {
  const std::string peer = commandsTokenDestination(kCommandsPeerToken);
  const std::string other = commandsTokenDestination(kCommandsOtherToken, "mailto:d@example.com");
  using PropertyMap = hvx::accounts::AccountSendCallbacks::PropertyMap;
  struct Row {
    const char* name;
    const char* service;
    int64_t command;
    std::vector<std::string> picked;
    // The presence of a key is what counts, not its value: the equipment property with an empty
    // value asks for break-before-make, and an unrelated property with the value "x" does not.
    std::optional<PropertyMap> properties;
    std::vector<std::string> destinationsAfter;
    std::optional<hvx::Value::Array> tokens;  // none: no event
    bool breakBeforeMake;
  };
  // In the first row two destinations are picked, but only one holds a token, so both become the
  // session's destinations while the event lists the single token 2A 2B. In the row without relay,
  // the picked token is still reported although the session keeps its old destination.
  const std::vector<Row> rows = {
      {"relay session takes the reported destinations", hvx::sessions::testing::kSessionsTopic,
       CommandsSession::kCommandInvitation, {other, "mailto:f@example.com"}, std::nullopt,
       {other, "mailto:f@example.com"}, hvx::Value::Array{hvx::Value(kCommandsOtherToken)}, false},
      {"the property map asks for break before make", hvx::sessions::testing::kSessionsTopic,
       CommandsSession::kCommandInvitation, {peer}, PropertyMap{{std::string(HVXRegistrationPropertyIsC2KEquipment), {}}},
       {peer}, hvx::Value::Array{hvx::Value(kCommandsPeerToken)}, true},
      {"another property asks for nothing", hvx::sessions::testing::kSessionsTopic,
       CommandsSession::kCommandInvitation, {peer}, PropertyMap{{"other-property", {"x"}}}, {peer},
       hvx::Value::Array{hvx::Value(kCommandsPeerToken)}, false},
      {"an empty list empties a relay session and tells nothing", hvx::sessions::testing::kSessionsTopic,
       CommandsSession::kCommandInvitation, {}, std::nullopt, {}, std::nullopt, false},
      {"a session without relay keeps its destinations", kCommandsPhoneVelithService,
       CommandsSession::kCommandInvitation, {other}, std::nullopt, {peer},
       hvx::Value::Array{hvx::Value(kCommandsOtherToken)}, false},
      {"another command does nothing", hvx::sessions::testing::kSessionsTopic, CommandsSession::kCommandMessage,
       {other}, std::nullopt, {peer}, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sendSide_->sends.clear();
    daemon_->clear();
    std::shared_ptr<CommandsSession> session = make({peer}, row.service);
    session->_sendMessageWithCommand(session->endMessage(std::nullopt), row.command);
    ASSERT_EQ(sendSide_->sends.size(), 1u);
    // The callback is expected even for a MESSAGE, where it does nothing, and it must be set
    // before it can be called.
    ASSERT_TRUE(sendSide_->sends[0].willSend);
    sendSide_->sends[0].willSend(row.picked, std::nullopt, row.properties);
    EXPECT_EQ(session->destinations(), row.destinationsAfter);
    const std::vector<hvx::testing::RecordingDaemon::Event> events = sentToTokensEvents();
    ASSERT_EQ(events.size(), row.tokens ? 1u : 0u);
    // A row without tokens has no event, so the checks below would index into an empty list.
    if (!row.tokens) continue;
    // The report is addressed to clients by entitlement, with no command named in the audience.
    EXPECT_EQ(events[0].audience.entitlement, std::string(kHVXSessionEntitlement));
    EXPECT_EQ(events[0].audience.command, std::nullopt);
    const hvx::Value::Array& arguments = eventArguments(events[0]);
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(*arguments[0].stringValue(), session->uniqueID());
    EXPECT_EQ(*arguments[1].arrayValue(), *row.tokens);
    EXPECT_EQ(arguments[2].boolValue(), row.breakBeforeMake);
  }
}

// When an invitation has finally failed, clients are told so by a report with an empty token list.
// That takes an invitation, a non-zero code and the last call together; each later row drops one
// of these and expects no report.
TEST_F(SessionCommandsTest, AFailedLastCallOfAnInvitationTellsNoTokens) {
  struct Row {
    const char* name;
    int64_t command;
    int64_t code;
    bool lastCall;
    bool tells;
  };
  const Row rows[] = {
      {"failed last call", CommandsSession::kCommandInvitation, 2, true, true},
      {"failed, more to come", CommandsSession::kCommandInvitation, 2, false, false},
      {"sent", CommandsSession::kCommandInvitation, 0, true, false},
      {"failed MESSAGE", CommandsSession::kCommandMessage, 2, true, false},
  };
  const std::string peer = commandsTokenDestination(kCommandsPeerToken);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sendSide_->sends.clear();
    daemon_->clear();
    std::shared_ptr<CommandsSession> session = make({peer});
    // Remembered to show that the completion leaves the state alone, even when it reports a
    // failure.
    const uint32_t stateBefore = session->state();
    session->_sendMessageWithCommand(session->endMessage(std::nullopt), row.command);
    ASSERT_EQ(sendSide_->sends.size(), 1u);
    (*sendSide_->sends[0].completion)(row.code, std::nullopt, row.lastCall);
    const std::vector<hvx::testing::RecordingDaemon::Event> events = sentToTokensEvents();
    ASSERT_EQ(events.size(), row.tells ? 1u : 0u);
    EXPECT_EQ(session->state(), stateBefore);
    EXPECT_EQ(sendSide_->sends.size(), 1u) << "a control message is never retried";
    if (!row.tells) continue;
    const hvx::Value::Array& arguments = eventArguments(events[0]);
    EXPECT_TRUE(arguments[1].arrayValue()->empty());
    EXPECT_EQ(arguments[2].boolValue(), false);
  }
}

// Checks where four messages go and in what order they leave. Without a list of its own, a message
// goes to the session's destinations.
TEST_F(SessionCommandsTest, ReinitiateCancelAndTheApisMessageGoToTheirDestinations) {
  const std::string peer = commandsTokenDestination(kCommandsPeerToken);
  const std::string other = commandsTokenDestination(kCommandsOtherToken, "mailto:d@example.com");
  std::shared_ptr<CommandsSession> session = make({peer, other});
  session->_sendReinitiateMessageWithSubcommand(2);
  // An explicit list replaces the session's destinations for this message alone: the next CANCEL,
  // given none, goes to both again. That second one has reason 0, so its end reason key is left
  // out.
  session->sendCancelInvitationToDestinationsRemoteEndReasonData(CommandsSession::Destinations{other}, 29, std::nullopt);
  session->sendCancelInvitationToDestinationsRemoteEndReasonData(std::nullopt, 0, std::nullopt);
  // Calls the same method through the API's own type, to show that it reaches this implementation
  // and ends up as a MESSAGE.
  const std::shared_ptr<::HVXDSession> asTheApiSeesIt = session;
  asTheApiSeesIt->sendSessionMessage(hvx::Data{5});
  ASSERT_EQ(sendSide_->sends.size(), 4u);
  EXPECT_EQ(sendSide_->sends[3].parameters->command(), CommandsSession::kCommandMessage);
  const HVXSendParameters& reinitiate = *sendSide_->sends[0].parameters;
  EXPECT_EQ(reinitiate.command(), CommandsSession::kCommandReinitiate);
  EXPECT_EQ(reinitiate.destinations(), (std::vector<std::string>{peer, other}));
  EXPECT_EQ(reinitiate.message()->find(HVXDSessionMessageReinitiateSubcommand)->int64Value(), 2);
  EXPECT_EQ(sendSide_->sends[1].parameters->command(), CommandsSession::kCommandCancel);
  EXPECT_EQ(sendSide_->sends[1].parameters->destinations(), std::vector<std::string>{other});
  EXPECT_EQ(sendSide_->sends[2].parameters->destinations(), (std::vector<std::string>{peer, other}));
  EXPECT_FALSE(sendSide_->sends[2].parameters->message()->contains(HVXDSessionMessageRemoteEndReason));
}

// The account may call back on any queue, but session work belongs on main. Both callbacks are
// therefore run from a separate serial queue, and their effects may appear only after main has had
// its turn.
TEST_F(SessionCommandsTest, CallbacksFromAnotherQueueRunOnMain) {
  const std::string peer = commandsTokenDestination(kCommandsPeerToken);
  std::shared_ptr<CommandsSession> session = make({peer});
  session->_sendMessageWithCommand(session->endMessage(std::nullopt), CommandsSession::kCommandInvitation);
  session->_sendMessageWithCommand(session->endMessage(std::nullopt), CommandsSession::kCommandInvitation);
  ASSERT_EQ(sendSide_->sends.size(), 2u);
  // The starting value cannot occur by chance, so reading 0 afterwards also proves that the block
  // ran.
  size_t eventsInsideTheSendQueue = 99;
  // Set inside the block to whether main is the current queue there. Expecting false confirms that
  // the callbacks really were invoked off main.
  bool sessionTouchedOffMain = false;
  platform::Queue sendQueue = platform::Queue::serial("com.vexlo.test.session-send");
  sendQueue.async([&] {
    sendSide_->sends[0].willSend(std::vector<std::string>{peer}, std::nullopt, std::nullopt);
    (*sendSide_->sends[1].completion)(2, std::nullopt, true);
    eventsInsideTheSendQueue = sentToTokensEvents().size();
    sessionTouchedOffMain = platform::Queue::main().isCurrent();
  });
  // Runs the block and then the work its callbacks posted to main. The block refers to local
  // variables, so it has to finish before the test returns.
  engine_.runReady();
  EXPECT_EQ(eventsInsideTheSendQueue, 0u) << "both callbacks wait for the main queue";
  EXPECT_FALSE(sessionTouchedOffMain);
  const std::vector<hvx::testing::RecordingDaemon::Event> events = sentToTokensEvents();
  ASSERT_EQ(events.size(), 2u);
  // The events keep the order of the calls: first will-send with its one token, then the failed
  // completion with none.
  EXPECT_EQ(eventArguments(events[0])[1].arrayValue()->size(), 1u);
  EXPECT_TRUE(eventArguments(events[1])[1].arrayValue()->empty());
}
