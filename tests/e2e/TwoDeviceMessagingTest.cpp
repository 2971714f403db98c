// Two devices exchange messages through the servers alone: A's client sends to B's user with
// sendMessageWithSendParameters:, B's daemon finds it on the push server, opens it and hands it
// to B's client, whose acknowledgement removes B's stored copy. The push server carries only
// sealed bytes; a large payload goes through the directory server's attachment store; a message
// sent while B is stopped waits at the push server until B starts, and a message told persisted
// before A was killed goes out after A's restart under the one GUID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/Hex.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/Base64Data.h"
#include "platform/value/Value.h"
#include "tests/e2e/RegisteredRecordWrite.h"
#include "tests/e2e/StoredMessageRows.h"
#include "tests/e2e/TwoDeviceHarness.h"

namespace {

namespace fs = std::filesystem;
using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::ServiceClient;
using hvx::e2e::TwoDeviceHarness;

constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr const char* kReceivedSelector = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kAcknowledgeSelector =
    "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
    "broadcastID:connectionType:";
constexpr const char* kPayloadKey = "payload";  // the key of the bytes in the message a client sends
constexpr int64_t kUrgentPriority = 300;       // sent at once, not left to the non-urgent window
constexpr int64_t kPersistedCode = 11;

// A message A's client sent: its identifier (the message GUID) and the bytes it carried, which
// begin with a marker no other message holds.
struct Outgoing {
  std::string identifier;
  std::string marker;
  hvx::Data payload;
};

// `size` random bytes that begin with a random ASCII marker.
Outgoing makeOutgoing(size_t size) {
  Outgoing message;
  message.identifier = StringGUID();
  message.marker = "marker-" + StringGUID();
  std::random_device seed;
  std::mt19937 random(seed());
  message.payload.assign(message.marker.begin(), message.marker.end());
  while (message.payload.size() < size) message.payload.push_back(static_cast<uint8_t>(random()));
  return message;
}

// The 16 bytes of a GUID's text.
hvx::Data guidBytes(const std::string& guid) {
  std::string hex;
  std::copy_if(guid.begin(), guid.end(), std::back_inserter(hex), [](char c) { return c != '-'; });
  hvx::Data bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A's client asks its daemon to send `message` to B's user; false when the request could not be
// sent.
bool sendFromA(TwoDeviceHarness& harness, const Outgoing& message) {
  ValueDictionary parameters{
      {"accountUUID", Value(harness.a().uniqueID)},
      {"destinations", Value(Value::Array{Value(harness.b().uri())})},
      {"identifier", Value(message.identifier)},
      {"messageUUID", Value(guidBytes(message.identifier))},
      {"message", Value(ValueDictionary{{kPayloadKey, Value(message.payload)}})},
      {"priority", Value(kUrgentPriority)}};
  return harness.a().client &&
         harness.a().client->call("sendMessageWithSendParameters:", {Value(std::move(parameters))});
}

// One update of an outgoing message as its client heard it.
struct Update {
  int64_t code;
  bool last;
};

std::vector<Update> updatesOf(const ServiceClient& client, const std::string& identifier) {
  std::vector<Update> updates;
  for (const Value::Array& arguments : client.named(kUpdateSelector)) {
    if (arguments.size() < 6 || arguments[0].as<std::string>() != identifier) continue;
    updates.push_back({arguments[3].as<int64_t>().value_or(-1), arguments[5].as<bool>().value_or(false)});
  }
  return updates;
}

bool heardLastUpdate(const ServiceClient& client, const std::string& identifier) {
  const std::vector<Update> updates = updatesOf(client, identifier);
  return std::any_of(updates.begin(), updates.end(), [](const Update& update) { return update.last; });
}

bool heardCode(const ServiceClient& client, const std::string& identifier, int64_t code) {
  const std::vector<Update> updates = updatesOf(client, identifier);
  return std::any_of(updates.begin(), updates.end(), [&](const Update& update) { return update.code == code; });
}

std::string describe(const std::vector<Update>& updates) {
  std::string text;
  for (const Update& update : updates) text += std::to_string(update.code) + (update.last ? " last; " : " more; ");
  return text;
}

// One message event a client heard: the bytes of its payload and its context.
struct Received {
  std::optional<hvx::Data> payload;
  std::string storageGUID;
  std::string messageGUID;  // the sender's message GUID, from the context
  Value context;
};

std::vector<Received> receivedBy(const ServiceClient& client) {
  std::vector<Received> received;
  for (const Value::Array& arguments : client.named(kReceivedSelector)) {
    if (arguments.size() < 7) continue;
    Received message;
    if (const Value* bytes = arguments[2].find(kPayloadKey); bytes && bytes->dataValue()) message.payload = *bytes->dataValue();
    message.context = arguments.back();
    message.storageGUID = message.context.get<std::string>(HVXMessageContextStorageGuidKey).value_or("");
    message.messageGUID = message.context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey).value_or("");
    received.push_back(std::move(message));
  }
  return received;
}

// The copies of `message` B's client heard by now (matched by their bytes' marker).
std::vector<Received> copiesOf(const ServiceClient& client, const Outgoing& message) {
  std::vector<Received> copies;
  for (Received& received : receivedBy(client)) {
    const hvx::Data& bytes = received.payload.value_or(hvx::Data());
    if (bytes.size() >= message.marker.size() && std::equal(message.marker.begin(), message.marker.end(), bytes.begin())) {
      copies.push_back(std::move(received));
    }
  }
  return copies;
}

// Acknowledges a message event as a messaging client does, by its storage GUID.
bool acknowledge(TwoDeviceHarness::Device& device, const Received& message) {
  const Value& context = message.context;
  return device.client &&
         device.client->call(kAcknowledgeSelector,
                             {Value(message.storageGUID),
                              Value(context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey).value_or("")),
                              Value(device.uniqueID), Value(int64_t{0}), Value(int64_t{0}),
                              Value(context.get<int64_t>(HVXMessageContextPriorityKey).value_or(kUrgentPriority)),
                              Value(context.get<int64_t>(HVXMessageContextBroadcastIDKey).value_or(0)),
                              Value(context.get<int64_t>(HVXMessageContextConnectionTypeKey).value_or(0))});
}

bool contains(const hvx::Data& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Whether `value` holds `text`, in the clear or in hexadecimal, in any string or byte string at
// any depth.
bool holds(const Value& value, const std::string& text, const std::string& hex) {
  if (const std::string* string = value.stringValue()) {
    return string->find(text) != std::string::npos || string->find(hex) != std::string::npos;
  }
  if (const hvx::Data* bytes = value.dataValue()) return contains(*bytes, text) || contains(*bytes, hex);
  if (const Value::Array* items = value.arrayValue()) {
    return std::any_of(items->begin(), items->end(), [&](const Value& item) { return holds(item, text, hex); });
  }
  if (const ValueDictionary* entries = value.dictionaryValue()) {
    return std::any_of(entries->begin(), entries->end(), [&](const auto& entry) { return holds(entry.second, text, hex); });
  }
  return false;
}

// The frames hvx-pushd logged as carried, both ways.
Value::Array carriedFrames(TwoDeviceHarness& harness) {
  const hvx::tools::AdminClient::Reply reply = harness.pushes().admin().get("/admin/frames");
  const Value* frames = reply.body.find("frames");
  return frames && frames->arrayValue() ? *frames->arrayValue() : Value::Array();
}

// The files under a server's state directory that hold `text`.
std::vector<std::string> stateFilesHolding(const fs::path& directory, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const hvx::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (contains(bytes, text)) found.push_back(it->path().string());
  }
  return found;
}

// Waits until B's client has heard `message`, and gives its copies.
std::vector<Received> waitForCopies(TwoDeviceHarness& harness, const Outgoing& message) {
  harness.waitFor(harness.b(), [&] { return !copiesOf(*harness.b().client, message).empty(); });
  return harness.b().client ? copiesOf(*harness.b().client, message) : std::vector<Received>();
}

bool waitForLastUpdate(TwoDeviceHarness& harness, const Outgoing& message) {
  return harness.waitFor(harness.a(), [&] { return heardLastUpdate(*harness.a().client, message.identifier); });
}

// Whether B's databases hold an incoming message of `storageGUID`; none when unreadable.
std::optional<bool> storedAtB(TwoDeviceHarness& harness, const std::string& storageGUID) {
  const std::optional<std::vector<std::string>> guids = hvx::e2e::storedIncomingGUIDs(harness.b().root);
  if (!guids) return std::nullopt;
  return std::find(guids->begin(), guids->end(), storageGUID) != guids->end();
}

// Sends `message` from A, waits for B's copy and A's last update, and checks what each side
// heard; B's one copy, acknowledged, is gone from B's store afterwards.
void exchange(TwoDeviceHarness& harness, const Outgoing& message) {
  ASSERT_TRUE(sendFromA(harness, message));
  const std::vector<Received> copies = waitForCopies(harness, message);
  ASSERT_EQ(copies.size(), 1u) << harness.logs();
  EXPECT_EQ(copies[0].payload, message.payload) << "the bytes B received differ from those A sent";
  EXPECT_EQ(copies[0].messageGUID, message.identifier) << copies[0].context.description();
  ASSERT_FALSE(copies[0].storageGUID.empty()) << copies[0].context.description();
  EXPECT_EQ(storedAtB(harness, copies[0].storageGUID), std::optional<bool>(true))
      << "B holds no stored copy before its client acknowledges";

  ASSERT_TRUE(acknowledge(harness.b(), copies[0]));
  EXPECT_TRUE(harness.waitFor(harness.b(), [&] { return storedAtB(harness, copies[0].storageGUID) == false; }))
      << "B's stored copy outlived the acknowledgement\n" << harness.logs();

  EXPECT_TRUE(waitForLastUpdate(harness, message)) << describe(updatesOf(*harness.a().client, message.identifier))
                                                   << "\n" << harness.logs();
  const std::vector<Update> updates = updatesOf(*harness.a().client, message.identifier);
  ASSERT_FALSE(updates.empty()) << harness.logs();
  EXPECT_EQ(updates.front().code, kPersistedCode) << describe(updates);
  EXPECT_FALSE(updates.front().last) << describe(updates);
  EXPECT_EQ(updates.back().code, 0) << describe(updates);
  EXPECT_TRUE(updates.back().last) << describe(updates);
  EXPECT_EQ(std::count_if(updates.begin(), updates.end(), [](const Update& update) { return update.last; }), 1)
      << describe(updates);
}

// The lines of a daemon's log that show a secret in full: a push token (its first 8 bytes in
// either hexadecimal case or in base64) or an auth token, or a login name (also inside a handle),
// any letter case. The log shows such values only truncated ("<32 bytes: 0a1b...>").
std::vector<std::string> linesShowingSecrets(const std::string& log, const std::vector<hvx::Data>& pushTokens,
                                             const std::vector<std::string>& texts) {
  std::vector<std::string> needles;
  for (const hvx::Data& token : pushTokens) {
    const hvx::Data head(token.begin(), token.begin() + std::min<size_t>(token.size(), 8));
    needles.push_back(hvx::crypto::hexString(head));
    needles.push_back(PXStringFromBaseData(head).substr(0, 10));
  }
  for (const std::string& text : texts) needles.push_back(text);
  for (std::string& needle : needles) needle = hvx::asciiLowercase(needle);
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::string folded = hvx::asciiLowercase(line);
    for (const std::string& needle : needles) {
      if (!needle.empty() && folded.find(needle) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

// Both daemons' logs of the whole run: no token or login in full, and the first start of each
// root (its account stored before it) found no damage in its credential store.
void expectNoSecretsInTheLogs(TwoDeviceHarness& harness) {
  std::vector<hvx::Data> tokens;
  std::vector<std::string> texts;
  for (TwoDeviceHarness::Device* device : {&harness.a(), &harness.b()}) {
    if (std::optional<hvx::Data> token = harness.pushTokenOf(*device)) tokens.push_back(*token);
    texts.push_back(device->login);
    texts.push_back(device->account.authToken);
  }
  ASSERT_EQ(tokens.size(), 2u);
  for (TwoDeviceHarness::Device* device : {&harness.a(), &harness.b()}) {
    const std::string log = device->log();
    const std::vector<std::string> shown = linesShowingSecrets(log, tokens, texts);
    std::string listed;
    for (size_t i = 0; i < shown.size() && i < 20; ++i) listed += shown[i] + "\n";
    EXPECT_TRUE(shown.empty()) << shown.size() << " lines of halvixd " << device->name << " show a secret:\n" << listed;
    const size_t damage = log.find("credential store damaged");
    EXPECT_EQ(damage, std::string::npos)
        << "halvixd " << device->name << ": "
        << log.substr(damage == std::string::npos ? 0 : log.rfind('\n', damage) + 1, 300);
  }
}

class TwoDeviceMessaging : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.start()) << harness_.error(); }
  TwoDeviceHarness harness_;
};

TEST_F(TwoDeviceMessaging, AMessageReachesBSealedAndBsStoredCopyGoesWithTheAcknowledgement) {
  const Outgoing message = makeOutgoing(1024);
  ASSERT_NO_FATAL_FAILURE(exchange(harness_, message));

  // The push server carried the message (frames to B's token) but never its bytes in the clear.
  const Value::Array frames = carriedFrames(harness_);
  const std::optional<hvx::Data> tokenB = harness_.pushTokenOf(harness_.b());
  ASSERT_TRUE(tokenB);
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const Value& frame) {
    return frame.get<std::string>("direction") == "out" && frame.get<std::string>("token") == hvx::crypto::hexString(*tokenB);
  })) << "no frame to B in the push server's record";
  const std::string markerHex = hvx::crypto::hexString(hvx::Data(message.marker.begin(), message.marker.end()));
  for (const Value& frame : frames) {
    EXPECT_FALSE(holds(frame, message.marker, markerHex)) << frame.description();
  }
  EXPECT_EQ(stateFilesHolding(harness_.pushes().stateDirectory(), message.marker), std::vector<std::string>());
  expectNoSecretsInTheLogs(harness_);
}

TEST_F(TwoDeviceMessaging, ALargePayloadTravelsAsAnAttachmentThroughTheDirectoryStore) {
  const Outgoing message = makeOutgoing(200 * 1024);
  ASSERT_NO_FATAL_FAILURE(exchange(harness_, message));
  // The directory server's store holds the upload, sealed.
  const fs::path attachments = harness_.directory().stateDirectory() / "attachments";
  std::error_code ec;
  EXPECT_FALSE(fs::is_empty(attachments, ec) || ec) << attachments << " holds no upload\n" << harness_.logs();
  EXPECT_EQ(stateFilesHolding(attachments, message.marker), std::vector<std::string>());
}

TEST_F(TwoDeviceMessaging, AMessageSentWhileBIsStoppedArrivesOnceBStartsAgain) {
  ASSERT_EQ(harness_.stop(harness_.b()), 0) << harness_.logs();
  const Outgoing message = makeOutgoing(1024);
  ASSERT_TRUE(sendFromA(harness_, message));
  // The push server took it for B's token while B was away.
  ASSERT_TRUE(waitForLastUpdate(harness_, message)) << harness_.logs();
  EXPECT_EQ(updatesOf(*harness_.a().client, message.identifier).back().code, 0)
      << describe(updatesOf(*harness_.a().client, message.identifier));
  const std::optional<hvx::Data> tokenB = harness_.pushTokenOf(harness_.b());
  ASSERT_TRUE(tokenB);
  EXPECT_EQ(harness_.pushes().storedMessages(*tokenB).size(), 1u)
      << Value(harness_.pushes().storedMessages()).description();
  EXPECT_EQ(stateFilesHolding(harness_.pushes().stateDirectory(), message.marker), std::vector<std::string>());

  ASSERT_TRUE(harness_.restart(harness_.b())) << harness_.error() << "\n" << harness_.logs();
  const std::vector<Received> copies = waitForCopies(harness_, message);
  ASSERT_EQ(copies.size(), 1u) << harness_.logs();
  EXPECT_EQ(copies[0].payload, message.payload);
  EXPECT_EQ(copies[0].messageGUID, message.identifier) << copies[0].context.description();
  ASSERT_TRUE(acknowledge(harness_.b(), copies[0]));
  EXPECT_TRUE(harness_.waitFor(harness_.b(), [&] { return storedAtB(harness_, copies[0].storageGUID) == false; }))
      << harness_.logs();
}

TEST_F(TwoDeviceMessaging, AMessageToldPersistedReachesBAfterAIsKilledAndRestarted) {
  // A killed before it wrote its registration would come back unregistered and fail the resend.
  ASSERT_TRUE(hvx::e2e::waitForRegisteredRecordWrite(*harness_.a().daemon, harness_.a().uniqueID)) << harness_.logs();
  // B's lookup is held at the directory, so that A cannot finish the send before it is killed.
  ASSERT_TRUE(harness_.directory().setFault({{"key", "id-query"}, {"hold", true}}));
  const Outgoing message = makeOutgoing(1024);
  ASSERT_TRUE(sendFromA(harness_, message));
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] { return heardCode(*harness_.a().client, message.identifier, kPersistedCode); }))
      << describe(updatesOf(*harness_.a().client, message.identifier)) << "\n" << harness_.logs();
  harness_.kill(harness_.a());
  harness_.directory().clearFaults();
  harness_.directory().releaseHeld();

  ASSERT_TRUE(harness_.restart(harness_.a())) << harness_.error() << "\n" << harness_.logs();
  ASSERT_FALSE(waitForCopies(harness_, message).empty()) << harness_.logs();
  // Until A is done with it (its client may have set up after the resend's last update): a
  // further copy may come, and each is the same message.
  const std::string resent = "Deleting sent outgoing urgent message with guid " + message.identifier;
  EXPECT_TRUE(harness_.waitFor(harness_.a(), [&] {
    return heardLastUpdate(*harness_.a().client, message.identifier) || harness_.a().daemon->countLinesWith(resent) > 0;
  })) << harness_.logs();
  harness_.b().client->drain();
  for (const Received& copy : copiesOf(*harness_.b().client, message)) {
    EXPECT_EQ(copy.payload, message.payload);
    EXPECT_EQ(copy.messageGUID, message.identifier) << copy.context.description();
  }
}

// B's client hears a message and never acknowledges it; B's daemon then ends as a crash
// (SIGKILL) or an orderly stop (SIGTERM) would. The copy B stored reaches the client of B's next
// start once, under its storage GUID, and goes with that client's acknowledgement; a large one,
// whose bytes come through the directory's attachment store, too.
TEST_F(TwoDeviceMessaging, AnUnacknowledgedMessageReachesTheNextClientOnceAfterBIsKilledOrStopped) {
  // B killed before it wrote its registration would come back unregistered, without the alias
  // the message is addressed to.
  ASSERT_TRUE(hvx::e2e::waitForRegisteredRecordWrite(*harness_.b().daemon, harness_.b().uniqueID)) << harness_.logs();
  enum class End { kill, stop };
  struct Case {
    const char* name;
    End end;
    size_t size;
  };
  const Case cases[] = {
      {"SIGKILL", End::kill, 1024},
      {"SIGTERM", End::stop, 1024},
      {"SIGKILL, attachment", End::kill, 200 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const End end = c.end;
    const Outgoing message = makeOutgoing(c.size);
    ASSERT_TRUE(sendFromA(harness_, message));
    const std::vector<Received> first = waitForCopies(harness_, message);
    ASSERT_EQ(first.size(), 1u) << harness_.logs();
    if (end == End::kill) {
      harness_.kill(harness_.b());
    } else {
      ASSERT_EQ(harness_.stop(harness_.b()), 0) << harness_.logs();
    }
    ASSERT_EQ(storedAtB(harness_, first[0].storageGUID), std::optional<bool>(true))
        << "B holds no copy of the message its client did not acknowledge";

    ASSERT_TRUE(harness_.restart(harness_.b())) << harness_.error() << "\n" << harness_.logs();
    const std::vector<Received> again = waitForCopies(harness_, message);
    ASSERT_EQ(again.size(), 1u) << harness_.logs();
    EXPECT_EQ(again[0].payload, message.payload);
    EXPECT_EQ(again[0].messageGUID, message.identifier) << again[0].context.description();
    EXPECT_EQ(again[0].storageGUID, first[0].storageGUID) << again[0].context.description();
    // The start-up replay is over: no further copy is on its way.
    EXPECT_TRUE(harness_.waitFor(harness_.b(), [&] {
      return harness_.b().daemon->countLinesWith("Finished processing stored incoming messages") > 0;
    })) << harness_.logs();
    harness_.b().client->drain();
    EXPECT_EQ(copiesOf(*harness_.b().client, message).size(), 1u) << harness_.logs();

    ASSERT_TRUE(acknowledge(harness_.b(), again[0]));
    EXPECT_TRUE(harness_.waitFor(harness_.b(), [&] { return storedAtB(harness_, again[0].storageGUID) == false; }))
        << harness_.logs();
  }
}

// B keeps running while its client hears a message and goes without acknowledging it: the next
// client of the service that sets up hears it once, under its stored copy's GUID. Once a client
// acknowledged it, the client after it does not hear it again.
TEST_F(TwoDeviceMessaging, AnUnacknowledgedMessageReachesTheNextClientOfARunningBOnce) {
  TwoDeviceHarness::Device& b = harness_.b();
  const std::string offered = "unacknowledged stored messages of";
  // Each new client of this process replaces the one before it, which goes without a word.
  const auto nextClient = [&](const std::string& listenerID) {
    b.client.reset();
    TwoDeviceHarness::useRootOf(b);
    b.client = ServiceClient::listen(listenerID, hvx::e2e::kMessagingService, hvx::e2e::kDeviceClientCapabilities);
    return b.client && harness_.waitFor(b, [&] { return !b.client->named("setupCompleteWithInfo:").empty(); });
  };

  const Outgoing message = makeOutgoing(1024);
  ASSERT_TRUE(sendFromA(harness_, message));
  const std::vector<Received> first = waitForCopies(harness_, message);
  ASSERT_EQ(first.size(), 1u) << harness_.logs();

  ASSERT_TRUE(nextClient("e2e.b.second")) << harness_.logs();
  const std::vector<Received> again = waitForCopies(harness_, message);
  ASSERT_EQ(again.size(), 1u) << "the next client never heard the unacknowledged message\n" << harness_.logs();
  EXPECT_EQ(again[0].payload, message.payload);
  EXPECT_EQ(again[0].messageGUID, message.identifier) << again[0].context.description();
  EXPECT_EQ(again[0].storageGUID, first[0].storageGUID) << again[0].context.description();
  EXPECT_FALSE(b.daemon->waitForLineWith(offered).empty()) << harness_.logs();
  EXPECT_EQ(b.daemon->countLinesWith(offered), 1u) << harness_.logs();
  ASSERT_TRUE(acknowledge(b, again[0]));
  EXPECT_TRUE(harness_.waitFor(b, [&] { return storedAtB(harness_, again[0].storageGUID) == false; }))
      << harness_.logs();

  // The messages of one topic are taken in order: once the client after it hears the next
  // message, an offer of the acknowledged one would have come before.
  ASSERT_TRUE(nextClient("e2e.b.third")) << harness_.logs();
  const Outgoing next = makeOutgoing(1024);
  ASSERT_TRUE(sendFromA(harness_, next));
  ASSERT_EQ(waitForCopies(harness_, next).size(), 1u) << harness_.logs();
  b.client->drain();
  EXPECT_TRUE(copiesOf(*b.client, message).empty()) << harness_.logs();
  EXPECT_EQ(b.daemon->countLinesWith(offered), 1u) << harness_.logs();
}

// B is killed as soon as it logs its registration complete, well within the half second its
// registration records once waited before they were written, and A's message to it waits at the
// push server. B comes back registered from its records (not unregistered, to register again
// before it can open anything), and its client hears the message once.
class TwoDeviceMessagingKilledAtRegistration : public ::testing::Test {
 protected:
  static TwoDeviceHarness::Options killingBOnceRegistered() {
    TwoDeviceHarness::Options options;
    options.awaitRegistration = [](TwoDeviceHarness& harness, TwoDeviceHarness::Device& device) {
      if (device.name != "b") return harness.waitUntilRegistered(device);
      const std::string registered = "Setting account: " + device.uniqueID + " to registered";
      const bool seen =
          device.daemon->process().waitUntil([&] { return device.daemon->countLinesWith(registered) > 0; });
      harness.kill(device);
      return seen;
    };
    return options;
  }
  void SetUp() override { ASSERT_TRUE(harness_.start()) << harness_.error() << "\n" << harness_.logs(); }
  TwoDeviceHarness harness_{killingBOnceRegistered()};
};

TEST_F(TwoDeviceMessagingKilledAtRegistration, BComesBackRegisteredAndItsClientHearsTheMessageOnce) {
  const Outgoing message = makeOutgoing(1024);
  ASSERT_TRUE(sendFromA(harness_, message));
  ASSERT_TRUE(waitForLastUpdate(harness_, message)) << harness_.logs();
  const std::optional<hvx::Data> tokenB = harness_.pushTokenOf(harness_.b());
  ASSERT_TRUE(tokenB);
  EXPECT_EQ(harness_.pushes().storedMessages(*tokenB).size(), 1u)
      << Value(harness_.pushes().storedMessages()).description();

  ASSERT_TRUE(harness_.restart(harness_.b())) << harness_.error() << "\n" << harness_.logs();
  // Registered from its stored records: it neither starts unregistered nor registers again.
  EXPECT_EQ(harness_.b().daemon->countLinesWith("Setting account: " + harness_.b().uniqueID + " to unregistered"), 0u)
      << harness_.logs(80);
  const std::vector<Received> copies = waitForCopies(harness_, message);
  ASSERT_EQ(copies.size(), 1u) << harness_.logs();
  EXPECT_EQ(harness_.b().daemon->countLinesWith("No account can decrypt message"), 0u) << harness_.logs();
  EXPECT_EQ(copies[0].payload, message.payload);
  EXPECT_EQ(copies[0].messageGUID, message.identifier) << copies[0].context.description();
  ASSERT_TRUE(acknowledge(harness_.b(), copies[0]));
  EXPECT_TRUE(harness_.waitFor(harness_.b(), [&] { return storedAtB(harness_, copies[0].storageGUID) == false; }))
      << harness_.logs();
  harness_.b().client->drain();
  EXPECT_EQ(copiesOf(*harness_.b().client, message).size(), 1u) << harness_.logs();
}

// The push server takes A's message for B and delivers it, but A never hears the result: A is
// killed while the message is still its to send, and sends it again once restarted. B's client
// hears each message once, round after round.
TEST_F(TwoDeviceMessaging, ASenderKilledBeforeItHeardTheResultResendsButBsClientHearsEachMessageOnce) {
  const std::optional<hvx::Data> tokenB = harness_.pushTokenOf(harness_.b());
  ASSERT_TRUE(tokenB);
  const std::string repeatDropped = "was delivered before, deleting this copy";
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 0) {
      ASSERT_TRUE(hvx::e2e::waitForRegisteredRecordWrite(*harness_.a().daemon, harness_.a().uniqueID))
          << harness_.logs();
    }
    ASSERT_TRUE(harness_.pushes().setFaults(*tokenB, {{"withholdResponse", Value(true)}}));
    const Outgoing message = makeOutgoing(1024);
    ASSERT_TRUE(sendFromA(harness_, message));
    const std::vector<Received> copies = waitForCopies(harness_, message);
    ASSERT_EQ(copies.size(), 1u) << harness_.logs();
    ASSERT_FALSE(heardLastUpdate(*harness_.a().client, message.identifier))
        << describe(updatesOf(*harness_.a().client, message.identifier));
    const size_t droppedBefore = harness_.b().daemon->countLinesWith(repeatDropped);

    harness_.kill(harness_.a());
    ASSERT_TRUE(harness_.pushes().setFaults(*tokenB, {}));
    ASSERT_TRUE(harness_.restart(harness_.a())) << harness_.error() << "\n" << harness_.logs();
    // B takes the second copy in: as a second event to its client, or dropped as a repeat.
    EXPECT_TRUE(harness_.waitFor(harness_.b(), [&] {
      return copiesOf(*harness_.b().client, message).size() > 1 ||
             harness_.b().daemon->countLinesWith(repeatDropped) > droppedBefore;
    })) << "A did not send the message again\n" << harness_.logs();
    harness_.b().client->drain();
    EXPECT_EQ(copiesOf(*harness_.b().client, message).size(), 1u) << harness_.logs();
    ASSERT_TRUE(acknowledge(harness_.b(), copies[0]));
    EXPECT_TRUE(harness_.waitFor(harness_.b(), [&] { return storedAtB(harness_, copies[0].storageGUID) == false; }))
        << harness_.logs();
  }
}

}  // namespace
