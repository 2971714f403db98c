// The OTR controller and its key storage on real threads: sessions fetched, stored and dropped,
// records moved and the device locked and unlocked at once, as the encryption queues, the
// priority connections and the system monitor do.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/runtime/ProductionEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using OTRThreadsBytes = std::vector<uint8_t>;

// Rounds for each of the first three workers; the locking worker does a tenth of them, 15.
constexpr int kOTRThreadsRounds = 150;
// The first three workers step through this list from offsets 0, 1 and 2, so they begin on
// different tokens and, as they drift apart, meet on the same ones.
const std::vector<std::string> kOTRThreadsTokens = {"hvxotr-100-0", "hvxotr-200-1", "hvxotr-300-2",
                                                    "hvxotr-200-0-conn-a"};

class HVXOTRControllerThreads : public ::testing::Test {
 protected:
  // Builds the real storage and controller over a store in a temporary directory, then takes two
  // sessions through the handshake. The monitor and the store share one protection state, so
  // locking through the monitor is also seen by the store.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto protection = std::make_shared<platform::SettableProtectionState>();
    monitor_ = QLSystemMonitor::create({}, protection);
    store_ = platform::CredentialStore::open(dir_.path() / "state", protection);
    ASSERT_TRUE(store_);
    hvx::tunneldelivery::HVXOTRKeyStorage::Environment keys;
    keys.monitor = monitor_;
    // The lambda holds its own reference, so the store lives as long as the storage can ask for
    // it.
    keys.credentialStore = [s = store_] { return s; };
    keys.dataProtectionClassOfTopic = [](const std::string&) -> uint32_t { return 0; };
    storage_ = hvx::tunneldelivery::HVXOTRKeyStorage::create(keys);
    hvx::tunneldelivery::HVXOTRController::Environment environment;
    environment.keyStorage = storage_;
    controller_ = hvx::tunneldelivery::HVXOTRController::create(environment);

    auto a = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    auto b = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    mine_ = CRNFullIdentityCreateOTRSessionWithFlags(a, CRNPublicIdentityCopyFromPrivate(b, nullptr), 2, nullptr);
    theirs_ = CRNFullIdentityCreateOTRSessionWithFlags(b, CRNPublicIdentityCopyFromPrivate(a, nullptr), 2, nullptr);
    OTRThreadsBytes start, reply, confirm, done;
    ASSERT_EQ(CRNOTRSAppendStartPacket(mine_, start), 0);
    ASSERT_EQ(CRNOTRSProcessPacket(theirs_, start, reply), 0);
    ASSERT_EQ(CRNOTRSProcessPacket(mine_, reply, confirm), 0);
    ASSERT_EQ(CRNOTRSProcessPacket(theirs_, confirm, done), 0);
  }
  // The controller was given the storage, so it goes first; the shared instances are reset once
  // both references are dropped.
  void TearDown() override {
    controller_.reset();
    storage_.reset();
    hvx::Instances::resetForTesting();
  }

  // Declared first and so destroyed last, after the members that may still have work on its
  // queues.
  platform::ProductionEngine engine_;
  hvx::test::TemporaryDirectory dir_{"hvx-otr-threads"};
  std::shared_ptr<QLSystemMonitor> monitor_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<hvx::tunneldelivery::HVXOTRKeyStorage> storage_;
  std::shared_ptr<hvx::tunneldelivery::HVXOTRController> controller_;
  std::shared_ptr<CRNOTRSession> mine_, theirs_;
};

}  // namespace

TEST_F(HVXOTRControllerThreads, SessionsRecordsAndLockEventsAtOnce) {
  std::atomic<int> finished{0};
  std::atomic<int> protectedMessages{0};
  std::vector<std::thread> workers;
  // Sessions stored and used, as the negotiation and the encryption queues do.
  workers.emplace_back([&] {
    for (int i = 0; i < kOTRThreadsRounds; ++i) {
      const std::string& token = kOTRThreadsTokens[i % kOTRThreadsTokens.size()];
      controller_->serializeSessionToken(mine_, token);
      // Another worker may have removed the key or emptied the cache since the line above, so
      // finding no session here is allowed and the round is passed over.
      if (std::shared_ptr<HVXOTRSession> session = controller_->copySessionForToken(token)) {
        OTRThreadsBytes sealed;
        if (session->signAndProtect(OTRThreadsBytes{'x'}, sealed) == 0) ++protectedMessages;
      }
    }
    ++finished;
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kOTRThreadsRounds; ++i) {
      const std::string& token = kOTRThreadsTokens[(i + 1) % kOTRThreadsTokens.size()];
      (void)controller_->hasMessagableOTRSessionForToken(token);
      // Over 150 rounds this empties the cache 15 times and the next line removes a key 6 times,
      // so the first worker meets both cached and missing sessions.
      if (i % 10 == 0) controller_->removeAllCachedSessionsFromMainQueue();
      if (i % 25 == 0) storage_->removeSessionKeyForToken(token);
    }
    ++finished;
  });
  // Records moved, as the connections and the negotiation do.
  workers.emplace_back([&] {
    for (int i = 0; i < kOTRThreadsRounds; ++i) {
      const std::string& token = kOTRThreadsTokens[(i + 2) % kOTRThreadsTokens.size()];
      // The record is set up first because a start without a record does nothing; ready comes last
      // because it is refused during a negotiation.
      controller_->setupNewSessionInfoWithToken(token);
      controller_->setSessionNegotiationStart(token);
      controller_->setSessionNegotiationComplete(token);
      controller_->setSessionReady(token);
      if (i % 30 == 0) controller_->resetAllSessions();
    }
    ++finished;
  });
  // The device locked and unlocked: saves and loads on the main queue.
  workers.emplace_back([&] {
    for (int i = 0; i < kOTRThreadsRounds / 10; ++i) {
      monitor_->lock();
      monitor_->unlock();
      (void)storage_->isSessionStoreAvailableForDataProtectionClass(static_cast<uint32_t>(i % 3));
    }
    ++finished;
  });
  // This thread has to run the engine while the workers are busy, since blocks posted to the main
  // queue need it to make progress. Joining first would leave them waiting.
  const bool allFinished = engine_.runUntil([&] { return finished.load() == static_cast<int>(workers.size()); }, 60);
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(allFinished) << "a worker is stuck: a lock-order fault";
  // How many rounds find a session depends on the timing, so only a count above zero can be asked
  // for.
  EXPECT_GT(protectedMessages.load(), 0);

  // What was stored last still rebuilds a session the peer understands.
  controller_->serializeSessionToken(mine_, "hvxotr-200-1");
  controller_->removeAllCachedSessionsFromMainQueue();
  // Emptying the cache is posted to the main queue. This marker is posted behind it, so once the
  // flag is set the cache is empty and the next copy must rebuild from the stored key.
  std::atomic<bool> emptied{false};
  platform::Queue::main().async([&] { emptied = true; });
  ASSERT_TRUE(engine_.runUntil([&] { return emptied.load(); }, 10));
  std::shared_ptr<HVXOTRSession> rebuilt = controller_->copySessionForToken("hvxotr-200-1");
  ASSERT_TRUE(rebuilt);
  OTRThreadsBytes sealed, opened;
  ASSERT_EQ(rebuilt->signAndProtect(OTRThreadsBytes{'o', 'k'}, sealed), 0);
  // The peer took no part in the workers' traffic, so it opens this message although the messages
  // sealed before it never arrived.
  ASSERT_EQ(CRNOTRSVerifyAndExposeMessage(theirs_, sealed, opened), 0);
  EXPECT_EQ(opened, (OTRThreadsBytes{'o', 'k'}));
}
