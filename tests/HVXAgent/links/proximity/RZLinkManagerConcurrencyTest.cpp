// The proximity link manager on the production engine: an LE link sends through the manager on
// the transport thread while the main queue switches the radio's state and drops and remakes
// the radio client. The state and the client are read there without a lock: the state is
// atomic and the client is swapped atomically and held by each send, so no send sees a client
// freed under it (the sanitizer trees check it).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HVXAgent/links/proximity/HVXRZLinkManager.h"
#include "platform/radio/services/RadioServices.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TransportThread.h"

namespace {

const std::string kConcurrentRZPeer = "0A0B0C0D-0000-4000-8000-0000000000A1";
constexpr int kConcurrentRZSends = 3000;
constexpr int kConcurrentRZSwitches = 300;
constexpr double kConcurrentRZWait = 60;

// A proximity client that only counts what it is given; its state is what the test announces.
class ConcurrentCountingVelith final : public RZVelith {
 public:
  explicit ConcurrentCountingVelith(std::weak_ptr<RZVelithDelegate> delegate) : delegate_(std::move(delegate)) {}
  // Main queue: sets the state and tells the delegate, as the radio does.
  void announce(int64_t state) {
    state_.store(state);
    if (invalidated_.load()) return;
    if (const auto delegate = delegate_.lock()) delegate->velithDidUpdateState(*this);
  }
  void connected(const std::string& peer) {
    if (const auto delegate = delegate_.lock()) {
      delegate->velithDidConnectToPeerError(*this, *platform::RadioUUID::fromString(peer), std::nullopt);
    }
  }
  void invalidate() override { invalidated_.store(true); }
  int64_t state() const override { return state_.load(); }
  void connectToPeer(const std::optional<platform::RadioUUID>&) override {}
  void disconnectFromPeer(const std::optional<platform::RadioUUID>&) override {}
  void sendDataToPeer(const hvx::Data& data, const std::optional<platform::RadioUUID>&) override {
    bytes.fetch_add(data.size());
  }
  void startAdvertisingOfTypeWithData(int64_t, const hvx::Data&) override {}
  void stopAdvertisingOfType(int64_t) override {}
  void startScanningForTypeWithDataPeers(int64_t, const hvx::Data&,
                                         const std::optional<std::vector<platform::RadioUUID>>&) override {}
  void startScanningForTypeWithDataMaskPeers(int64_t, const hvx::Data&, const hvx::Data&,
                                             const std::optional<std::vector<platform::RadioUUID>>&) override {}
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(
      int64_t, const hvx::Data&, const std::optional<hvx::Data>&,
      const std::optional<std::vector<platform::RadioUUID>>&, bool, bool) override {}
  void stopScanningForType(int64_t) override {}

  std::atomic<size_t> bytes{0};

 private:
  std::weak_ptr<RZVelithDelegate> delegate_;
  std::atomic<int64_t> state_{RZVelithStateUnknown};
  std::atomic<bool> invalidated_{false};
};

class ConcurrentCountingRadio final : public platform::RadioServices {
 public:
  std::shared_ptr<RZVelith> makeVelith(std::weak_ptr<RZVelithDelegate> delegate, platform::Queue) override {
    auto velith = std::make_shared<ConcurrentCountingVelith>(std::move(delegate));
    std::lock_guard lock(mutex);
    made.push_back(velith);
    return velith;
  }
  std::shared_ptr<platform::BluetoothCentralService> makeCentralService(
      std::weak_ptr<platform::BluetoothCentralServiceDelegate> delegate, platform::Queue queue) override {
    return platform::makeUnsupportedCentralService(std::move(delegate), std::move(queue));
  }
  std::shared_ptr<platform::BluetoothPipeService> makePipeService(
      std::weak_ptr<platform::BluetoothPipeServiceDelegate> delegate, platform::Queue queue) override {
    return platform::makeUnsupportedPipeService(std::move(delegate), std::move(queue));
  }
  std::shared_ptr<ConcurrentCountingVelith> last() {
    std::lock_guard lock(mutex);
    return made.empty() ? nullptr : made.back();
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<ConcurrentCountingVelith>> made;
};

// Keeps the links it is given (main queue); the test starts them on the transport thread.
class ConcurrentLinkKeeper final : public HVXRZLinkManagerDelegate {
 public:
  void managerDidPowerStateChange(HVXRZLinkManager&, bool) override {}
  void managerLinkDidConnect(HVXRZLinkManager&, const std::shared_ptr<::HVXBTLELink>& link) override {
    links.push_back(link);
  }
  void managerLinkDidDisconnect(HVXRZLinkManager&, const std::shared_ptr<::HVXBTLELink>&) override {}
  std::vector<std::shared_ptr<::HVXBTLELink>> links;
};

}  // namespace

TEST(RZLinkManagerConcurrency, SendsOnTheTransportThreadWhileMainSwitchesStateAndDropsTheClient) {
  platform::ProductionEngine engine;
  auto radio = std::make_shared<ConcurrentCountingRadio>();
  auto manager = hvx::links::HVXRZLinkManager::create(radio);
  auto keeper = std::make_shared<ConcurrentLinkKeeper>();
  manager->setDelegate(keeper);
  ASSERT_TRUE(engine.runUntil([&] { return radio->last() != nullptr; }, kConcurrentRZWait));
  radio->last()->announce(RZVelithStatePoweredOn);
  radio->last()->connected(kConcurrentRZPeer);
  ASSERT_EQ(keeper->links.size(), 1u);
  const std::shared_ptr<::HVXBTLELink> link = keeper->links[0];
  auto* concrete = static_cast<hvx::links::HVXBTLELink*>(link.get());
  HVXTransportThreadAddSyncBlock([&](bool cancelled) {
    if (!cancelled) link->start();
  });

  // The transport thread: one send after another, each reopening the flow as the radio's
  // completion would.
  std::atomic<int> sends{0};
  std::atomic<int> answeredNotConnected{0};
  std::function<void()> sendNext;
  sendNext = [&] {
    HVXTransportThreadAddBlock([&](bool cancelled) {
      if (cancelled) return;
      HVXLinkPacketBuffer* packet = HVXLinkPacketBufferCreateWithStart(15);
      packet->data[0] = 0x85;
      packet->data[1] = static_cast<uint8_t>(sends.load());
      packet->length = 2;
      if (link->sendPacketBufferToDeviceUniqueIDCbuuid(packet, std::nullopt, std::nullopt) ==
          HVXLinkSendResultNotConnected) {
        ++answeredNotConnected;
      }
      concrete->spaceAvailableOnTransport(true);
      if (++sends < kConcurrentRZSends) sendNext();
    });
  };
  sendNext();

  // The main queue meanwhile: power off and on, and the client dropped and made again.
  std::atomic<int> switches{0};
  for (int i = 0; i < kConcurrentRZSwitches; ++i) {
    platform::Queue::main().async([&, i] {
      switch (i % 3) {
        case 0:
          if (const auto velith = radio->last()) velith->announce(RZVelithStatePoweredOff);
          break;
        case 1:
          manager->setDelegate({});
          manager->setDelegate(keeper);
          break;
        default:
          if (const auto velith = radio->last()) velith->announce(RZVelithStatePoweredOn);
          break;
      }
      ++switches;
    });
  }
  ASSERT_TRUE(engine.runUntil([&] { return sends.load() == kConcurrentRZSends && switches.load() == kConcurrentRZSwitches; },
                              kConcurrentRZWait));
  // Let the posted delegate changes finish before the manager goes.
  ASSERT_TRUE(engine.runUntil([&] { return radio->last() && manager->velith() != nullptr; }, kConcurrentRZWait));
  size_t carried = 0;
  {
    std::lock_guard lock(radio->mutex);
    for (const auto& velith : radio->made) carried += velith->bytes.load();
  }
  EXPECT_GT(radio->made.size(), 1u);
  EXPECT_EQ(carried / 4 + static_cast<size_t>(answeredNotConnected.load()), static_cast<size_t>(kConcurrentRZSends))
      << "every send went to a client (4 framed bytes) or was answered NotConnected";
}
