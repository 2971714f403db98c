// What a peer sends cannot stop the server: a bad connection is closed alone, and the others
// go on being served. Caps on connections, stored messages and sizes.
#include <gtest/gtest.h>

#include "platform/plist/BinaryPlistWriter.h"
#include "platform/push/PushFrameCodec.h"
#include "platform/push/PushFrameLimits.h"
#include "tests/tools/hvx-pushd/PushdFixture.h"

namespace hvx::test {
namespace {

using platform::PushCodes;

// Starts a real server and sends it broken, misordered, forged or oversized input, then checks
// that only the offending connection or send suffers while other devices are still served. frameOf
// and lengthOnly build the raw bytes; a table of cases feeds them to one test body, which closes
// with a message between two good devices. The later fixtures override serverArguments to start
// the server with small limits, so that a handful of sends reaches them. The last test runs until
// the server's log has outgrown a pipe, to show that logging cannot hold up the answers.
hvx::Data frameOf(const hvx::ValueDictionary& body) { return platform::encodePushFrame(body).value(); }

// Gives the header alone, with no body after it: four bytes, most significant first. A length of 4
// becomes 0, 0, 0, 4, the same header that the NotAPropertyList case writes by hand.
hvx::Data lengthOnly(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

struct BadInputCase {
  const char* name;
  // Called inside the test body, so the frame is encoded when the case runs and not while the test
  // suite is being registered.
  std::function<hvx::Data()> bytes;
  bool afterWelcome;  // sent by a device whose hello was accepted
  bool closeAfter;    // the client closes its side after sending (a half frame)
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class PushdBadInputTest : public PushdTest, public ::testing::WithParamInterface<BadInputCase> {
 protected:
  // A message from one good device to another still arrives.
  void expectOthersServed() {
    // Both devices connect after the bad input, so this shows that the server still admits
    // newcomers as well as routing their messages.
    std::unique_ptr<PushTestClient> sender = device();
    std::unique_ptr<PushTestClient> receiver = device();
    sender->send(kTopic, kMessageCommand, messageTo(receiver->token()));
    EXPECT_TRUE(receiver->waitFor<platform::PushMessageFrame>());
  }
};

TEST_P(PushdBadInputTest, ClosesOnlyThatConnection) {
  const BadInputCase& c = GetParam();
  // Connected before the bad input arrives. It covers connections that were already open, which
  // expectOthersServed does not.
  std::unique_ptr<PushTestClient> bystander = device();
  PushTestClient bad;
  ASSERT_TRUE(bad.connect(server().pushPort()));
  if (c.afterWelcome) {
    // The hello has to succeed first, or the server could close the connection for the missing
    // hello and the case's own bytes would prove nothing.
    ASSERT_TRUE(bad.hello());
  }
  ASSERT_TRUE(bad.sendBytes(c.bytes()));
  if (c.closeAfter) {
    // Half a frame is not yet an error, since the rest could still come. The client therefore ends
    // the connection itself instead of waiting for the server to do it.
    bad.disconnect();
  } else {
    EXPECT_TRUE(bad.waitForClose());
  }
  expectOthersServed();
  ASSERT_TRUE(bystander->sync()) << "a connection that did nothing wrong stays";
}

// The first four bytes of Garbage, read as a length, are 0x47455420, more than a billion, so plain
// text already looks like a huge frame. JustAboveTheLimit probes the edge instead, one byte past
// kMaxBodyLength. The length-only cases send no body, so the server has to close on the header
// alone.
INSTANTIATE_TEST_SUITE_P(
    Inputs, PushdBadInputTest,
    ::testing::Values(
        BadInputCase{"Garbage", [] { return hvx::Data{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '\r', '\n'}; },
                     false, false},
        BadInputCase{"HugeLength", [] { return lengthOnly(0xFFFFFFF0u); }, false, false},
        BadInputCase{"JustAboveTheLimit", [] { return lengthOnly(platform::PushFrameLimits::kMaxBodyLength + 1); },
                     true, false},
        BadInputCase{"ZeroLength", [] { return lengthOnly(0); }, true, false},
        BadInputCase{"NotAPropertyList", [] { return hvx::Data{0, 0, 0, 4, 'a', 'b', 'c', 'd'}; }, true, false},
        BadInputCase{"NotADictionary",
                     [] {
                       // An array is a valid property list, so the header and the parsing are both
                       // in order and only the top-level type is wrong. The frame is put together
                       // by hand because frameOf takes nothing but a dictionary.
                       hvx::Data body = hvx::BinaryPlistWriter::encode(hvx::Value(hvx::Value::Array{1, 2})).bytes.value();
                       hvx::Data frame = lengthOnly(static_cast<uint32_t>(body.size()));
                       frame.insert(frame.end(), body.begin(), body.end());
                       return frame;
                     },
                     false, false},
        BadInputCase{"UnknownKind", [] { return frameOf({{"kind", "subscribe"}}); }, true, false},
        BadInputCase{"SendBeforeHello",
                     [] { return frameOf({{"kind", "send"}, {"id", 1}, {"topic", "t"}, {"command", 1}, {"body", hvx::ValueDictionary()}}); },
                     false, false},
        BadInputCase{"SecondHello",
                     [] {
                       // The connection has already been welcomed when this is sent, so a hello
                       // out of turn is what the case tests. The key and the signature are filler
                       // bytes.
                       return frameOf({{"kind", "hello"}, {"protocolVersion", 1}, {"publicKey", hvx::Data(32, 9)},
                                       {"signature", hvx::Data(64, 9)}});
                     },
                     true, false},
        BadInputCase{"HalfAHeader", [] { return hvx::Data{0, 0}; }, true, true},
        BadInputCase{"HalfABody",
                     [] {
                       hvx::Data frame = frameOf({{"kind", "ping"}, {"id", 5}});
                       // The cut leaves the header whole, still announcing the full length, with
                       // only part of the body behind it. The server is left waiting for the
                       // remainder when the client closes.
                       frame.resize(frame.size() / 2);
                       return frame;
                     },
                     true, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

class PushdHostileDeviceTest : public PushdTest {};

TEST_F(PushdHostileDeviceTest, AFailedChallengeGetsNothing) {
  std::unique_ptr<PushTestClient> receiver = device();
  // Uses the real device's key, so the corrupted signature is the one thing wrong with this hello.
  PushTestClient impostor(receiver->key());
  ASSERT_TRUE(impostor.connect(server().pushPort()));
  EXPECT_FALSE(impostor.hello(std::nullopt, /*corruptSignature=*/true));
  ASSERT_TRUE(impostor.refused());
  EXPECT_EQ(impostor.refused()->code, PushCodes::kRefusedBadSignature);
  EXPECT_TRUE(impostor.token().empty());
  EXPECT_TRUE(impostor.waitForClose());

  std::unique_ptr<PushTestClient> sender = device();
  sender->send(kTopic, kMessageCommand, messageTo(receiver->token()));
  EXPECT_TRUE(receiver->waitFor<platform::PushMessageFrame>()) << "the real device keeps its connection";
}

TEST_F(PushdHostileDeviceTest, AnotherDevicesTokenCannotBeClaimed) {
  std::unique_ptr<PushTestClient> owner = device();
  std::optional<hvx::Data> adminToken = server().registerToken();
  ASSERT_TRUE(adminToken);
  // Covers both a token whose device is connected now and one registered through the admin side
  // with no device behind it. Each gets the same refusal, so neither can be taken over.
  for (const hvx::Data& claimed : {owner->token(), *adminToken}) {
    PushTestClient thief;
    ASSERT_TRUE(thief.connect(server().pushPort()));
    EXPECT_FALSE(thief.hello(claimed));
    ASSERT_TRUE(thief.refused());
    EXPECT_EQ(thief.refused()->code, PushCodes::kRefusedTokenOfAnotherDevice);
  }
  std::unique_ptr<PushTestClient> sender = device();
  sender->send(kTopic, kMessageCommand, messageTo(owner->token()));
  EXPECT_TRUE(owner->waitFor<platform::PushMessageFrame>());
}

TEST_F(PushdHostileDeviceTest, SendIdsMustIncrease) {
  std::unique_ptr<PushTestClient> client = device();
  // sendFrame lets the test choose the id itself. The first frame with id 5 is in order; the
  // second repeats it, and an equal id is enough to have the connection closed.
  ASSERT_TRUE(client->sendFrame(platform::PushSendFrame{5, kTopic, 155, {}}));
  ASSERT_TRUE(client->sendFrame(platform::PushSendFrame{5, kTopic, 155, {}}));
  EXPECT_TRUE(client->waitForClose());
}

TEST_F(PushdHostileDeviceTest, ASendWhoseTargetsCannotBeReadIsRefusedWhole) {
  std::unique_ptr<PushTestClient> client = device();
  // Three unreadable shapes: a dtl that is no array, a dtl entry without its t, and a top-level t
  // that is text instead of data. One client sends them all, so a send refused this way costs only
  // that send and leaves the connection open.
  for (hvx::ValueDictionary body : {hvx::ValueDictionary{{"dtl", "not a list"}},
                                    hvx::ValueDictionary{{"dtl", hvx::Value::Array{hvx::ValueDictionary{{"P", hvx::Data{1}}}}}},
                                    hvx::ValueDictionary{{"t", "not data"}}}) {
    Answer answer = answerTo(*client, client->send(kTopic, kMessageCommand, body));
    EXPECT_EQ(answer.accepted, 0);
    EXPECT_TRUE(answer.responses.empty());
    EXPECT_EQ(answer.results, std::vector<int64_t>{PushCodes::kMalformedSend});
  }
}

class PushdCappedTest : public PushdTest {
 protected:
  // Each limit is low enough to pass in one test: three devices fill the server, a third stored
  // message is one too many, and a body of 1200 bytes exceeds 1000. The two message sizes differ
  // so that a mix-up between them would show in the welcome.
  std::vector<std::string> serverArguments() const override {
    return {"--max-connections", "3", "--max-stored-per-token", "2", "--max-large-message-size", "1000",
            "--max-message-size", "800"};
  }
};

TEST_F(PushdCappedTest, TheWelcomeCarriesTheSizes) {
  PushTestClient client;
  ASSERT_TRUE(client.connect(server().pushPort()));
  std::optional<platform::PushWelcomeFrame> welcome = client.hello();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->maxMessageSize, 800);
  EXPECT_EQ(welcome->maxLargeMessageSize, 1000);
}

TEST_F(PushdCappedTest, ConnectionsPastTheCapAreRefusedUntilOneCloses) {
  std::unique_ptr<PushTestClient> first = device();
  std::unique_ptr<PushTestClient> second = device();
  std::unique_ptr<PushTestClient> third = device();
  PushTestClient fourth;
  // The refusal comes before any hello is sent: connect itself fails, and the frame that says why
  // is then taken from the queue.
  EXPECT_FALSE(fourth.connect(server().pushPort()));
  std::optional<platform::PushRefusedFrame> refused = fourth.takeQueued<platform::PushRefusedFrame>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, PushCodes::kRefusedServerFull);

  third->disconnect();
  bool admitted = false;
  // The server learns of the closed connection some time after the client closes it, so an early
  // try may still be refused. Only twenty refusals in a row count as a failure.
  for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
    ASSERT_TRUE(first->sync());  // lets the server notice the close meanwhile
    admitted = fourth.connectAndHello(server().pushPort());
  }
  EXPECT_TRUE(admitted);
}

TEST_F(PushdCappedTest, ATokenHoldsAtMostItsShareOfStoredMessages) {
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> away = awayDevice();
  std::vector<int64_t> codes;
  // With a share of two, the messages for i = 0 and i = 1 are taken and the one for i = 2 meets a
  // full store.
  for (int i = 0; i < 3; ++i) {
    Answer answer = answerTo(*sender, sender->send(kTopic, kMessageCommand, messageTo(away->token())));
    // A missing response is recorded as -1, so the list keeps one entry per send and a mismatch
    // shows which send went wrong.
    codes.push_back(responseFor(answer, away->token()).value_or(-1));
  }
  EXPECT_EQ(codes, (std::vector<int64_t>{PushCodes::kTaken, PushCodes::kTaken, PushCodes::kStorageFull}));
}

TEST_F(PushdCappedTest, ABodyAboveTheLargeSizeIsRefused) {
  std::unique_ptr<PushTestClient> sender = device();
  std::unique_ptr<PushTestClient> receiver = device();
  Answer answer = answerTo(*sender, sender->send(kTopic, kMessageCommand, messageTo(receiver->token(), hvx::Data(1200, 7))));
  EXPECT_EQ(answer.accepted, 0);
  EXPECT_EQ(answer.results, std::vector<int64_t>{PushCodes::kTooLarge});
  // Goes out on the same connection as the refused send. Being taken shows that the refusal ended
  // neither the connection nor the sender's right to send.
  answer = answerTo(*sender, sender->send(kTopic, kMessageCommand, messageTo(receiver->token(), hvx::Data(800, 7))));
  EXPECT_EQ(answer.results, std::vector<int64_t>{PushCodes::kTaken});
}

// The server logs a line for every send. A long run of sends on one connection, whose lines are
// twice what a pipe holds (64 KiB), is answered to its last send.
class PushdLongRunTest : public PushdTest {
 protected:
  // Stores nothing past five a token, as a benchmark's run of sends soon does.
  std::vector<std::string> serverArguments() const override { return {"--max-stored-per-token", "5"}; }

  // 131072 bytes. A server stuck writing to a full pipe would stop answering, so the log has to
  // grow well beyond what one pipe can hold.
  static constexpr size_t kLogBytes = size_t{128} << 10;
  // Bounds the loop at 100 rounds of 20 sends, 2000 in all, in case the log grows too slowly. The
  // check after the loop then fails instead of the test running on.
  static constexpr int kMaxRounds = 100;
  static constexpr int kSendsPerRound = 20;
  static constexpr int kTargetsPerSend = 4;

  size_t logBytes() {
    size_t bytes = 0;
    // The added one counts the line break that ended each line in the log.
    for (const std::string& line : server().output()) bytes += line.size() + 1;
    return bytes;
  }
};

TEST_F(PushdLongRunTest, EverySendOfALongRunIsAnswered) {
  std::vector<hvx::Data> tokens;
  // Makes 80 tokens, four for each of a round's twenty sends. A token gets one message a round, so
  // the first five rounds can be stored and later ones meet the cap; every send must still get its
  // result.
  for (int i = 0; i < kSendsPerRound * kTargetsPerSend; ++i) tokens.push_back(server().registerToken().value());
  std::unique_ptr<PushTestClient> sender = device();
  // These frames are built by hand, so the test has to keep the ids rising itself, across rounds
  // too. The first one sent is 1001.
  uint64_t id = 1000;
  int rounds = 0;
  for (; rounds < kMaxRounds && logBytes() < kLogBytes; ++rounds) {
    // One round's sends written at once, like the chunks of one message to many devices.
    hvx::Data batch;
    for (int send = 0; send < kSendsPerRound; ++send) {
      hvx::Value::Array targets;
      for (int t = 0; t < kTargetsPerSend; ++t) {
        // Gives each send its own four tokens: send 3 with t = 2 takes tokens[14]. No token
        // appears twice within a round.
        targets.emplace_back(hvx::ValueDictionary{{"t", tokens[send * kTargetsPerSend + t]}, {"P", hvx::Data(300, 7)}});
      }
      const hvx::Data frame = frameOf(platform::pushFrameDictionary(
          platform::PushSendFrame{++id, kTopic, kMessageCommand, {{"dtl", hvx::Value(std::move(targets))}}}));
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(sender->sendBytes(batch));
    const uint64_t last = id;
    ASSERT_TRUE(sender->waitFor<platform::PushResultFrame>([last](const auto& r) { return r.id == last; }))
        << "round " << rounds << " was not answered";
    // waitFor takes out the result of the last id, so the other 19 of the round's 20 must still be
    // queued. Fewer would mean that a send went unanswered.
    EXPECT_EQ(sender->queuedCount<platform::PushResultFrame>(), size_t{kSendsPerRound - 1}) << "round " << rounds;
    // Results left in the queue would be added to the next round's count.
    sender->clearQueue();
  }
  EXPECT_GE(logBytes(), kLogBytes) << "the run ended after " << rounds << " rounds, before the log was long enough";
}

}  // namespace
}  // namespace hvx::test
