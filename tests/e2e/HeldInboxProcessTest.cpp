// Nothing a peer or a stranger pushes holds A's inbox: a record no client of A takes (a peer's
// error report, a cancel), an error report B sends because it could not open a message of A's,
// and a thousand sealed pushes from a process with no account that nobody can open, each before
// B's own messages. B's messages reach A's listening client all the same, across A's restart too,
// and the stranger's pushes cost A none of B's keys and only a bounded number of lookups and error
// replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/guid/StringGUID.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/messaging/UUIDData.h"
#include "platform/value/Value.h"
#include "tests/e2e/ProcessObservations.h"
#include "tests/e2e/TwoDeviceHarness.h"
#include "tests/support/StoredAccountRoot.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::ServiceClient;
using hvx::e2e::TwoDeviceHarness;
using Device = TwoDeviceHarness::Device;

constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr const char* kReceivedSelector = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kPayloadKey = "payload";
constexpr int64_t kUrgentPriority = 300;
constexpr const char* kStranger = "mailto:stranger@example.com";
// What docs/formats.md ("Incoming server messages") lets one sender token cost: error replies
// within a minute, and lookups of the handle it claims within the hold-off (the test stays
// within both).
constexpr size_t kMaxErrorRepliesPerToken = 3;
constexpr size_t kMaxLookupsPerToken = 1;

// Counts the lines holding a text that a process printed from now on, across the lines its
// record drops to stay within its bound; update() takes in what has arrived.
class LineCounter {
 public:
  explicit LineCounter(std::string text) : text_(std::move(text)) {}
  size_t update(const hvx::test::ChildProcess& process) {
    const std::vector<std::string>& lines = process.lines();
    const size_t dropped = process.droppedLines();
    for (size_t i = checked_ > dropped ? checked_ - dropped : 0; i < lines.size(); ++i) {
      count_ += lines[i].find(text_) != std::string::npos;
    }
    checked_ = dropped + lines.size();
    return count_;
  }
  size_t count() const { return count_; }

 private:
  std::string text_;
  size_t checked_ = 0;
  size_t count_ = 0;
};

// `from`'s client asks its daemon to send a message holding `marker` to `to`'s user.
bool send(Device& from, const Device& to, const std::string& identifier, const std::string& marker) {
  ValueDictionary parameters{
      {"accountUUID", Value(from.uniqueID)},
      {"destinations", Value(Value::Array{Value(to.uri())})},
      {"identifier", Value(identifier)},
      {"message", Value(ValueDictionary{{kPayloadKey, Value(hvx::Data(marker.begin(), marker.end()))}})},
      {"priority", Value(kUrgentPriority)}};
  return from.client && from.client->call("sendMessageWithSendParameters:", {Value(std::move(parameters))});
}

bool holdsText(const Value& value, const std::string& text) {
  if (const std::string* string = value.stringValue()) return string->find(text) != std::string::npos;
  if (const hvx::Data* bytes = value.dataValue()) {
    return std::search(bytes->begin(), bytes->end(), text.begin(), text.end()) != bytes->end();
  }
  if (const Value::Array* items = value.arrayValue()) {
    return std::any_of(items->begin(), items->end(), [&](const Value& item) { return holdsText(item, text); });
  }
  if (const ValueDictionary* entries = value.dictionaryValue()) {
    return std::any_of(entries->begin(), entries->end(), [&](const auto& entry) { return holdsText(entry.second, text); });
  }
  return false;
}

// Whether `client` heard a message holding `marker`.
bool heard(const ServiceClient& client, const std::string& marker) {
  for (const Value::Array& arguments : client.named(kReceivedSelector)) {
    if (std::any_of(arguments.begin(), arguments.end(), [&](const Value& value) { return holdsText(value, marker); })) {
      return true;
    }
  }
  return false;
}

// The last-call codes `client` heard for the message `identifier`.
std::vector<int64_t> lastCallCodes(const ServiceClient& client, const std::string& identifier) {
  std::vector<int64_t> codes;
  for (const Value::Array& arguments : client.named(kUpdateSelector)) {
    if (arguments.size() < 6 || arguments[0].as<std::string>() != identifier) continue;
    if (arguments[5].as<bool>().value_or(false)) codes.push_back(arguments[3].as<int64_t>().value_or(-1));
  }
  return codes;
}

// 16 bytes for a push's "U" that no other push of the test has.
hvx::Data freshMessageID() {
  static std::mt19937 random(std::random_device{}());
  hvx::Data id(16);
  for (uint8_t& byte : id) byte = static_cast<uint8_t>(random());
  return id;
}

class HeldInboxProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs();
    tokenOfA_ = harness_.pushTokenOf(harness_.a());
    tokenOfB_ = harness_.pushTokenOf(harness_.b());
    ASSERT_TRUE(tokenOfA_ && tokenOfB_);
    // A process with no account: a key of its own at hvx-pushd, nothing at the directory.
    strangerToken_ = harness_.pushes().registerToken();
    ASSERT_TRUE(strangerToken_);
  }

  // B sends `count` messages to A; each reaches A's client, and B hears 0 for each.
  void expectMessagesFromBReachA(size_t count, const std::string& what) {
    SCOPED_TRACE(what);
    TwoDeviceHarness& h = harness_;
    std::vector<std::string> identifiers;
    std::vector<std::string> markers;
    for (size_t i = 0; i < count; ++i) {
      identifiers.push_back(StringGUID());
      markers.push_back("marker-" + StringGUID());
      ASSERT_TRUE(send(h.b(), h.a(), identifiers.back(), markers.back()));
    }
    EXPECT_TRUE(h.waitFor(h.a(), [&] {
      return std::all_of(markers.begin(), markers.end(), [&](const std::string& m) { return heard(*h.a().client, m); });
    })) << h.logs();
    for (size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(heard(*h.a().client, markers[i])) << "message " << i << " did not reach A's client\n" << h.logs();
      EXPECT_TRUE(h.waitFor(h.b(), [&] { return !lastCallCodes(*h.b().client, identifiers[i]).empty(); }));
      EXPECT_EQ(lastCallCodes(*h.b().client, identifiers[i]), std::vector<int64_t>{0}) << h.logs();
    }
  }

  // Lines of `device`'s daemon so far that hold `text`.
  static size_t linesWith(Device& device, const std::string& text) {
    device.log();  // takes in what has arrived
    return hvx::test::linesWith(device.daemon->process(), text);
  }

  TwoDeviceHarness harness_;
  std::optional<hvx::Data> tokenOfA_;
  std::optional<hvx::Data> tokenOfB_;
  std::optional<hvx::Data> strangerToken_;
};

// A command no client of A registered for: the record of its event waits for one that does,
// and used to hold every later message of the service behind it, across restarts too (the stored
// copy is replayed first).
class RecordNoClientTakes : public HeldInboxProcessTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(RecordNoClientTakes, HoldsBackNoLaterMessageNorAfterARestart) {
  TwoDeviceHarness& h = harness_;
  const int64_t command = GetParam();
  const hvx::Data id = freshMessageID();
  const std::string guid = QJUUIDStringFromData(id).value_or("");
  ValueDictionary push{{"c", Value(command)},           {"U", Value(id)},
                       {"t", Value(*strangerToken_)},   {"sP", Value(kStranger)},
                       {"tP", Value(h.a().uri())},      {"fR", Value(int64_t{200})},
                       {"fU", Value(StringGUID())}};
  ASSERT_TRUE(h.pushes().inject(*tokenOfA_, hvx::e2e::kMessagingService, std::move(push)));
  const std::string received = "Broadcasting the receipt of message " + guid;
  ASSERT_TRUE(h.waitFor(h.a(), [&] { return linesWith(h.a(), received) >= 1; })) << h.logs();

  expectMessagesFromBReachA(2, "before A restarts");

  ASSERT_EQ(h.stop(h.a()), 0) << h.logs();
  ASSERT_TRUE(h.restart(h.a())) << h.error() << "\n" << h.logs();
  // The stored copy is taken up again before anything else comes.
  ASSERT_TRUE(h.waitFor(h.a(), [&] { return linesWith(h.a(), received) >= 1; })) << h.logs();
  expectMessagesFromBReachA(2, "after A restarted");
}

INSTANTIATE_TEST_SUITE_P(Commands, RecordNoClientTakes, ::testing::Values(int64_t{120}, int64_t{101}),
                         [](const auto& info) { return "command" + std::to_string(info.param); });

// B cannot open a push that claims to come from A (sealed bytes that are no message), retries,
// then sends A its error report (command 120). The report reaches A; B's next messages too.
TEST_F(HeldInboxProcessTest, APeersErrorReportHoldsBackNoLaterMessage) {
  TwoDeviceHarness& h = harness_;
  const hvx::Data garbage(512, 0x6b);
  ValueDictionary push{{"c", Value(int64_t{227})}, {"U", Value(freshMessageID())}, {"sP", Value(h.a().uri())},
                       {"tP", Value(h.b().uri())}, {"t", Value(*tokenOfA_)},      {"E", Value("pair")},
                       {"P", Value(garbage)}};
  ASSERT_TRUE(h.pushes().inject(*tokenOfB_, hvx::e2e::kMessagingService, std::move(push)));
  ASSERT_TRUE(h.waitFor(h.b(), [&] { return linesWith(h.b(), "Finished sending decryption error") >= 1; }))
      << h.logs();
  // A took the report in (its peer error handling ran on it).
  ASSERT_TRUE(h.waitFor(h.a(), [&] { return linesWith(h.a(), "decryption failure for messageID") >= 1; }))
      << h.logs();

  expectMessagesFromBReachA(2, "after B's error report");
}

// A thousand pushes with "E" "pair", bytes nobody can open and "sP" B's handle, from a token
// the lookup never lists for B. They used to be opened one at a time, 2 s each, in front of
// everything else, and each made A forget B's keys.
TEST_F(HeldInboxProcessTest, AThousandUndecryptablePushesFromAStrangerHoldNothingBack) {
  TwoDeviceHarness& h = harness_;
  constexpr size_t kPushes = 1000;
  // A knows B's key before the flood: a first message from B.
  expectMessagesFromBReachA(1, "before the flood");
  const size_t lookupsBefore = hvx::test::directoryRequestsWithKey(h.directory(), "id-query");
  const hvx::test::ChildProcess& a = h.a().daemon->process();
  LineCounter keysOfBRemoved("Removing key for token: " + hvx::truncatedLoggingStringForBytes(*tokenOfB_));
  LineCounter strangersEnded("Received HVX message payload is empty, not delivering");
  keysOfBRemoved.update(a);
  strangersEnded.update(a);
  const auto count = [&] {
    keysOfBRemoved.update(a);
    strangersEnded.update(a);
  };

  const hvx::Data sealed(256, 0x3c);
  for (size_t i = 0; i < kPushes; ++i) {
    ValueDictionary push{{"c", Value(int64_t{227})},       {"U", Value(freshMessageID())}, {"sP", Value(h.b().uri())},
                         {"tP", Value(h.a().uri())},       {"t", Value(*strangerToken_)}, {"E", Value("pair")},
                         {"P", Value(sealed)},             {"n", Value(static_cast<int64_t>(i))}};
    ASSERT_TRUE(h.pushes().inject(*tokenOfA_, hvx::e2e::kMessagingService, std::move(push))) << "push " << i;
  }

  std::vector<std::string> markers;
  for (int i = 0; i < 3; ++i) {
    markers.push_back("marker-" + StringGUID());
    ASSERT_TRUE(send(h.b(), h.a(), StringGUID(), markers.back()));
  }
  const auto sent = std::chrono::steady_clock::now();
  const auto allHeard = [&] {
    return std::all_of(markers.begin(), markers.end(), [&](const std::string& m) { return heard(*h.a().client, m); });
  };
  EXPECT_TRUE(h.waitFor(h.a(), [&] {
    count();
    return allHeard() || std::chrono::steady_clock::now() - sent > std::chrono::seconds(10);
  }));
  EXPECT_TRUE(allHeard()) << "B's messages did not all reach A's client within 10 s of their send\n" << h.logs();

  // Every push of the flood through A's pipeline, its retries included.
  EXPECT_TRUE(h.waitFor(h.a(), [&] {
    count();
    return strangersEnded.count() >= kPushes;
  })) << strangersEnded.count() << " of the stranger's pushes ended\n" << h.logs();
  EXPECT_EQ(keysOfBRemoved.count(), 0u) << "A forgot B's key\n" << h.logs();
  EXPECT_LE(h.pushes().storedMessages(strangerToken_).size(), kMaxErrorRepliesPerToken)
      << "error replies to the stranger\n" << h.logs();
  EXPECT_LE(hvx::test::directoryRequestsWithKey(h.directory(), "id-query") - lookupsBefore, kMaxLookupsPerToken)
      << "lookups of B's handle\n" << h.logs();

  // B's next message still opens at A with the key A kept.
  expectMessagesFromBReachA(1, "after the flood");
}

}  // namespace
