// The bodies and required keys of the push messages of the send path (peer, accessory, fan-out
// chunk and entry, server message, pending-offline reply), the size rule of a chunk, and how a
// chunk turns per-token answers into one result per destination.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/messages/HVXPeerAggregatableMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"
#include "HVXAgent/delivery/messages/HVXPeerMessage.h"
#include "HVXAgent/delivery/messages/HVXServerMessage.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"

namespace {

using Entry = HVXPeerAggregateMessage::Entry;

const std::string kUUIDText = "12345678-9ABC-4DEF-8001-23456789ABCD";
// The sixteen bytes of kUUIDText. Messages are given the text, and the body carries the bytes
// under "U".
const hvx::Data kUUIDBytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                              0x80, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};
const std::string kFrom = "mailto:a@example.com";
const std::string kService = "com.vexlo.private.kq";
const std::string kExpirationKey(HVXExpirationDateKey);

// Turns seconds since 1970 into the platform clock's own date, so the cases can name the Unix time
// they expect in the body.
hvx::Date unixDate(double seconds) { return hvx::Date{platform::Clock::dateFromUnixTime(seconds)}; }
// 32 bytes of the same value, so each number gives its own token and a mix-up shows in the
// comparison.
hvx::Data token(uint8_t n) { return hvx::Data(32, n); }

class PushMessagesTest : public ::testing::Test {
 protected:
  // Also serves the answer tests derived from this fixture, which install a peer ID recorder.
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // The warnings "Warning, missing K to add to dictionary" for each key, in order.
  std::vector<std::string> missingKeyWarnings() const {
    std::vector<std::string> keys;
    for (const hvx::LogRecord& record : log_->records()) {
      const std::string prefix = "Warning, missing ";
      const std::string suffix = " to add to dictionary";
      const std::string& text = record.text;
      // The text must start with the prefix, end with the suffix and hold at least one character
      // between them. The length is tested before the subtraction below it, which would otherwise
      // wrap for a short text. In "Warning, missing sP to add to dictionary" the 40 characters
      // less 17 and 21 leave the 2 of "sP".
      if (text.rfind(prefix, 0) == 0 && text.size() > prefix.size() + suffix.size() &&
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        keys.push_back(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
      }
    }
    return keys;
  }

  platform::TestEngine engine_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  // Built from log_, so it has to be declared after it; on destruction the scope then ends before
  // the fixture lets go of the sink.
  hvx::ScopedLogSink scope_{log_};
};

// A peer message with every field set: the delivery controller's single send.
std::shared_ptr<HVXPeerMessage> fullPeerMessage() {
  std::shared_ptr<HVXPeerMessage> m = HVXPeerMessage::initWithHighPriority(false);
  m->setMessageID(kUUIDText);
  m->setSourcePeerID(kFrom);
  m->setTargetPeerID("mailto:b@example.com");
  m->setTargetSessionToken(hvx::Data{7, 7});
  m->setTargetToken(token(1));
  m->setEncryptedData(hvx::Data{1, 2, 3});
  m->setEncryptionType("pair");
  m->setPriority(5);
  // The fraction is there on purpose: the body carries whole seconds, so 90.7 is expected as 90.
  m->setExpirationDate(unixDate(90.7));
  m->setAdditionalDictionary(hvx::ValueDictionary{{"c", int64_t{100}}, {"i", int64_t{42}}});
  return m;
}

// One variation on the full message: `change` alters a fresh copy, and `expected` is its whole
// body, so a stray extra key fails as well as a missing one. `warnings` lists the keys reported
// missing, in order.
struct PeerBodyCase {
  const char* name;
  std::function<void(HVXPeerMessage&)> change;
  hvx::ValueDictionary expected;
  std::vector<std::string> warnings;
};

TEST_F(PushMessagesTest, PeerMessageBodies) {
  // The body of fullPeerMessage with nothing changed. The other cases are written as differences
  // from it, so a field added to that message must be added here too.
  const hvx::ValueDictionary full = {{"U", kUUIDBytes},
                                     {"c", int64_t{100}},
                                     {"i", int64_t{42}},
                                     {"sP", kFrom},
                                     {"tP", "mailto:b@example.com"},
                                     {"sT", hvx::Data{7, 7}},
                                     {"t", token(1)},
                                     {"P", hvx::Data{1, 2, 3}},
                                     {kExpirationKey, uint64_t{90}},
                                     {"E", "pair"},
                                     {"pri", int64_t{5}}};
  // Takes keys out first and sets the changes afterwards, so a key named in both lists ends up
  // present with the new value.
  auto with = [&full](std::initializer_list<std::pair<std::string, hvx::Value>> changes,
                      std::initializer_list<std::string> removed = {}) {
    hvx::ValueDictionary body = full;
    for (const std::string& key : removed) body.erase(key);
    for (const auto& [key, value] : changes) body.set(key, value);
    return body;
  };
  // Where the additional dictionary and a field of the message want the same key, the winner
  // depends on the key: the target token beats an additional "t", but an additional "U" beats the
  // identifier. Setting the dictionary replaces the old one whole, which is why "c" and "i" vanish
  // in those cases.
  const PeerBodyCase cases[] = {
      {"every field", [](HVXPeerMessage&) {}, full, {}},
      {"fire-and-forget ignores the date", [](HVXPeerMessage& m) { m.setFireAndForget(true); },
       with({{kExpirationKey, uint64_t{0}}}), {}},
      {"no expiration", [](HVXPeerMessage& m) { m.setExpirationDate(std::nullopt); }, with({}, {kExpirationKey}), {}},
      {"a date before 1970 is 0", [](HVXPeerMessage& m) { m.setExpirationDate(unixDate(-5)); },
       with({{kExpirationKey, uint64_t{0}}}), {}},
      {"type 2 in another case is never named", [](HVXPeerMessage& m) { m.setEncryptionType("NoNe"); },
       with({}, {"E"}), {}},
      {"priority 10 is the default", [](HVXPeerMessage& m) { m.setPriority(10); }, with({}, {"pri"}), {}},
      {"no priority", [](HVXPeerMessage& m) { m.setPriority(std::nullopt); }, with({}, {"pri"}), {}},
      {"an additional \"t\" loses to the target token",
       [](HVXPeerMessage& m) { m.setAdditionalDictionary(hvx::ValueDictionary{{"t", hvx::Data{9}}}); },
       with({}, {"c", "i"}), {}},
      {"an additional \"t\" stays without a target token",
       [](HVXPeerMessage& m) {
         m.setAdditionalDictionary(hvx::ValueDictionary{{"t", hvx::Data{9}}});
         // Without the target token nothing overwrites the additional "t", so it reaches the body.
         m.setTargetToken(std::nullopt);
       },
       with({{"t", hvx::Data{9}}}, {"c", "i"}), {}},
      {"an additional \"U\" replaces the identifier's bytes",
       [](HVXPeerMessage& m) { m.setAdditionalDictionary(hvx::ValueDictionary{{"U", "other"}}); },
       with({{"U", "other"}}, {"c", "i"}), {}},
      {"no sender: one warning, no \"sP\"", [](HVXPeerMessage& m) { m.setSourcePeerID(std::nullopt); },
       with({}, {"sP"}), {"sP"}},
      {"an identifier that is not a UUID leaves \"U\" out", [](HVXPeerMessage& m) { m.setMessageID("not-a-uuid"); },
       with({}, {"U"}), {}},
      {"the retry count of the base", [](HVXPeerMessage& m) { m.setRetryCount(2); }, with({{"rc", int64_t{2}}}), {}},
      {"no destination fields (no warning)",
       [](HVXPeerMessage& m) {
         // Missing destination fields are left out silently, while a missing sender is logged.
         // requiredKeys is what names the token and session token as needed.
         m.setTargetPeerID(std::nullopt);
         m.setTargetSessionToken(std::nullopt);
         m.setTargetToken(std::nullopt);
         m.setEncryptedData(std::nullopt);
       },
       with({}, {"tP", "sT", "t", "P"}), {}},
  };
  for (const PeerBodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's log is shared by all the rows, so it is emptied to keep one row's warnings out
    // of the next.
    log_->clear();
    std::shared_ptr<HVXPeerMessage> m = fullPeerMessage();
    c.change(*m);
    EXPECT_EQ(m->messageBody(), c.expected);
    EXPECT_EQ(missingKeyWarnings(), c.warnings);
  }
}

TEST_F(PushMessagesTest, PeerMessageStateRequiredKeysAndCopies) {
  std::shared_ptr<HVXPeerMessage> normal = HVXPeerMessage::initWithHighPriority(false);
  EXPECT_TRUE(normal->wantsResponse());
  // A message of normal priority waits 1200 seconds for its answer; a high-priority one keeps the
  // base class's default.
  EXPECT_EQ(normal->timeout(), 1200);
  EXPECT_EQ(HVXPeerMessage::initWithHighPriority(true)->timeout(), HVXBaseMessage::kDefaultTimeout);
  EXPECT_EQ(normal->command(), 0) << "it travels under the \"c\" of its additional dictionary";
  // These keys are needed before a message can go. The target peer "tP" and the payload "P" are
  // not among them.
  EXPECT_EQ(normal->requiredKeys(), (std::vector<std::string>{"sP", "t", "sT"}));

  std::shared_ptr<HVXPeerMessage> original = fullPeerMessage();
  // Fire-and-forget makes the body's expiration 0, so equal bodies would not show whether the date
  // itself was copied. That is why the date is compared separately below.
  original->setFireAndForget(true);
  std::shared_ptr<HVXBaseMessage> copied = original->copy();
  // copy() returns the base type; the cast shows that the object behind it is still a peer message
  // and has not been cut down to its base.
  auto* copy = dynamic_cast<HVXPeerMessage*>(copied.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->messageBody(), original->messageBody());
  EXPECT_EQ(copy->expirationDate(), original->expirationDate()) << "hidden by fire-and-forget in the body";
  EXPECT_EQ(copy->uniqueIDString(), original->uniqueIDString());
  copy->setTargetToken(token(2));
  EXPECT_EQ(original->targetToken(), token(1)) << "a copy is its own";
}

TEST_F(PushMessagesTest, AccessoryMessageCarriesTheAccessTokenAndRequiresOnlyItAndTheSender) {
  std::shared_ptr<HVXPeerAccessoryMessage> m = HVXPeerAccessoryMessage::initWithHighPriority(true);
  m->setSourcePeerID(kFrom);
  m->setMessageID(kUUIDText);
  m->setAccessToken(hvx::Data{0xac, 0xce});
  // The identifier, the sender and the access token make the whole body: no target token and no
  // session token are expected, and requiredKeys drops them accordingly.
  EXPECT_EQ(m->messageBody(), (hvx::ValueDictionary{{"U", kUUIDBytes}, {"sP", kFrom}, {"hT", hvx::Data{0xac, 0xce}}}));
  EXPECT_EQ(m->requiredKeys(), (std::vector<std::string>{"sP", "hT"}));
  std::shared_ptr<HVXBaseMessage> copied = m->copy();
  auto* copy = dynamic_cast<HVXPeerAccessoryMessage*>(copied.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->accessToken(), (hvx::Data{0xac, 0xce}));
  EXPECT_EQ(copy->sourcePeerID(), kFrom);

  // Unlike a peer message's absent destination, an absent access token is logged. The body is
  // still built, just without "hT".
  m->setAccessToken(std::nullopt);
  log_->clear();
  EXPECT_EQ(m->messageBody(), (hvx::ValueDictionary{{"U", kUUIDBytes}, {"sP", kFrom}}));
  EXPECT_EQ(missingKeyWarnings(), (std::vector<std::string>{"hT"}));
}

// ---- fan-out chunks ----

Entry entry(uint8_t n, std::string uri, size_t payloadSize = 3, bool wantsStatus = false) {
  // The number fills the token, the session token and the payload alike, so an entry can be
  // recognised by any of them. It has no blocks; the answer tests set theirs afterwards.
  return HVXPeerAggregatableMessage::initWithTargetTokenSessionTokenTargetPeerIDEncryptedDataWantsDeliveryStatusAckBlockCompletionBlock(
      token(n), hvx::Data{n, n}, std::move(uri), hvx::Data(payloadSize, n), wantsStatus, nullptr, nullptr);
}

// The dictionary that entry() with the same arguments must turn into. The two have to be kept in
// step. There is no "D", since entry() doesn't ask for a delivery status by default.
hvx::Value wireEntry(uint8_t n, const std::string& uri, size_t payloadSize = 3) {
  return hvx::Value(
      hvx::ValueDictionary{{"t", token(n)}, {"sT", hvx::Data{n, n}}, {"tP", uri}, {"P", hvx::Data(payloadSize, n)}});
}

// A chunk made from a peer message with a fixed service and identity. The default budget of 4000
// is far above what the small entries need, so size matters only to tests that pass their own.
std::shared_ptr<HVXPeerAggregateMessage> chunkOf(const HVXPeerMessage& peer, uint64_t maxSize = 4000) {
  return HVXPeerAggregateMessage::initWithPeerMessageServiceFromIdentityMaxSize(peer, kService, hvx::Data{0x1d}, maxSize);
}

// `fill` works on a chunk freshly made from the full peer message, and `expected` is the complete
// body it must then give.
struct ChunkCase {
  const char* name;
  std::function<void(HVXPeerAggregateMessage&)> fill;
  hvx::ValueDictionary expected;
};

TEST_F(PushMessagesTest, FanOutBodies) {
  // The peer message's destination fields and expiration date never reach the chunk's top level.
  std::shared_ptr<HVXPeerMessage> peer = fullPeerMessage();
  // What is left of the full message's body once its token, session token, target peer, payload
  // and expiration are gone. Those four destination fields move into the entries under "dtl".
  const hvx::ValueDictionary shared = {{"U", kUUIDBytes}, {"c", int64_t{100}}, {"i", int64_t{42}}, {"sP", kFrom},
                                       {"E", "pair"},     {"pri", int64_t{5}}};
  auto body = [&shared](std::initializer_list<std::pair<std::string, hvx::Value>> more) {
    hvx::ValueDictionary result = shared;
    for (const auto& [key, value] : more) result.set(key, value);
    return result;
  };
  // The two escaped bytes are the UTF-8 form of one "ë"; the URI must reach the wire with its
  // bytes unchanged.
  const std::string zoe = "mailto:zo\xc3\xab@example.com";
  const ChunkCase cases[] = {
      {"first chunk", [&](HVXPeerAggregateMessage& c) { c.addAggregatableMessage(entry(1, "mailto:b@example.com")); },
       body({{"fcn", int64_t{1}}, {"dtl", hvx::Value::Array{wireEntry(1, "mailto:b@example.com")}}})},
      {"middle chunk",
       [&](HVXPeerAggregateMessage& c) {
         // A new chunk is number 1, so later chunks have to be numbered by whoever makes them.
         c.setChunkNumber(2);
         c.addAggregatableMessage(entry(2, zoe));
       },
       body({{"fcn", int64_t{2}}, {"dtl", hvx::Value::Array{wireEntry(2, zoe)}}})},
      {"final chunk",
       [&](HVXPeerAggregateMessage& c) {
         c.setChunkNumber(3);
         // Being final adds "flc"; other chunks don't carry the key at all, not even as 0.
         c.setIsFinalMessage(true);
         c.addAggregatableMessage(entry(3, "tel:+15550109999"));
       },
       body({{"fcn", int64_t{3}}, {"flc", int64_t{1}}, {"dtl", hvx::Value::Array{wireEntry(3, "tel:+15550109999")}}})},
      {"no entries: an empty \"dtl\"", [](HVXPeerAggregateMessage&) {},
       body({{"fcn", int64_t{1}}, {"dtl", hvx::Value::Array{}}})},
      {"fire-and-forget", [](HVXPeerAggregateMessage& c) { c.setFireAndForget(true); },
       body({{"fcn", int64_t{1}}, {kExpirationKey, uint64_t{0}}, {"dtl", hvx::Value::Array{}}})},
      {"an expiration set on the chunk itself", [](HVXPeerAggregateMessage& c) { c.setExpirationDate(unixDate(90.7)); },
       body({{"fcn", int64_t{1}}, {kExpirationKey, uint64_t{90}}, {"dtl", hvx::Value::Array{}}})},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkOf(*peer);
    c.fill(*chunk);
    EXPECT_EQ(chunk->messageBody(), c.expected);
  }
}

// Checks what passes from the peer message to the chunk (time-out, topic, priority, whether
// answers are wanted) and what doesn't: the expiration date set on the peer message is absent from
// the chunk.
TEST_F(PushMessagesTest, AFanOutTakesOverThePeerMessagesSharedState) {
  std::shared_ptr<HVXPeerMessage> peer = fullPeerMessage();
  peer->setTopic("com.vexlo.private.kq");
  peer->setWantsDeliveryStatus(true);
  std::shared_ptr<HVXPeerAggregateMessage> normal = chunkOf(*peer, 1234);
  EXPECT_EQ(normal->timeout(), 1200);
  EXPECT_TRUE(normal->wantsResponse());
  EXPECT_TRUE(normal->wantsMultipleResponses());
  EXPECT_EQ(normal->topic(), "com.vexlo.private.kq");
  EXPECT_EQ(normal->maxSize(), 1234);
  EXPECT_EQ(normal->chunkNumber(), 1);
  EXPECT_EQ(normal->targetService(), kService);
  EXPECT_EQ(normal->fromIdentity(), (hvx::Data{0x1d}));
  EXPECT_FALSE(normal->expirationDate());
  // The chunk needs only its entries; the token keys a peer message requires are inside them.
  EXPECT_EQ(normal->requiredKeys(), (std::vector<std::string>{"dtl"}));

  std::shared_ptr<HVXPeerMessage> urgent = HVXPeerMessage::initWithHighPriority(true);
  // A time-out set by hand is carried over too, so the chunk doesn't fall back to the default of
  // its priority.
  urgent->setTimeout(45);
  // A message that wants no answer gives a chunk that expects none per token either, and such a
  // chunk keeps no pending tokens.
  urgent->setWantsResponse(false);
  std::shared_ptr<HVXPeerAggregateMessage> high = chunkOf(*urgent);
  EXPECT_EQ(high->timeout(), 45);
  EXPECT_TRUE(high->highPriority());
  EXPECT_FALSE(high->wantsMultipleResponses());
}

TEST_F(PushMessagesTest, EntriesOnTheWireAndTheirSize) {
  // Asking for a delivery status adds "D"; entries that don't ask leave the key out.
  EXPECT_EQ(entry(4, "mailto:b@example.com", 3, true)->dictionaryRepresentation(),
            (hvx::ValueDictionary{{"t", token(4)}, {"sT", hvx::Data{4, 4}}, {"tP", "mailto:b@example.com"},
                                  {"P", hvx::Data(3, 4)}, {"D", true}}));
  log_->clear();
  // An entry with no fields still gives a dictionary, an empty one, and logs each of the four
  // missing keys in the order in which they would be written. "D" is optional and isn't reported.
  // Its size is 0, as only values that are present count.
  const HVXPeerAggregatableMessage bare;
  EXPECT_EQ(bare.dictionaryRepresentation(), hvx::ValueDictionary());
  EXPECT_EQ(missingKeyWarnings(), (std::vector<std::string>{"t", "sT", "tP", "P"}));
  EXPECT_EQ(bare.sizeOfKeysWithValues(), 0u);
  // 3 payload + 32 token + 2 session token + the URI's UTF-8 bytes ("ë" is two).
  EXPECT_EQ(entry(5, "mailto:zo\xc3\xab@example.com")->sizeOfKeysWithValues(), 3u + 32u + 2u + 23u);
  EXPECT_EQ(entry(5, "mailto:b@example.com")->sizeOfKeysWithValues(), 3u + 32u + 2u + 20u);
}

// The budget is inclusive: an entry fits while the current size plus its own is no more than the
// maximum.
TEST_F(PushMessagesTest, AnEntryExactlyAtTheSizeBudgetFitsAndOneByteMoreDoesNot) {
  std::shared_ptr<HVXPeerMessage> peer = fullPeerMessage();
  // 40 payload + 32 token + 2 session token + 23 URI bytes = 97; the second entry reaches the same
  // with 43 + 32 + 2 + 20. Two of them fill the budget of 194 exactly.
  const Entry first = entry(1, "mailto:zo\xc3\xab@example.com", 40);  // 97 bytes
  const Entry second = entry(2, "mailto:b@example.com", 43);           // 97 bytes
  std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkOf(*peer, 194);
  ASSERT_TRUE(chunk->hasSpaceForAggregatableMessage(*first));
  chunk->addAggregatableMessage(first);
  EXPECT_EQ(chunk->currentSize(), 97);
  EXPECT_TRUE(chunk->hasSpaceForAggregatableMessage(*second)) << "97 + 97 = 194";
  // One more payload byte makes 98, and 97 + 98 = 195 is over 194.
  EXPECT_FALSE(chunk->hasSpaceForAggregatableMessage(*entry(2, "mailto:b@example.com", 44)));
  chunk->addAggregatableMessage(second);
  EXPECT_EQ(chunk->currentSize(), 194);
  EXPECT_FALSE(chunk->hasSpaceForAggregatableMessage(*entry(3, "", 0, false))) << "a token alone is 34 bytes";
  // Adding an entry also makes its token pending, which is how later answers are matched to
  // entries.
  EXPECT_EQ(chunk->pendingResponseTokens(), (HVXPeerAggregateMessage::Tokens{token(1), token(2)}));
  // Emptying the chunk drops the entries but not the size, so a used chunk doesn't become free to
  // fill again; a new one has to be made.
  chunk->removeAllAggregatableMessages();
  EXPECT_TRUE(chunk->individualPeerMessages().empty());
  EXPECT_EQ(chunk->currentSize(), 194) << "the size stays";
  // A budget already passed (a fresh chunk takes the entry that did not fit) fits nothing more.
  std::shared_ptr<HVXPeerAggregateMessage> small = chunkOf(*peer, 10);
  // Adding doesn't check the budget, so 97 bytes go into a chunk of 10. Even an entry of size 0
  // must then be refused; a remainder of 10 - 97 in unsigned arithmetic would wrap and look like
  // plenty of room.
  small->addAggregatableMessage(first);
  EXPECT_FALSE(small->hasSpaceForAggregatableMessage(HVXPeerAggregatableMessage()));
}

// ---- per-token answers ----

struct Outcome {
  // The server's result code as the entry was given it, also when it stands for a failure; the
  // error is empty on success.
  int64_t code;
  std::optional<HVXError> error;
};

class FanOutAnswersTest : public PushMessagesTest {
 protected:
  // Puts the recorder in place of the peer ID manager, so a test can see which peers an answer
  // made the chunk forget.
  void SetUp() override { hvx::Instances::installForTesting<::HVXPeerIDManager>(peers_); }

  // A chunk to tokens 1, 2 and 3, each entry recording its acknowledgements and outcomes.
  std::shared_ptr<HVXPeerAggregateMessage> chunkToThree(bool wantsResponses = true) {
    std::shared_ptr<HVXPeerMessage> peer = fullPeerMessage();
    // Set before the chunk is made, because the chunk decides from it whether to keep pending
    // tokens.
    peer->setWantsResponse(wantsResponses);
    std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkOf(*peer);
    for (uint8_t n = 1; n <= 3; ++n) {
      Entry e = entry(n, "mailto:peer" + std::to_string(n) + "@example.com");
      // The blocks are set before the entry is added and capture its number by value, so each
      // writes to its own slot of the maps.
      e->setAckBlock([this, n](const std::shared_ptr<HVXPeerAggregateMessage>&) { ++acks_[n]; });
      e->setCompletionBlock(
          [this, n](int64_t code, const std::optional<HVXError>& error) { outcomes_[n].push_back({code, error}); });
      chunk->addAggregatableMessage(e);
    }
    return chunk;
  }

  std::shared_ptr<hvx::test::RecordingPeerIDManager> peers_ = std::make_shared<hvx::test::RecordingPeerIDManager>();
  std::map<int, int> acks_;
  std::map<int, std::vector<Outcome>> outcomes_;
};

TEST_F(FanOutAnswersTest, EachTokensAnswerCompletesItsEntryOnceClassified) {
  std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkToThree();
  // The delivery answers the copy that was sent; the chunk the controller keeps is unchanged.
  std::shared_ptr<HVXPeerAggregateMessage> sent =
      std::dynamic_pointer_cast<HVXPeerAggregateMessage>(std::shared_ptr<HVXBaseMessage>(chunk->copy()));
  ASSERT_NE(sent, nullptr);
  // The three pending tokens have come along with the copy; without them it would take no answers.
  EXPECT_TRUE(sent->expectingMoreResponses());
  // The form in which the transport's error is expected inside the send error's user info.
  const hvx::Value transportError = HVXError("VPSErrorDomain", 4).dictionaryRepresentation();

  // One answer is enough to acknowledge all three entries: the server can't have answered without
  // having taken the chunk.
  sent->noteResponseForTokenWithResponseAndError(token(1), 0, std::nullopt);
  EXPECT_EQ(acks_, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}})) << "an answer implies the acknowledgement";
  EXPECT_TRUE(sent->hasRecivedVPSDAck());
  // A result code other than success becomes a send error with code 2. The transport's error isn't
  // lost: it is nested in the user info under the underlying-error key.
  sent->noteResponseForTokenWithResponseAndError(token(2), 5032, HVXError("VPSErrorDomain", 4));
  sent->noteResponseForTokenWithResponseAndError(token(2), 0, std::nullopt);  // a repeat: ignored
  sent->noteResponseForTokenWithResponseAndError(token(3), 7000, std::nullopt);
  sent->noteResponseForTokenWithResponseAndError(token(9), 0, std::nullopt);  // never pending

  ASSERT_EQ(outcomes_[1].size(), 1u);
  EXPECT_EQ(outcomes_[1][0].code, 0);
  EXPECT_FALSE(outcomes_[1][0].error);
  ASSERT_EQ(outcomes_[2].size(), 1u);
  EXPECT_EQ(outcomes_[2][0].code, 5032);
  ASSERT_TRUE(outcomes_[2][0].error);
  EXPECT_EQ(outcomes_[2][0].error->domain(), HVXSendErrorDomain);
  EXPECT_EQ(outcomes_[2][0].error->code(), 2);
  EXPECT_EQ(outcomes_[2][0].error->userInfo().find(HVXUnderlyingErrorKey) != nullptr, true);
  EXPECT_EQ(*outcomes_[2][0].error->userInfo().find(HVXUnderlyingErrorKey), transportError);
  ASSERT_EQ(outcomes_[3].size(), 1u);
  EXPECT_EQ(outcomes_[3][0].error->code(), 2);
  EXPECT_TRUE(outcomes_[3][0].error->userInfo().empty()) << "no delivery error: empty user info";
  EXPECT_TRUE(log_->containsText("Message was rate limited from the server, failing message"));
  // Of the two failed destinations just the one answered 5032 is forgotten; the rate-limited one
  // keeps its entry.
  EXPECT_EQ(peers_->forgottenPeers,
            (std::vector<std::string>{"mailto:peer2@example.com from " + kFrom + " on " + kService}))
      << "only the bad signature's destination";
  // Each answer removes its token and its entry, so after the third the copy is empty and the
  // delivery has nothing left to wait for.
  EXPECT_FALSE(sent->expectingMoreResponses());
  EXPECT_TRUE(sent->individualPeerMessages().empty());
  EXPECT_EQ(chunk->pendingResponseTokens().size(), 3u) << "the kept chunk's sets are its own";
  EXPECT_EQ(chunk->individualPeerMessages().size(), 3u);
  EXPECT_EQ(acks_[1], 1) << "the acknowledgement ran once";
}

// Puts codes next to each other that are easily confused: 1 succeeds and 2 fails, 1002 and 1003
// succeed and 1001 fails.
TEST_F(FanOutAnswersTest, ResultCodesThatCountAsSuccess) {
  for (int64_t code : {0, 1, 1002, 1003, 2, 1001, 5000}) {
    SCOPED_TRACE(code);
    // The blocks of each new chunk write into the same map, so without this the second code would
    // find two outcomes for token 1.
    outcomes_.clear();
    std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkToThree();
    chunk->noteResponseForTokenWithResponseAndError(token(1), code, std::nullopt);
    ASSERT_EQ(outcomes_[1].size(), 1u);
    const bool success = code == 0 || code == 1 || code == 1002 || code == 1003;
    EXPECT_EQ(!outcomes_[1][0].error, success);
  }
}

// An answer that names no token speaks for the whole chunk, as when the connection is lost. It
// goes to the entries still pending; the one for token 2, already answered, keeps its 0.
TEST_F(FanOutAnswersTest, AnAnswerWithoutATokenCompletesEveryRemainingEntryAlike) {
  std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkToThree();
  chunk->noteResponseForTokenWithResponseAndError(token(2), 0, std::nullopt);
  const HVXError lost("VPSErrorDomain", 4);
  chunk->noteResponseForTokenWithResponseAndError(std::nullopt, -1, lost);
  EXPECT_FALSE(chunk->expectingMoreResponses());
  for (int n : {1, 3}) {
    ASSERT_EQ(outcomes_[n].size(), 1u) << n;
    // Code and error arrive just as they were passed in. They are not classified into a send
    // error, unlike an answer for a single token, so the caller still sees the transport's domain
    // and code.
    EXPECT_EQ(outcomes_[n][0].code, -1);
    EXPECT_EQ(outcomes_[n][0].error, lost) << "as given";
  }
  EXPECT_EQ(outcomes_[2].size(), 1u);
  EXPECT_EQ(outcomes_[2][0].code, 0);
  chunk->noteResponseForTokenWithResponseAndError(token(1), 0, std::nullopt);
  EXPECT_EQ(outcomes_[1].size(), 1u) << "nothing pending any more";
}

// With no answers wanted the chunk has no pending tokens. An answer still counts as a sign that
// the chunk arrived and runs the acknowledgements, but it completes no entry.
TEST_F(FanOutAnswersTest, WithoutMultipleResponsesNothingIsPendingAndAnswersOnlyAcknowledge) {
  std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkToThree(false);
  EXPECT_FALSE(chunk->expectingMoreResponses());
  chunk->noteResponseForTokenWithResponseAndError(token(1), 0, std::nullopt);
  EXPECT_EQ(acks_, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(FanOutAnswersTest, TheFailureReportNamesWhatIsMissing) {
  std::shared_ptr<HVXPeerAggregateMessage> chunk = chunkToThree();
  // The chunk number and the final flag are changed from their defaults so that the report must
  // read them from the chunk.
  chunk->setChunkNumber(4);
  chunk->setIsFinalMessage(true);
  chunk->logFailureInfo();
  EXPECT_TRUE(log_->containsText("Msg with GUID: " + kUUIDText + " & i:" + chunk->uniqueIDString() +
                                 " is missing 255s"));
  EXPECT_TRUE(log_->containsText("Chunk: 4"));
  EXPECT_TRUE(log_->containsText("WasLast?: YES"));
}

// ---- server messages ----

TEST_F(PushMessagesTest, ServerMessageAndPendingOfflineReply) {
  // The payload brings its own "rc" while the message has a retry count of 3, so the two compete
  // for one key.
  std::shared_ptr<HVXServerMessage> server =
      HVXServerMessage::initWithPayloadCommand(hvx::ValueDictionary{{"rc", "payload's"}, {"x", int64_t{1}}}, 155);
  server->setRetryCount(3);
  EXPECT_EQ(server->command(), 155);
  EXPECT_EQ(server->messageBody(), (hvx::ValueDictionary{{"rc", "payload's"}, {"x", int64_t{1}}}))
      << "the payload wins over the base";
  EXPECT_TRUE(server->requiredKeys().empty());
  // Without a payload or a retry count the body is empty but present.
  EXPECT_EQ(HVXServerMessage::initWithPayloadCommand(std::nullopt, 104)->messageBody(), hvx::ValueDictionary());
  std::shared_ptr<HVXBaseMessage> copied = server->copy();
  EXPECT_EQ(copied->command(), 155);
  // copy() returns the base type, which has to be cast before the body can be read. A cast of a
  // reference throws if the type is wrong, so the test can't pass by reading nothing.
  EXPECT_EQ(dynamic_cast<HVXMessage&>(*copied).messageBody(), server->messageBody());

  // Zero is tested apart from absent because it is a real count: it must appear as "rc" 0, while
  // no count leaves the key out.
  for (std::optional<int64_t> retries : {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(2)}) {
    HVXPendingOfflineMessageResponse reply;
    reply.setRetryCount(retries);
    reply.setTopic("com.vexlo.private.kq");
    EXPECT_EQ(reply.command(), 160);
    // The command belongs to the type and must survive the copy, since the payload doesn't carry
    // it.
    EXPECT_EQ(reply.copy()->command(), 160);
    const hvx::ValueDictionary expected =
        retries ? hvx::ValueDictionary{{"rc", *retries}} : hvx::ValueDictionary();
    // Treats an absent body and an empty one alike, so the row without a count accepts either.
    EXPECT_EQ(reply.messageBody().value_or(hvx::ValueDictionary()), expected);
  }
}

}  // namespace
