/*
 * Runs two connections against each other over one Unix socket pair, on the production engine with
 * its real threads. Sends for both directions are posted to a serial owner queue, and two
 * delegates record what arrives. The test thread polls those records under their mutexes until
 * both sides hold the full count, then checks sizes and order. The sessions are ended before the
 * engine goes away.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairDataMessage.h"
#include "platform/runtime/ProductionEngine.h"

namespace {

// Per direction: 50 of these are fragmented (0, 4, 8 up to 196) and 150 go whole.
constexpr uint32_t kSocketPairConcurrencyMessages = 200;

// The mutex is needed because the test thread reads the vectors while callbacks may still add to
// them. Entry k of both vectors belongs to the same message.
class SocketPairConcurrencyDelegate : public HVXSocketPairConnectionDelegate {
 public:
  void connectionDidReceiveDataMessage(const std::shared_ptr<HVXSocketPairConnection>&,
                                       const std::shared_ptr<HVXSocketPairMessage>& message) override {
    std::lock_guard guard(mutex);
    sequenceNumbers.push_back(message->sequenceNumber());
    sizes.push_back(message->underlyingDataLength());
  }
  std::mutex mutex;
  std::vector<uint32_t> sequenceNumbers;
  std::vector<size_t> sizes;
};

// The content depends on i alone, so the receiving check can rebuild message i and compare
// lengths. Message 4 carries 20000 bytes, well above the fragmentation size of 8000; message 5
// carries 105, and no whole one carries more than 299.
std::shared_ptr<HVXSocketPairMessage> socketPairConcurrencyMessage(uint32_t i) {
  // Every fourth one is fragmented.
  const size_t size = i % 4 == 0 ? 20000 : 100 + i;
  return std::make_shared<HVXSocketPairDataMessage>(i, 1, false, false, false, std::nullopt, std::nullopt,
                                                    hvx::Data(size, static_cast<uint8_t>(i)), std::nullopt);
}

}  // namespace

// The owner's priority queue queues messages while the transport thread reads and writes both
// ends; every message arrives once, whole, and the whole messages in order.
TEST(SocketPairConnectionConcurrency, SendsFromThePriorityQueueWhileTheTransportThreadWorks) {
  // Declared outside the inner block, so the queue and the test's references to the connections
  // are gone before the engine is destroyed.
  platform::ProductionEngine engine;
  {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (int fd : fds) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // A serial queue of its own stands in for the owner's priority queue (the daemon's queues
    // are serial queues too), so the suite needs nothing of the core.
    platform::Queue owner = platform::Queue::serial("test.socketpair.priority-200");
    auto aDelegate = std::make_shared<SocketPairConcurrencyDelegate>();
    auto bDelegate = std::make_shared<SocketPairConcurrencyDelegate>();
    auto a = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(fds[0], owner, aDelegate, 200,
                                                                                      std::nullopt);
    auto b = HVXSocketPairConnection::initWithSocketQueueDelegatePriorityConnectionID(fds[1], owner, bDelegate, 200,
                                                                                      std::nullopt);
    a->setFragmentationSize(8000);
    b->setFragmentationSize(8000);
    a->start();
    b->start();
    for (uint32_t i = 0; i < kSocketPairConcurrencyMessages; ++i) {
      // The connections are captured by value, so they live at least until the task has run.
      owner.async([a, b, i] {
        a->sendDataMessageCanFragment(socketPairConcurrencyMessage(i), true);
        b->sendDataMessageCanFragment(socketPairConcurrencyMessage(i), true);
        (void)a->inFlightMessageCount();
      });
    }
    auto done = [&](SocketPairConcurrencyDelegate& d) {
      std::lock_guard guard(d.mutex);
      return d.sequenceNumbers.size() == kSocketPairConcurrencyMessages;
    };
    const bool finished = engine.runUntil([&] { return done(*aDelegate) && done(*bDelegate); }, 30);
    {
      // Both locks are released at the end of this block; the loop below locks the same
      // non-recursive mutexes again.
      std::lock_guard ga(aDelegate->mutex);
      std::lock_guard gb(bDelegate->mutex);
      ASSERT_TRUE(finished) << "received " << aDelegate->sequenceNumbers.size() << " and "
                            << bDelegate->sequenceNumbers.size() << "; queued " << a->inFlightMessageCount() << " and "
                            << b->inFlightMessageCount();
    }
    for (auto* d : {aDelegate.get(), bDelegate.get()}) {
      std::lock_guard guard(d->mutex);
      // Fragmented messages are left out of the order check: their pieces take turns with other
      // messages, so 4 may complete after 5 although it was queued first.
      std::vector<uint32_t> whole;
      for (size_t k = 0; k < d->sequenceNumbers.size(); ++k) {
        const uint32_t seq = d->sequenceNumbers[k];
        EXPECT_EQ(d->sizes[k], socketPairConcurrencyMessage(seq)->underlyingDataLength());
        if (seq % 4 != 0) whole.push_back(seq);
      }
      EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end()));
    }
    a->endSession();
    b->endSession();
  }
}
