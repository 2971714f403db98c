#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/tunneldelivery/fakes/InlineEncryptionController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietOTRKeyStorage.h"

namespace {

using hvx::tunneldelivery::HVXCryptoneOTRSession;
using hvx::tunneldelivery::HVXOTRController;
using hvx::tunneldelivery::HVXOTRSessionInfo;
using OTRControllerBytes = std::vector<uint8_t>;

// The daemon's priority queues as far as the controller uses them: it records which queue each
// posted task went to; the test runs them.
class OTRControllerRecordingQueues final : public ::HVXDaemonPriorityQueueController {
 public:
  // Both lookups answer the main queue; work posted there directly is run by the engine and does
  // not show up in runAll.
  platform::Queue queueForPriority(int64_t) const override { return platform::Queue::main(); }
  platform::Queue _queueForImplicitPriority(int64_t) const override { return platform::Queue::main(); }
  void performBlockWithImplicitPriority(Block block, int32_t priority) const override { record(priority, std::move(block)); }
  // Calls without a priority argument are recorded under fixed numbers: 100, 200 and 300 here and
  // below, 0 for the main queue. Tokens carry the same numbers, so a test can compare a task's
  // queue with its token.
  void performBlockSyncPriority(Block block) const override { record(100, std::move(block)); }
  void performBlockDefaultPriority(Block block) const override { record(200, std::move(block)); }
  void performBlockUrgentPriority(Block block) const override { record(300, std::move(block)); }
  void performBlockMainQueue(Block block) const override { record(0, std::move(block)); }
  void performBlockWithPriorityPriority(Block block, int32_t priority) const override { record(priority, std::move(block)); }
  // Runs at once, as the caller counts on the work being done at the return, and leaves no entry
  // for runAll.
  void performBlockSYNCHRONOUSLYWithPriorityPriority(Block block, int32_t) const override { block(); }
  void assertRunningWithPriority(int64_t) const override {}
  void assertRunningOnMain() const override {}

  // Runs every recorded task; answers the queue of each, in order.
  std::vector<int32_t> runAll() {
    // The tasks are taken out before any runs: one that posts again adds to the emptied member,
    // not to the vector being walked, and waits for the next runAll.
    std::vector<std::pair<int32_t, Block>> tasks = std::move(tasks_);
    tasks_.clear();
    std::vector<int32_t> queues;
    for (auto& [priority, block] : tasks) {
      queues.push_back(priority);
      block();
    }
    return queues;
  }

 private:
  // The interface's perform methods are const, so recording has to be const too and the list below
  // mutable.
  void record(int32_t priority, Block block) const { tasks_.emplace_back(priority, std::move(block)); }
  mutable std::vector<std::pair<int32_t, Block>> tasks_;
};

// The encryption queues as far as the controller uses them: waits run inline, asynchronous work
// waits until the test runs it; each records the priority it was given.
class OTRControllerRecordingEncryptionQueues final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  // Nothing runs here, so a test can check that a change has not happened yet before it calls
  // runPending.
  void performBlockPriority(Block block, int64_t priority) override {
    asyncPriorities.push_back(priority);
    pending.push_back(std::move(block));
  }
  void performBlockWaitUntilDonePriority(Block block, bool waitUntilDone, int64_t priority) override {
    // The sign keeps the wait flag: 300 waited for is noted as 300, the same call without waiting
    // as -300. An expected positive number thus checks both the queue and the waiting.
    waitedPriorities.push_back(waitUntilDone ? priority : -priority);
    block();
  }
  void runPending() {
    // Taken out first, so a block that posts another one leaves it for the next call.
    std::vector<Block> blocks = std::move(pending);
    pending.clear();
    for (Block& block : blocks) block();
  }

  std::vector<int64_t> asyncPriorities, waitedPriorities;
  std::vector<Block> pending;
};

// Session keys in memory.
class OTRControllerMemoryKeys final : public hvx::tunneldelivery::testing::QuietOTRKeyStorage {
 public:
  std::optional<std::vector<uint8_t>> sessionKeyForToken(const std::string& token) override {
    auto found = keys.find(token);
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
  // A second key for the same token replaces the first.
  void storeSessionKeyToken(const std::vector<uint8_t>& key, const std::string& token) override { keys[token] = key; }
  void removeSessionKeyForToken(const std::string& token) override { keys.erase(token); }
  // Public so that tests can plant a key or check that the controller has removed one.
  std::map<std::string, std::vector<uint8_t>> keys;
};

// Two devices' class-D sessions taken through the handshake to ready.
struct OTRControllerReadyPair {
  std::shared_ptr<CRNOTRSession> mine, theirs;
  // The four packets depend on each other and must go back and forth in this order. Failures are
  // noted with EXPECT, because gtest's ASSERT macros cannot be used in a constructor.
  OTRControllerReadyPair() {
    auto a = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    auto b = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    mine = CRNFullIdentityCreateOTRSessionWithFlags(a, CRNPublicIdentityCopyFromPrivate(b, nullptr), 2, nullptr);
    theirs = CRNFullIdentityCreateOTRSessionWithFlags(b, CRNPublicIdentityCopyFromPrivate(a, nullptr), 2, nullptr);
    OTRControllerBytes start, reply, confirm, done;
    EXPECT_EQ(CRNOTRSAppendStartPacket(mine, start), 0);
    EXPECT_EQ(CRNOTRSProcessPacket(theirs, start, reply), 0);
    EXPECT_EQ(CRNOTRSProcessPacket(mine, reply, confirm), 0);
    EXPECT_EQ(CRNOTRSProcessPacket(theirs, confirm, done), 0);
  }
};

class HVXOTRControllerOnEngine : public ::testing::Test {
 protected:
  // The queues are installed before the controller is created, so it finds them whenever it asks.
  // No encryption controller is installed here; the test that needs one adds it.
  void SetUp() override {
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(queues_);
    HVXOTRController::Environment environment;
    environment.keyStorage = keys_;
    // Reads the map at each call, so a test can add, spoil or erase a key after SetUp. It captures
    // the fixture, which outlives the controller reset in TearDown.
    environment.pairedDevicePublicKeyForClass = [this](uint32_t c) -> std::optional<hvx::Data> {
      auto found = pairedKeys_.find(c);
      if (found == pairedKeys_.end()) return std::nullopt;
      return found->second;
    };
    controller_ = HVXOTRController::create(environment);
  }
  void TearDown() override {
    controller_.reset();
    hvx::Instances::resetForTesting();
  }

  // Registers a completion and a time-out callback under `key` that note what they were called
  // with.
  void listen(const HVXOTRSessionBlockKey& key, const std::string& name) {
    // Both kinds go under the same key, and the noted text tells them apart: listening as p200
    // gives "p200 done hvxotr-200-0" or "p200 timeout hvxotr-200-0".
    controller_->addOTRSessionBlockSessionBlockKey(
        kHVXOTRSessionBlockCompletion, [this, name](const std::string& token) { heard_.push_back(name + " done " + token); },
        key);
    controller_->addOTRSessionBlockSessionBlockKey(
        kHVXOTRSessionBlockTimeout, [this, name](const std::string& token) { heard_.push_back(name + " timeout " + token); },
        key);
  }

  platform::TestEngine engine_;
  std::shared_ptr<OTRControllerRecordingQueues> queues_ = std::make_shared<OTRControllerRecordingQueues>();
  std::shared_ptr<OTRControllerMemoryKeys> keys_ = std::make_shared<OTRControllerMemoryKeys>();
  std::map<uint32_t, hvx::Data> pairedKeys_;
  std::shared_ptr<HVXOTRController> controller_;
  std::vector<std::string> heard_;
};

}  // namespace

TEST_F(HVXOTRControllerOnEngine, NegotiationStartNumbersEachRunAndIgnoresARunningOne) {
  const std::string token = "hvxotr-200-0";
  controller_->setSessionNegotiationStart(token);
  EXPECT_EQ(controller_->sessionNegotiationCount(token), 0u) << "no record, nothing starts";

  controller_->setupNewSessionInfoWithToken(token);
  // Marked ready so that the start below has something to take away.
  controller_->setSessionReady(token);
  // Moves the clock off 0, because a start time of 0 means that no negotiation has begun.
  engine_.advance(7);
  controller_->setSessionNegotiationStart(token);
  EXPECT_TRUE(controller_->isSessionNegotiating(token));
  EXPECT_FALSE(controller_->isSessionReady(token)) << "a new negotiation disables the session";
  EXPECT_EQ(controller_->sessionNegotiationCount(token), 1u);
  EXPECT_EQ(controller_->sessionStartTimeWithToken(token), 7);
  EXPECT_TRUE(controller_->hasNegotiationTimer(token));

  // The clock now reads 8. Had the second start counted, the start time would be 8 and the count
  // 2.
  engine_.advance(1);
  controller_->setSessionNegotiationStart(token);
  EXPECT_EQ(controller_->sessionNegotiationCount(token), 1u);
  EXPECT_EQ(controller_->sessionStartTimeWithToken(token), 7);

  // A record that is not negotiating but has a start time does not start either.
  controller_->changeSessionInfoForTesting(token, [](HVXOTRSessionInfo& r) { r.isNegotiating = false; });
  // The start time is still 7, and that alone holds the start back; otherwise the count would
  // become 2.
  controller_->setSessionNegotiationStart(token);
  EXPECT_EQ(controller_->sessionNegotiationCount(token), 1u);
}

TEST_F(HVXOTRControllerOnEngine, TheCountAfter0x7FFFFFFFIsOne) {
  struct Case {
    uint32_t count;
    uint32_t next;
  };
  // The count stays within 31 bits and passes over 0 when it wraps: 0x7FFFFFFE goes to 0x7FFFFFFF,
  // and the next start gives 1.
  for (const Case c : {Case{0, 1}, Case{41, 42}, Case{0x7FFFFFFE, 0x7FFFFFFF}, Case{0x7FFFFFFF, 1}}) {
    SCOPED_TRACE(c.count);
    const std::string token = "hvxotr-300-2-" + std::to_string(c.count);
    // No setup call comes before this. As a start without a record does nothing, the expected
    // counts also rely on this call to create the record.
    controller_->changeSessionInfoForTesting(token, [&](HVXOTRSessionInfo& r) { r.negotiationCount = c.count; });
    controller_->setSessionNegotiationStart(token);
    EXPECT_EQ(controller_->sessionNegotiationCount(token), c.next);
  }
}

TEST_F(HVXOTRControllerOnEngine, CompletionRunsTheCallbacksUnlessTheRecordWasReady) {
  // Registered once, before the loop: resetAllSessions drops the records but keeps the callbacks,
  // or the first round would hear nothing.
  listen(int32_t{200}, "p200");
  for (bool wasReady : {false, true}) {
    SCOPED_TRACE(wasReady);
    heard_.clear();
    const std::string token = "hvxotr-200-0";
    controller_->resetAllSessions();
    controller_->setupNewSessionInfoWithToken(token);
    controller_->setSessionNegotiationStart(token);
    // Ready has to be forced in here, since starting clears it and setSessionReady is refused
    // while negotiating.
    controller_->changeSessionInfoForTesting(token, [&](HVXOTRSessionInfo& r) {
      r.isReady = wasReady;
      r.isSuspended = true;
    });
    controller_->setSessionNegotiationComplete(token);
    EXPECT_FALSE(controller_->isSessionNegotiating(token));
    EXPECT_FALSE(controller_->isSessionSuspended(token));
    EXPECT_EQ(controller_->sessionStartTimeWithToken(token), 0);
    EXPECT_FALSE(controller_->hasNegotiationTimer(token));
    EXPECT_EQ(controller_->isSessionReady(token), wasReady) << "completion does not mark the record ready";
    // The callback goes to the queue named in the token, 200, and heard_ fills only when runAll
    // runs it.
    EXPECT_EQ(queues_->runAll(), wasReady ? std::vector<int32_t>{} : std::vector<int32_t>{200});
    EXPECT_EQ(heard_, wasReady ? std::vector<std::string>{} : std::vector<std::string>{"p200 done hvxotr-200-0"});
  }
}

TEST_F(HVXOTRControllerOnEngine, ReadyIsRefusedWhileNegotiatingAndIdleKeepsSuspensionAndCount) {
  const std::string token = "hvxotr-100-1";
  controller_->setSessionReady("hvxotr-100-0");
  EXPECT_TRUE(controller_->isSessionReady("hvxotr-100-0")) << "a missing record is created ready";

  controller_->setupNewSessionInfoWithToken(token);
  controller_->setSessionNegotiationStart(token);
  controller_->setSessionReady(token);
  EXPECT_TRUE(controller_->isSessionNegotiating(token));
  EXPECT_FALSE(controller_->isSessionReady(token));

  controller_->changeSessionInfoForTesting(token, [](HVXOTRSessionInfo& r) { r.isSuspended = true; });
  // Setting up an existing record makes it idle again: the negotiation and its timer end, while
  // the suspension and the count of 1 stay.
  controller_->setupNewSessionInfoWithToken(token);
  EXPECT_FALSE(controller_->isSessionNegotiating(token));
  EXPECT_FALSE(controller_->hasNegotiationTimer(token));
  EXPECT_TRUE(controller_->isSessionSuspended(token));
  EXPECT_EQ(controller_->sessionNegotiationCount(token), 1u);

  // A reset, unlike a setup, drops the records themselves, so the count reads 0 and the other
  // token is no longer ready.
  controller_->resetAllSessions();
  EXPECT_EQ(controller_->sessionNegotiationCount(token), 0u);
  EXPECT_FALSE(controller_->isSessionReady("hvxotr-100-0"));
}

TEST_F(HVXOTRControllerOnEngine, ATimeOutRunsTheTimeOutCallbackOnThePriorityQueue) {
  listen(int32_t{300}, "p300");
  const std::string token = "hvxotr-300-1";
  controller_->setupNewSessionInfoWithToken(token);
  controller_->setSessionNegotiationStart(token);
  // Reaching the limit exactly is enough for the timer to fire.
  engine_.advance(HVXOTRSessionInfo::kNegotiationTimeout);
  EXPECT_FALSE(controller_->isSessionNegotiating(token));
  EXPECT_EQ(queues_->runAll(), std::vector<int32_t>{300});
  EXPECT_EQ(heard_, std::vector<std::string>{"p300 timeout hvxotr-300-1"});
  // This works only because the time-out also cleared the start time; a record that keeps one
  // refuses to start.
  controller_->setSessionNegotiationStart(token);
  EXPECT_EQ(controller_->sessionNegotiationCount(token), 2u) << "a timed-out record starts again";

  // A reset drops the record and its timer: nothing fires later.
  controller_->resetAllSessions();
  // The second negotiation's timer would come due in this step, so an empty queue shows that the
  // reset cancelled it.
  engine_.advance(HVXOTRSessionInfo::kNegotiationTimeout);
  EXPECT_TRUE(queues_->runAll().empty());
}

TEST_F(HVXOTRControllerOnEngine, CallbacksAreFoundByConnectionIDOrPriority) {
  listen(std::string("conn_a"), "conn");
  listen(int32_t{100}, "p100");
  listen(int32_t{200}, "p200");
  listen(int32_t{300}, "p300");
  listen(int32_t{0}, "p0");
  listen(std::string("200"), "text200");
  struct Case {
    std::string token;
    std::vector<int32_t> queues;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"hvxotr-200-0-conn-a", {200}, {"conn done hvxotr-200-0-conn-a"}},
      {"hvxotr-300-1-conn-a", {300}, {"conn done hvxotr-300-1-conn-a"}},
      {"hvxotr-200-0", {200}, {"p200 done hvxotr-200-0"}},
      {"com.vexlo.topic-100-0", {100}, {"p100 done com.vexlo.topic-100-0"}},
      {"com.vexlo-dashed-topic-300-0", {300}, {"p300 done com.vexlo-dashed-topic-300-0"}},
      {"hvxotr-300-2-unknown", {}, {}},
      {"hvxotr-0-0", {}, {}},    // registered, but priority 0 has no daemon queue
      {"hvxotr-250-0", {}, {}},  // nothing registered under 250
      {"short", {200}, {"p200 done short"}},  // unreadable tokens read as priority 200
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    heard_.clear();
    controller_->performOTRSessionBlockToken(kHVXOTRSessionBlockCompletion, c.token);
    EXPECT_EQ(queues_->runAll(), c.queues);
    EXPECT_EQ(heard_, c.heard);
  }
  controller_->performOTRSessionBlockToken(7, "hvxotr-200-0");
  EXPECT_TRUE(queues_->runAll().empty()) << "an unknown kind runs nothing";
}

TEST_F(HVXOTRControllerOnEngine, ACallbackIsReplacedUnderItsKeyAndKeptAfterRunning) {
  listen(int32_t{200}, "first");
  listen(int32_t{200}, "second");
  // An empty callback is ignored and does not clear the one registered before; the unknown type 3
  // on the next line does not take its place either.
  controller_->addOTRSessionBlockSessionBlockKey(kHVXOTRSessionBlockCompletion, nullptr, int32_t{200});
  controller_->addOTRSessionBlockSessionBlockKey(3, [this](const std::string&) { heard_.push_back("type 3"); }, int32_t{200});
  // Both runs are queued before either callback is called. Hearing "second" twice shows that
  // running a callback does not use it up.
  for (int run = 0; run < 2; ++run) controller_->performOTRSessionBlockToken(kHVXOTRSessionBlockCompletion, "hvxotr-200-0");
  queues_->runAll();
  EXPECT_EQ(heard_, (std::vector<std::string>{"second done hvxotr-200-0", "second done hvxotr-200-0"}));
}

TEST_F(HVXOTRControllerOnEngine, SessionsAreCachedRebuiltFromTheStoreAndStoredOnChange) {
  const std::string token = "hvxotr-200-2";
  // Neither a cached session nor a stored key exists yet, and the empty token is answered the same
  // way.
  EXPECT_FALSE(controller_->copySessionForToken(token));
  EXPECT_FALSE(controller_->copySessionForToken(""));

  OTRControllerReadyPair pair;
  controller_->serializeSessionToken(pair.mine, token);
  ASSERT_EQ(keys_->keys.count(token), 1u);
  std::shared_ptr<HVXOTRSession> first = controller_->copySessionForToken(token);
  ASSERT_TRUE(first);
  EXPECT_EQ(controller_->copySessionForToken(token), first) << "the cached session";
  // Comparing the pointers matters here: callers that already hold the wrapper go on sharing it
  // with the cache.
  controller_->serializeSessionToken(pair.mine, token);
  EXPECT_EQ(controller_->copySessionForToken(token), first) << "storing the same session keeps its wrapper";

  // A rebuilt session forgets the record's running negotiation.
  controller_->setupNewSessionInfoWithToken(token);
  controller_->setSessionNegotiationStart(token);
  // The emptying is only posted, so the next copy still answers the old wrapper until runReady
  // lets the main queue work.
  controller_->removeAllCachedSessionsFromMainQueue();
  EXPECT_EQ(controller_->copySessionForToken(token), first) << "the cache empties on the main queue";
  engine_.runReady();
  std::shared_ptr<HVXOTRSession> rebuilt = controller_->copySessionForToken(token);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, first);
  EXPECT_FALSE(controller_->isSessionNegotiating(token));
  EXPECT_FALSE(controller_->hasNegotiationTimer(token));
  // Rebuilding ends the negotiation but keeps the record, so its count stays 1.
  EXPECT_EQ(controller_->sessionNegotiationCount(token), 1u);

  // The rebuilt session still talks to the peer.
  std::vector<uint8_t> sealed, opened;
  // Equal bytes at the peer show that the stored key carried the negotiated state, not merely
  // something that loads.
  ASSERT_EQ(rebuilt->signAndProtect(OTRControllerBytes{'h', 'i'}, sealed), 0);
  ASSERT_EQ(CRNOTRSVerifyAndExposeMessage(pair.theirs, sealed, opened), 0);
  EXPECT_EQ(opened, (OTRControllerBytes{'h', 'i'}));

  // Storing no session means forgetting it: the key and the cached wrapper both go, so the copy
  // cannot rebuild it.
  controller_->serializeSessionToken(nullptr, token);
  EXPECT_EQ(keys_->keys.count(token), 0u);
  EXPECT_FALSE(controller_->copySessionForToken(token));
}

TEST_F(HVXOTRControllerOnEngine, AStoredKeyThatDoesNotRebuildIsRemoved) {
  // Planted directly in the store, so the controller first meets these bytes when it tries to
  // rebuild. It answers no session and drops the key, and a later lookup has nothing left to try.
  keys_->keys["hvxotr-300-0"] = {'H', 'O', 'T', 'R', 9};
  EXPECT_FALSE(controller_->copySessionForToken("hvxotr-300-0"));
  EXPECT_EQ(keys_->keys.count("hvxotr-300-0"), 0u);
}

TEST_F(HVXOTRControllerOnEngine, OnlyAReadySessionIsMessagable) {
  OTRControllerReadyPair pair;
  auto a = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  auto b = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  controller_->serializeSessionToken(pair.mine, "hvxotr-200-0");
  // This session never exchanged a packet, so it exists but is not ready. The third token checked
  // below has no session at all.
  controller_->serializeSessionToken(
      CRNFullIdentityCreateOTRSessionWithFlags(a, CRNPublicIdentityCopyFromPrivate(b, nullptr), 2, nullptr),
      "hvxotr-300-0");
  EXPECT_TRUE(controller_->hasMessagableOTRSessionForToken("hvxotr-200-0"));
  EXPECT_FALSE(controller_->hasMessagableOTRSessionForToken("hvxotr-300-0"));
  EXPECT_FALSE(controller_->hasMessagableOTRSessionForToken("hvxotr-100-0"));
}

TEST_F(HVXOTRControllerOnEngine, ThePairedIdentityComesFromTheKeyOfTheClass) {
  std::map<uint32_t, std::shared_ptr<CRNFullIdentity>> identities;
  for (uint32_t c : {0u, 1u, 2u}) {
    // Each class gets its own identity, so an answer from the wrong class would show as different
    // bytes.
    identities[c] = CRNFullIdentityCreateWithProtClass(c == 1 ? CRNProtClass::A : c == 0 ? CRNProtClass::C : CRNProtClass::D,
                                                       nullptr);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(identities[c], nullptr), bytes, nullptr));
    pairedKeys_[c] = bytes;
  }
  auto publicBytes = [](const std::shared_ptr<CRNPublicIdentity>& identity) {
    // A missing identity gives an empty vector, which cannot equal a stored key, so it fails the
    // comparison instead of crashing it.
    std::vector<uint8_t> bytes;
    if (identity) CRNPIAppendSerialization(identity, bytes, nullptr);
    return bytes;
  };
  // 1 class A, 0 class C, any other value the class D key.
  for (uint32_t asked : {0u, 1u, 2u, 3u, 77u}) {
    SCOPED_TRACE(asked);
    // Serialized bytes are compared because the controller builds its own identity objects. Asking
    // for 3 or 77 must give the key stored under 2.
    EXPECT_EQ(publicBytes(controller_->copyPairedDevicePublicIdentityWithDataProtectionClass(asked)),
              pairedKeys_[asked > 2 ? 2 : asked]);
  }
  pairedKeys_[1] = hvx::Data{1, 2, 3};
  EXPECT_FALSE(controller_->copyPairedDevicePublicIdentityWithDataProtectionClass(1)) << "refused bytes";
  pairedKeys_.erase(0);
  EXPECT_FALSE(controller_->copyPairedDevicePublicIdentityWithDataProtectionClass(0)) << "no key";
}

TEST_F(HVXOTRControllerOnEngine, TheTestCallbackHearsEachResult) {
  struct Heard {
    std::string token;
    std::optional<HVXError> error;
    double seconds;
  };
  std::vector<Heard> heard;
  controller_->_reportOTRTestResultSetupTimeResult("hvxotr-200-0", 1, 1);  // no callback: nothing
  controller_->setOTRTestBlockFromCompletionBlockToken(
      [&](const std::string& token, const std::optional<HVXError>& error, double seconds) {
        heard.push_back({token, error, seconds});
      },
      "hvxotr-200-0");
  ASSERT_TRUE(controller_->copyOTRTestBlock("hvxotr-200-0"));
  // Results 1, 2 and 3 are reported with 0.5, 1.0 and 1.5 seconds. Result 1 arrives without an
  // error, 2 as error code 0 and 3 as code 1.
  for (int32_t result : {1, 2, 3}) controller_->_reportOTRTestResultSetupTimeResult("hvxotr-200-0", result * 0.5, result);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_FALSE(heard[0].error);
  EXPECT_EQ(heard[0].seconds, 0.5);
  // ASSERT, because the lines below read through both optionals.
  ASSERT_TRUE(heard[1].error && heard[2].error);
  EXPECT_EQ(heard[1].error->domain(), "HVXOTR");
  EXPECT_EQ(heard[1].error->code(), 0);
  EXPECT_EQ(heard[1].error->localizedDescription(), "Unable to create session from session data");
  EXPECT_EQ(heard[2].error->code(), 1);
  EXPECT_EQ(heard[2].error->localizedDescription(), "No public key found for remote device");
  EXPECT_TRUE(controller_->copyOTRTestBlock("hvxotr-200-0")) << "the callback stays";
}

TEST_F(HVXOTRControllerOnEngine, TheEncryptionQueueOfTheTokensPriorityIsUsed) {
  auto encryption = std::make_shared<OTRControllerRecordingEncryptionQueues>();
  // Installed after SetUp has created the controller, so the test also relies on the controller
  // looking it up when it needs it.
  hvx::Instances::installForTesting<::HVXEncryptionController>(encryption);
  OTRControllerReadyPair pair;
  controller_->serializeSessionToken(pair.mine, "hvxotr-300-0");
  EXPECT_TRUE(controller_->hasMessagableOTRSessionForToken("hvxotr-300-0"));
  // A token without a session still waits on its own queue, which is where the 100 below comes
  // from.
  EXPECT_FALSE(controller_->hasMessagableOTRSessionForToken("hvxotr-100-0"));
  EXPECT_EQ(encryption->waitedPriorities, (std::vector<int64_t>{300, 100})) << "waited for, on the token's queue";

  controller_->setOTRTestBlockFromCompletionBlockToken([](const std::string&, const std::optional<HVXError>&, double) {},
                                                       "hvxotr-200-1");
  EXPECT_EQ(encryption->asyncPriorities, std::vector<int64_t>{200});
  EXPECT_FALSE(controller_->copyOTRTestBlock("hvxotr-200-1")) << "stored from the encryption queue, not before";
  // Runs the block held back under priority 200, and only then can the callback be found.
  encryption->runPending();
  EXPECT_TRUE(controller_->copyOTRTestBlock("hvxotr-200-1"));
}
