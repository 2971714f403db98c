// Two socket-pair connections back to back with OTR on, on real threads: four queues send to
// both ends while two queues receive, the two devices' OTR controllers renegotiate the session
// again and again (each exchange rotates its keys), and tasks on the encryption queue use the
// connections. The hooks run on the encryption queue and wait for it, as the daemon's do. Nothing may deadlock
// (the test ends within its bound) and every message arrives once: what a renegotiation drops
// (sealed or opened under keys the other side no longer holds) is counted and sent again once
// the churn is over, as the owner's acknowledgement time-out would.
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/encryption/api/HVXEncryptionController.h"
#include "HVXAgent/tunneldelivery/otr/HVXCryptoneOTRSession.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/HVXAgent/tunneldelivery/fakes/InlineEncryptionController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/OTRDeviceKeyStorage.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using OTRController = hvx::tunneldelivery::HVXOTRController;

constexpr const char* kChurnToken = "hvxotr-200-2";
constexpr int kChurnSenders = 4;
constexpr uint32_t kChurnMessagesPerSender = 600;  // half to each end
constexpr uint32_t kChurnBatch = 20;
constexpr int kChurnRenegotiations = 12;
constexpr int kChurnEncryptionQueueTasks = 400;
constexpr uint32_t kChurnFragmentSize = 2000;
constexpr double kChurnBoundSeconds = 60;
// Message IDs: senders from 1, the encryption queue's from this one, the end markers above.
constexpr uint32_t kChurnEncryptionQueueFirstID = 1000000;
constexpr uint32_t kChurnMarkerFirstID = 2000000;

// The encryption controller's queue discipline: one serial queue for priority 200; a wait from
// another queue blocks until the block has run there, as the daemon's controller does.
class ChurnEncryptionQueues final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  void performBlockPriority(Block block, int64_t) override { queue.async(std::move(block)); }
  void performBlockWaitUntilDonePriority(Block block, bool waitUntilDone, int64_t) override {
    if (!waitUntilDone) {
      queue.async(std::move(block));
    } else if (queue.isCurrent()) {
      block();
    } else {
      queue.sync(std::move(block));
    }
  }
  platform::Queue queue = platform::Queue::serial("test.otr-churn.encryption-200");
};

// Carries one device's negotiation packets to the other device's controller.
class ChurnChannel final : public hvx::tunneldelivery::HVXOTRNegotiationChannel {
 public:
  void sendOTRNegotiationMessage(const std::string& token, uint32_t count, const std::vector<uint8_t>& data) override {
    if (auto other = peer.lock()) {
      other->processNegotiationDataDeviceUniqueIDTokenNegotiationCount(
          data, std::string(HVXDeviceDefaultPairedDeviceUniqueID), token, count);
    }
  }
  void sendSuspendOTRNegotiationMessage(const std::string& token) override {
    if (auto other = peer.lock()) other->suspendSessionNegotiationAskedByPairedDevice(token, true);
  }
  std::weak_ptr<OTRController> peer;
};

// One device: its key storage over its own credential store, its identity and OTR controller.
struct ChurnDevice : hvx::tunneldelivery::testing::OTRDeviceKeyStorage {
  explicit ChurnDevice(const std::filesystem::path& directory) : OTRDeviceKeyStorage(directory) {}
  void makeController(const std::shared_ptr<CRNFullIdentity>& peerIdentity) {
    OTRController::Environment environment;
    environment.keyStorage = storage;
    const std::vector<uint8_t> peerKey = CRNPublicIdentityCopyFromPrivate(peerIdentity, nullptr)->publicData();
    environment.pairedDevicePublicKeyForClass = [peerKey](uint32_t) -> std::optional<hvx::Data> { return peerKey; };
    environment.ownIdentityForClass = [own = identity](uint32_t) { return own; };
    environment.dataProtectionClassOfTopic = [](const std::string&) -> std::optional<uint32_t> { return 2; };
    environment.negotiationChannel = channel;
    controller = OTRController::create(environment);
  }
  bool messagable() { return controller->hasMessagableOTRSessionForToken(kChurnToken); }

  std::shared_ptr<CRNFullIdentity> identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::shared_ptr<ChurnChannel> channel = std::make_shared<ChurnChannel>();
  std::shared_ptr<OTRController> controller;
};

// What one end heard: each message ID with the times it arrived.
class ChurnReceiver final : public HVXSocketPairConnectionDelegate {
 public:
  void connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>&,
                                       const std::shared_ptr<HVXSocketPairMessage>& message) override {
    queue.assertCurrent();
    std::lock_guard guard(mutex);
    ++arrivals[message->sequenceNumber()];
  }
  void connectionDidClose(const std::shared_ptr<HVXSocketPairConnection>&) override { closed = true; }
  std::map<uint32_t, int> copyArrivals() {
    std::lock_guard guard(mutex);
    return arrivals;
  }
  bool heard(uint32_t id) {
    std::lock_guard guard(mutex);
    return arrivals.count(id) != 0;
  }

  platform::Queue queue;
  std::atomic<bool> closed{false};

 private:
  std::mutex mutex;
  std::map<uint32_t, int> arrivals;
};

// A data message of `id` wrapped for the shared session, to be sealed when it is written. Every
// fifth is longer than the fragment size and goes in sealed fragments.
std::shared_ptr<HVXSocketPairMessage> churnMessage(uint32_t id) {
  const size_t size = id % 5 == 0 ? 5000 + id % 700 : 40 + id % 300;
  auto inner = std::make_shared<HVXSocketPairDataMessage>(id, 0, false, false, false, std::nullopt, std::nullopt,
                                                          hvx::Data(size, static_cast<uint8_t>(id)), std::nullopt);
  return std::make_shared<HVXSocketPairOTRMessage>(1, false, true, 2, 0, 200, id, inner->underlyingData());
}

class SocketPairOTRChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    previousLogLevel_ = hvx::Logger::shared().minimumLevel();
    hvx::Logger::shared().setMinimumLevel(hvx::LogLevel::Warning);  // thousands of lines a second otherwise
    hvx::Instances::installForTesting<::HVXEncryptionController>(encryption_);
    a_.makeController(b_.identity);
    b_.makeController(a_.identity);
    a_.channel->peer = b_.controller;
    b_.channel->peer = a_.controller;
    receiverA_->queue = platform::Queue::serial("test.otr-churn.receive-a");
    receiverB_->queue = platform::Queue::serial("test.otr-churn.receive-b");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (int fd : fds) ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    a_.connection = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(
        fds[0], receiverA_->queue, receiverA_, 200, std::nullopt);
    b_.connection = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(
        fds[1], receiverB_->queue, receiverB_, 200, std::nullopt);
    for (End* end : {&a_, &b_}) {
      end->connection->setFragmentationSize(kChurnFragmentSize);
      hookUp(*end);
      end->connection->start();
    }
  }
  void TearDown() override {
    for (End* end : {&a_, &b_}) {
      if (end->connection) end->connection->endSession();
      end->connection.reset();
    }
    engine_.runUntil([] { return false; }, 0.2);
    a_.controller.reset();
    b_.controller.reset();
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().setMinimumLevel(previousLogLevel_);
  }

  struct End : ChurnDevice {
    using ChurnDevice::ChurnDevice;
    std::shared_ptr<HVXSocketPairConnection> connection;
    std::atomic<int> sealFailures{0};
    std::atomic<int> openFailures{0};
  };

  // The daemon's hooks in small: each waits for the encryption queue, where the device's
  // session for the token seals or opens the bytes; an envelope whose session is not ready for
  // messages is dropped. As the daemon's connection does, they run on that queue.
  void hookUp(End& end) {
    std::shared_ptr<ChurnEncryptionQueues> encryption = encryption_;
    end.connection->setOTREncryptionBlockDecryptionBlock(
        [&end, encryption](const hvx::Data& bytes, const std::string& token) -> std::optional<hvx::Data> {
          std::optional<hvx::Data> sealed;
          encryption->performBlockWaitUntilDonePriority(
              [&] {
                auto session = end.controller->copySessionForToken(token);
                std::vector<uint8_t> out;
                if (session && session->signAndProtect(bytes, out) == 0) sealed = std::move(out);
              },
              true, 200);
          if (!sealed) end.sealFailures.fetch_add(1);
          return sealed;
        },
        [&end, encryption](const std::shared_ptr<HVXSocketPairMessage>& message) -> std::optional<hvx::Data> {
          const auto* envelope = dynamic_cast<const HVXSocketPairOTRMessage*>(message.get());
          if (!envelope || !envelope->encrypted()) return message->data();
          std::optional<hvx::Data> opened;
          if (end.controller->hasMessagableOTRSessionForToken(kChurnToken)) {
            encryption->performBlockWaitUntilDonePriority(
                [&] {
                  auto session = end.controller->copySessionForToken(kChurnToken);
                  std::vector<uint8_t> out;
                  if (session && session->verifyAndExpose(message->data(), out) == 0) opened = std::move(out);
                },
                true, 200);
          }
          if (!opened) end.openFailures.fetch_add(1);
          return opened;
        },
        [encryption](platform::Task task) { encryption->performBlockPriority(std::move(task), 200); });
  }

  void negotiate(ChurnDevice& device, bool reset) {
    device.controller->startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(
        std::string(HVXDeviceDefaultPairedDeviceUniqueID), kChurnToken, reset, nullptr);
  }
  bool bothReady() {
    return a_.messagable() && b_.messagable() && !a_.controller->isSessionNegotiating(kChurnToken) &&
           !b_.controller->isSessionNegotiating(kChurnToken);
  }
  void send(End& to, uint32_t id) {
    {
      std::lock_guard guard(sentMutex_);
      (&to == &a_ ? sentToA_ : sentToB_).push_back(id);
    }
    to.connection->sendDataMessageCanFragment(churnMessage(id), true);
  }
  // Once `from` has written all it holds (fragments take turns with whole messages, so a marker
  // queued behind them could pass them), sends a marker until the far end heard one: everything
  // written before it has then been opened, reassembled and reported there (or dropped).
  bool flush(End& from, ChurnReceiver& farEnd) {
    if (!engine_.runUntil([&] { return from.connection->isEmpty(); }, 10)) return false;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const uint32_t marker = nextMarker_++;
      from.connection->sendDataMessageCanFragment(churnMessage(marker), false);
      if (engine_.runUntil([&] { return farEnd.heard(marker); }, 5)) return true;
    }
    return false;
  }

  hvx::LogLevel previousLogLevel_ = hvx::LogLevel::Default;
  platform::ProductionEngine engine_;
  hvx::test::TemporaryDirectory directoryA_{"hvx-otr-churn-a"};
  hvx::test::TemporaryDirectory directoryB_{"hvx-otr-churn-b"};
  End a_{directoryA_.path() / "state"};
  End b_{directoryB_.path() / "state"};
  std::shared_ptr<ChurnEncryptionQueues> encryption_ = std::make_shared<ChurnEncryptionQueues>();
  std::shared_ptr<ChurnReceiver> receiverA_ = std::make_shared<ChurnReceiver>();
  std::shared_ptr<ChurnReceiver> receiverB_ = std::make_shared<ChurnReceiver>();
  std::mutex sentMutex_;
  std::vector<uint32_t> sentToA_;  // what was given to A's connection to send to B, and the reverse
  std::vector<uint32_t> sentToB_;
  uint32_t nextMarker_ = kChurnMarkerFirstID;
};

}  // namespace

TEST_F(SocketPairOTRChurn, SendersReceiversRenegotiationAndEncryptionQueueTasksNeitherDeadlockNorLoseMessages) {
  negotiate(a_, false);
  ASSERT_TRUE(engine_.runUntil([&] { return bothReady(); }, 10)) << "the first negotiation";

  // Four senders, each a queue of its own sending batches to both ends in turn.
  std::atomic<int> sendersDone{0};
  std::vector<platform::Queue> senders;
  for (int s = 0; s < kChurnSenders; ++s) senders.push_back(platform::Queue::serial("test.otr-churn.send-" + std::to_string(s)));
  std::function<void(int, uint32_t)> sendBatch = [&](int s, uint32_t from) {
    for (uint32_t k = from; k < from + kChurnBatch && k < kChurnMessagesPerSender; ++k) {
      send(k % 2 == 0 ? a_ : b_, 1 + static_cast<uint32_t>(s) * kChurnMessagesPerSender + k);
    }
    if (from + kChurnBatch >= kChurnMessagesPerSender) {
      sendersDone.fetch_add(1);
      return;
    }
    senders[s].after(0.005, [&sendBatch, s, from] { sendBatch(s, from + kChurnBatch); });
  };
  for (int s = 0; s < kChurnSenders; ++s) senders[s].async([&sendBatch, s] { sendBatch(s, 0); });

  // The encryption queue needs the connections while it also runs every negotiation step.
  std::atomic<int> encryptionTasks{0};
  std::function<void()> encryptionTask = [&] {
    const int n = encryptionTasks.fetch_add(1);
    (void)a_.connection->inFlightMessageCount();
    (void)b_.connection->isEmpty();
    if (n % 4 == 0) send(n % 8 == 0 ? b_ : a_, kChurnEncryptionQueueFirstID + static_cast<uint32_t>(n));
    if (n + 1 < kChurnEncryptionQueueTasks) encryption_->queue.after(0.002, encryptionTask);
  };
  encryption_->queue.async(encryptionTask);

  // Renegotiations, each once the last has completed, from either side in turn.
  platform::Queue renegotiator = platform::Queue::serial("test.otr-churn.renegotiate");
  std::atomic<int> renegotiations{0};
  std::atomic<bool> renegotiatorDone{false};
  std::function<void()> renegotiate = [&] {
    if (renegotiations.load() >= kChurnRenegotiations) {
      renegotiatorDone = true;
      return;
    }
    if (bothReady()) {
      const int n = renegotiations.fetch_add(1);
      negotiate(n % 3 == 2 ? b_ : a_, true);
    }
    renegotiator.after(0.02, renegotiate);
  };
  renegotiator.after(0.02, renegotiate);

  const uint32_t roundsBefore = a_.controller->sessionNegotiationCount(kChurnToken);
  const bool finished = engine_.runUntil(
      [&] {
        return sendersDone.load() == kChurnSenders && encryptionTasks.load() == kChurnEncryptionQueueTasks &&
               renegotiatorDone.load() && bothReady();
      },
      kChurnBoundSeconds);
  if (!finished) {
    // Deadlocked threads would also hold up the tear-down: the case ends the process.
    ADD_FAILURE() << "senders done " << sendersDone.load() << ", encryption-queue tasks " << encryptionTasks.load()
                  << ", renegotiations " << renegotiations.load() << " (a deadlock stops them all)";
    std::_Exit(1);
  }
  EXPECT_FALSE(receiverA_->closed.load() || receiverB_->closed.load()) << "no session ended";
  EXPECT_GT(a_.controller->sessionNegotiationCount(kChurnToken), roundsBefore) << "the keys rotated";

  // Once both ends have heard a marker, whatever was not delivered was dropped under keys that
  // rotated away: it goes again, once, and then everything has arrived once.
  ASSERT_TRUE(flush(a_, *receiverB_));
  ASSERT_TRUE(flush(b_, *receiverA_));
  auto missing = [&](const std::vector<uint32_t>& sent, ChurnReceiver& receiver) {
    const std::map<uint32_t, int> arrivals = receiver.copyArrivals();
    std::vector<uint32_t> ids;
    for (uint32_t id : sent) {
      if (!arrivals.count(id)) ids.push_back(id);
    }
    return ids;
  };
  std::vector<uint32_t> sentToA, sentToB;
  {
    std::lock_guard guard(sentMutex_);
    sentToA = sentToA_;
    sentToB = sentToB_;
  }
  const std::vector<uint32_t> againA = missing(sentToA, *receiverB_);
  const std::vector<uint32_t> againB = missing(sentToB, *receiverA_);
  const int failures = a_.sealFailures + a_.openFailures + b_.sealFailures + b_.openFailures;
  EXPECT_LE(againA.size() + againB.size(), static_cast<size_t>(failures)) << "only what a hook dropped is missing";
  for (uint32_t id : againA) a_.connection->sendDataMessageCanFragment(churnMessage(id), true);
  for (uint32_t id : againB) b_.connection->sendDataMessageCanFragment(churnMessage(id), true);
  ASSERT_TRUE(flush(a_, *receiverB_));
  ASSERT_TRUE(flush(b_, *receiverA_));

  for (auto [sent, receiver] : {std::pair{&sentToA, receiverB_.get()}, std::pair{&sentToB, receiverA_.get()}}) {
    const std::map<uint32_t, int> arrivals = receiver->copyArrivals();
    size_t delivered = 0;
    for (uint32_t id : *sent) {
      auto found = arrivals.find(id);
      if (found == arrivals.end()) continue;
      ++delivered;
      EXPECT_EQ(found->second, 1) << "message " << id << " arrived more than once";
    }
    EXPECT_EQ(delivered, sent->size()) << "every message arrived";
  }
}
