/*
 * Runs two session controllers against each other in one process, each with its own key storage,
 * identity and fake channel. Starting one side produces a packet; its channel records the packet
 * and, while connected, queues it on the main queue for the other controller, whose answer comes
 * back the same way until both sides complete. Queued work waits until a test runs the engine, so
 * states can be set up and looked at between steps. Tests that need a half-finished negotiation
 * disconnect the channel and feed packets in by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/HVXAgent/tunneldelivery/fakes/InlineEncryptionController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/MainQueuePriorityQueues.h"
#include "tests/HVXAgent/tunneldelivery/fakes/OTRDeviceKeyStorage.h"

namespace {

using hvx::tunneldelivery::HVXCryptoneOTRSession;
using hvx::tunneldelivery::HVXOTRController;
using hvx::tunneldelivery::HVXOTRNegotiationChannel;
using hvx::tunneldelivery::testing::MainQueuePriorityQueues;
using NegotiationBytes = std::vector<uint8_t>;

// The 200 in the token matches the priority at which its work is expected on the encryption
// queues, and the final 2 files its key under class D.
constexpr const char* kNegotiationToken = "hvxotr-200-2";
constexpr const char* kNegotiationDevice = "paired-device";
// Bit 31 of the count marks a packet from the side that started; the lower bits hold the number.
// Number 5 from a starter travels as 0x80000005.
constexpr uint32_t kNegotiationBit = 0x80000000u;

// The encryption queues: asynchronous work goes to one serial queue per priority of the test
// engine; the priorities given are recorded.
class OTRNegotiationEncryptionQueues final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  // 100 goes to sync_, 300 to urgent_ and any other value to default_. The queues are serial, so
  // blocks of one priority keep their order.
  void performBlockPriority(Block block, int64_t priority) override {
    priorities.push_back(priority);
    (priority == 100 ? sync_ : priority == 300 ? urgent_ : default_).async(std::move(block));
  }
  // Runs on the caller before returning, and leaves no entry in priorities.
  void performBlockWaitUntilDonePriority(Block block, bool, int64_t) override { block(); }

  std::vector<int64_t> priorities;

 private:
  platform::Queue sync_ = platform::Queue::serial("test.otrnegotiation.sync");
  platform::Queue default_ = platform::Queue::serial("test.otrnegotiation.default");
  platform::Queue urgent_ = platform::Queue::serial("test.otrnegotiation.urgent");
};

struct OTRNegotiationPacket {
  std::string token;
  uint32_t count = 0;
  NegotiationBytes data;
};

// The control channel between two devices: records what leaves and, while connected, hands it
// to the other side's controller on the main queue (as the control channel does on receipt).
class OTRNegotiationFakeChannel final : public HVXOTRNegotiationChannel {
 public:
  void sendOTRNegotiationMessage(const std::string& token, uint32_t count, const NegotiationBytes& data) override {
    // Recorded before the connection is checked, so a test can read a packet that was never
    // delivered and hand it over itself.
    sent.push_back({token, count, data});
    std::weak_ptr<HVXOTRController> weak = peer;
    if (!connected) return;
    // The block owns copies of its arguments, because the caller's references may be gone by the
    // time it runs. The weak pointer means that a packet for a controller that has since been
    // replaced is dropped.
    platform::Queue::main().async([weak, token, count, data] {
      if (auto other = weak.lock()) {
        other->processNegotiationDataDeviceUniqueIDTokenNegotiationCount(data, kNegotiationDevice, token, count);
      }
    });
  }
  void sendSuspendOTRNegotiationMessage(const std::string& token) override {
    suspends.push_back(token);
    std::weak_ptr<HVXOTRController> weak = peer;
    if (!connected) return;
    platform::Queue::main().async([weak, token] {
      // Passing true tells the receiver that the other device asked, which keeps it from sending a
      // suspension back and the two from answering each other forever.
      if (auto other = weak.lock()) other->suspendSessionNegotiationAskedByPairedDevice(token, true);
    });
  }
  // Set by join() and weak, so it is empty again as soon as the other side replaces its
  // controller.
  std::weak_ptr<HVXOTRController> peer;
  // While false, messages are still recorded but go nowhere, which leaves the sender waiting for
  // an answer.
  bool connected = true;
  std::vector<OTRNegotiationPacket> sent;
  std::vector<std::string> suspends;
};

// One device: its credential store in a temporary root, key storage, identity and controller.
struct OTRNegotiationSide : hvx::tunneldelivery::testing::OTRDeviceKeyStorage {
  explicit OTRNegotiationSide(const std::filesystem::path& directory) : OTRDeviceKeyStorage(directory) {
    identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
    channel = std::make_shared<OTRNegotiationFakeChannel>();
  }
  // A controller over this side's storage that knows `peerIdentity` as the paired device.
  void makeController(const std::shared_ptr<CRNFullIdentity>& peerIdentity) {
    HVXOTRController::Environment environment;
    environment.keyStorage = storage;
    NegotiationBytes peerKey = CRNPublicIdentityCopyFromPrivate(peerIdentity, nullptr)->publicData();
    // The flags are read when the controller asks and not when it is made, so a test can take the
    // peer key or the own identity away later without a rebuild.
    environment.pairedDevicePublicKeyForClass = [this, peerKey](uint32_t) -> std::optional<hvx::Data> {
      if (!peerKnown) return std::nullopt;
      return peerKey;
    };
    environment.ownIdentityForClass = [this](uint32_t) { return hasIdentity ? identity : nullptr; };
    environment.negotiationChannel = channel;
    environment.createSession = [this](const std::shared_ptr<CRNFullIdentity>& own,
                                       const std::shared_ptr<CRNPublicIdentity>& peer, CRNError* error) {
      // Counted before the scripted failure, so sessionsCreated is the number of attempts and not
      // of sessions that came into being.
      ++sessionsCreated;
      if (failSessionCode != 0) {
        hvx::crypto::setCRNError(error, failSessionCode, "scripted failure");
        return std::shared_ptr<CRNOTRSession>();
      }
      return CRNFullIdentityCreateOTRSessionWithFlags(own, peer, 2, error);
    };
    // Replaces any earlier controller but keeps storage, identity and channel. The peer's channel
    // still points at the old controller, so join() has to follow.
    controller = HVXOTRController::create(environment);
    controller->addOTRSessionBlockSessionBlockKey(
        kHVXOTRSessionBlockCompletion, [this](const std::string& token) { completions.push_back(token); }, 200);
    controller->addOTRSessionBlockSessionBlockKey(
        kHVXOTRSessionBlockTimeout, [this](const std::string& token) { timeouts.push_back(token); }, 200);
  }
  // Null when the controller has no session for the token or one of another type; messagePasses()
  // relies on this.
  std::shared_ptr<HVXCryptoneOTRSession> session() {
    return std::dynamic_pointer_cast<HVXCryptoneOTRSession>(controller->copySessionForToken(kNegotiationToken));
  }

  std::shared_ptr<CRNFullIdentity> identity;
  std::shared_ptr<OTRNegotiationFakeChannel> channel;
  std::shared_ptr<HVXOTRController> controller;
  bool peerKnown = true;
  bool hasIdentity = true;
  // 0 lets session creation succeed; any other value is returned as the error code of each attempt
  // until the test changes it.
  int64_t failSessionCode = 0;
  int sessionsCreated = 0;
  std::vector<std::string> completions;
  std::vector<std::string> timeouts;
};

class OTRNegotiationBetweenTwoControllers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.store && b_.store);
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(std::make_shared<MainQueuePriorityQueues>());
    hvx::Instances::installForTesting<::HVXEncryptionController>(encryption_);
    // Both identities were made in the constructors of the sides, so each controller can be given
    // the other's public key no matter which is built first.
    a_.makeController(b_.identity);
    b_.makeController(a_.identity);
    join();
  }
  // The installed instances are shared by the whole process and would otherwise reach the next
  // test.
  void TearDown() override { hvx::Instances::resetForTesting(); }
  void join() {
    a_.channel->peer = b_.controller;
    b_.channel->peer = a_.controller;
  }
  void run() { engine_.runReady(); }
  // Negotiates the token from A to ready on both sides.
  void negotiate() {
    // run() passes packets to and fro until no work is ready. With A's channel disconnected it
    // ends after A's first packet, which is how several tests get a negotiation that stays open.
    // The false means no reset.
    a_.controller->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(kNegotiationDevice, kNegotiationToken,
                                                                               false, nullptr);
    run();
  }
  // Seals on one side and opens on the other, so it is true only if both sessions hold matching
  // keys. It covers one direction; call it twice for both.
  static bool messagePasses(OTRNegotiationSide& from, OTRNegotiationSide& to) {
    const NegotiationBytes plain{'h', 'i'};
    NegotiationBytes sealed, opened;
    auto sender = from.session();
    auto receiver = to.session();
    if (!sender || !receiver || sender->signAndProtect(plain, sealed) != 0) return false;
    return receiver->verifyAndExpose(sealed, opened) == 0 && opened == plain;
  }

  // The engine and the directories come before the sides, so they are built first and outlive the
  // controllers and stores that use them.
  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory directoryA_;
  hvx::test::TemporaryDirectory directoryB_;
  OTRNegotiationSide a_{directoryA_.path() / "state"};
  OTRNegotiationSide b_{directoryB_.path() / "state"};
  std::shared_ptr<OTRNegotiationEncryptionQueues> encryption_ = std::make_shared<OTRNegotiationEncryptionQueues>();
};

}  // namespace

TEST_F(OTRNegotiationBetweenTwoControllers, AStartCompletesBothSidesAndMessagesPass) {
  negotiate();
  ASSERT_FALSE(a_.channel->sent.empty());
  EXPECT_NE(a_.channel->sent.front().count & kNegotiationBit, 0u) << "the starter sets bit 31";
  // The answer repeats the starter's number without bit 31: a packet sent as 0x80000001 would be
  // answered with 1.
  EXPECT_EQ(b_.channel->sent.front().count, a_.channel->sent.front().count & ~kNegotiationBit)
      << "the answer clears it";
  // Somebody ends with an empty packet; both complete once, neither is still negotiating.
  const bool emptySent = a_.channel->sent.back().data.empty() || b_.channel->sent.back().data.empty();
  EXPECT_TRUE(emptySent);
  EXPECT_EQ(a_.completions, std::vector<std::string>{kNegotiationToken});
  EXPECT_EQ(b_.completions, std::vector<std::string>{kNegotiationToken});
  EXPECT_FALSE(a_.controller->isSessionNegotiating(kNegotiationToken));
  EXPECT_FALSE(b_.controller->isSessionNegotiating(kNegotiationToken));
  // A timer left behind would later report a time-out for a negotiation that has already
  // completed.
  EXPECT_FALSE(a_.controller->hasNegotiationTimer(kNegotiationToken));
  EXPECT_TRUE(messagePasses(a_, b_));
  EXPECT_TRUE(messagePasses(b_, a_));
  for (int64_t priority : encryption_->priorities) EXPECT_EQ(priority, 200);
}

TEST_F(OTRNegotiationBetweenTwoControllers, RebuiltControllerUsesTheStoredReadySessionWithoutAnExchange) {
  negotiate();
  // Lets the delayed save of the negotiated key run before the controller is replaced.
  engine_.advance(hvx::tunneldelivery::HVXOTRKeyStorage::kSaveDelay);
  // The new controller has no session in its cache, so it has to take up the one in the key
  // storage, which stays the same object.
  a_.makeController(b_.identity);
  join();
  a_.channel->sent.clear();
  a_.completions.clear();
  negotiate();
  EXPECT_TRUE(a_.channel->sent.empty());
  // The completion is reported even though nothing was sent, so a caller that waits for it is not
  // left hanging.
  EXPECT_EQ(a_.completions, std::vector<std::string>{kNegotiationToken});
  EXPECT_TRUE(messagePasses(a_, b_));
}

TEST_F(OTRNegotiationBetweenTwoControllers, ResetOfAReadySessionSendsARestartAndRekeys) {
  negotiate();
  a_.channel->sent.clear();
  a_.controller->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(kNegotiationDevice, kNegotiationToken,
                                                                             true, nullptr);
  run();
  ASSERT_FALSE(a_.channel->sent.empty());
  EXPECT_FALSE(a_.channel->sent.front().data.empty());
  // The 1 comes from the first negotiation; the reset works on the existing session and does not
  // call createSession again.
  EXPECT_EQ(a_.sessionsCreated, 1) << "a restart keeps the session";
  // completions was not cleared, so this counts the first negotiation and the one after the reset.
  EXPECT_EQ(a_.completions.size(), 2u);
  EXPECT_TRUE(messagePasses(a_, b_));
}

TEST_F(OTRNegotiationBetweenTwoControllers, StartWhileNegotiatingWithAStoredKeyOnlyWaits) {
  a_.channel->connected = false;
  negotiate();
  ASSERT_EQ(a_.channel->sent.size(), 1u);
  ASSERT_TRUE(a_.controller->isSessionNegotiating(kNegotiationToken));
  negotiate();
  // Still the packet of the first start: the second start finds the negotiation open and neither
  // sends again nor reports completion.
  EXPECT_EQ(a_.channel->sent.size(), 1u);
  EXPECT_TRUE(a_.completions.empty());
}

TEST_F(OTRNegotiationBetweenTwoControllers, CountsDecideWhatIsStaleAndWhatAnAnswerCarries) {
  // B's record has count 6: a packet numbered 5 without bit 31 is stale; with it, it is processed.
  b_.controller->changeSessionInfoForTesting(kNegotiationToken, [](auto& record) { record.negotiationCount = 6; });
  // A's first packet is caught here and given to B by hand below, each time with a different
  // count.
  a_.channel->connected = false;
  negotiate();
  const NegotiationBytes start = a_.channel->sent.front().data;
  struct Case {
    const char* name;
    uint32_t count;
    bool answered;
    uint32_t answerCount;
  };
  const Case cases[] = {
      {"stale", 5, false, 0},
      {"from the starter", 5 | kNegotiationBit, true, 5},
  };
  // The order matters: the stale packet leaves B's record as it was, so the second case still
  // meets a count of 6. There 5 is below 6 again, but bit 31 gets it processed, and the answer
  // carries 5 with the bit cleared.
  for (const Case& c : cases) {
    b_.channel->sent.clear();
    b_.channel->connected = false;
    b_.controller->processNegotiationDataDeviceUniqueIDTokenNegotiationCount(start, kNegotiationDevice,
                                                                             kNegotiationToken, c.count);
    run();
    ASSERT_EQ(b_.channel->sent.size(), c.answered ? 1u : 0u) << c.name;
    if (c.answered) {
      EXPECT_EQ(b_.channel->sent.front().count, c.answerCount) << c.name;
    }
  }
  // An answer to a packet without bit 31 carries the count read before processing, with bit 31.
  b_.controller->changeSessionInfoForTesting(kNegotiationToken, [](auto& record) {
    // Puts B's record back to idle with count 3, so that the 7 sent below is not stale.
    record.negotiationCount = 3;
    record.isNegotiating = false;
    record.lastStartTime = 0;
  });
  // Drops the session from the cache and, with the next line, its key from the storage, so B has
  // to begin afresh when the packet arrives.
  b_.controller->_cacheSessionToken(nullptr, kNegotiationToken);
  b_.storage->removeSessionKeyForToken(kNegotiationToken);
  b_.channel->sent.clear();
  b_.controller->processNegotiationDataDeviceUniqueIDTokenNegotiationCount(start, kNegotiationDevice,
                                                                           kNegotiationToken, 7);
  run();
  ASSERT_EQ(b_.channel->sent.size(), 1u);
  // 3 was read before B began its own negotiation and raised its count to 4, so the answer goes
  // out as 0x80000003 and not 0x80000004.
  EXPECT_EQ(b_.channel->sent.front().count, 3u | kNegotiationBit);
  EXPECT_EQ(b_.controller->sessionNegotiationCount(kNegotiationToken), 4u) << "processing started its own";
}

TEST_F(OTRNegotiationBetweenTwoControllers, EmptyPacketWhileIdleChangesNothing) {
  negotiate();
  a_.completions.clear();
  // An empty packet is how an exchange ends, but here none is open. The count has bit 31 set, so
  // the packet is not turned away as stale, and it must still cause no second completion.
  a_.controller->processNegotiationDataDeviceUniqueIDTokenNegotiationCount({}, kNegotiationDevice, kNegotiationToken,
                                                                           kNegotiationBit | 9);
  run();
  EXPECT_TRUE(a_.completions.empty());
  EXPECT_FALSE(a_.controller->isSessionNegotiating(kNegotiationToken));
}

TEST_F(OTRNegotiationBetweenTwoControllers, SuspensionTellsThePairedDeviceOnlyWhenItDidNotAsk) {
  struct Case {
    const char* name;
    bool asked;
    size_t suspendsSent;
  };
  const Case cases[] = {{"asked by the paired device", true, 0}, {"asked here, no record", false, 1}};
  for (const Case& c : cases) {
    a_.channel->suspends.clear();
    a_.channel->connected = false;
    // No record exists for this token. A request made here is passed on all the same, while one
    // that came from the paired device is not echoed.
    a_.controller->suspendSessionNegotiationAskedByPairedDevice("hvxotr-200-2-nobody", c.asked);
    // Checked without running the engine, so the message has to leave during the call itself.
    EXPECT_EQ(a_.channel->suspends.size(), c.suspendsSent) << c.name;
  }
  a_.channel->connected = true;
  a_.channel->suspends.clear();
  negotiate();
  a_.controller->suspendSessionNegotiationAskedByPairedDevice(kNegotiationToken, false);
  // Delivers the suspension to B, which must then be suspended without having sent one of its own.
  run();
  EXPECT_TRUE(a_.controller->isSessionSuspended(kNegotiationToken));
  EXPECT_TRUE(b_.controller->isSessionSuspended(kNegotiationToken)) << "the paired device suspends too";
  EXPECT_TRUE(b_.channel->suspends.empty()) << "and sends nothing back";
}

TEST_F(OTRNegotiationBetweenTwoControllers, ResumeRestartsOnlySuspendedIdleRecords) {
  // All three records are marked suspended; the next two lines make one busy and one ready, so
  // just the idle one qualifies for a restart.
  for (const char* token : {"hvxotr-200-2-idle", "hvxotr-200-2-busy", "hvxotr-200-2-ready"}) {
    a_.controller->changeSessionInfoForTesting(token, [](auto& record) { record.isSuspended = true; });
  }
  a_.controller->changeSessionInfoForTesting("hvxotr-200-2-busy", [](auto& record) { record.isNegotiating = true; });
  a_.controller->changeSessionInfoForTesting("hvxotr-200-2-ready", [](auto& record) { record.isReady = true; });
  a_.channel->connected = false;
  a_.controller->resumeSessionNegotiation();
  run();
  ASSERT_EQ(a_.channel->sent.size(), 1u);
  EXPECT_EQ(a_.channel->sent.front().token, "hvxotr-200-2-idle");
  EXPECT_FALSE(a_.controller->isSessionSuspended("hvxotr-200-2-idle")) << "the start clears the mark";
}

TEST_F(OTRNegotiationBetweenTwoControllers, MissingKeysSuspendAndTellThePairedDevice) {
  struct Case {
    const char* name;
    bool peerKnown;
    bool hasIdentity;
  };
  const Case cases[] = {{"no public key of the paired device", false, true}, {"no own identity", true, false}};
  // The second case starts from the record that the first left suspended, and the start still
  // tries again: it sends no packet but one more suspension.
  for (const Case& c : cases) {
    a_.peerKnown = c.peerKnown;
    a_.hasIdentity = c.hasIdentity;
    a_.channel->connected = false;
    a_.channel->sent.clear();
    a_.channel->suspends.clear();
    negotiate();
    EXPECT_TRUE(a_.channel->sent.empty()) << c.name;
    EXPECT_EQ(a_.channel->suspends, std::vector<std::string>{kNegotiationToken}) << c.name;
    EXPECT_TRUE(a_.controller->isSessionSuspended(kNegotiationToken)) << c.name;
  }
}

TEST_F(OTRNegotiationBetweenTwoControllers, MissingPeerKeyWhileProcessingReportsResultThreeWithoutRestart) {
  a_.channel->connected = false;
  negotiate();
  // Taken away after A's packet exists, so B fails while processing a genuine packet and not while
  // starting.
  b_.peerKnown = false;
  std::optional<std::string> reported;
  b_.controller->setOTRTestBlockFromCompletionBlockToken(
      [&reported](const std::string&, const std::optional<HVXError>& error, double) {
        // Text is stored for a success as well, so an empty reported means that the block was not
        // called at all.
        reported = error ? error->description() : "none";
      },
      kNegotiationToken);
  run();
  // A's channel is disconnected, so its packet is handed to B directly with the count it was sent
  // with.
  b_.controller->processNegotiationDataDeviceUniqueIDTokenNegotiationCount(
      a_.channel->sent.front().data, kNegotiationDevice, kNegotiationToken, a_.channel->sent.front().count);
  run();
  ASSERT_TRUE(reported.has_value());
  EXPECT_NE(reported->find("No public key"), std::string::npos);
  // B suspends and tells the other device instead of trying again on a timer.
  EXPECT_FALSE(b_.controller->hasPendingRestart(kNegotiationToken));
  EXPECT_EQ(b_.channel->suspends, std::vector<std::string>{kNegotiationToken});
}

TEST_F(OTRNegotiationBetweenTwoControllers, LockedClassSuspendsInsteadOfRestarting) {
  // This code leads to a suspension with no restart pending, unlike the -1 in the next test, which
  // is retried with growing delays.
  a_.failSessionCode = -25308;
  a_.channel->connected = false;
  negotiate();
  EXPECT_FALSE(a_.controller->hasPendingRestart(kNegotiationToken));
  EXPECT_EQ(a_.channel->suspends, std::vector<std::string>{kNegotiationToken});
}

TEST_F(OTRNegotiationBetweenTwoControllers, FailingSessionCreationBacksOffAndACompletionResetsIt) {
  a_.failSessionCode = -1;
  negotiate();
  // The delay doubles from 1 s and stops at 30 s: 16 is followed by 30 and not 32, and the last
  // entry checks that it stays there.
  const double expected[] = {1, 2, 4, 8, 16, 30, 30};
  int attempts = a_.sessionsCreated;
  EXPECT_EQ(attempts, 1);
  for (double delay : expected) {
    ASSERT_TRUE(a_.controller->hasPendingRestart(kNegotiationToken));
    EXPECT_EQ(a_.controller->restartDelayForToken(kNegotiationToken), delay);
    // Stops 10 ms short of the delay and then makes up the rest, which pins the retry to its exact
    // time.
    engine_.advance(delay - 0.01);
    EXPECT_EQ(a_.sessionsCreated, attempts) << "not before " << delay << " s";
    engine_.advance(0.01);
    // The expected count goes up inside the check, so each round allows exactly one new attempt: 1
    // before the loop, 8 after it.
    EXPECT_EQ(a_.sessionsCreated, ++attempts) << "after " << delay << " s";
  }
  // The next attempt succeeds and completes; a later failure waits 1 s again.
  a_.failSessionCode = 0;
  // Fires the restart still pending from the last round, again with a 30 s delay. The exchange
  // with B then completes and sets the delay back to 0.
  engine_.advance(30);
  EXPECT_EQ(a_.completions, std::vector<std::string>{kNegotiationToken});
  EXPECT_EQ(a_.controller->restartDelayForToken(kNegotiationToken), 0);
  a_.failSessionCode = -1;
  // Without the cached session and the stored key, the next start has to create a session and so
  // meets the failure; otherwise it would just reuse the ready one.
  a_.controller->_cacheSessionToken(nullptr, kNegotiationToken);
  a_.storage->removeSessionKeyForToken(kNegotiationToken);
  negotiate();
  // 1 and not 30: the completion in between began the series again.
  EXPECT_EQ(a_.controller->restartDelayForToken(kNegotiationToken), 1);
}

TEST_F(OTRNegotiationBetweenTwoControllers, TimeOutWhileWaitingRunsTheTimeOutCallbacks) {
  a_.channel->connected = false;
  negotiate();
  // An unanswered negotiation has to give up within this span. No answer can come, because A's
  // channel is disconnected.
  engine_.advance(hvx::tunneldelivery::HVXOTRController::kMaximumRestartDelay);
  EXPECT_EQ(a_.timeouts, std::vector<std::string>{kNegotiationToken});
  EXPECT_FALSE(a_.controller->isSessionNegotiating(kNegotiationToken));
}

// Without encryption queues the started work runs inline: resuming must not hold the record lock
// while it starts (the start takes that lock itself).
TEST_F(OTRNegotiationBetweenTwoControllers, ResumeWithoutEncryptionQueuesStartsInline) {
  // The controllers are kept and only the installed instances go. The queues are looked up when
  // work is started, so A now finds no encryption controller; the priority queues are put back on
  // the next line.
  hvx::Instances::resetForTesting();
  hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(std::make_shared<MainQueuePriorityQueues>());
  a_.controller->changeSessionInfoForTesting(kNegotiationToken, [](auto& record) { record.isSuspended = true; });
  a_.channel->connected = false;
  a_.controller->resumeSessionNegotiation();
  // The engine has not run since the resume, so the packet must have been sent inside that call.
  ASSERT_EQ(a_.channel->sent.size(), 1u);
  EXPECT_TRUE(a_.controller->isSessionNegotiating(kNegotiationToken));
}
