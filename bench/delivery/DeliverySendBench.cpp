// One send through the delivery controller to 1 and to 50 devices of a peer, with identity
// encryption for each device, from the request until the started hvx-pushd has answered every
// chunk the send became (the controller's final completion): token selection from the peer-ID
// cache, one encryption per device, packing into chunks, the push delivery and the push
// connection. Against a raw connection to the same server writing the same chunks, encoded
// beforehand, and reading the server's results for them. Reported as a ratio.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "bench/support/BaselineRatioReporter.h"
#include "bench/support/PushFrameReplay.h"
#include "platform/crypto/Cryptone.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/PushMessageDelivery.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/push/PushIdentityStore.h"
#include "platform/push/PushServerAddress.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

constexpr const char* kMe = "mailto:me@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
constexpr const char* kMessaging = "com.vexlo.torvik";
constexpr const char* kPushPort = "com.vexlo.halvixd.vps";
constexpr int64_t kCommand = 100;
constexpr double kWait = 30;

class OwnIdentity final : public hvx::testing::StubKeyManager {
 public:
  FullIdentity copyCryptoneIdentity() override { return me; }
  FullIdentity me = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
};

// hvx-pushd, the device's push connection to it, the send path as halvixd installs it, and the
// peer-ID cache holding `kPeer`'s devices: tokens hvx-pushd registered, each with a public key.
struct World {
  platform::TestEngine engine;
  hvx::test::TemporaryRoot root{"hvx-bench-delivery-send"};
  // Its state in memory: both halves wait for the server's durable store of every chunk, and
  // the disk's flushes would drown what the daemon does.
  hvx::test::PushServerProcess server{HVX_PUSHD, {"--max-stored-per-token", "100000"}, "/dev/shm"};
  std::shared_ptr<VPSConnection> connection;
  std::shared_ptr<hvx::encryption::HVXPeerIDManager> peers;
  std::shared_ptr<hvx::delivery::HVXDeliveryController> controller;
  std::vector<hvx::Data> tokens;
  bool ready = false;

  World() {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);
    if (!root.ready() || !server.start()) return;
    const platform::PushServerAddress address{"127.0.0.1", server.pushPort()};
    connection = VPSConnection::create(
        [address](std::string* error) { return platform::startPushServerConnect(address, error); },
        address.description(), std::make_shared<platform::MemoryPushIdentityStore>(), platform::Queue::main());
    HVXPushHandler::sharedInstanceWithPortName(kPushPort)->useConnection(connection);
    connection->start();
    if (!engine.runUntil([this] { return connection->pushToken().has_value(); }, kWait)) return;

    PXMessageDelivery::setVPNSMessageDeliveryClass([] {
      return hvx::delivery::PushMessageDelivery::create(
          [] { return HVXPushHandler::sharedInstanceWithPortName(kPushPort)->connection(); });
    });
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeyManager>(std::make_shared<OwnIdentity>());
    peers = hvx::encryption::HVXPeerIDManager::create();
    hvx::Instances::installForTesting<::HVXPeerIDManager>(peers);
    hvx::Instances::installForTesting<::HVXPublicKeyStorage>(hvx::encryption::HVXPublicKeyStorage::create());
    hvx::Instances::installForTesting<::HVXEncryptionHelpers>(hvx::encryption::HVXEncryptionHelpers::create());
    hvx::Instances::installForTesting<::HVXEncryptionController>(hvx::encryption::HVXEncryptionController::create());
    controller = hvx::delivery::HVXDeliveryController::create();

    Value::Array devices;
    for (int i = 0; i < 50; ++i) {
      std::optional<hvx::Data> token = server.registerToken();
      if (!token) return;
      tokens.push_back(*token);
      std::vector<uint8_t> key;
      CRNPIAppendSerialization(
          CRNPublicIdentityCopyFromPrivate(CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr), nullptr), key,
          nullptr);
      devices.push_back(Value(ValueDictionary{
          {"push-token", Value(*token)},
          {"session-token", Value(hvx::Data(32, static_cast<uint8_t>(i)))},
          {"session-token-expires-seconds", Value(int64_t{86400})},
          {"session-token-refresh-seconds", Value(int64_t{43200})},
          {"client-data", Value(ValueDictionary{{std::string(HVXIdentityClientInfoNameString()), Value(hvx::Data(key))}})}}));
    }
    devices_ = std::move(devices);
    ready = true;
  }

  // The cache answers for kPeer with its first `count` devices.
  bool useDevices(size_t count) {
    Value::Array some(devices_.begin(), devices_.begin() + static_cast<std::ptrdiff_t>(count));
    peers->_setIdentityInfoForURIFromURIService(
        Value(ValueDictionary{{kPeer, Value(ValueDictionary{{"identities", Value(std::move(some))}})}}), kPeer, kMe,
        kMessaging);
    engine.runReady();
    return peers->hasPeerTokensForURIFromURIService(kPeer, kMe, kMessaging);
  }

  // One send through the controller, until its final completion; false when it failed.
  bool send(const hvx::Data& payload) {
    bool done = false;
    int64_t code = -1;
    controller
        ->sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
            ValueDictionary{{"c", kCommand}}, std::nullopt, payload, kMessaging, true, std::nullopt, false, false,
            false, false, 300, false, kMe, hvx::Data{1, 2, 3}, std::vector<std::string>{kPeer}, std::nullopt,
            std::string(kMessaging), std::nullopt, false, false, nullptr, nullptr,
            [&](const std::shared_ptr<::HVXDeliveryController>&, const std::optional<std::vector<std::string>>&,
                int64_t result, const std::optional<HVXError>&, bool lastCall) {
              if (!lastCall) return;
              done = true;
              code = result;
            });
    return engine.runUntil([&] { return done; }, kWait) && code == 0;
  }

 private:
  Value::Array devices_;
};

World* made = nullptr;

World& world() {
  if (!made) made = new World();  // lives for the run: the engine and the connection outlive main
  return *made;
}

// The kept World is never destroyed: its server is stopped by its pid here, and its state
// directory removed, so that a run leaves no server and no state behind.
void stopServer() {
  if (!made) return;
  const std::filesystem::path state = made->server.stateDirectory().parent_path();
  made->server.kill9();
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
}

hvx::Data payload() { return hvx::Data(200, 0x50); }

void Send(benchmark::State& state) {
  World& w = world();
  if (!w.ready || !w.useDevices(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("hvx-pushd or the peer-ID cache is not ready");
    return;
  }
  for (auto _ : state) {
    if (!w.send(payload())) {
      state.SkipWithError("a send failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Send_Baseline(benchmark::State& state) {
  World& w = world();
  if (!w.ready || !w.useDevices(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError("hvx-pushd or the peer-ID cache is not ready");
    return;
  }
  // The chunks of one send, as the server received them, written again on a raw connection.
  int64_t last = 0;
  hvx::bench::sendFramesSince(w.server, 0, &last);
  if (!w.send(payload())) {
    state.SkipWithError("the send to copy failed");
    return;
  }
  hvx::bench::RawPushReplay raw;
  std::string error;
  if (!raw.prepare(w.server.pushPort(), hvx::bench::sendFramesSince(w.server, last, &last), state.max_iterations,
                   &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!raw.sendNext()) {
      state.SkipWithError("the server did not answer the raw chunks");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Send_Baseline)->Arg(1)->Arg(50)->UseRealTime();
BENCHMARK(Send)->Arg(1)->Arg(50)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = hvx::bench::runWithBaselineRatios(argc, argv);
  stopServer();
  return status;
}
