// Two companion devices pair over the simulated radio, bring up the Bluetooth classic link and
// the tunnel over it, and exchange messages through their Local accounts with no server at all
// (CompanionHarness.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string_view>
#include <string>
#include <vector>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/guid/StringGUID.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/value/Value.h"
#include "tests/e2e/CompanionHarness.h"
#include "tests/e2e/CompanionMessages.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::CompanionHarness;
using hvx::e2e::TwoCompanionsPairedTest;
using hvx::e2e::TwoCompanionsTest;
using namespace hvx::e2e::companion;

// The device's lines that name its current link, for a failure message.
std::string linkLinesOf(const CompanionHarness::Device& device) {
  std::string text;
  for (const std::string& line : device.lines()) {
    if (line.find("current link") != std::string::npos || line.find("BTLink") != std::string::npos) text += line + "\n";
  }
  return text;
}

TEST_F(TwoCompanionsPairedTest, PairedAndLinked) {
  for (CompanionHarness::Device* device : {&harness_.a(), &harness_.b()}) {
    CompanionHarness::Device& other = harness_.otherOf(*device);
    SCOPED_TRACE("device " + device->name);
    const hvx::test::HvxctlRun paired = device->hvxctl({"call", "getPairedDevicesWithRequestID:", "listed"});
    EXPECT_NE(paired.output.find("[\"listed\", null, [\"" + other.bluetoothID + "\"]]"), std::string::npos)
        << paired.output << harness_.logs();
    // The link manager's line when the classic link becomes its current link: at the start, or
    // on a later change back to it (the other daemon's restart).
    EXPECT_TRUE(harness_.waitFor(*device, [&] {
      return device->logged(kCompanionCurrentLinkLine) || device->logged("current link: Fluxar");
    })) << linkLinesOf(*device) << harness_.logs();
    EXPECT_NE(device->inside({"/usr/bin/env", "ip", "-br", "link", "show", "utun0"}).output.find("utun0"), std::string::npos);
    // The control channel (port 1024) and the priority connections between the tunnel's
    // link-local addresses, established.
    std::string flows;
    harness_.waitFor(*device, [&] {
      flows = tcpFlowsOf(*device);
      return flows.find("%utun0:1024") != std::string::npos && flows.find(":1025") != std::string::npos;
    });
    EXPECT_NE(flows.find("ESTAB"), std::string::npos) << flows;
    EXPECT_NE(flows.find("%utun0:1024"), std::string::npos) << flows;
    EXPECT_NE(flows.find(":1025"), std::string::npos) << flows;
  }
}

// What a person pairing by hand does with a device's info: `hvxctl call --save` keeps the event's
// argument as a property list holding exactly what a client hears; an event that never comes
// leaves the file as it was and ends with 1.
TEST_F(TwoCompanionsPairedTest, HvxctlSavesTheDeviceInfoAClientHears) {
  CompanionHarness::Device& a = harness_.a();
  ASSERT_TRUE(a.client->call("getLocalDeviceInfo", {}));
  std::optional<Value> heard;
  ASSERT_TRUE(harness_.waitFor(a, [&] {
    const std::vector<Value::Array> answers = a.client->named("localDeviceInfo:");
    if (!answers.empty() && !answers.front().empty()) heard = answers.front().front();
    return heard.has_value();
  })) << harness_.logs();

  const std::filesystem::path file = a.scratch.path() / "saved-device-info.plist";
  const hvx::test::HvxctlRun saved = a.hvxctl({"call", "--save", "localDeviceInfo:", file.string(), "getLocalDeviceInfo"});
  ASSERT_EQ(saved.exitCode, 0) << saved.output;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::string_view(text));
  ASSERT_TRUE(decoded) << decoded.error << "\n" << text;
  EXPECT_EQ(*decoded.value, *heard);

  const hvx::test::HvxctlRun missing = a.hvxctl({"call", "--save", "noSuchEvent:", file.string(), "getLocalDeviceInfo"});
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
  std::ifstream again(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), text);
}

// Right after the pairing, before OTR is on: the cases that leave the pair as they found it share
// one pair.
class TwoCompanionsSharedBeforeOTRTest : public hvx::e2e::TwoCompanionsSharedPairFixture<false> {};

// Right after the pairing, before OTR is on: the cases that break a link, each on a pair of its own.
class TwoCompanionsBeforeOTRTest : public TwoCompanionsTest {
 protected:
  TwoCompanionsBeforeOTRTest() : TwoCompanionsTest(CompanionHarness::Options{false}) {}
};

// A pairing client that asks A twice to add B before B adds A: each request starts A's local
// setup again right before it adds B once more.
class TwoCompanionsAskedTwiceTest : public TwoCompanionsTest {
 protected:
  TwoCompanionsAskedTwiceTest()
      : TwoCompanionsTest(CompanionHarness::Options{.restartAfterPairing = false, .addRequestsOfA = 2}) {}
};

// The set-up itself carries the check: both tunnels heard the other's Hello. The classic link
// is current on both, at once or after the UDP link over the veth pair was first.
TEST_F(TwoCompanionsAskedTwiceTest, BothTunnelsStillComeUpOverTheClassicLink) {
  for (CompanionHarness::Device* device : {&harness_.a(), &harness_.b()}) {
    EXPECT_TRUE(harness_.waitFor(*device, [&] {
      return device->logged(kCompanionCurrentLinkLine) || device->logged("current link: Fluxar");
    })) << "device " << device->name << "\n" << linkLinesOf(*device);
  }
}

TEST_F(TwoCompanionsSharedBeforeOTRTest, MessageReachesThePairedDeviceAndItsFinalUpdateComesBack) {
  const std::string account = companionLocalAccountOf(harness_.a());
  ASSERT_FALSE(account.empty()) << "A has no Local account on " << hvx::e2e::kCompanionService;
  const std::string identifier = StringGUID();
  const hvx::Data payload = companionPayload(1024, "marker-" + StringGUID());
  ASSERT_TRUE(companionSend(harness_.a(), account, identifier,
                            ValueDictionary{{"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(payload)}})}}));

  ASSERT_TRUE(harness_.waitFor(harness_.b(), [&] { return !companionReceivedBy(*harness_.b().client).empty(); }))
      << harness_.logs();
  const std::vector<CompanionReceived> received = companionReceivedBy(*harness_.b().client);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front().payload, payload);
  ASSERT_TRUE(companionAcknowledge(harness_.b(), companionLocalAccountOf(harness_.b()), received.front()));

  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] {
    return !companionFinalCodes(*harness_.a().client, identifier).empty();
  })) << harness_.logs(100000);
  EXPECT_EQ(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0}) << harness_.logs();
}

// The paired-device dispatch's receive callbacks, each reached by what A's client sends, each
// ending in the client event of its kind at B.
TEST_F(TwoCompanionsSharedBeforeOTRTest, EachKindOfPayloadEndsInItsClientEvent) {
  const std::string accountA = companionLocalAccountOf(harness_.a());
  const std::string accountB = companionLocalAccountOf(harness_.b());
  ASSERT_FALSE(accountA.empty());
  ASSERT_FALSE(accountB.empty());
  struct Kind {
    const char* name;
    const char* sendKey;   // what the send parameters carry
    const char* selector;  // B's client event
    size_t bytesArgument;  // the event's argument that holds what was sent
  };
  const std::vector<Kind> kinds{
      {"raw data", "data", "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:", 0},
      {"encoded dictionary", "message", kCompanionReceivedSelector, 2},
      {"protocol buffer", "protobuf", "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:", 0},
  };
  // The bytes an event's argument carries: data itself, or a dictionary's "payload" or "data".
  const auto carriedBytes = [](const Value& carried) -> std::optional<hvx::Data> {
    if (carried.dataValue()) return *carried.dataValue();
    for (const char* key : {kCompanionPayloadKey, "data"}) {
      if (const Value* inner = carried.find(key); inner && inner->dataValue()) return *inner->dataValue();
    }
    return std::nullopt;
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const hvx::Data bytes = companionPayload(300, std::string("kind-") + kind.sendKey + "-" + StringGUID());
    Value content(bytes);
    if (std::string(kind.sendKey) == "message") content = Value(ValueDictionary{{kCompanionPayloadKey, Value(bytes)}});
    if (std::string(kind.sendKey) == "protobuf") {
      content = Value(ValueDictionary{{"data", Value(bytes)}, {"type", Value(int64_t{7})}, {"isResponse", Value(false)}});
    }
    ASSERT_TRUE(companionSend(harness_.a(), accountA, StringGUID(), ValueDictionary{{kind.sendKey, std::move(content)}}));
    EXPECT_TRUE(harness_.waitFor(harness_.b(), [&] {
      for (const Value::Array& arguments : harness_.b().client->named(kind.selector)) {
        if (arguments.size() > kind.bytesArgument && carriedBytes(arguments[kind.bytesArgument]) == bytes) return true;
      }
      return false;
    })) << harness_.logs();
  }

  // The application-level acknowledgement: B's client answers a message that asked for one, and
  // A's client hears it delivered under the message's identifier.
  const std::string identifier = StringGUID();
  const hvx::Data asked = companionPayload(300, "asks-for-an-answer-" + StringGUID());
  ValueDictionary asking{{"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(asked)}})}, {"wantsAppAck", Value(true)}};
  ASSERT_TRUE(companionSend(harness_.a(), accountA, identifier, std::move(asking)));
  std::optional<CompanionReceived> message;
  ASSERT_TRUE(harness_.waitFor(harness_.b(), [&] {
    for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
      if (received.payload == asked) message = received;
    }
    return message.has_value();
  })) << harness_.logs();
  EXPECT_TRUE(message->context.get<bool>(HVXMessageContextWantsAppAckKey).value_or(false)) << message->context.description();
  const std::string guid = message->context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey).value_or("");
  EXPECT_EQ(guid, identifier) << message->context.description();
  ASSERT_TRUE(harness_.b().client->call("sendAppAckWithGUID:toDestination:forAccountWithUniqueID:connectionType:",
                                        {Value(guid), Value(std::string(HVXDefaultPairedDevice)), Value(accountB),
                                         Value(message->context.get<int64_t>(HVXMessageContextConnectionTypeKey).value_or(0))}));
  constexpr const char* kDelivered = "messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:";
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] { return !harness_.a().client->named(kDelivered).empty(); }))
      << harness_.logs();
  const Value::Array delivered = harness_.a().client->named(kDelivered).front();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered[0].as<std::string>().value_or(""), identifier);
}

// Whether a file in B's incoming-files directory holds exactly `bytes`.
bool companionIncomingFileHolds(const CompanionHarness::Device& device, const hvx::Data& bytes) {
  const std::filesystem::path incoming = device.root / "Library" / "Halvix" / "IncomingFiles";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(incoming, error)) {
    if (entry.file_size(error) != bytes.size()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const hvx::Data stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stored == bytes) return true;
  }
  return false;
}

// A file sent as a resource lands byte for byte in B's incoming-files directory.
TEST_F(TwoCompanionsSharedBeforeOTRTest, ResourceArrivesWholeInTheIncomingFilesDirectory) {
  const std::string account = companionLocalAccountOf(harness_.a());
  ASSERT_FALSE(account.empty());
  const hvx::Data bytes = companionPayload(2 << 20, "resource-" + StringGUID());
  const std::filesystem::path file = harness_.a().scratch.path() / "resource.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string identifier = StringGUID();
  ASSERT_TRUE(companionSend(harness_.a(), account, identifier, ValueDictionary{{"resourcePath", Value(file.string())}}));
  const auto arrived = [&] { return companionIncomingFileHolds(harness_.b(), bytes); };
  ASSERT_TRUE(harness_.waitFor(harness_.b(), arrived)) << harness_.logs();
  // B's client hears the file's message and acknowledges it; A's client then hears its last update.
  ASSERT_TRUE(harness_.waitFor(harness_.b(), [&] { return !companionReceivedBy(*harness_.b().client).empty(); }))
      << harness_.logs();
  ASSERT_TRUE(companionAcknowledge(harness_.b(), companionLocalAccountOf(harness_.b()),
                                   companionReceivedBy(*harness_.b().client).front()));
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] {
    return !companionFinalCodes(*harness_.a().client, identifier).empty();
  })) << harness_.logs();
  EXPECT_EQ(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0});
}

// Faults from the simulator's admin interface while A sends: each message still arrives once,
// byte for byte, and A's client hears its last update 0.
TEST_F(TwoCompanionsBeforeOTRTest, MessagesArriveOnceThroughRadioFaults) {
  const std::string accountA = companionLocalAccountOf(harness_.a());
  const std::string accountB = companionLocalAccountOf(harness_.b());
  ASSERT_FALSE(accountA.empty());
  const std::string idA = harness_.a().bluetoothID;
  const std::string idB = harness_.b().bluetoothID;
  struct Fault {
    const char* name;
    std::function<bool()> inject;  // after the send was asked for
    const char* evidence;          // a line the fault leaves in B's log
  };
  hvx::test::RadioServerProcess& radio = harness_.radio();
  const std::vector<Fault> faults{
      {"bytes corrupted on the pipe",
       [&] { return radio.setFaults(idA, idB, ValueDictionary{{"corruptBytes", Value(int64_t{64})}, {"corruptMask", Value(int64_t{0x20})}}); },
       "com.vexlo.HVX.FluxarDataCorruption"},
      // The traffic moves to the UDP link over the veth pair until the classic link is back.
      {"the classic link disconnected", [&] { return radio.disconnect(idA, idB); }, "current link: InfraWiFi"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const size_t evidenceBefore = harness_.b().countLogged(fault.evidence);
    const std::string identifier = StringGUID();
    const hvx::Data payload = companionPayload(4096, "fault-" + StringGUID());
    ASSERT_TRUE(companionSend(harness_.a(), accountA, identifier,
                              ValueDictionary{{"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(payload)}})}}));
    ASSERT_TRUE(fault.inject());
    const auto copiesAtB = [&] {
      size_t copies = 0;
      for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) copies += received.payload == payload;
      return copies;
    };
    ASSERT_TRUE(harness_.waitFor(harness_.b(), [&] { return copiesAtB() > 0; })) << harness_.logs();
    for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
      if (received.payload == payload) {
        ASSERT_TRUE(companionAcknowledge(harness_.b(), accountB, received));
      }
    }
    ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] {
      return !companionFinalCodes(*harness_.a().client, identifier).empty();
    })) << harness_.logs();
    EXPECT_EQ(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0});
    EXPECT_EQ(copiesAtB(), 1u);
    EXPECT_GT(harness_.b().countLogged(fault.evidence), evidenceBefore) << harness_.logs();
    ASSERT_TRUE(radio.setFaults(idA, idB, ValueDictionary{}));
  }
}

// With the radio off and the veth end down nothing can carry A's message; once the classic
// radio is back it arrives once.
TEST_F(TwoCompanionsBeforeOTRTest, MessageWaitsForThePipeWhenNoLinkIsLeft) {
  const std::string accountA = companionLocalAccountOf(harness_.a());
  const std::string accountB = companionLocalAccountOf(harness_.b());
  ASSERT_FALSE(accountA.empty());
  const std::string wifi = harness_.a().wifiInterface;
  ASSERT_EQ(harness_.a().inside({"/usr/bin/env", "ip", "link", "set", wifi, "down"}).exitCode, 0);
  ASSERT_TRUE(harness_.radio().power(harness_.a().bluetoothID, "classic", false));
  const std::string identifier = StringGUID();
  const hvx::Data payload = companionPayload(2048, "no-link-" + StringGUID());
  ASSERT_TRUE(companionSend(harness_.a(), accountA, identifier,
                            ValueDictionary{{"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(payload)}})}}));
  // Stored and waiting: the persisted update, nothing at B.
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] {
    for (const Value::Array& arguments : harness_.a().client->named(kCompanionUpdateSelector)) {
      if (arguments.size() > 3 && arguments[0].as<std::string>() == identifier) return true;
    }
    return false;
  })) << harness_.logs();
  harness_.b().client->drain();
  EXPECT_TRUE(companionReceivedBy(*harness_.b().client).empty());
  ASSERT_TRUE(harness_.radio().power(harness_.a().bluetoothID, "classic", true));
  ASSERT_TRUE(harness_.waitFor(harness_.b(), [&] {
    for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
      if (received.payload == payload) return true;
    }
    return false;
  })) << harness_.logs();
  size_t copies = 0;
  for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
    if (received.payload != payload) continue;
    ++copies;
    ASSERT_TRUE(companionAcknowledge(harness_.b(), accountB, received));
  }
  EXPECT_EQ(copies, 1u);
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] {
    return !companionFinalCodes(*harness_.a().client, identifier).empty();
  })) << harness_.logs();
  EXPECT_EQ(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0});
}

// A file whose classic link is cut in mid-transfer goes on from where it was and arrives whole.
TEST_F(TwoCompanionsBeforeOTRTest, ResourceCutInMidTransferArrivesWhole) {
  const std::string account = companionLocalAccountOf(harness_.a());
  ASSERT_FALSE(account.empty());
  const std::string idA = harness_.a().bluetoothID;
  const std::string idB = harness_.b().bluetoothID;
  // Slow enough that the cut finds the file under way.
  ASSERT_TRUE(harness_.radio().setFaults(idA, idB, ValueDictionary{{"slow", Value(int64_t{256 * 1024})}}));
  const hvx::Data bytes = companionPayload(2 << 20, "cut-resource-" + StringGUID());
  const std::filesystem::path file = harness_.a().scratch.path() / "cut-resource.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(companionSend(harness_.a(), account, StringGUID(), ValueDictionary{{"resourcePath", Value(file.string())}}));
  ASSERT_TRUE(harness_.waitForLog(harness_.b(), "ResourceTransferMessage received - waiting for more")) << harness_.logs();
  ASSERT_TRUE(harness_.radio().disconnect(idA, idB));
  ASSERT_TRUE(harness_.radio().setFaults(idA, idB, ValueDictionary{}));
  EXPECT_TRUE(harness_.waitFor(harness_.b(), [&] { return companionIncomingFileHolds(harness_.b(), bytes); }))
      << harness_.logs();
}

}  // namespace
