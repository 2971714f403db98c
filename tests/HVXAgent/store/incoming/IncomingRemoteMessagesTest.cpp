// The receive path of the server's messages over real stores on the test engine: which pushes
// reach the clients and which leave no stored copy behind, the order within a topic, bulked and
// attachment payloads, the pairing delay, first-unlock deferral and the server-storage branch.
#include <functional>

#include "platform/blocklist/FLTBlockList.h"
#include "platform/messaging/OptionalDecompression.h"
#include "platform/plist/XmlPlistWriter.h"
#include "tests/HVXAgent/store/incoming/RemoteMessagesFixture.h"

namespace incoming_test {
namespace {

constexpr const char* kDataEvent = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr const char* kAccessoryDataEvent = "accessoryDataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr const char* kDeliveredEvent = "messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:";

// Expiry dates are compared as Unix seconds. The value stays a double so that a case can lie a
// thousandth of a second past the limit.
double unixNow() { return platform::Clock::unixTimeFromDate(kNow); }

class IncomingRemoteMessagesTest : public IncomingFixture {};

// One change to an otherwise deliverable push, with its expected outcome. The defaults describe
// the plain message, one event and one stored copy, so a case that names only its change expects
// exactly that.
struct AdmissionCase {
  const char* name;
  std::function<void(ValueDictionary&)> change;
  std::string topic = kTopic;
  const char* expectedEvent = kMessageEvent;  // null: no client event at all
  int64_t keptRows = 1;                       // stored copies left afterwards (before any ack)
};

// Runs each case against the same stores and daemon, so what one case leaves behind is still there
// for the next. The checks are therefore made relative to the state before each delivery.
TEST_F(IncomingRemoteMessagesTest, AdmissionDecidesWhatReachesTheClientsAndWhatStaysStored) {
  const std::vector<AdmissionCase> cases = {
      {"a plain message", [](ValueDictionary&) {}},
      {"expiry exactly 5 s ago is kept",
       [](ValueDictionary& m) { m.set(std::string(HVXExpirationDateKey), Value(unixNow() - 5)); }},
      {"expiry 5.001 s ago is dropped",
       [](ValueDictionary& m) { m.set(std::string(HVXExpirationDateKey), Value(unixNow() - 5.001)); }, kTopic,
       nullptr, 0},
      {"expiry 0 means none", [](ValueDictionary& m) { m.set(std::string(HVXExpirationDateKey), Value(int64_t{0})); }},
      {"no recipient skips the account check", [](ValueDictionary& m) { m.erase("tP"); }},
      {"a recipient without an account is dropped",
       [](ValueDictionary& m) { m.set("tP", Value("mailto:stranger@example.com")); }, kTopic, nullptr, 0},
      {"accessory data needs no account",
       [](ValueDictionary& m) {
         // The recipient is the same stranger that gets an ordinary message dropped in the case
         // above; only the command and the payload differ, so the command is what lifts the
         // account check.
         m.set("c", Value(int64_t{250}));
         m.set("tP", Value("mailto:stranger@example.com"));
         m.set(std::string(HVXPayloadKey), Value(hvx::Data{1, 2, 3}));
       },
       kTopic, kAccessoryDataEvent},
      {"a registration update is dropped", [](ValueDictionary& m) { m.set("c", Value(int64_t{130})); }, kTopic,
       nullptr, 0},
      {"a registration update on a tunnel service is dropped", [](ValueDictionary& m) {
         // With the recipient removed the account check is skipped, as an earlier case shows, so
         // the drop must come from the command.
         m.set("c", Value(int64_t{130}));
         m.erase("tP");
       },
       "com.vexlo.private.tunnel", nullptr, 0},
      {"a session command for no session is consumed", [](ValueDictionary& m) { m.set("c", Value(int64_t{233})); },
       kTopic, nullptr, 0},
      {"an app acknowledgement becomes a delivered event",
       [](ValueDictionary& m) {
         // The message ends as a delivered event instead of a message to a client, so no stored
         // copy is left waiting for an acknowledgement.
         m.set("c", Value(int64_t{244}));
         m.set(std::string(HVXPeerResponseIdentifierKey), Value(hvx::Data(16, 9)));
       },
       kTopic, kDeliveredEvent, 0},
      {"an empty message is not delivered",
       [](ValueDictionary& m) { m.set("P", Value(*QJEncodeDictionary(ValueDictionary()))); }, kTopic, nullptr, 0},
      {"data goes out as data", [](ValueDictionary& m) {
         // The payload is two raw bytes, not an encoded dictionary, and must still go out under
         // the data selector.
         m.set("c", Value(int64_t{242}));
         m.set("P", Value(hvx::Data{7, 7}));
       },
       kTopic, kDataEvent},
      {"a payload that inflates past the cap is not delivered",
       [](ValueDictionary& m) {
         // 20 shifted left by 20 is 20,971,520 bytes of zeros. They compress to a small payload,
         // so the refusal depends on the inflated size and not on the size received.
         const hvx::Data zeros(size_t{20} << 20, 0);
         m.set("P", Value(*hvx::gzipIfShorter(zeros)));
       },
       kTopic, nullptr, 0},
  };
  // Each case gets its own message id, so no case can be taken for a repeat of an earlier one.
  uint8_t uuid = 1;
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->clear();
    // Copies pile up because nothing is acknowledged here. The first two cases keep one each and
    // the third none, so the fourth starts at 2 and must end at 3.
    const int64_t before = incomingRows(0);
    ValueDictionary message = push(227, {{"text", Value("hi")}}, uuid++);
    // Applied after the push is built, so a case can replace or erase any of its keys.
    c.change(message);
    deliver(message, c.topic);
    const std::vector<std::string> selectors = daemon_->selectors();
    if (c.expectedEvent) {
      // Exactly one event is required, and the check must stop the test here because the next line
      // reads the first element.
      ASSERT_EQ(selectors.size(), 1u);
      EXPECT_EQ(selectors[0], c.expectedEvent);
    } else {
      EXPECT_TRUE(selectors.empty());
    }
    EXPECT_EQ(incomingRows(0) - before, c.keptRows);
  }
}

TEST_F(IncomingRemoteMessagesTest, ABlockedSenderAndADuplicateAreDroppedWithTheirCopies) {
  // The sender stands in the list with leading blanks, a trailing blank and other capitals, below
  // a comment line, so the match has to ignore all of these.
  const std::string list = "# people\n  Friend@Example.com \n";
  std::filesystem::create_directories(platform::blockListPath().parent_path());
  hvx::test::writeFile(platform::blockListPath(), std::vector<uint8_t>(list.begin(), list.end()));
  deliver(push(227));
  EXPECT_TRUE(daemon_->events().empty());
  // The list is removed so that the second message can be dropped only for being a duplicate.
  std::filesystem::remove(platform::blockListPath());

  // The id of the push built with uuid 2, whose bytes are all 2, is marked as already seen.
  guids_->seen.insert("02020202-0202-0202-0202-020202020202");
  deliver(push(227, {{"text", Value("again")}}, 2));
  EXPECT_TRUE(daemon_->events().empty());
  // Checked once at the end, for the blocked message and the duplicate together.
  EXPECT_EQ(incomingRows(0), 0);
}

TEST_F(IncomingRemoteMessagesTest, TheEventCarriesTheStorageGuidAndTheContextOfTheMessage) {
  ValueDictionary message = push(227);
  message.set("t", Value(hvx::Data(32, 5)));
  message.set(std::string(HVXWantsAppAckKey), Value(true));
  deliver(message);
  const std::vector<Value::Array> events = eventsOf(kMessageEvent);
  ASSERT_EQ(events.size(), 1u);
  const Value::Array& arguments = events[0];
  ASSERT_EQ(arguments.size(), 7u);
  // A missing or wrongly typed argument becomes an empty string, which fails the next check
  // instead of ending the run.
  const std::string storageGuid = arguments[1].as<std::string>().value_or("");
  EXPECT_FALSE(storageGuid.empty());
  EXPECT_EQ(arguments[3].as<std::string>().value_or(""), kTopic);
  EXPECT_EQ(arguments[4].as<std::string>().value_or(""), kMe);
  // The sender travels with its token.
  EXPECT_NE(arguments[5].as<std::string>().value_or(""), kSender);
  // The sender argument contains the handle but is not equal to it, since the token set above is
  // part of it.
  EXPECT_NE(arguments[5].as<std::string>().value_or("").find(kSender), std::string::npos);
  const Value& context = arguments[6];
  // The guid appears twice, as an argument of its own and inside the context, and both must name
  // the same stored copy.
  EXPECT_EQ(context.get<std::string>(HVXMessageContextStorageGuidKey), storageGuid);
  // This is the push's own id in text form, for uuid 1. It is a different value from the storage
  // guid.
  EXPECT_EQ(context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey),
            "01010101-0101-0101-0101-010101010101");
  EXPECT_EQ(context.get<int64_t>(HVXMessageContextOriginalCommandKey), 227);
  EXPECT_EQ(context.get<bool>(HVXMessageContextWantsAppAckKey), true);
  // Delivery alone does not remove the copy: it is still stored after the event has gone out.
  EXPECT_EQ(incomingRows(0), 1);
}

TEST_F(IncomingRemoteMessagesTest, MessagesOfOneTopicAreDecryptedOneAfterAnotherInPushOrder) {
  // From here the fake holds each decryption until answerNext, so the count of calls shows which
  // messages have been let through.
  decryption_->waits = true;
  deliver(push(227, {{"text", Value("first")}}, 1));
  deliver(push(227, {{"text", Value("second")}}, 2));
  deliver(push(227, {{"text", Value("other topic")}}, 3), hvx::store::IncomingRemoteMessages::kNimbroPairingTopic);
  EXPECT_EQ(decryption_->calls, 1);  // the second waits for the first; the other topic for its delay
  decryption_->answerNext();
  // The answer by itself starts nothing; the topic's next message moves on when the engine runs
  // its ready work.
  engine_.runReady();
  EXPECT_EQ(decryption_->calls, 2);
  decryption_->answerNext();
  engine_.runReady();
  // The third message is absent because the clock has not moved and its topic's delay is not over.
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"first", "second"}));
}

// A message whose decryption failed once and waits for its retry gives its topic's turn up: the
// next message is decrypted and delivered meanwhile, the waiting one when its answer comes.
TEST_F(IncomingRemoteMessagesTest, AMessageWaitingForItsRetryHoldsItsTopicNoLonger) {
  decryption_->waits = true;
  decryption_->waitsForRetry = true;
  deliver(push(227, {{"text", Value("retried")}}, 1));
  deliver(push(227, {{"text", Value("next")}}, 2));
  engine_.runReady();
  EXPECT_EQ(decryption_->calls, 2);
  decryption_->waitsForRetry = false;
  auto retried = std::move(decryption_->waiting.front());
  decryption_->waiting.erase(decryption_->waiting.begin());
  decryption_->answerNext();
  engine_.runReady();
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"next"}));
  retried.second(FakeDecryption::resultFor(retried.first));
  engine_.runReady();
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"next", "retried"}));
}

// The first decryption is never answered. Without a time limit it would block the later messages
// of its topic for good.
TEST_F(IncomingRemoteMessagesTest, AStalledDecryptionHoldsItsTopicForThirtySeconds) {
  decryption_->waits = true;
  deliver(push(227, {{"text", Value("stuck")}}, 1));
  deliver(push(227, {{"text", Value("next")}}, 2));
  // 29.9 s is just inside the limit, and the further 0.2 s makes 30.1 s, just past it. Only then
  // does the second message reach decryption.
  engine_.advance(29.9);
  EXPECT_EQ(decryption_->calls, 1);
  engine_.advance(0.2);
  EXPECT_EQ(decryption_->calls, 2);
}

TEST_F(IncomingRemoteMessagesTest, PairingMessagesWaitThirtySeconds) {
  deliver(push(227, {{"text", Value("pairing")}}), hvx::store::IncomingRemoteMessages::kNimbroPairingTopic);
  EXPECT_EQ(decryption_->calls, 0);
  EXPECT_EQ(incomingRows(0), 1);  // stored at once, processed later
  // The same bracket as for a stalled decryption: nothing is decrypted at 29.9 s, and the message
  // is delivered by 30.1 s.
  engine_.advance(29.9);
  EXPECT_EQ(decryption_->calls, 0);
  engine_.advance(0.2);
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"pairing"}));
}

// The 400 equal characters in each entry make the encoded array compressible, so that
// gzipIfShorter has a shorter form to return.
Value::Array threeEntries() {
  Value::Array entries;
  for (const char* text : {"one", "two", "three"}) {
    entries.emplace_back(ValueDictionary{{"text", Value(text)}, {"padding", Value(std::string(400, 'x'))}});
  }
  return entries;
}

TEST_F(IncomingRemoteMessagesTest, ABulkedPayloadGivesOneEventPerEntryInOrder) {
  ValueDictionary message = push(227);
  // The ordinary payload is removed, so the events can only come from the bulked one.
  message.erase("P");
  // The array is encoded first and compressed afterwards. The result is optional, so it is checked
  // before it is used.
  const std::optional<hvx::Data> compressed = hvx::gzipIfShorter(*QJEncodeArray(threeEntries()));
  ASSERT_TRUE(compressed);
  message.set(std::string(HVXBulkedPayloadKey), Value(*compressed));
  deliver(message);
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(IncomingRemoteMessagesTest, AnAttachmentIsDownloadedAndItsEventsCarryTheCommandAsReceived) {
  struct Case {
    const char* name;
    bool bulked;
    std::vector<std::string> texts;
  };
  for (const Case& c : {Case{"one payload", false, {"attached"}}, Case{"bulked", true, {"one", "two", "three"}}}) {
    SCOPED_TRACE(c.name);
    daemon_->clear();
    // The two cases use different ids, since both messages go through the same fixture.
    ValueDictionary message = push(104, {{"text", Value("attached")}}, c.bulked ? 2 : 1);
    // The message arrives as 104 and names 227 as its original command. The context must report
    // 104 all the same.
    message.set(std::string(HVXOriginalCommandKey), Value(int64_t{227}));
    if (c.bulked) {
      message.set(std::string(HVXIsBulkedPayloadKey), Value(true));
      // Here the array is stored uncompressed under "P" and marked by a flag, unlike the
      // compressed array under the bulked key in the test above.
      message.set("P", Value(*QJEncodeArray(threeEntries())));
    }
    deliver(message);
    EXPECT_EQ(deliveredTexts(), c.texts);
    for (const Value::Array& arguments : eventsOf(kMessageEvent)) {
      // The context is the last argument of the event. For the bulked message this is checked on
      // each of its three events.
      EXPECT_EQ(arguments.back().get<int64_t>(HVXMessageContextOriginalCommandKey), 104);
    }
  }
  // One download per message: the three entries of the bulked one share a single attachment.
  EXPECT_EQ(decryption_->attachments, 2);
}

// A copy normally stays after delivery. When the daemon refuses the broadcast, no client has taken
// the message, and the copy must not remain.
TEST_F(IncomingRemoteMessagesTest, WithNoClientToTakeItTheStoredCopyGoes) {
  daemon_->setRefusesBroadcasts(true);
  deliver(push(227));
  EXPECT_EQ(incomingRows(0), 0);
}

// A message that cannot be decrypted ends like a dropped one, with no event and no row left in the
// store.
TEST_F(IncomingRemoteMessagesTest, AMessageNoAccountCanDecryptLeavesNoCopy) {
  decryption_->refuses = true;
  deliver(push(227));
  EXPECT_TRUE(daemon_->events().empty());
  EXPECT_EQ(incomingRows(0), 0);
}

TEST_F(IncomingRemoteMessagesTest, BeforeTheFirstUnlockAClassCMessageWaitsInTheClassDStore) {
  monitor_->returnToFirstLock();
  deliver(push(227));
  // No decryption is attempted yet; the message is only stored.
  EXPECT_EQ(decryption_->calls, 0);
  EXPECT_EQ(incomingRows(2), 1);
  // A class-A service's message is processed at once (its store refuses while locked, the
  // message is delivered all the same).
  addAccount("com.vexlo.private.classa", "A3", kMe);
  // A new id and another topic keep this message apart from the one that is still waiting.
  deliver(push(227, {{"text", Value("class a")}}, 2), "com.vexlo.private.classa");
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"class a"}));
}

TEST_F(IncomingRemoteMessagesTest, AServerStoredMessageIsStoredOnceAndProcessedAtOnce) {
  ValueDictionary message = push(227);
  // The "H" key is the only difference from a plain push, and it selects the server-storage
  // branch.
  message.set("H", Value(int64_t{3}));
  deliver(message);
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"hi"}));
  // Exactly one row: this branch must not store the message a second time on its way to the
  // client.
  EXPECT_EQ(incomingRows(0), 1);
}

TEST_F(IncomingRemoteMessagesTest, AServerStoredMessageWhoseStoreFailsIsProcessedAtOnce) {
  addAccount("com.vexlo.private.classa", "A3", kMe);
  monitor_->lock();  // the class A store refuses while locked
  // Lets the lock take effect before the message arrives.
  engine_.runReady();
  ValueDictionary message = push(227);
  message.set("H", Value(int64_t{1}));
  deliver(message, "com.vexlo.private.classa");
  // The text is delivered although no copy could be written, so a failed store does not cost the
  // client the message.
  EXPECT_EQ(deliveredTexts(), (std::vector<std::string>{"hi"}));
  // The log line names the message by its id and gives the missing store as the reason.
  EXPECT_TRUE(logged("Persisting failed for message 01010101-0101-0101-0101-010101010101  (no store)"));
}

// Tests the matching on text alone, without a file or the fixture.
TEST(BlockListText, MatchesWholeHandlesIgnoringCaseBlanksAndComments) {
  // The lines cover a comment, an empty line, a handle with blanks, a tab and a carriage return
  // around it, and a handle that is commented out.
  const std::string text = "# blocked\n\n  Bob@Example.com\t\r\ntel:+15550001\n#carol@example.com\n";
  struct Case {
    const char* handle;
    bool blocked;
  };
  // A shortened handle must not match as a prefix. The empty handle must not match the empty line,
  // and "# blocked" must not match the comment that reads the same.
  for (const Case& c : {Case{"bob@example.com", true}, Case{"BOB@EXAMPLE.COM", true}, Case{"tel:+15550001", true},
                        Case{"carol@example.com", false}, Case{"bob@example.co", false}, Case{"", false},
                        Case{"# blocked", false}}) {
    EXPECT_EQ(platform::blockListTextHoldsHandle(text, c.handle), c.blocked) << c.handle;
  }
}

}  // namespace
}  // namespace incoming_test
