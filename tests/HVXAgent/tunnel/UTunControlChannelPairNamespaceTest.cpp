#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "HVXAgent/encryption/inert/InertEncryptionController.h"
#include "HVXAgent/entry/UTunOTRNegotiationAdapter.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXOpenSocketOptions.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/TestEngine.h"
#include "platform/runtime/TransportThread.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "tests/HVXAgent/pairing/fakes/QuietPairingManager.h"
#include "tests/HVXAgent/tunneldelivery/fakes/RecordingOTRController.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/wirelink/WireLinkManager.h"

namespace {

using hvx::test::NamespaceChildChecks;
using hvx::test::NamespaceChildResult;
using hvx::tunnel::UTunController;
using ControlPairClock = std::chrono::steady_clock;

constexpr auto kControlPairDeadline = std::chrono::seconds(6);

// One device: its controller on a TUN device, its wire end, and its record of the other device,
// whose control channel the controller opens by itself once the link is up.
struct ControlPairSide {
  std::shared_ptr<hvx::test::WireLinkManager> wire;
  std::shared_ptr<UTunController> controller;
  HVXDeviceConnectionInfo* record = nullptr;
  std::string peer;
  int wireFd = -1;

  // The far device's unique ID and this device's identity for replay hashes (defaults: made up, none).
  std::optional<std::string> peerUniqueID;
  std::shared_ptr<CRNFullIdentity> hashIdentity;

  std::string make(hvx::UniqueFd end, const std::string& peerCbuuid, bool protectedChannel) {
    peer = peerCbuuid;
    wireFd = end.get();
    wire = std::make_shared<hvx::test::WireLinkManager>(std::move(end), peer);
    wire->setRecordsSent(false);
    hvx::tunnel::UTunControllerDependencies dependencies;
    dependencies.interfaces =
        std::make_shared<platform::SystemVirtualInterfaceFactory>(platform::VirtualInterfaceBackend::tun);
    dependencies.makeLinkManager = wire->maker();
    dependencies.isInternalInstall = [] { return true; };
    if (hashIdentity) dependencies.controlChannelHashIdentity = [identity = hashIdentity] { return identity; };
    controller = UTunController::create(std::move(dependencies));
    if (!controller) return "no controller";
    // Bodies go as they are unless the test installs message protection.
    hvx::tunnel::UTunControllerSettings settings = controller->settings();
    settings.controlChannelEncryptionDisabled = !protectedChannel;
    controller->setSettingsForTesting(settings);
    record = controller
                 ->setupNewDeviceConnectionInfoForCbuuidDeviceUniqueIDDefaultPairedDeviceOptions(
                     peer, peerUniqueID.value_or("unique-" + peer), std::nullopt)
                 .get();
    return record && record->controlChannel ? "" : "no record with a control channel for " + peer;
  }

  bool heardHello() const { return record->controlChannelVersion == std::optional<std::string>("4"); }
};

struct ControlPairWorld {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{"hvx-utun-control-pair"};
  ControlPairSide a;
  ControlPairSide b;

  // Each side keeps a record of the other under `peerCbuuid` (default: "device-b" and "device-a").
  std::string make(bool protectedChannel = false, const std::optional<std::string>& peerCbuuid = std::nullopt) {
    engine.setTestBodyQueue(platform::transportQueue());  // the tunnel's queue
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    auto [endA, endB] = hvx::test::WireLinkManager::makeWire();
    if (!endA.valid()) return "no wire";
    std::string failure = a.make(std::move(endA), peerCbuuid.value_or("device-b"), protectedChannel);
    if (failure.empty()) failure = b.make(std::move(endB), peerCbuuid.value_or("device-a"), protectedChannel);
    return failure;
  }
  ~ControlPairWorld() {
    a.controller.reset();
    b.controller.reset();
    hvx::Instances::resetForTesting();
  }

  // Runs the transport thread until `done` or `within` (real time); the test engine's clock
  // follows the real one, so that retries fall due as they would.
  bool runUntil(const std::function<bool()>& done, ControlPairClock::duration within = kControlPairDeadline) {
    const auto deadline = ControlPairClock::now() + within;
    auto last = ControlPairClock::now();
    while (!done()) {
      const auto now = ControlPairClock::now();
      if (now > deadline) return false;
      engine.advance(std::chrono::duration<double>(now - last).count());
      last = now;
      engine.runReady();
      std::vector<pollfd> polls;
      for (const ControlPairSide* side : {&a, &b}) {
        polls.push_back({side->wireFd, POLLIN, 0});
        polls.push_back({side->record->watchedSocket, POLLIN, 0});
      }
      ::poll(polls.data(), polls.size(), 2);
    }
    return true;
  }

  bool bothHeardHello() {
    return runUntil([this] { return a.heardHello() && b.heardHello(); });
  }
  void forgetHellos() {
    a.record->controlChannelVersion.reset();
    b.record->controlChannelVersion.reset();
  }
};

// The pairing manager both controllers share in the test: the Hello updates it is given on main.
class ControlPairPairingManager final : public hvx::pairing::testing::QuietPairingManager {
 public:
  std::vector<uint64_t> updatedCapabilityFlags;
  std::optional<std::string> pairedDeviceUniqueID() const override { return std::nullopt; }
  std::set<std::string> allPairedUniqueIDs() const override { return {}; }
  bool isCurrentDevicePairedOrPairing() const override { return false; }
  std::optional<hvx::Data> pairedDevicePublicKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassAKey() const override { return std::nullopt; }
  std::optional<hvx::Data> pairedDevicePublicClassCKey() const override { return std::nullopt; }
  bool
  updatePairedDeviceBuildVersionProductVersionProductNamePairingProtocolVersionMinCompatibilityVersionMaxCompatibilityVersionServiceMinCompatibilityVersionCapabilityFlagsDeviceUniqueID(
      const std::string&, const std::string&, const std::string&, uint32_t, uint32_t, uint32_t, uint16_t,
      uint64_t capabilityFlags, const std::string&) override {
    updatedCapabilityFlags.push_back(capabilityFlags);
    return true;
  }
};

NamespaceChildResult inControlPairNamespace(const hvx::test::NamespaceChildBody& body) {
  hvx::test::PrivateNamespaceOptions options;
  options.needsTunDevice = true;
  return hvx::test::runInPrivateNetworkNamespace(body, options);
}

}  // namespace

// Each controller opens its channel when its link comes up; the two connections from port 1024 to
// port 1024 meet as one, and each end reads the other's Hello (neither is the default paired
// device, so no Hello reaches the pairing manager). A channel that fails on one end
// comes back: its new SYN makes the far end reset its old connection and answer the replayed SYN,
// so both Hellos cross again; a failure while the link is down restarts when it comes back up.
TEST(UTunControlChannelPairNamespaceTest, HellosCrossAndTheChannelComesBackAfterFailures) {
  NamespaceChildResult result = inControlPairNamespace([] {
    NamespaceChildChecks checks;
    auto pairing = std::make_shared<ControlPairPairingManager>();
    hvx::Instances::installForTesting<HVXPairingManager>(pairing);
    ControlPairWorld world;
    const std::string made = world.make();
    if (!checks.check(made.empty(), made)) return checks.failures();
    world.a.wire->reportConnected(true);
    world.b.wire->reportConnected(true);
    if (!checks.check(world.bothHeardHello(), "the first Hellos did not cross")) return checks.failures();
    checks.check(world.a.controller->controlChannelVersionForCbuuid("device-b") == std::optional<std::string>("4") &&
                     world.b.controller->controlChannelVersionForCbuuid("device-a") == std::optional<std::string>("4"),
                 "the version caches are not filled");
    checks.check(world.a.record->capabilityFlags == 255 && world.b.record->capabilityFlags == 255,
                 "capability flags: " + std::to_string(world.a.record->capabilityFlags) + "/" +
                     std::to_string(world.b.record->capabilityFlags));

    // A failed unprotection on a's end: reset-all, a new connection from a.
    world.forgetHellos();
    world.a.record->controlChannel->simulateDecryptionFailure();
    if (!checks.check(world.bothHeardHello(), "no Hellos after a's decryption failure")) return checks.failures();
    checks.check(!world.b.record->controlChannelCachedSYN, "b kept the replayed SYN");

    // The same from b's end.
    world.forgetHellos();
    world.b.record->controlChannel->simulateDecryptionFailure();
    if (!checks.check(world.bothHeardHello(), "no Hellos after b's decryption failure")) return checks.failures();

    // a's link goes down and its channel fails meanwhile: nothing until the link is back.
    world.a.wire->reportConnected(false);
    world.forgetHellos();
    world.a.record->controlChannel->simulateDecryptionFailure();
    world.runUntil([] { return false; }, std::chrono::milliseconds(300));
    checks.check(!world.a.heardHello() && !world.b.heardHello(), "a Hello crossed while a's link was down");
    world.a.wire->reportConnected(true);
    checks.check(world.bothHeardHello(), "no Hellos after a's link came back");
    world.runUntil([] { return false; }, std::chrono::milliseconds(100));
    checks.check(pairing->updatedCapabilityFlags.empty(), "a Hello of a device other than the default paired one reached pairing");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

namespace {

// One client's open through its controller: the completion's values once it has run.
struct ControlPairOpen {
  bool completed = false;
  int socket = -1;
  std::optional<std::string> version;
  uint64_t flags = 0;
  std::optional<HVXUTunController::UUIDBytes> instanceID;
  uint16_t serviceMin = 0;
  std::optional<HVXError> error;

  HVXUTunController::OpenSocketCompletion completion() {
    return [this](const std::optional<std::string>& v, uint64_t f, const std::optional<HVXUTunController::UUIDBytes>& id, uint16_t min,
                  int sd, const std::optional<HVXError>& e) {
      completed = true;
      socket = sd;
      version = v;
      flags = f;
      instanceID = id;
      serviceMin = min;
      error = e;
    };
  }
};

constexpr const char* kControlPairStream = "stream-marker-7f3a";

hvx::ValueDictionary controlPairOpenOptions(bool udp = false) {
  hvx::ValueDictionary options;
  options.set("account", hvx::Value(std::string("acct")));
  options.set("service", hvx::Value(std::string("com.example.pair-open")));
  options.set(std::string(HVXOpenSocketOptionStreamNameKey), hvx::Value(std::string(kControlPairStream)));
  if (udp) options.set("protocol", hvx::Value(std::string("udp")));
  return options;
}

// Message protection between the two ends for the test: each byte XORed with 0x5A behind a marker
// byte, so that nothing of a body shows on the wire as it was.
class ControlPairProtection final : public hvx::encryption::InertEncryptionController {
 public:
  std::optional<hvx::Data> encryptMessageDataToTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                              const std::optional<hvx::Data>&,
                                                                              int64_t* type,
                                                                              const std::optional<std::string>&,
                                                                              int64_t, int64_t* error) override {
    return apply(data, *type, true, error);
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenTypeDeviceIDPriorityError(const hvx::Data& data,
                                                                                const std::optional<hvx::Data>&,
                                                                                int64_t type,
                                                                                const std::optional<std::string>&,
                                                                                int64_t, int64_t* error) override {
    return apply(data, type, false, error);
  }

 private:
  static std::optional<hvx::Data> apply(const hvx::Data& data, int64_t type, bool seal, int64_t* error) {
    if (type == 2) return data;
    if (data.empty() || (!seal && data[0] != 0xA5)) {
      *error = 7;
      return std::nullopt;
    }
    hvx::Data out;
    if (seal) out.push_back(0xA5);
    for (size_t i = seal ? 0 : 1; i < data.size(); ++i) out.push_back(static_cast<uint8_t>(data[i] ^ 0x5A));
    return out;
  }
};

bool controlPairWireShows(const ControlPairSide& side, const std::string& text) {
  for (const auto& packet : side.wire->sent()) {
    if (std::search(packet.bytes.begin(), packet.bytes.end(), text.begin(), text.end()) != packet.bytes.end()) {
      return true;
    }
  }
  return false;
}

// Sends `bytes` bytes of a pattern on `from` and reads them on `to`, pumping the world.
bool controlPairCarries(ControlPairWorld& world, int from, int to, size_t bytes, uint8_t seed) {
  size_t sent = 0;
  size_t received = 0;
  bool same = true;
  const bool done = world.runUntil([&] {
    uint8_t chunk[8192];
    while (sent < bytes) {
      const size_t n = std::min(sizeof chunk, bytes - sent);
      for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((sent + i) * 7 + seed);
      const ssize_t w = ::send(from, chunk, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    for (ssize_t r; (r = ::recv(to, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
      for (ssize_t i = 0; i < r; ++i) same &= chunk[i] == static_cast<uint8_t>((received + i) * 7 + seed);
      received += static_cast<size_t>(r);
    }
    return received >= bytes;
  });
  return done && same && received == bytes;
}


struct ControlPairOpenCase {
  const char* name;
  bool protectedChannel;  // message protection installed: the flows are encrypted
  bool udp;
};

void PrintTo(const ControlPairOpenCase& c, std::ostream* os) { *os << c.name; }

class UTunControlChannelPairOpens : public ::testing::TestWithParam<ControlPairOpenCase> {};

// Datagrams of growing size each way, each checked; true when all arrived as sent.
bool controlPairDatagramsCross(ControlPairWorld& world, int a, int b) {
  constexpr int kCount = 40;
  int gotA = 0;
  int gotB = 0;
  bool same = true;
  for (int i = 0; i < kCount; ++i) {
    std::vector<uint8_t> datagram(1 + i * 30, static_cast<uint8_t>(i));
    ::send(a, datagram.data(), datagram.size(), MSG_DONTWAIT);
    datagram.assign(datagram.size(), static_cast<uint8_t>(0x80 + i));
    ::send(b, datagram.data(), datagram.size(), MSG_DONTWAIT);
  }
  auto drain = [&same](int fd, int& got, uint8_t base) {
    uint8_t buffer[2048];
    for (ssize_t r; (r = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      same &= r == 1 + got * 30 && buffer[0] == static_cast<uint8_t>(base + got) &&
              buffer[r - 1] == static_cast<uint8_t>(base + got);
      ++got;
    }
  };
  world.runUntil([&] {
    drain(a, gotA, 0x80);
    drain(b, gotB, 0);
    return gotA == kCount && gotB == kCount;
  });
  return same && gotA == kCount && gotB == kCount;
}

}  // namespace

// A client on each end opens the same stream at once: the two set-ups cross, one end takes the
// other's ports, both sockets connect to each other and carry data both ways; each completion
// names the peer's control-channel version, flags, instance and service minimum; both ends then
// compress what they send. Over a protected channel the flows are encrypted and nothing of the
// set-up (its stream name, its key halves) shows on the wire.
TEST_P(UTunControlChannelPairOpens, CrossingOpensConnectOnceAndCarryData) {
  const ControlPairOpenCase config = GetParam();
  NamespaceChildResult result = inControlPairNamespace([config] {
    NamespaceChildChecks checks;
    ControlPairWorld world;
    auto protection = std::make_shared<ControlPairProtection>();
    if (config.protectedChannel) hvx::Instances::installForTesting<HVXEncryptionController>(protection);
    const std::string made = world.make(config.protectedChannel);
    if (!checks.check(made.empty(), made)) return checks.failures();
    world.a.wire->setRecordsSent(config.protectedChannel);
    world.b.wire->setRecordsSent(config.protectedChannel);
    world.a.wire->reportConnected(true);
    world.b.wire->reportConnected(true);
    if (!checks.check(world.bothHeardHello(), "the Hellos did not cross")) return checks.failures();

    ControlPairOpen openA;
    ControlPairOpen openB;
    world.a.controller->setupDataConnectionWithDeviceConnectionInfoOptions(
        *world.a.record, controlPairOpenOptions(config.udp), platform::Queue::main(), openA.completion());
    world.b.controller->setupDataConnectionWithDeviceConnectionInfoOptions(
        *world.b.record, controlPairOpenOptions(config.udp), platform::Queue::main(), openB.completion());
    world.runUntil([&] { return openA.completed && openB.completed; });
    if (!checks.check(openA.completed && openB.completed, "the opens did not complete")) return checks.failures();
    checks.check(!openA.error && !openB.error && openA.socket >= 0 && openB.socket >= 0,
                 "an open failed: " + (openA.error ? openA.error->description() : std::string("-")) + " / " +
                     (openB.error ? openB.error->description() : std::string("-")));
    for (const ControlPairOpen* open : {&openA, &openB}) {
      checks.check(open->version == std::optional<std::string>("4") && open->flags == 255 && open->serviceMin == 3 &&
                       open->instanceID.has_value(),
                   "a completion lacks the peer's Hello values");
    }
    if (!checks.failures().empty()) return checks.failures();
    if (config.udp) {
      checks.check(controlPairDatagramsCross(world, openA.socket, openB.socket), "the datagrams did not all cross");
    } else {
      checks.check(controlPairCarries(world, openA.socket, openB.socket, 1u << 20, 1), "a to b did not arrive whole");
      checks.check(controlPairCarries(world, openB.socket, openA.socket, 1u << 20, 2), "b to a did not arrive whole");
    }

    const auto id = HVXGenericConnectionID::idWithAccountServiceName("acct", "com.example.pair-open", kControlPairStream);
    auto flowA = UTunController::connectionForID(*world.a.record, *id);
    auto flowB = UTunController::connectionForID(*world.b.record, *id);
    checks.check(flowA && flowB && flowA->compressionInfo().state == 2 && flowB->compressionInfo().state == 2,
                 "the flows do not compress");
    checks.check(flowA && flowB && flowA->encryptionEnabled == config.protectedChannel &&
                     flowB->encryptionEnabled == config.protectedChannel,
                 "the flows' encryption is not as the channel's protection says");
    if (config.protectedChannel) {
      checks.check(!controlPairWireShows(world.a, kControlPairStream) && !controlPairWireShows(world.b, kControlPairStream),
                   "the set-up crossed the wire in the clear");
    }
    ::close(openA.socket);
    ::close(openB.socket);
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}

INSTANTIATE_TEST_SUITE_P(Configurations, UTunControlChannelPairOpens,
                         ::testing::Values(ControlPairOpenCase{"PlainTCP", false, false},
                                           ControlPairOpenCase{"EncryptedTCP", true, false},
                                           ControlPairOpenCase{"PlainUDP", false, true},
                                           ControlPairOpenCase{"EncryptedUDP", true, true}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

namespace {

// The OTR controller both controllers share: the negotiation data each channel delivers.
using ControlPairOTRController = hvx::tunneldelivery::testing::RecordingOTRController;

std::string controlPairNegotiationsText(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& negotiations) {
  std::string text;
  for (const auto& [token, bytes] : negotiations) text += "[" + token + ": " + std::string(bytes.begin(), bytes.end()) + "]";
  return text;
}

bool controlPairEncrypting(const ControlPairSide& side) {
  return side.record->controlChannel && side.record->controlChannel->isDefaultPairedDeviceEncrypting;
}

}  // namespace

// Both ends keep the other as the default paired device. Their Hellos reach the pairing manager
// on main; once each end has the pairing identities, their EncryptControlChannel messages meet,
// both channels switch to message protection and come back: the Hellos cross again, and
// negotiation data sent each way is delivered while its bytes never show on the wire.
TEST(UTunControlChannelPairNamespaceTest, EncryptControlChannelSwitchesBothEndsToProtection) {
  NamespaceChildResult result = inControlPairNamespace([] {
    NamespaceChildChecks checks;
    auto pairing = std::make_shared<ControlPairPairingManager>();
    auto otr = std::make_shared<ControlPairOTRController>();
    hvx::Instances::installForTesting<HVXPairingManager>(pairing);
    hvx::Instances::installForTesting<HVXOTRController>(otr);
    hvx::Instances::installForTesting<HVXUTunOTRNegotiation>(std::make_shared<hvx::entry::UTunOTRNegotiationAdapter>());
    // Priority messages leave through the encryption controller (type 2) until protection is on.
    hvx::Instances::installForTesting<HVXEncryptionController>(std::make_shared<ControlPairProtection>());
    CRNError error;
    const std::shared_ptr<CRNFullIdentity> identityA = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
    const std::shared_ptr<CRNFullIdentity> identityB = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
    if (!checks.check(identityA && identityB, "no identities")) return checks.failures();

    ControlPairWorld world;
    for (ControlPairSide* side : {&world.a, &world.b}) side->peerUniqueID = std::string(HVXDeviceDefaultPairedDeviceUniqueID);
    world.a.hashIdentity = identityA;
    world.b.hashIdentity = identityB;
    const std::string made = world.make(true, std::string(kHVXDefaultPairedDeviceID));
    if (!checks.check(made.empty(), made)) return checks.failures();
    world.a.wire->setRecordsSent(true);
    world.b.wire->setRecordsSent(true);
    world.a.wire->reportConnected(true);
    world.b.wire->reportConnected(true);
    if (!checks.check(world.bothHeardHello(), "the plain Hellos did not cross")) return checks.failures();
    world.runUntil([&] { return pairing->updatedCapabilityFlags.size() >= 2; });
    checks.check(pairing->updatedCapabilityFlags == std::vector<uint64_t>{255, 255},
                 "the pairing manager had " + std::to_string(pairing->updatedCapabilityFlags.size()) + " Hello updates");

    // a learns of the pairing first, b after it: b's answer tells a it knows, and both switch.
    world.forgetHellos();
    const auto pair = [](ControlPairSide& side, const std::shared_ptr<CRNFullIdentity>& local,
                         const std::shared_ptr<CRNFullIdentity>& remote) {
      CRNError copyError;
      hvx::tunnel::UTunDefaultPairedDeviceOptions options{local, CRNPublicIdentityCopyFromPrivate(remote, &copyError)};
      std::weak_ptr<UTunController> weak = side.controller;
      HVXTransportThreadAddBlock([weak, options](bool cancelled) {
        if (auto controller = cancelled ? nullptr : weak.lock()) controller->applyDefaultPairedDeviceOptions(options);
      });
    };
    pair(world.a, identityA, identityB);
    world.runUntil([] { return false; }, std::chrono::milliseconds(200));
    checks.check(!controlPairEncrypting(world.a) && !controlPairEncrypting(world.b),
                 "a channel encrypts before both ends are paired");
    pair(world.b, identityB, identityA);
    const bool switched = world.runUntil([&] {
      return controlPairEncrypting(world.a) && controlPairEncrypting(world.b) && world.a.heardHello() &&
             world.b.heardHello();
    });
    if (!checks.check(switched, "the channels did not both switch to protection and cross Hellos again")) {
      return checks.failures();
    }

    const std::string marker = "otr-marker-5c1d";
    const hvx::Data data(marker.begin(), marker.end());
    world.a.wire->clearSent();
    world.b.wire->clearSent();
    world.a.controller->sendOTRNegotiationMessageNegotiationCountNegotiationData("token-a", 1, data);
    world.b.controller->sendOTRNegotiationMessageNegotiationCountNegotiationData("token-b", 1, data);
    world.runUntil([&] { return otr->negotiations.size() >= 2; });
    std::set<std::string> tokens;
    for (const auto& [token, bytes] : otr->negotiations) {
      if (bytes == data) tokens.insert(token);
    }
    checks.check(tokens == std::set<std::string>{"token-a", "token-b"},
                 "negotiation data delivered: " + controlPairNegotiationsText(otr->negotiations));
    checks.check(!world.a.wire->sent().empty() && !world.b.wire->sent().empty(), "nothing was sent on the wire");
    checks.check(!controlPairWireShows(world.a, marker) && !controlPairWireShows(world.b, marker),
                 "a protected body crossed the wire in the clear");
    return checks.failures();
  });
  EXPECT_TRUE(result.passed()) << result.failure;
}
