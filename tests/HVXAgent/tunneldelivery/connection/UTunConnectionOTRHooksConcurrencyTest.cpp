// The companion connection's OTR hooks on real threads: the socket's transport thread opens
// encrypted envelopes of classes C, A and D (holding what a locked class cannot open) and seals
// what the priority queue sends, while the priority queue reopens the socket and another thread
// locks and unlocks the key storage and announces classes readable.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairOTRMessage.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/ProductionEngine.h"
#include "tests/HVXAgent/tunneldelivery/connection/UTunConnectionTestHarness.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietOTRController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietOTRKeyStorage.h"

namespace {

using namespace utun_connection_test;

// With 600 envelopes, a reopen every 150 and a send every 10, the writer asks for four reopens (at
// 150, 300, 450 and 600) and 60 outgoing messages.
constexpr uint32_t kOTRHooksFrames = 600;
constexpr uint32_t kOTRHooksReopenEvery = 150;
constexpr uint32_t kOTRHooksSendEvery = 10;
constexpr int kOTRHooksLockRounds = 400;
constexpr double kOTRHooksWaitSeconds = 60;
// Indexed by number modulo 3 for both incoming envelopes and outgoing messages. The order must
// match the classes C, A and D given to these topics when the test sets up its services.
const char* const kOTRHooksTopics[3] = {"com.test.hooks.c", "com.test.hooks.a", "com.test.hooks.d"};

// Seals by prefixing "sealed:" and opens what it sealed, from any thread.
class OTRHooksEncryption final : public hvx::tunneldelivery::testing::InlineEncryptionController {
 public:
  std::optional<hvx::Data> encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t*, int64_t, int64_t*) override {
    sealed.fetch_add(1);
    hvx::Data out{'s', 'e', 'a', 'l', 'e', 'd', ':'};
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  std::optional<hvx::Data> decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      const hvx::Data& data, const std::optional<hvx::Data>&, const std::optional<std::string>&,
      const std::optional<std::string>&, int64_t, int64_t, int64_t* error) override {
    static const std::string prefix = "sealed:";
    // The length test has to come first: std::equal reads as many bytes as the prefix has, so
    // shorter data would be read past its end.
    if (data.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), data.begin())) {
      *error = 9;
      return std::nullopt;
    }
    return hvx::Data(data.begin() + static_cast<std::ptrdiff_t>(prefix.size()), data.end());
  }
  // Raised on whichever thread seals and read by the test, hence atomic. The test ends by
  // requiring it above zero, which shows that outgoing messages really went through sealing.
  std::atomic<int> sealed{0};
};

// Every shared session is ready; negotiations asked for are only counted.
class OTRHooksSessions final : public hvx::tunneldelivery::testing::QuietOTRController {
 public:
  void resumeSessionNegotiation() override {}
  // A prefix test: rfind with position 0 can match only at the start, so a token that merely
  // contains the text further on is not ready.
  bool isSessionReady(const std::string& token) override { return token.rfind("hvxotr-", 0) == 0; }
  void setSessionReady(const std::string&) override {}
  bool hasMessagableOTRSessionForToken(const std::string& token) override { return isSessionReady(token); }
  std::shared_ptr<HVXOTRSession> copySessionForToken(const std::string&) override { return nullptr; }
  std::shared_ptr<CRNPublicIdentity> copyPairedDevicePublicIdentityWithDataProtectionClass(uint32_t) override {
    return nullptr;
  }
  void startOTRNegotiationWithDeviceIfNeededTokenResetErrorHandler(const std::string&, const std::string&, bool,
                                                                   std::function<void(int32_t)>) override {
    starts.fetch_add(1);
  }
  std::atomic<int> starts{0};
};

// A key storage whose lock state another thread flips under its lock, announcing what became
// readable with the lock held, as the real storage does.
class OTRHooksKeyStorage final : public hvx::tunneldelivery::testing::QuietOTRKeyStorage {
 public:
  void removeSessionKeyForToken(const std::string&) override {}
  bool isSessionStoreAvailableForDataProtectionClass(uint32_t dataProtectionClass) override {
    std::lock_guard guard(lock_);
    // Only class C depends on the flipped state. The other classes stay available here even while
    // locked_ is true; the lock itself is reported by isUnderLock.
    return dataProtectionClass != kHVXDataProtectionClassC || classCReadable_;
  }
  void lock() override { lock_.lock(); }
  void unlock() override { lock_.unlock(); }
  bool isUnderLock() override {
    std::lock_guard guard(lock_);
    return locked_;
  }
  // Announces changes, not states: a class is posted only when this call makes it readable.
  // Repeating the same arguments posts nothing.
  void setState(bool locked, bool classCReadable) {
    std::lock_guard guard(lock_);
    // Both changes are worked out before the fields are overwritten, and posted after, so an
    // observer that asks the storage back sees the new state.
    const bool announceC = classCReadable && !classCReadable_;
    const bool announceA = !locked && locked_;
    locked_ = locked;
    classCReadable_ = classCReadable;
    if (announceC) announce("ClassC");
    if (announceA) announce("ClassA");
  }
  static void announce(const char* classKey) {
    hvx::ValueDictionary userInfo;
    userInfo.set(kHVXOTRKeyStorageClassKey, hvx::Value(std::string(classKey)));
    platform::NotificationCenter::defaultCenter().postNotificationName(
        kHVXOTRKeyStorageClassStorageIsAvailableNotification, {}, std::move(userInfo));
  }

 private:
  // Recursive because setState posts while holding it: an observer running inside the post may
  // call isUnderLock or isSessionStoreAvailableForDataProtectionClass on the same thread, which
  // would deadlock on a plain mutex. The same goes for a caller that holds it through lock().
  std::recursive_mutex lock_;
  bool locked_ = true;
  bool classCReadable_ = false;
};

// Writes all of `bytes` to a non-blocking socket, reading and dropping what comes back so that
// neither side's buffer stays full; gives up on a socket that stays full (one being replaced).
bool otrHooksWriteAll(int socket, const hvx::Data& bytes) {
  size_t written = 0;
  uint8_t sink[4096];
  for (int round = 0; round < 2000 && written < bytes.size(); ++round) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process while the socket is being replaced.
    const ssize_t n = ::send(socket, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // A full buffer or an interrupted call is worth another round. Other errors, such as a closed
    // descriptor, end the attempt at once.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // Draining lets the connection finish its own writes and get back to reading; without it both
    // sides could wait on full buffers.
    while (::recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    std::this_thread::yield();
  }
  while (::recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  return written == bytes.size();
}

std::shared_ptr<HVXSocketPairMessage> otrHooksEnvelope(uint32_t sequenceNumber) {
  // The number picks class and topic together: 7 gives 7 % 3 = 1, so protection class 1 and
  // "com.test.hooks.a". Consecutive numbers therefore rotate through all three classes.
  const uint32_t protectionClass = sequenceNumber % 3;
  auto inner = std::make_shared<HVXSocketPairDataMessage>(sequenceNumber, 0, false, false, false, std::nullopt,
                                                          "uuid-" + std::to_string(sequenceNumber),
                                                          hvx::Data(32, static_cast<uint8_t>(sequenceNumber)),
                                                          std::nullopt);
  inner->setTopic(std::string(kOTRHooksTopics[protectionClass]));
  inner->setUseDynamicServiceName(true);
  // The same prefix that OTRHooksEncryption strips, so opening the envelope yields exactly the
  // bytes of the inner data message.
  hvx::Data sealed{'s', 'e', 'a', 'l', 'e', 'd', ':'};
  const hvx::Data bytes = inner->underlyingData();
  sealed.insert(sealed.end(), bytes.begin(), bytes.end());
  return std::make_shared<HVXSocketPairOTRMessage>(1, true, false, protectionClass, 0, 200, sequenceNumber,
                                                   std::move(sealed));
}

std::shared_ptr<HVXLocalDeliveryMessage> otrHooksOutgoing(uint32_t id) {
  auto m = std::make_shared<HVXLocalDeliveryMessage>();
  // The test passes multiples of 10, which still rotate through the topics: 10, 20 and 30 give
  // remainders 1, 2 and 0.
  m->setTopic(std::string(kOTRHooksTopics[id % 3]));
  m->setCommand(242);
  m->setMessageID(id);
  m->setPriority(200);
  m->setMessageUUID("out-" + std::to_string(id));
  m->setPayload(hvx::Data(16, 'o'));
  return m;
}

}  // namespace

TEST(UTunConnectionOTRHooksConcurrency, HooksOnTheTransportThreadWhileTheSocketReopensAndKeysLockAndUnlock) {
  platform::ProductionEngine engine;
  auto rz = std::make_shared<UTunConnectionTestRZLinkManager>();
  auto deliveryController = std::make_shared<UTunConnectionTestDeliveryController>();
  deliveryController->trafficClasses = std::set<std::string>{"all"};
  auto socketAPI = std::make_shared<hvx::test::FakeUTunSocketAPI>();
  hvx::test::FakeUTunSocketAPI::Script script;
  script.flags = 0x42 | hvx::tunneldelivery::kHVXUTunConnectionFlagDynamicServices;
  socketAPI->setScript(script);
  auto services = std::make_shared<UTunConnectionTestServices>();
  services->setDefault({"all"});
  services->add(kOTRHooksTopics[0], {"all"}, "C");
  services->add(kOTRHooksTopics[1], {"all"}, "A");
  services->add(kOTRHooksTopics[2], {"all"}, "D");
  auto encryption = std::make_shared<OTRHooksEncryption>();
  auto sessions = std::make_shared<OTRHooksSessions>();
  auto storage = std::make_shared<OTRHooksKeyStorage>();
  hvx::Instances::installForTesting<::HVXRZLinkManager>(rz);
  hvx::Instances::installForTesting<::HVXUTunDeliveryController>(deliveryController);
  hvx::Instances::installForTesting<::HVXUTunController>(socketAPI);
  hvx::Instances::installForTesting<::HVXDServiceController>(services);
  hvx::Instances::installForTesting<::HVXEncryptionController>(encryption);
  hvx::Instances::installForTesting<::HVXOTRController>(sessions);
  hvx::Instances::installForTesting<::HVXOTRKeyStorage>(storage);
  auto queues = HVXDaemonPriorityQueueController::sharedInstance();
  ASSERT_NE(queues, nullptr);
  const platform::Queue queue = queues->queueForPriority(200);

  auto delegate = std::make_shared<UTunConnectionTestDelegate>();
  auto connection = UTunConnectionTestSubject::
      initWithIdentifierSocketPriorityBtUUIDUniqueIDIncomingServiceMapOutgoingServiceMapIsCloudEnabled(
          "hooks-Default", 200, std::nullopt, std::string(HVXDeviceDefaultPairedDeviceUniqueID),
          std::make_shared<HVXUTunPeerServiceMap>(), std::make_shared<HVXUTunPeerServiceMap>(), false);
  // Set on the priority queue and read by the wait below, hence atomic. The wait also asks for a
  // peer socket, so the writer starts with a descriptor it can use.
  std::atomic<bool> started{false};
  queue.async([&] {
    connection->setDelegate(delegate);
    connection->setEnabled(true);
    connection->setEnableOTR(true);
    started = true;
  });
  ASSERT_TRUE(engine.runUntil([&] { return started.load() && socketAPI->lastPeerSocket() >= 0; }, 10));

  std::atomic<bool> writerDone{false};
  std::atomic<bool> lockerDone{false};
  std::thread writer([&] {
    int current = -1;
    for (uint32_t i = 1; i <= kOTRHooksFrames; ++i) {
      const int socket = socketAPI->lastPeerSocket();
      // A changed descriptor means a reopened socket, which gets a handshake before its envelopes.
      // Starting from -1 gives the first socket one as well.
      if (socket != current) {
        current = socket;
        otrHooksWriteAll(socket, HVXSocketPairHandshake(4).underlyingData());
      }
      otrHooksWriteAll(socket, otrHooksEnvelope(i)->underlyingData());
      if (i % kOTRHooksSendEvery == 0) {
        // The number is captured by value because the loop moves on before the block runs. The
        // connection is captured by reference and must outlive these blocks, so it is reset only
        // after the writer has been joined and the connection disabled.
        queue.async([&connection, i] { connection->sendMessage(otrHooksOutgoing(i)); });
      }
      if (i % kOTRHooksReopenEvery == 0) {
        // Read before the close is posted. Read afterwards, it might already include the reopen,
        // and the loop below would wait for another one that nobody asked for.
        const int opens = socketAPI->count("open");
        queue.async([&connection] {
          if (connection->socketConnection()) connection->connectionDidClose(connection->socketConnection());
        });
        // Envelopes keep coming on the old socket until the new one is there.
        for (uint32_t extra = 0; extra < 2000 && socketAPI->count("open") == opens; ++extra) {
          // These numbers stay clear of 1 to 600 and of each other: i = 150 starts at 300600 and
          // uses at most 2000, while i = 300 starts at 600600. A repeated number could be taken
          // for a resend and not be held.
          otrHooksWriteAll(socket, otrHooksEnvelope(kOTRHooksFrames + i * 2000 + extra)->underlyingData());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    writerDone = true;
  });
  std::thread locker([&] {
    for (int round = 0; round < kOTRHooksLockRounds && !writerDone.load(); ++round) {
      // The pattern repeats every four rounds: 0 locks, 1 unlocks with class C readable and
      // announces both classes, 2 locks again, 3 unlocks without class C and announces class A
      // alone.
      storage->setState(round % 2 == 0, round % 4 == 1);
      std::this_thread::yield();
    }
    lockerDone = true;
  });
  const bool finished = engine.runUntil([&] { return writerDone.load() && lockerDone.load(); }, kOTRHooksWaitSeconds);
  // Both threads are joined before the assertion, which returns from the test on failure;
  // destroying a thread that is still joinable would terminate the process.
  writer.join();
  locker.join();
  ASSERT_TRUE(finished);

  // Whatever a class still holds goes on once the device stays unlocked.
  storage->setState(false, true);
  // Announced by hand because setState may have had nothing to post. After round 399, for
  // instance, the storage is already unlocked, so only class C would be announced and held class A
  // envelopes would stay.
  OTRHooksKeyStorage::announce("ClassC");
  OTRHooksKeyStorage::announce("ClassA");
  std::atomic<bool> drained{false};
  std::atomic<size_t> delivered{0};
  const bool emptied = engine.runUntil(
      [&] {
        if (drained.load()) return true;
        // The connection's held messages and the delegate's list are read on the priority queue,
        // where the connection works. Each poll posts a look and returns false; a later poll picks
        // up the result.
        queue.async([&] {
          const auto& held = connection->heldIncomingMessages();
          delivered = delegate->received.size();
          EXPECT_LE(held->sequenceNumbers("ClassC").size(), hvx::tunneldelivery::kHVXUTunHeldIncomingMessagesMaxCount);
          drained = !held->hasList("ClassC") && !held->hasList("ClassA");
        });
        return false;
      },
      kOTRHooksWaitSeconds);
  EXPECT_TRUE(emptied) << "held envelopes were not all handed on";
  // An empty holding list alone would also result if nothing had ever arrived, so delivery and
  // sealing are checked too.
  EXPECT_GT(delivered.load(), 0u);
  EXPECT_GT(encryption->sealed.load(), 0);

  std::atomic<bool> stopped{false};
  queue.async([&] {
    connection->setEnabled(false);
    stopped = true;
  });
  // The pointer may be reset only once the disabling block has run, since that block uses it by
  // reference.
  ASSERT_TRUE(engine.runUntil([&] { return stopped.load(); }, 10));
  connection.reset();
  engine.runUntil([] { return false; }, 0.2);
  hvx::Instances::resetForTesting();
}
