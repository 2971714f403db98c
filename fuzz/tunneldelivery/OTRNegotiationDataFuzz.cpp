// Hands arbitrary negotiation packets, as the paired device's control channel could deliver
// them, to an OTR controller that holds a ready record ("hvxotr-200-2", negotiated with a second
// controller) and a negotiating one ("hvxotr-100-2", its start unanswered). Input: a list of
// packets, each a selector byte (low two bits: the ready token, the negotiating token, an unknown
// token, or a token read from the input), a 4-byte big-endian count, a 2-byte big-endian length
// and that many packet bytes. Afterwards the test engine passes the negotiation time-outs and
// the restart waits. Nothing a peer sends may crash the controller, and the ready record must
// stay usable unless a packet of its own token came. The ready record is negotiated once; each
// input gets new controllers over key storages holding just its stored key again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/tunneldelivery/fakes/InlineEncryptionController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/MainQueuePriorityQueues.h"
#include "tests/HVXAgent/tunneldelivery/fakes/OTRDeviceKeyStorage.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::tunneldelivery::HVXOTRController;
using hvx::tunneldelivery::HVXOTRNegotiationChannel;
using hvx::tunneldelivery::testing::MainQueuePriorityQueues;

constexpr const char* kOTRNegotiationFuzzReadyToken = "hvxotr-200-2";
constexpr const char* kOTRNegotiationFuzzNegotiatingToken = "hvxotr-100-2";
constexpr const char* kOTRNegotiationFuzzDevice = "paired-device";

class OTRNegotiationFuzzEncryption final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  void performBlockPriority(Block block, int64_t) override { platform::Queue::main().async(std::move(block)); }
  void performBlockWaitUntilDonePriority(Block block, bool, int64_t) override { block(); }
};

// Delivers to the other controller while `connected`; drops everything otherwise.
class OTRNegotiationFuzzChannel final : public HVXOTRNegotiationChannel {
 public:
  void sendOTRNegotiationMessage(const std::string& token, uint32_t count, const std::vector<uint8_t>& data) override {
    std::weak_ptr<HVXOTRController> weak = peer;
    if (!connected) return;
    platform::Queue::main().async([weak, token, count, data] {
      if (auto other = weak.lock()) {
        other->processNegotiationDataDeviceUniqueIDTokenNegotiationCount(data, kOTRNegotiationFuzzDevice, token, count);
      }
    });
  }
  void sendSuspendOTRNegotiationMessage(const std::string&) override {}
  std::weak_ptr<HVXOTRController> peer;
  bool connected = true;
};

struct OTRNegotiationFuzzSide : hvx::tunneldelivery::testing::OTRDeviceKeyStorage {
  explicit OTRNegotiationFuzzSide(const std::filesystem::path& directory) : OTRDeviceKeyStorage(directory) {
    identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    channel = std::make_shared<OTRNegotiationFuzzChannel>();
  }
  void makeController(const std::shared_ptr<CRNFullIdentity>& peerIdentity) {
    HVXOTRController::Environment environment;
    environment.keyStorage = storage;
    const std::vector<uint8_t> peerKey = CRNPublicIdentityCopyFromPrivate(peerIdentity, nullptr)->publicData();
    environment.pairedDevicePublicKeyForClass = [peerKey](uint32_t) -> std::optional<hvx::Data> { return peerKey; };
    environment.ownIdentityForClass = [own = identity](uint32_t) { return own; };
    environment.negotiationChannel = channel;
    controller = HVXOTRController::create(environment);
  }

  std::shared_ptr<CRNFullIdentity> identity;
  std::shared_ptr<OTRNegotiationFuzzChannel> channel;
  std::shared_ptr<HVXOTRController> controller;
};

uint32_t otrNegotiationFuzzReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// What stays from one input to the next: the engine, both devices' stores and identities (a
// credential store is slow to open) and the ready record's stored key, negotiated once (a
// negotiation per input cost most of the run).
struct OTRNegotiationFuzzWorld {
  OTRNegotiationFuzzWorld() : a(directory.path() / "a"), b(directory.path() / "b") {
    hvx::fuzz::quietenLog(hvx::LogLevel::Always);
    if (directory.path().empty() || !a.store || !b.store || !a.identity || !b.identity) abort();
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(std::make_shared<MainQueuePriorityQueues>());
    hvx::Instances::installForTesting<::HVXEncryptionController>(std::make_shared<OTRNegotiationFuzzEncryption>());
    a.makeController(b.identity);
    b.makeController(a.identity);
    a.channel->peer = b.controller;
    b.channel->peer = a.controller;
    a.controller->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(kOTRNegotiationFuzzDevice,
                                                                              kOTRNegotiationFuzzReadyToken, false, nullptr);
    engine.runReady();
    if (!a.controller->hasMessagableOTRSessionForToken(kOTRNegotiationFuzzReadyToken)) abort();
    std::optional<std::vector<uint8_t>> key = a.storage->sessionKeyForToken(kOTRNegotiationFuzzReadyToken);
    if (!key) abort();
    readyKey = *key;
    a.controller.reset();
    b.controller.reset();
    engine.runReady();
  }
  platform::TestEngine engine;
  // Memory-backed when the system has it: the key storage writes (and syncs) at every save.
  hvx::test::TemporaryDirectory directory{"hvx-otr-negotiation-fuzz", hvx::fuzz::fuzzFilesParent()};
  OTRNegotiationFuzzSide a;
  OTRNegotiationFuzzSide b;
  std::vector<uint8_t> readyKey;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed (the fuzzer exits from anywhere); its directory goes at exit.
  static OTRNegotiationFuzzWorld* world = [] {
    auto* made = new OTRNegotiationFuzzWorld();
    static std::filesystem::path directory = made->directory.path();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    });
    return made;
  }();
  platform::TestEngine& engine = world->engine;
  OTRNegotiationFuzzSide& a = world->a;
  OTRNegotiationFuzzSide& b = world->b;
  a.storage->removeSessionKeyForAllTokenFromMainQueue();
  b.storage->removeSessionKeyForAllTokenFromMainQueue();
  engine.runReady();
  a.storage->storeSessionKeyToken(world->readyKey, kOTRNegotiationFuzzReadyToken);
  a.makeController(b.identity);
  b.makeController(a.identity);
  a.channel->peer = b.controller;
  b.channel->peer = a.controller;
  if (!a.controller->hasMessagableOTRSessionForToken(kOTRNegotiationFuzzReadyToken)) abort();
  a.controller->setSessionReady(kOTRNegotiationFuzzReadyToken);
  // A's packets go nowhere: only the input speaks to it.
  a.channel->connected = false;
  a.controller->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(kOTRNegotiationFuzzDevice,
                                                                            kOTRNegotiationFuzzNegotiatingToken, false,
                                                                            nullptr);
  engine.runReady();
  if (!a.controller->isSessionNegotiating(kOTRNegotiationFuzzNegotiatingToken)) abort();

  bool readyTokenTouched = false;
  size_t offset = 0;
  while (offset + 7 <= size) {
    const uint8_t selector = data[offset];
    const uint32_t count = otrNegotiationFuzzReadU32(data + offset + 1);
    const size_t length = std::min<size_t>((size_t{data[offset + 5]} << 8) | data[offset + 6], size - offset - 7);
    offset += 7;
    const std::vector<uint8_t> packet(data + offset, data + offset + length);
    offset += length;
    std::string token;
    switch (selector & 3) {
      case 0:
        token = kOTRNegotiationFuzzReadyToken;
        break;
      case 1:
        token = kOTRNegotiationFuzzNegotiatingToken;
        break;
      case 2:
        token = "hvxotr-300-0-fuzz";
        break;
      default:
        token.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(packet.size(), 40)));
        break;
    }
    if (token == kOTRNegotiationFuzzReadyToken) readyTokenTouched = true;
    a.controller->processNegotiationDataDeviceUniqueIDTokenNegotiationCount(packet, kOTRNegotiationFuzzDevice, token,
                                                                            count);
    engine.runReady();
  }
  if (!readyTokenTouched && !a.controller->hasMessagableOTRSessionForToken(kOTRNegotiationFuzzReadyToken)) abort();
  // Time-outs and restart waits, bounded: their sends go nowhere.
  engine.advance(31.0);
  engine.advance(31.0);
  a.controller.reset();
  b.controller.reset();
  engine.runReady();
  return 0;
}
