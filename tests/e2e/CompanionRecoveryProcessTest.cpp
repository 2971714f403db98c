// Two paired companions (CompanionHarness.h) after something they depend on goes away abruptly:
// the classic radio of one switched off while the Wi-Fi between them stays, the radio simulator
// killed and started again, a sender killed in the middle of a file. Each time the pair carries
// messages again without a daemon restart (beyond the killed one), and nothing is left half-sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/crypto/Digest.h"
#include "platform/guid/StringGUID.h"
#include "platform/value/Value.h"
#include "tests/e2e/CompanionHarness.h"
#include "tests/e2e/CompanionMessages.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;
using hvx::e2e::CompanionHarness;
using namespace hvx::e2e::companion;

// Each case breaks its own pair, right after the pairing (before OTR is on).
class CompanionRecoveryTest : public hvx::e2e::TwoCompanionsTest {
 protected:
  CompanionRecoveryTest() : TwoCompanionsTest(CompanionHarness::Options{false}) {}

  // Reads the device's output and client events until `done` holds or `seconds` have passed;
  // whether it held.
  template <class Done>
  bool waitWithin(CompanionHarness::Device& device, double seconds, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool held = false;
    harness_.waitFor(device, [&] {
      held = done();
      return held || std::chrono::steady_clock::now() >= end;
    });
    return held;
  }

  // How many copies of `payload` B's client heard.
  size_t copiesAtB(const hvx::Data& payload) {
    size_t copies = 0;
    for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) copies += received.payload == payload;
    return copies;
  }

  // A sends `payload` as an urgent message; its identifier.
  std::string sendFromA(const hvx::Data& payload) {
    const std::string account = companionLocalAccountOf(harness_.a());
    EXPECT_FALSE(account.empty()) << "A has no Local account on " << hvx::e2e::kCompanionService;
    const std::string identifier = StringGUID();
    EXPECT_TRUE(companionSend(harness_.a(), account, identifier,
                              ValueDictionary{{"message", Value(ValueDictionary{{kCompanionPayloadKey, Value(payload)}})}}));
    return identifier;
  }

  // Both daemons learnt each other's Wi-Fi address over the classic link: the UDP link of each
  // has its destination.
  bool udpLinksKnowEachOther() {
    for (CompanionHarness::Device* device : {&harness_.a(), &harness_.b()}) {
      if (!harness_.waitForLog(*device, "received remote UDPLink interface address")) return false;
    }
    return true;
  }
};

// The incoming-files directory of a device and what is in it.
std::filesystem::path incomingFilesOf(const CompanionHarness::Device& device) {
  return device.root / "Library" / "Halvix" / "IncomingFiles";
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) files.push_back(entry.path());
  return files;
}

hvx::Data contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return hvx::Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

hvx::Data sha256Of(const hvx::Data& bytes) {
  auto digest = hvx::crypto::sha256(bytes);
  return digest ? *digest : hvx::Data();
}

// The descriptors of `pid` that lead into `directory`.
std::vector<std::string> descriptorsInto(pid_t pid, const std::filesystem::path& directory) {
  std::vector<std::string> found;
  std::error_code error;
  const std::string prefix = std::filesystem::weakly_canonical(directory, error).string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (!unreadable && target.string().rfind(prefix, 0) == 0) found.push_back(target.string());
  }
  return found;
}

// With the classic radio of A off and the veth pair still up, the UDP link that the pair set up
// over Bluetooth carries the next message at once.
TEST_F(CompanionRecoveryTest, MessageTakesTheWiFiLinkWhenTheClassicRadioGoesOff) {
  ASSERT_TRUE(udpLinksKnowEachOther()) << harness_.logs();
  constexpr const char* kToldGone = "sending UTunController didDisconnectForDevice (default)";
  const size_t toldGoneA = harness_.a().countLogged(kToldGone);
  const size_t toldGoneB = harness_.b().countLogged(kToldGone);
  ASSERT_TRUE(harness_.radio().power(harness_.a().bluetoothID, "classic", false));
  ASSERT_TRUE(harness_.waitForLog(harness_.a(), "to InfraWiFi[Connected]")) << harness_.logs();
  const hvx::Data payload = companionPayload(2048, "radio-off-" + StringGUID());
  const std::string identifier = sendFromA(payload);
  EXPECT_TRUE(waitWithin(harness_.b(), 10, [&] { return copiesAtB(payload) > 0; })) << harness_.logs(120);
  for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
    if (received.payload == payload) ASSERT_TRUE(companionAcknowledge(harness_.b(), companionLocalAccountOf(harness_.b()), received));
  }
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] { return !companionFinalCodes(*harness_.a().client, identifier).empty(); }))
      << harness_.logs();
  EXPECT_EQ(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0});
  EXPECT_EQ(copiesAtB(payload), 1u);
  // Neither tunnel was told its paired device went away.
  EXPECT_EQ(harness_.a().countLogged(kToldGone), toldGoneA) << harness_.logs(200);
  EXPECT_EQ(harness_.b().countLogged(kToldGone), toldGoneB) << harness_.logs(200);
}

// hvx-radiod killed and started again: both radio clients join it again on their own and the
// classic link comes back, with no daemon restart. A's Wi-Fi is down, so only the radio can
// carry the message.
TEST_F(CompanionRecoveryTest, PairLinksAgainOverTheRestartedRadio) {
  const pid_t pidA = harness_.a().daemon->process().pid();
  const pid_t pidB = harness_.b().daemon->process().pid();
  ASSERT_EQ(harness_.a().inside({"/usr/bin/env", "ip", "link", "set", harness_.a().wifiInterface, "down"}).exitCode, 0);
  const size_t joinedA = harness_.a().countLogged("joined the radio");
  const size_t joinedB = harness_.b().countLogged("joined the radio");
  const size_t wentAway = harness_.a().countLogged("went away");
  harness_.radio().kill9();
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] { return harness_.a().countLogged("went away") > wentAway; }))
      << harness_.logs();
  ASSERT_TRUE(harness_.radio().start()) << "hvx-radiod did not start again";
  // The clients have 10 s to find it; the message goes then, whether they did or not.
  waitWithin(harness_.a(), 10, [&] { return harness_.a().countLogged("joined the radio") > joinedA; });
  waitWithin(harness_.b(), 10, [&] { return harness_.b().countLogged("joined the radio") > joinedB; });
  const hvx::Data payload = companionPayload(2048, "radio-back-" + StringGUID());
  const std::string identifier = sendFromA(payload);
  EXPECT_TRUE(waitWithin(harness_.b(), 30, [&] { return copiesAtB(payload) > 0; })) << harness_.logs(120);
  for (const CompanionReceived& received : companionReceivedBy(*harness_.b().client)) {
    if (received.payload == payload) ASSERT_TRUE(companionAcknowledge(harness_.b(), companionLocalAccountOf(harness_.b()), received));
  }
  ASSERT_TRUE(harness_.waitFor(harness_.a(), [&] { return !companionFinalCodes(*harness_.a().client, identifier).empty(); }))
      << harness_.logs();
  EXPECT_EQ(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0});
  EXPECT_EQ(copiesAtB(payload), 1u);
  // The same daemons throughout.
  EXPECT_TRUE(harness_.a().daemon->ready());
  EXPECT_TRUE(harness_.b().daemon->ready());
  EXPECT_EQ(harness_.a().daemon->process().pid(), pidA);
  EXPECT_EQ(harness_.b().daemon->process().pid(), pidB);
}

// A killed while it sends a file and started again: the stored message goes again (B's client
// gets the whole file once) or A's client hears it ended; either way B keeps no partial file
// and no descriptor into its incoming files.
TEST_F(CompanionRecoveryTest, SenderKilledMidTransferLeavesNoHalfFileBehind) {
  const std::string account = companionLocalAccountOf(harness_.a());
  ASSERT_FALSE(account.empty());
  const std::string idA = harness_.a().bluetoothID;
  const std::string idB = harness_.b().bluetoothID;
  // Slow enough that the kill finds the file under way.
  ASSERT_TRUE(harness_.radio().setFaults(idA, idB, ValueDictionary{{"slow", Value(int64_t{512 * 1024})}}));
  const hvx::Data bytes = companionPayload(8 << 20, "killed-sender-" + StringGUID());
  const std::filesystem::path file = harness_.a().scratch.path() / "killed-sender.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const std::string identifier = StringGUID();
  ASSERT_TRUE(companionSend(harness_.a(), account, identifier, ValueDictionary{{"resourcePath", Value(file.string())}}));
  ASSERT_TRUE(harness_.waitForLog(harness_.b(), "ResourceTransferMessage received - waiting for more")) << harness_.logs();
  const std::filesystem::path incoming = incomingFilesOf(harness_.b());
  ASSERT_TRUE(waitWithin(harness_.b(), 10, [&] {
    for (const std::filesystem::path& partial : filesIn(incoming)) {
      std::error_code error;
      if (std::filesystem::file_size(partial, error) > (size_t{1} << 20)) return true;
    }
    return false;
  })) << "no partial file grew at B\n" << harness_.logs();
  harness_.kill(harness_.a());
  ASSERT_TRUE(harness_.radio().setFaults(idA, idB, ValueDictionary{}));
  ASSERT_TRUE(harness_.restart(harness_.a())) << harness_.error() << "\n" << harness_.logs();

  // The whole file at B's client, or a last update at A's.
  const auto fileAtB = [&] { return !companionReceivedBy(*harness_.b().client).empty(); };
  const auto endedAtA = [&] { return !companionFinalCodes(*harness_.a().client, identifier).empty(); };
  ASSERT_TRUE(waitWithin(harness_.b(), 120, [&] {
    harness_.a().client->drain();
    return fileAtB() || endedAtA();
  })) << harness_.logs(150);
  const pid_t pidB = harness_.b().daemon->process().pid();
  const hvx::Data expected = sha256Of(bytes);
  if (fileAtB()) {
    const std::vector<CompanionReceived> received = companionReceivedBy(*harness_.b().client);
    ASSERT_TRUE(companionAcknowledge(harness_.b(), companionLocalAccountOf(harness_.b()), received.front()));
    ASSERT_TRUE(harness_.waitFor(harness_.a(), endedAtA)) << harness_.logs();
    EXPECT_EQ(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0});
    harness_.b().client->drain();
    EXPECT_EQ(companionReceivedBy(*harness_.b().client).size(), 1u);
    // The one file in B's directory is the whole one.
    const std::vector<std::filesystem::path> files = filesIn(incoming);
    ASSERT_EQ(files.size(), 1u) << harness_.logs();
    EXPECT_EQ(sha256Of(contentsOf(files.front())), expected);
  } else {
    EXPECT_NE(companionFinalCodes(*harness_.a().client, identifier), std::vector<int64_t>{0});
  }
  // No partial file and no descriptor into the directory once A's first connection is gone (a
  // file its sender does not go on with is given up a minute after its socket went).
  EXPECT_TRUE(waitWithin(harness_.b(), 90, [&] {
    for (const std::filesystem::path& left : filesIn(incoming)) {
      if (sha256Of(contentsOf(left)) != expected) return false;
    }
    return descriptorsInto(pidB, incoming).empty();
  })) << "left at B: " << filesIn(incoming).size() << " files, " << descriptorsInto(pidB, incoming).size()
      << " descriptors\n" << harness_.logs(150);
}

}  // namespace
