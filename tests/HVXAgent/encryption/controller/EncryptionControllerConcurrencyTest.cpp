// The controller on real threads: the three queues encrypt asynchronous requests while foreign
// threads use the synchronous forms to the default paired device.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/ProductionEngine.h"
#include "tests/HVXAgent/encryption/schemes/SchemesFixture.h"

namespace hvx::schemes_test {
namespace {

using Controller = encryption::HVXEncryptionController;

// The fixture registers its fakes and real stores as the process-wide instances before the
// controller is built, so that whatever looks them up through Instances finds these. The peer's
// public key is stored in advance under the same token, URIs and service that the test's requests
// name. The engine is the first member, so it is destroyed last, after the objects whose work runs
// on its queues.
class EncryptionControllerConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    // The test seals the paired device's replies with this same identity, so a different public
    // half here would make them fail verification.
    otr->pairedIdentity = publicOf(paired);
    Instances::installForTesting<::HVXPeerIDManager>(std::make_shared<test::RecordingPeerIDManager>());
    Instances::installForTesting<::HVXVexloRegistrationKeyManager>(keys);
    Instances::installForTesting<::HVXOTRController>(otr);
    Instances::installForTesting<HVXMessageHashStore>(
        HVXMessageHashStore::open(platform::RootDirectory::state() / "message-hashes.db"));
    Instances::installForTesting<::HVXEncryptionHelpers>(Helpers::create());
    controller = Controller::create();
    Instances::installForTesting<::HVXEncryptionController>(controller);
    store = encryption::HVXPublicKeyStorage::create();
    Instances::installForTesting<::HVXPublicKeyStorage>(store);
    store->storePublicKeyForTokenForURIFromURIForService(publicDataOf(peer), bytes("token-B"), std::string(kPeer),
                                                         std::string(kMe), kMessaging);
  }
  // The fixture's own references go first, so that resetting the instances can release the last
  // ones.
  void TearDown() override {
    controller.reset();
    store.reset();
    Instances::resetForTesting();
  }

  platform::ProductionEngine engine;
  test::TemporaryRoot root_{"hvx-controller-threads"};
  std::shared_ptr<IdentityKeyManager> keys = std::make_shared<IdentityKeyManager>();
  std::shared_ptr<FakeOTRController> otr = std::make_shared<FakeOTRController>();
  FullIdentity peer = newIdentity();
  FullIdentity paired = newIdentity(CRNProtClass::C);
  std::shared_ptr<Controller> controller;
  std::shared_ptr<encryption::HVXPublicKeyStorage> store;
};

TEST_F(EncryptionControllerConcurrency, SynchronousFormsFromForeignThreadsWhileTheQueuesEncrypt) {
  constexpr int kPerQueue = 20;
  constexpr int kThreads = 2;
  constexpr int kRounds = 20;
  const Data payload(256, 0x61);
  int answered = 0;  // main queue only
  int failed = 0;
  for (int64_t priority : {100, 200, 300}) {
    for (int i = 0; i < kPerQueue; ++i) {
      // The completion holds references to the locals of the test, so the test has to wait for all
      // 3 * 20 = 60 answers before it returns.
      controller->encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
          payload, kMe, Value(), kPeer, bytes("token-B"), kMessaging, priority,
          [&](const std::optional<Data>&, int64_t, bool success, const std::optional<Data>&, int64_t) {
            ++answered;
            if (!success) ++failed;
          });
    }
  }
  std::atomic<int> roundTrips{0};
  std::atomic<int> threadsDone{0};
  const std::string device(HVXDeviceDefaultPairedDeviceUniqueID);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // In a given round the two threads use different priorities: in round 0 thread 0 takes 300
        // and thread 1 takes 100, and in round 1 they swap.
        const int64_t priority = (t + round) % 2 == 0 ? 300 : 100;
        int64_t type = 1;
        int64_t error = 0;
        std::optional<Data> sealed = controller->encryptMessageDataToTokenTypeDeviceIDPriorityError(
            payload, std::nullopt, &type, device, priority, &error);
        // A failed round is skipped rather than asserted on this thread; it leaves roundTrips
        // short of its total, which the last check reports.
        if (!sealed || error != 0) continue;
        // What the paired device answers, opened the same way.
        Data reply = seal(*sealed, paired, publicOf(keys->classC));
        std::optional<Data> opened = controller->decryptMessageDataFromTokenTypeDeviceIDPriorityError(
            reply, std::nullopt, 1, device, priority, &error);
        // The reply carries the sealed bytes themselves as its message, so opening it must give
        // back `sealed` and not the original payload.
        if (opened == sealed && error == 0) ++roundTrips;
      }
      ++threadsDone;
    });
  }
  // The wait comes before the joins because the main queue has to keep running to deliver the 60
  // answers. Each thread raises threadsDone as its last step, so the joins that follow have next
  // to nothing to wait for.
  ASSERT_TRUE(engine.runUntil([&] { return answered == 3 * kPerQueue && threadsDone == kThreads; }, 60));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(roundTrips.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace hvx::schemes_test
