// hvx-pushd's relay service against a started hvx-relayd: allocation requests, the proof of an
// existing allocation and the faults scripted per recipient.
#include <gtest/gtest.h>

#include "platform/crypto/Digest.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/tools/hvx-pushd/PushdFixture.h"

namespace hvx::test {
namespace {

// Exercises relay allocation over push connections against a running relay server. A requester
// sends one request that lists its recipients, and the outcome arrives as separate pushes: an
// allocation push to each side, or a status push to the requester when a recipient cannot be
// served. The shared fixture builds requests, picks pushes by command and reads the relay's
// session count, which shows whether a session was really made. The parameterised suites vary the
// proof for an existing allocation, the faults scripted for the recipient, and the failures that
// come before any session exists.
constexpr const char* kRelayServiceTopic = "com.vexlo.hvx.trexa";
constexpr int64_t kRelayServiceAllocate = 200;
constexpr int64_t kRelayServiceStatus = 255;

class PushdRelayServiceTest : public PushdTest {
 protected:
  std::vector<std::string> serverArguments() const override { return {"--relay", relay_.stateDirectory().string()}; }
  void SetUp() override {
    // The relay is started before the base class sets up hvx-pushd, which is given the relay's
    // state directory as an argument.
    ASSERT_TRUE(relay_.start()) << "hvx-relayd did not come up";
    PushdTest::SetUp();
  }

  std::unique_ptr<PushTestClient> relayDevice() { return device({kRelayServiceTopic}); }

  // Builds a valid allocation request that tests then alter. A recipient passed twice gives two
  // target entries, and the two 16-byte values are filled differently so that a mix-up of "U" and
  // "qids" would be noticed.
  static hvx::ValueDictionary request(const std::vector<const PushTestClient*>& recipients) {
    hvx::Value::Array targets;
    for (const PushTestClient* recipient : recipients) {
      targets.emplace_back(hvx::ValueDictionary{{"t", recipient->token()}, {"sT", hvx::Data{9}}, {"tP", "mailto:r@example.com"}});
    }
    return {{"U", hvx::Data(16, 0x0a)}, {"qids", hvx::Data(16, 0x0b)}, {"dtl", hvx::Value(std::move(targets))},
            {"sP", "mailto:a@example.com"}, {"qv", 1}, {"txpv", 1}, {"qai", kRelayServiceTopic}};
  }

  // The next relay-topic push `device` receives with `command`, acknowledged.
  static std::optional<hvx::ValueDictionary> nextPush(PushTestClient& device, int64_t command) {
    // Matches topic and command together, so a status push cannot pass for an allocation. A push
    // without "c" gives an empty optional, which never equals the command.
    std::optional<platform::PushMessageFrame> push = device.waitFor<platform::PushMessageFrame>([command](const auto& f) {
      return f.topic == kRelayServiceTopic && valueAt<int64_t>(f.message, "c") == command;
    });
    if (!push) return std::nullopt;
    device.ack(push->id);
    return push->message;
  }
  // Counts what the test has not yet taken, after a sync so that pushes still on their way are not
  // missed. Tests use it last to show that nothing extra was sent.
  static size_t pushesQueued(PushTestClient& device) {
    EXPECT_TRUE(device.sync());
    return device.queuedCount<platform::PushMessageFrame>();
  }

  int64_t relaySessions() const {
    // A missing count turns into -1, which no test expects, so it cannot be confused with zero
    // sessions.
    return valueAt<int64_t>(relay_.admin().get("/admin/status").body, "sessions").value_or(-1);
  }

  RelayServerProcess relay_{HVX_RELAYD};
};

TEST_F(PushdRelayServiceTest, OneSessionPerRecipientReachesBothSides) {
  std::unique_ptr<PushTestClient> a = relayDevice();
  std::unique_ptr<PushTestClient> b = relayDevice();
  std::unique_ptr<PushTestClient> c = relayDevice();
  // B twice, under two URIs: one session for it.
  Answer answer = answerTo(*a, a->send(kRelayServiceTopic, kRelayServiceAllocate, request({b.get(), c.get(), b.get()})));
  EXPECT_EQ(answer.accepted, 1);
  EXPECT_TRUE(answer.responses.empty()) << "the request must not be fanned out";
  EXPECT_EQ(answer.results, std::vector<int64_t>{0});

  // The requester gets one push per recipient, in the order of the request. The check of the
  // status entry's token depends on that order: the first push to A must name B, the second C.
  for (PushTestClient* recipient : {b.get(), c.get()}) {
    std::optional<hvx::ValueDictionary> own = nextPush(*recipient, kRelayServiceAllocate);
    ASSERT_TRUE(own);
    std::optional<hvx::ValueDictionary> toA = nextPush(*a, kRelayServiceAllocate);
    ASSERT_TRUE(toA);
    const hvx::Value::Array* statuses = toA->find("qal") ? toA->find("qal")->arrayValue() : nullptr;
    ASSERT_TRUE(statuses && statuses->size() == 1u);
    EXPECT_EQ(*statuses->front().find("t")->dataValue(), recipient->token());
    EXPECT_FALSE(own->contains("qal"));
    // In the recipient's push "t" names the requester, and the status list is present only on the
    // requester's side.
    EXPECT_EQ(valueAt<hvx::Data>(*own, "t"), a->token());
    // Both sides need identical values for these keys, or they would not meet in the same relay
    // session.
    for (const char* key : {"U", "qids", "txsi", "txst", "txsk", "txip", "txp", "qe", "qswv"}) {
      EXPECT_TRUE(own->contains(key)) << key;
      EXPECT_EQ(*own->find(key), *toA->find(key)) << key;
    }
    EXPECT_EQ(valueAt<hvx::Data>(*own, "U"), hvx::Data(16, 0x0a));
    EXPECT_EQ(valueAt<hvx::Data>(*own, "qids"), hvx::Data(16, 0x0b));
    EXPECT_EQ(valueAt<hvx::Data>(*own, "txip"), (hvx::Data{127, 0, 0, 1}));
    EXPECT_EQ(valueAt<int64_t>(*own, "txp"), relay_.ports().udp);
    // Ten minutes from when the sessions were made, a moment before the push was stamped.
    const int64_t lifetime = *valueAt<int64_t>(*own, "qe") - *valueAt<int64_t>(*own, "e");
    // Ten minutes are 600000 milliseconds. The lower bound allows up to ten seconds between making
    // the session and stamping the push.
    EXPECT_LE(lifetime, 600000);
    EXPECT_GT(lifetime, 590000);

    // The session hvx-relayd lists is the one pushed: same token and key.
    const hvx::Data sessionID = *valueAt<hvx::Data>(*own, "txsi");
    // A UUID in text form takes 32 hex digits and 4 hyphens, plus the terminating zero: 37
    // characters.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", sessionID[0],
                  sessionID[1], sessionID[2], sessionID[3], sessionID[4], sessionID[5], sessionID[6], sessionID[7],
                  sessionID[8], sessionID[9], sessionID[10], sessionID[11], sessionID[12], sessionID[13], sessionID[14],
                  sessionID[15]);
    hvx::ValueDictionary listed = relay_.session(text);
    EXPECT_EQ(valueAt<hvx::Data>(listed, "token"), valueAt<hvx::Data>(*own, "txst"));
    EXPECT_EQ(valueAt<hvx::Data>(listed, "key"), valueAt<hvx::Data>(*own, "txsk"));
  }
  // Three entries but two sessions, and an empty queue at B, show that the repeated recipient was
  // merged.
  EXPECT_EQ(relaySessions(), 2);
  EXPECT_EQ(pushesQueued(*b), 0u);
}

struct RelayProofCase {
  const char* name;
  int signatureChange;  // 0: the right proof; 1: a wrong one; 2: a token the server never gave
  bool dropProof;
  std::optional<int64_t> status;  // none: allocated
};

// googletest finds this overload by argument lookup and prints the case name in failures in place
// of the raw bytes of the struct.
void PrintTo(const RelayProofCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class PushdRelayProofTest : public PushdRelayServiceTest, public ::testing::WithParamInterface<RelayProofCase> {};

// Makes a first allocation, then asks for another that refers to it by token, with a proof that
// the requester holds its key. Depending on the case the second request gives a new session or a
// status push that names the recipient.
TEST_P(PushdRelayProofTest, AnExistingAllocationMustBeProvedWithItsKey) {
  const RelayProofCase& c = GetParam();
  std::unique_ptr<PushTestClient> a = relayDevice();
  std::unique_ptr<PushTestClient> b = relayDevice();
  answerTo(*a, a->send(kRelayServiceTopic, kRelayServiceAllocate, request({b.get()})));
  std::optional<hvx::ValueDictionary> first = nextPush(*a, kRelayServiceAllocate);
  ASSERT_TRUE(first);
  // Takes B's push as well, which confirms that the first allocation reached both sides before it
  // is used as the reference.
  ASSERT_TRUE(nextPush(*b, kRelayServiceAllocate));

  hvx::Data token = *valueAt<hvx::Data>(*first, "txst");
  // The proof is an HMAC-SHA256 over the session token, keyed with the session key from the first
  // push.
  hvx::Data proof = hvx::crypto::hmacSHA256(*valueAt<hvx::Data>(*first, "txsk"), token).value();
  if (c.signatureChange == 1) proof[0] ^= 0x01;
  // The extra byte is added after the proof was computed, so the request carries a token one byte
  // longer than the one issued.
  if (c.signatureChange == 2) token.push_back(0x00);
  hvx::ValueDictionary body = request({b.get()});
  // A different "U" from the first request's 0x0a bytes lets the test tell the second allocation
  // push from the first.
  body.set("U", hvx::Data(16, 0x0c));
  body.set("txip", *valueAt<hvx::Data>(*first, "txip"));
  body.set("txst", token);
  if (!c.dropProof) body.set("txs", proof);
  answerTo(*a, a->send(kRelayServiceTopic, kRelayServiceAllocate, body));

  if (c.status) {
    std::optional<hvx::ValueDictionary> status = nextPush(*a, kRelayServiceStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(valueAt<int64_t>(*status, "s"), *c.status);
    const hvx::Value* named = status->find("p");
    ASSERT_TRUE(named && named->find("t") && named->find("t")->dataValue());
    EXPECT_EQ(*named->find("t")->dataValue(), b->token());
    // A refused request must leave the first session alone and add none; an accepted one brings
    // the count to 2.
    EXPECT_EQ(relaySessions(), 1);
  } else {
    std::optional<hvx::ValueDictionary> second = nextPush(*a, kRelayServiceAllocate);
    ASSERT_TRUE(second);
    EXPECT_EQ(valueAt<hvx::Data>(*second, "U"), hvx::Data(16, 0x0c));
    EXPECT_EQ(relaySessions(), 2);
  }
}

// A wrong proof and an unknown token give the same status, 5041, while a request with no proof at
// all is told 5008, the status also expected for a missing key further down.
INSTANTIATE_TEST_SUITE_P(Proofs, PushdRelayProofTest,
                         ::testing::Values(RelayProofCase{"RightProof", 0, false, std::nullopt},
                                           RelayProofCase{"WrongProof", 1, false, 5041},
                                           RelayProofCase{"UnknownToken", 2, false, 5041},
                                           RelayProofCase{"NoProof", 0, true, 5008}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct RelayFaultCase {
  const char* name;
  hvx::ValueDictionary faults;  // scripted for the recipient's token
  size_t responsesToA;
  size_t responsesToB;
  bool statusList;  // A's responses carry "qal"
};

void PrintTo(const RelayFaultCase& c, std::ostream* os) { *os << c.name; }

class PushdRelayFaultTest : public PushdRelayServiceTest, public ::testing::WithParamInterface<RelayFaultCase> {};

// The fault is stored for the recipient's token, yet it also changes what the requester receives.
TEST_P(PushdRelayFaultTest, TheRecipientsFaultShapesTheResponses) {
  const RelayFaultCase& c = GetParam();
  std::unique_ptr<PushTestClient> a = relayDevice();
  std::unique_ptr<PushTestClient> b = relayDevice();
  ASSERT_TRUE(server().setFaults(b->token(), c.faults));
  answerTo(*a, a->send(kRelayServiceTopic, kRelayServiceAllocate, request({b.get()})));

  // The two loops take exactly the expected number of pushes and the empty queues afterwards rule
  // out more, so together they pin the count. With zero expected, the loop is skipped and the
  // queue check does the work.
  for (size_t i = 0; i < c.responsesToB; ++i) {
    std::optional<hvx::ValueDictionary> push = nextPush(*b, kRelayServiceAllocate);
    ASSERT_TRUE(push) << "response " << i << " to the recipient";
  }
  for (size_t i = 0; i < c.responsesToA; ++i) {
    std::optional<hvx::ValueDictionary> push = nextPush(*a, kRelayServiceAllocate);
    ASSERT_TRUE(push) << "response " << i << " to the requester";
    EXPECT_EQ(push->contains("qal"), c.statusList);
  }
  EXPECT_EQ(pushesQueued(*a), 0u);
  EXPECT_EQ(pushesQueued(*b), 0u);
  // Faults change only the responses: a withheld or duplicated response still stands for a single
  // session at the relay.
  EXPECT_EQ(relaySessions(), 1);
}

// Withholding affects the requester alone, so the counts are 0 for A and 1 for B, while
// duplication gives 2 to each side.
INSTANTIATE_TEST_SUITE_P(
    Faults, PushdRelayFaultTest,
    ::testing::Values(RelayFaultCase{"None", {}, 1, 1, true},
                      RelayFaultCase{"Withheld", {{"relayWithholdResponse", true}}, 0, 1, true},
                      RelayFaultCase{"Duplicated", {{"relayDuplicateResponse", true}}, 2, 2, true},
                      RelayFaultCase{"WithoutStatusList", {{"relayWithoutStatusList", true}}, 1, 1, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// What goes wrong before any session is made for the recipient.
enum class RelayStatusSetup { scripted, missingKey, wrongKind, unknownRecipient, relayServerGone };

struct RelayStatusCase {
  const char* name;
  RelayStatusSetup setup;
  int64_t status;
};

void PrintTo(const RelayStatusCase& c, std::ostream* os) { *os << c.name; }

class PushdRelayStatusTest : public PushdRelayServiceTest, public ::testing::WithParamInterface<RelayStatusCase> {};

// Breaks the allocation in one of five ways and expects the same form of reply each time: the send
// itself succeeds, then one status push names the recipient and carries the code, and the
// recipient hears nothing.
TEST_P(PushdRelayStatusTest, TheRequesterHearsOneStatusPushForTheRecipient) {
  std::unique_ptr<PushTestClient> a = relayDevice();
  std::unique_ptr<PushTestClient> b = relayDevice();
  hvx::ValueDictionary body = request({b.get()});
  hvx::Data recipient = b->token();
  switch (GetParam().setup) {
    case RelayStatusSetup::scripted:
      // Here the fault value is itself the status that the requester must receive.
      ASSERT_TRUE(server().setFaults(b->token(), {{"relayStatus", 5041}}));
      break;
    case RelayStatusSetup::missingKey:
      body.erase("qai");
      break;
    case RelayStatusSetup::wrongKind:
      // A string where the other requests carry bytes, so the key is present but has the wrong
      // type.
      body.set("U", "not bytes");
      break;
    case RelayStatusSetup::unknownRecipient:
      // The local variable is changed along with the request, because the status push must name
      // this token and not B's.
      recipient = hvx::Data(32, 0xee);
      body.set("dtl", hvx::Value(hvx::Value::Array{hvx::ValueDictionary{{"t", recipient}}}));
      break;
    case RelayStatusSetup::relayServerGone:
      // The relay is stopped only now, after hvx-pushd came up with a valid relay directory, so
      // the failure appears while the request is handled and not at startup.
      EXPECT_EQ(relay_.terminate(), 0);
      break;
  }
  Answer answer = answerTo(*a, a->send(kRelayServiceTopic, kRelayServiceAllocate, body));
  // The result code stays 0 even for a faulty request; the requester learns of the failure only
  // from the status push.
  EXPECT_EQ(answer.results, std::vector<int64_t>{0});

  std::optional<hvx::ValueDictionary> status = nextPush(*a, kRelayServiceStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(valueAt<int64_t>(*status, "s"), GetParam().status);
  const hvx::Value* named = status->find("p");
  ASSERT_TRUE(named && named->find("t") && named->find("t")->dataValue());
  EXPECT_EQ(*named->find("t")->dataValue(), recipient);
  EXPECT_EQ(pushesQueued(*a), 0u);
  EXPECT_EQ(pushesQueued(*b), 0u);
}

// A missing key gives 5008, while a value of the wrong type and an unknown recipient share 5003,
// so the status alone does not tell those two apart.
INSTANTIATE_TEST_SUITE_P(Statuses, PushdRelayStatusTest,
                         ::testing::Values(RelayStatusCase{"Scripted", RelayStatusSetup::scripted, 5041},
                                           RelayStatusCase{"MissingKey", RelayStatusSetup::missingKey, 5008},
                                           RelayStatusCase{"WrongKind", RelayStatusSetup::wrongKind, 5003},
                                           RelayStatusCase{"UnknownRecipient", RelayStatusSetup::unknownRecipient, 5003},
                                           RelayStatusCase{"RelayServerGone", RelayStatusSetup::relayServerGone, 5001}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace hvx::test
