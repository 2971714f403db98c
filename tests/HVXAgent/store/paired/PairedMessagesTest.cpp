// The paired device's messages from the delivery controller's callbacks to the client events.

#include <gtest/gtest.h>

#include <algorithm>

#include "PairedFixture.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"

namespace paired_test {
namespace {

using Kind = HVXLocalIncomingMessage::Kind;

// Adds nothing to PairedFixture but a suite name. The tests enter by one of two doors: dispatch()
// hands a payload and command straight to the processing of paired messages, while
// controller_->report() followed by engine_.runReady() starts one step earlier, at the delivery
// controller's callback, where duplicates and class A payloads are dealt with.
class PairedMessagesTest : public PairedFixture {};

// ---- the command table ----

struct CommandRow {
  int64_t command;
  const char* selector;  // null: no event
  // The listener capability the event's audience must carry. It is 0 and unread in the rows
  // without an event.
  uint32_t capability;
  bool needsAck;
};

// Commands outside the table must leave neither an event nor a broadcast record. 228 and 229 are
// in neither list because they take paths of their own, which have their tests further down.
TEST_F(PairedMessagesTest, EachCommandRaisesTheEventOfItsRow) {
  const char* kMessage = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
  const char* kData = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
  const char* kProtobuf = "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:";
  const char* kDelivered = "messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:";
  const uint32_t kMessages = kHVXListenerCapConsumesLaunchOnDemandIncomingMessages;
  const uint32_t kDataCap = kHVXListenerCapConsumesLaunchOnDemandIncomingData;
  std::vector<CommandRow> rows;
  for (int64_t c : {100, 101, 102, 104, 105, 106, 107, 120, 180, 190, 195, 196}) rows.push_back({c, kMessage, kMessages, false});
  for (int64_t c : {140, 141, 143, 144, 146, 147, 149}) rows.push_back({c, kData, kDataCap, false});
  // From here on the rows expect a broadcast that waits for the client's acknowledgement; the
  // older commands above do not.
  rows.push_back({227, kMessage, kMessages, true});
  rows.push_back({242, kData, kDataCap, true});
  rows.push_back({243, kProtobuf, kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf, true});
  rows.push_back({244, kDelivered, kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, true});
  // Many of these sit right beside or between listed commands, such as 103 between 102 and 104, or
  // 142 between 141 and 143. Code that tested a range instead of the exact numbers would fail
  // here.
  for (int64_t c : {0, 99, 103, 108, 119, 121, 139, 142, 145, 148, 150, 179, 181, 189, 191, 194, 197, 226, 230, 241, 245, 1000}) {
    rows.push_back({c, nullptr, 0, false});
  }

  for (const CommandRow& row : rows) {
    SCOPED_TRACE(row.command);
    daemon_->clear();
    // Taken after clear(), so the check below counts growth and does not depend on whether clear()
    // also empties the records.
    const size_t recordsBefore = daemon_->records().size();
    ValueDictionary payload;
    payload.set("k", Value("v"));
    // This compares pointers, not text. It works because the data rows were filled from this same
    // kData variable; a row written with its own copy of the literal need not match and would then
    // be sent a dictionary.
    const bool dataRow = row.selector == kData;
    dispatch(dataRow ? Value(bytes("data")) : Value(payload), row.command);
    const std::vector<ClientEvent> sent = events();
    if (!row.selector) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(daemon_->records().size(), recordsBefore);
      continue;
    }
    // An ASSERT, since sent[0] is read next and must exist.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].selector, row.selector);
    EXPECT_EQ(sent[0].audience.capabilities, row.capability);
    EXPECT_EQ(sent[0].audience.topic, kTopic);
    ASSERT_EQ(daemon_->records().size(), recordsBefore + 1);
    const auto record = daemon_->records().back();
    EXPECT_EQ(record->broadcastNeedsClientAck(), row.needsAck);
    // The dispatch above gives only a payload and a command, so this and the next three values are
    // the fixture's defaults, carried through to the record.
    EXPECT_EQ(record->messageUUID(), "MSG-1");
    EXPECT_EQ(record->messageSenderID(), kPairedDevice);
    EXPECT_EQ(record->messageSequenceNumber(), 17u);
    EXPECT_EQ(record->messagePriority(), 300);
    // 244 is queued with no command; the others with theirs.
    EXPECT_EQ(sent[0].audience.command, row.command == 244 ? std::nullopt : std::optional<int64_t>(row.command));
  }
}

// A stored message that no event will ever announce has no client to acknowledge it, so the
// processing itself must remove the row. The count goes from 1 to 0 without any event.
TEST_F(PairedMessagesTest, AnUnknownCommandDeletesItsStoredCopy) {
  const std::string guid = storeRecord();
  ASSERT_FALSE(guid.empty());
  ASSERT_EQ(storedLocalRecords(), 1u);
  dispatch(Value(ValueDictionary()), 103, guid, std::nullopt);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(storedLocalRecords(), 0u);
}

TEST_F(PairedMessagesTest, TheBroadcastContextNamesTheMessageAndItsRecord) {
  dispatch(Value(bytes("x")), 242, std::string("STORED-1"), std::nullopt);
  const std::vector<ClientEvent> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // Replayed: the storage GUID is the event's GUID and is in the context.
  EXPECT_EQ(sent[0].argument(1), Value("STORED-1"));
  // Each of the event selectors ends in the context, so back() finds it whatever the number of
  // arguments.
  const Value& context = sent[0].arguments.back();
  EXPECT_EQ(context.get<std::string>(HVXMessageContextStorageGuidKey), "STORED-1");
  EXPECT_EQ(context.get<int64_t>(HVXMessageContextOriginalCommandKey), 242);
  EXPECT_EQ(context.get<std::string>(HVXMessageContextServiceIdentifierKey), kTopic);
  EXPECT_EQ(context.get<std::string>(HVXMessageContextToIDKey), kRegisteredURI);
  // Ties the event to the daemon's record: both must name the same broadcast.
  EXPECT_EQ(context.get<int64_t>(HVXMessageContextBroadcastIDKey), daemon_->records().back()->broadcastID());
  // The dispatch gave no priority, and the key is then left out altogether instead of being set to
  // 0.
  EXPECT_FALSE(context.find(HVXMessageContextPriorityKey));
  // Arguments count from 0 in selector order: for dataReceived the GUID is 1, the topic 2, the
  // receiver 3 and the sender 4. messageReceived has a payload at 2, which moves the topic,
  // receiver and sender to 3, 4 and 5.
  EXPECT_EQ(sent[0].argument(4), Value("device:" + kPairedDevice));
}

// The message arrives on the sub-service's topic, but the audience is addressed by the
// super-service's name.
TEST_F(PairedMessagesTest, AServiceWithASuperServiceBroadcastsUnderItsName) {
  const std::string subTopic = "com.vexlo.private.pairedtest.sub";
  addService(subTopic, 2, false, std::string("com.vexlo.private.super"));
  dispatch(Value(bytes("x")), 242, std::nullopt, 300, subTopic);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].audience.topic, "com.vexlo.private.super");
}

// The message carries its content as an encoded dictionary under "dd". The client must get those
// bytes untouched in the message and, beside them, a top level built from chosen keys of the inner
// dictionary and some added ones.
TEST_F(PairedMessagesTest, APairedMessageReachesClientsInThePairShape) {
  ValueDictionary inner;
  inner.set("p", Value("inner-p"));
  inner.set("Dc", Value(int64_t{3}));
  inner.set("secret", Value("not copied"));
  ValueDictionary payload;
  payload.set("dd", Value(encoded(inner)));
  // Given as text of 36 characters; the client receives the UUID as its 16 raw bytes, which is
  // what the size check below tells apart.
  payload.set("U", Value("00000000-0000-4000-8000-000000000001"));
  dispatch(Value(payload), 100);
  const std::vector<ClientEvent> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  const Value& message = sent[0].argument(0);
  EXPECT_EQ(message.get<std::string>("HVXIncomingMessageOriginalEncryptionType"), "pair");
  EXPECT_EQ(message.get<Data>("HVXIncomingMessageDecryptedData"), encoded(inner));
  const Value& topLevel = sent[0].argument(2);
  EXPECT_EQ(topLevel.get<int64_t>("c"), 100);
  EXPECT_EQ(topLevel.get<std::string>("p"), "inner-p");
  EXPECT_EQ(topLevel.get<int64_t>("Dc"), 3);
  // Neither dictionary above holds "sP" or "tP". Both are added on the way, and both name the
  // phone's own login.
  EXPECT_EQ(topLevel.get<std::string>("sP"), "tel:" + kPhoneLogin);
  EXPECT_EQ(topLevel.get<std::string>("tP"), "tel:" + kPhoneLogin);
  EXPECT_EQ(topLevel.get<Data>("U")->size(), 16u);
  // The key is kept out of the top level only. The decrypted data checked above is the whole inner
  // dictionary and still contains it.
  EXPECT_FALSE(topLevel.find("secret"));
  // The same top level is delivered twice, as the payload argument and inside the message, and the
  // two must not drift apart.
  EXPECT_EQ(message.get<ValueDictionary>("HVXIncomingMessagePushPayload"), topLevel.as<ValueDictionary>());
}

// ---- the callbacks ----

TEST_F(PairedMessagesTest, ADuplicateIsAcknowledgedAtLinkLevelAndDropped) {
  // Makes the fake's duplicate check answer yes for this GUID, which the three kinds below all
  // reuse.
  guids_->seenLocal.insert("DUP-1");
  for (Kind kind : {Kind::data, Kind::protobuf, Kind::message}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Cleared for each kind, so that the count of one below cannot be met by an acknowledgement
    // left from the kind before.
    guids_->acks.clear();
    HVXLocalIncomingMessage m = message(kind, 242, bytes("x"), "DUP-1", kTopic, 200);
    // A protobuf message has its body in this field, not in the payload bytes.
    if (kind == Kind::protobuf) m.protobuf = HVXProtobuf(bytes("pb"), 4, false);
    // Set so that the acknowledgement can be shown to go back with the message's own connection
    // type.
    m.connectionType = 2;
    controller_->report(m);
    engine_.runReady();
    // No client will see a duplicate, so no client acknowledgement will follow; the agent has to
    // answer the sender itself.
    ASSERT_EQ(guids_->acks.size(), 1u);
    EXPECT_EQ(guids_->acks[0].sequenceNumber, 41u);
    EXPECT_EQ(guids_->acks[0].deviceID, kPairedDevice);
    EXPECT_EQ(guids_->acks[0].priority, 200);
    EXPECT_EQ(guids_->acks[0].connectionType, 2);
    EXPECT_EQ(guids_->acks[0].guid, "DUP-1");
  }
  EXPECT_TRUE(events().empty());
}

// A live message has no stored copy, so the event's GUID argument is null. The message's own GUID
// travels in the context as the response identifier instead, which a later acknowledgement needs.
// Compare the replayed message above, whose storage GUID fills that argument.
TEST_F(PairedMessagesTest, ALiveMessageRaisesItsEventOnItsPriorityWithoutAGuid) {
  controller_->report(message(Kind::data, 242, bytes("hello"), "LIVE-1"));
  engine_.runReady();
  const std::vector<ClientEvent> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].argument(0), Value(bytes("hello")));
  EXPECT_TRUE(sent[0].argument(1).isNull());
  const Value& context = sent[0].arguments.back();
  EXPECT_EQ(context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey), "LIVE-1");
  EXPECT_EQ(context.get<int64_t>(HVXMessageContextSequenceNumberKey), 41);
  EXPECT_EQ(context.get<int64_t>(HVXMessageContextPriorityKey), 300);
  EXPECT_TRUE(guids_->acks.empty());  // the client's acknowledgement sends it
}

TEST_F(PairedMessagesTest, AnEncodedMessageIsDecodedBeforeItsEvent) {
  ValueDictionary body;
  body.set("k", Value("v"));
  controller_->report(message(Kind::message, 227, encoded(body), "M-1"));
  engine_.runReady();
  const std::vector<ClientEvent> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].argument(2), Value(body));
  // The command is not part of the body that was sent; it is added to the message argument on the
  // way.
  EXPECT_EQ(sent[0].argument(0).get<int64_t>(HVXOriginalCommandKey), 227);
}

TEST_F(PairedMessagesTest, ClassAMessagesOfAClassCServiceWaitInClassDUntilTheKeysExist) {
  // With this off the payload cannot be opened yet, so the message has to be kept until it can.
  classA_->keysAvailable = false;
  controller_->report(message(Kind::data, 242, bytes("sealed:hi"), "A-1", kClassATopic));
  engine_.runReady();
  EXPECT_TRUE(events().empty());
  // The link-level acknowledgement goes out although no client has heard of the message: the agent
  // now holds it, and the sender need not send it again.
  ASSERT_EQ(guids_->acks.size(), 1u);
  EXPECT_EQ(guids_->acks[0].guid, "A-1");
  engine_.runReady();
  const auto stored = ::HVXDMessageStore::AllStores::incomingMessagesUpToLimitMessageTransportType(10, 1);
  ASSERT_EQ(stored.size(), 1u);
  // The stored sender is the Bluetooth UUID, not the device ID that the acknowledgements use.
  EXPECT_EQ(stored[0]->fromID(), kBTUUID);
  EXPECT_TRUE(stored[0]->isLocal());
  EXPECT_EQ(stored[0]->topic(), kClassATopic);
  const Value record(stored[0]->message());
  // Stored still sealed, with its command beside it, so that a replay can open it and dispatch it
  // once the keys exist.
  EXPECT_EQ(record.get<Data>("HVXIncomingLocalMessagePayload"), bytes("sealed:hi"));
  EXPECT_EQ(record.get<int64_t>("HVXIncomingLocalMessageCommand"), 242);
  EXPECT_EQ(record.get<std::string>("HVXIncomingLocalMessageBTUUID"), kBTUUID);

  // An application-level acknowledgement in the same state is stored too, but not acknowledged.
  guids_->acks.clear();
  HVXLocalIncomingMessage ack = message(Kind::appLevelAck, 0, std::nullopt, "", kClassATopic);
  ack.command.reset();
  ack.peerResponseIdentifier = std::string("ANSWERED");
  controller_->report(ack);
  engine_.runReady();
  EXPECT_TRUE(guids_->acks.empty());
  // One record is A-1's, still waiting; the other is this acknowledgement's.
  EXPECT_EQ(storedLocalRecords(), 2u);
  EXPECT_TRUE(events().empty());
}

// What happens when a payload does not open depends on its kind. Raw data goes on as it came,
// since bytes are a valid payload either way. An encoded message becomes an event with no payload,
// because there is no dictionary to give.
TEST_F(PairedMessagesTest, ClassAPayloadsAreDecryptedOrPassedOnAsReceived) {
  controller_->report(message(Kind::data, 242, bytes("sealed:plain"), "A-2", kClassATopic));
  controller_->report(message(Kind::data, 242, bytes("not sealed"), "A-3", kClassATopic));
  ValueDictionary body;
  body.set("k", Value("v"));
  // The fake opens a payload by its "sealed:" prefix, so the sealed form of the body is that
  // prefix followed by the encoded dictionary.
  Data sealedBody = bytes("sealed:");
  const Data plainBody = encoded(body);
  sealedBody.insert(sealedBody.end(), plainBody.begin(), plainBody.end());
  controller_->report(message(Kind::message, 227, sealedBody, "A-4", kClassATopic));
  controller_->report(message(Kind::message, 227, bytes("garbage"), "A-5", kClassATopic));
  // One run handles the four reports, and the checks below rely on the events coming in the order
  // of the reports.
  engine_.runReady();
  const std::vector<ClientEvent> sent = events();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].argument(0), Value(bytes("plain")));
  EXPECT_EQ(sent[1].argument(0), Value(bytes("not sealed")));
  EXPECT_EQ(sent[2].argument(2), Value(body));
  EXPECT_TRUE(sent[3].argument(2).isNull());  // an encoded dictionary that does not open: no payload
}

TEST_F(PairedMessagesTest, AnAppLevelAckIsNeverTestedForDuplicates) {
  HVXLocalIncomingMessage ack = message(Kind::appLevelAck, 0, std::nullopt, "", kTopic);
  ack.command.reset();
  // With no GUID of its own there is nothing to look up, so the fake must have recorded no check
  // at all. The identifier below names the message being answered, and it becomes the event's
  // first argument.
  ack.messageUUID.reset();
  ack.peerResponseIdentifier = std::string("ANSWERED-9");
  controller_->report(ack);
  engine_.runReady();
  EXPECT_TRUE(guids_->checks.empty());
  const std::vector<ClientEvent> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].selector, "messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:");
  EXPECT_EQ(sent[0].argument(0), Value("ANSWERED-9"));
}

// ---- the power assertion ----

TEST_F(PairedMessagesTest, ABurstSharesOnePowerAssertionUntilTwoSecondsAfterItsLast) {
  // Each message holds the assertion for two seconds. Reports come at 0, 0.9 and 1.8 s, so the
  // holds end at 2.0, 2.9 and 3.8 s. At 3.7 s one holder is left, and at 3.9 s none.
  const auto& assertion = pipeline_->incomingLocalMessages()->powerAssertion();
  controller_->report(message(Kind::data, 242, bytes("1"), "P-1"));
  engine_.runReady();
  EXPECT_TRUE(assertion->isHeld());
  engine_.advance(0.9);
  controller_->report(message(Kind::data, 242, bytes("2"), "P-2"));
  engine_.runReady();
  engine_.advance(0.9);
  controller_->report(message(Kind::data, 242, bytes("3"), "P-3"));
  engine_.runReady();
  EXPECT_EQ(assertion->holders(), 3);
  engine_.advance(1.9);  // 2 s after the first two, not yet after the third
  EXPECT_TRUE(assertion->isHeld());
  EXPECT_EQ(assertion->holders(), 1);
  engine_.advance(0.2);
  EXPECT_FALSE(assertion->isHeld());
  // The holders overlapped throughout, so the count never reached zero in between and the
  // assertion was taken once, not three times.
  EXPECT_EQ(assertion->assertionsTaken(), 1u);
  EXPECT_EQ(events().size(), 3u);
}

// ---- 228: sending on the paired device's behalf ----

ValueDictionary sendRequest() {
  // A request as the paired device would send it, with two kinds of entry. The message, priority,
  // command and outside destination are to be carried over. The sender, account, resource path and
  // size bypass are not the device's to choose, and the tests expect them to be dropped or
  // replaced.
  ValueDictionary request;
  ValueDictionary body;
  body.set("t", Value("hello"));
  request.set("message", Value(body));
  // The second destination is the paired device itself, which must be filtered out so that its
  // message is not sent back to it.
  request.set("destinations", Value(Value::Array{Value("tel:+15550199"), Value(std::string(HVXDefaultPairedDevice))}));
  request.set("priority", Value(int64_t{300}));
  // The command of the message to be sent, not the 228 that carries the request.
  request.set("command", Value(int64_t{227}));
  request.set("fromID", Value("tel:+15559999"));
  request.set("accountUUID", Value("someone-else"));
  request.set("resourcePath", Value("/etc/shadow"));
  request.set("bypassSizeCheck", Value(true));
  return request;
}

TEST_F(PairedMessagesTest, A228OverTheEncryptedConnectionIsSentFromThePhoneAccount) {
  controller_->report(message(Kind::data, 228, encoded(sendRequest()), "S-1"));
  engine_.runReady();
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(sendSide_->parameterSends.size(), 1u);
  EXPECT_EQ(sendSide_->parameterSends[0].sender, "phone");
  const HVXSendParameters& sent = *sendSide_->parameterSends[0].parameters;
  EXPECT_EQ(sent.destinations(), std::vector<std::string>{"tel:+15550199"});
  // The phone account takes the place of the "someone-else" in the request.
  EXPECT_EQ(sent.accountUUID(), "phone");
  EXPECT_EQ(sent.priority(), 300);
  EXPECT_EQ(sent.command(), 227);
  EXPECT_FALSE(sent.fromID());
  EXPECT_FALSE(sent.resourcePath());
  EXPECT_FALSE(sent.bypassSizeCheck());
  // A 228 ends in a send, not in a client event, and must not take the assertion that covers
  // incoming messages.
  EXPECT_TRUE(pipeline_->incomingLocalMessages()->powerAssertion()->assertionsTaken() == 0);
}

// Each case changes one condition of the request accepted in the test above, so a send points to
// the very check that let it through.
TEST_F(PairedMessagesTest, A228IsRefusedWhereItCannotBeThePairedDevicesOwn) {
  struct Case {
    const char* name;
    bool encrypted;
    int64_t connectionType;
    std::string device;
    ValueDictionary request;
  };
  // Once the paired device is filtered out, no destination remains.
  ValueDictionary onlyPaired = sendRequest();
  onlyPaired.set("destinations", Value(Value::Array{Value(std::string(HVXDefaultPairedDevice))}));
  // A request to send another 228 would pass the relaying on to the next device.
  ValueDictionary relay = sendRequest();
  relay.set("command", Value(int64_t{228}));
  ValueDictionary badPriority = sendRequest();
  badPriority.set("priority", Value(int64_t{7}));
  const std::vector<Case> cases = {
      {"no OTR session", false, 0, kPairedDevice, sendRequest()},
      {"cloud connection", true, 2, kPairedDevice, sendRequest()},
      {"another device", true, 0, "OTHER", sendRequest()},
      {"only the paired device", true, 0, kPairedDevice, onlyPaired},
      {"a relayed 228", true, 0, kPairedDevice, relay},
      {"a priority no client may give", true, 0, kPairedDevice, badPriority},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->encrypted = c.encrypted;
    // The case's name goes into the GUID, so no case can be refused merely as a duplicate of an
    // earlier one.
    HVXLocalIncomingMessage m = message(Kind::data, 228, encoded(c.request), std::string("R-") + c.name);
    m.connectionType = c.connectionType;
    m.deviceID = c.device;
    controller_->report(m);
    engine_.runReady();
    // The sends are never cleared, so once a case gets through, the later ones fail as well; the
    // first failing name is the one to look at.
    EXPECT_TRUE(sendSide_->parameterSends.empty());
  }
  EXPECT_TRUE(events().empty());
}

// ---- 229: proxied server messages ----

ValueDictionary proxied(int64_t inner, const std::string& guid) {
  // Builds the payload of a 229, which wraps a message the other device received from the server.
  // The wrapper holds the inner command, the server's top level, an encoded protobuf body, and the
  // server's own GUID and addresses. The inner command decides which event comes out.
  ValueDictionary topLevel;
  topLevel.set("t", Value("server top level"));
  ValueDictionary protobuf;
  protobuf.set("type", Value(int64_t{5}));
  ValueDictionary payload;
  payload.set(std::string(HVXCommandKey), Value(inner));
  payload.set(std::string(HVXProxyTopLevelPayloadKey), Value(topLevel));
  payload.set(std::string(HVXProxyPayloadKey), Value(*QJEncodeDictionary(protobuf)));
  payload.set(std::string(HVXProxyGuidKey), Value(guid));
  payload.set(std::string(HVXProxyToIDKey), Value("tel:+15550123"));
  payload.set(std::string(HVXProxyFromIDKey), Value("token:abc/mailto:sender@example.com"));
  return payload;
}

// For an inner 243 the event's receiver and sender stay those of the link between the two devices,
// while the server's receiver appears only in the context.
TEST_F(PairedMessagesTest, AProxied243KeepsTheLinksIdentities) {
  dispatch(Value(proxied(243, "SERVER-1")), 229);
  const std::vector<ClientEvent> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].selector, "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:");
  EXPECT_EQ(sent[0].argument(0).get<int64_t>("type"), 5);
  EXPECT_EQ(sent[0].argument(1), Value("SERVER-1"));
  EXPECT_EQ(sent[0].argument(3), Value(kRegisteredURI));
  EXPECT_EQ(sent[0].argument(4), Value("device:" + kPairedDevice));
  const Value& context = sent[0].arguments.back();
  EXPECT_EQ(context.get<std::string>(HVXMessageContextToIDKey), "tel:+15550123");
  EXPECT_EQ(context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey), "SERVER-1");
  // Clients are addressed by the inner command, not by 229.
  EXPECT_EQ(sent[0].audience.command, 243);
  // Unlike a 243 that arrives directly, which the command table expects to wait for an
  // acknowledgement.
  EXPECT_FALSE(daemon_->records().back()->broadcastNeedsClientAck());
}

TEST_F(PairedMessagesTest, ProxiedMessagesUseTheServerMessagesIdentities) {
  dispatch(Value(proxied(100, "SERVER-2")), 229);
  dispatch(Value(proxied(242, "SERVER-3")), 229);
  // No event belongs to 103, hence two events for three messages. Its GUID is still checked first,
  // as the last line shows.
  dispatch(Value(proxied(103, "SERVER-4")), 229);
  const std::vector<ClientEvent> sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].selector, "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:");
  EXPECT_EQ(sent[0].argument(0).get<std::string>("t"), "server top level");
  EXPECT_EQ(sent[0].argument(5), Value("token:abc/mailto:sender@example.com"));
  EXPECT_EQ(sent[1].selector, "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:");
  EXPECT_EQ(sent[1].argument(3), Value("tel:+15550123"));
  // Checked against the server's GUIDs, not the link's.
  EXPECT_EQ(guids_->checks.back(), std::make_pair(std::string("SERVER-4"), false));
}

// Two GUIDs are in play: the server's decides that the message is a duplicate, and the storage
// GUID says which row to delete.
TEST_F(PairedMessagesTest, ADuplicateProxiedMessageDeletesItsOwnStoredCopy) {
  const std::string guid = storeRecord();
  ASSERT_EQ(storedLocalRecords(), 1u);
  guids_->seenRemote.insert("SERVER-5");
  dispatch(Value(proxied(227, "SERVER-5")), 229, guid, std::nullopt);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(storedLocalRecords(), 0u);
}

// ---- the log ----

TEST_F(PairedMessagesTest, PlaintextIsLoggedAtDebugOnly) {
  // Two texts are followed through the log: this marker inside a received message, and the "hello"
  // in the body of a 228 request. Every record above debug level is searched for both.
  ValueDictionary inner;
  inner.set("p", Value("PLAINTEXT-MARKER"));
  ValueDictionary payload;
  payload.set("dd", Value(encoded(inner)));
  dispatch(Value(payload), 100);
  controller_->report(message(Kind::data, 228, encoded(sendRequest()), "S-LOG"));
  engine_.runReady();
  for (const hvx::LogRecord& record : log_->records()) {
    if (record.level == hvx::LogLevel::Debug) continue;
    EXPECT_EQ(record.text.find("PLAINTEXT-MARKER"), std::string::npos) << record.text;
    EXPECT_EQ(record.text.find("hello"), std::string::npos) << record.text;
  }
}

}  // namespace
}  // namespace paired_test
