#pragma once

// Read sources and the transport thread on both engines. Included by exactly one file per test
// program, which instantiates it for its engine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/ReadSource.h"
#include "platform/runtime/TransportThread.h"
#include "tests/platform/runtime/EngineUnderTest.h"

namespace hvxtest {

// A connected pair of non-blocking stream sockets, closed at the end of the test.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  void send(const std::string& bytes) const { ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  int ours = -1;
  int peer = -1;
};

class DescriptorBehaviour : public ::testing::TestWithParam<EngineKind> {
 protected:
  DescriptorBehaviour() : engine_(GetParam()) {}
  EngineUnderTest engine_;
};

// Both ways of watching a descriptor: through the shared set, and by the queue's own io_context.
enum class WatchKind { SharedSet, ByQueue };

inline std::unique_ptr<platform::ReadSource> watchDescriptor(WatchKind kind, int fd, platform::Queue queue,
                                                             platform::ReadSource::Handler onReadable,
                                                             platform::ReadSource::Handler onWritable = nullptr) {
  if (kind == WatchKind::ByQueue) {
    return platform::ReadSource::createWatchedByQueue(fd, std::move(queue), std::move(onReadable), std::move(onWritable));
  }
  return platform::ReadSource::create(fd, std::move(queue), std::move(onReadable), std::move(onWritable));
}

inline const char* watchKindName(WatchKind kind) { return kind == WatchKind::ByQueue ? "watched by its queue" : "shared set"; }

constexpr WatchKind kWatchKinds[] = {WatchKind::SharedSet, WatchKind::ByQueue};

TEST_P(DescriptorBehaviour, ReadableDescriptorIsReportedOnItsQueueUntilDrained) {
  for (WatchKind kind : kWatchKinds) {
    SCOPED_TRACE(watchKindName(kind));
    SocketPair pair;
    platform::Queue queue = platform::Queue::serial("com.example.reader");
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{true};
    std::string received;  // touched only on `queue`
    std::mutex mutex;
    auto source = watchDescriptor(kind, pair.ours, queue, [&] {
      if (!queue.isCurrent()) onQueue = false;
      char byte;
      // One byte per call: a descriptor with data left is reported again.
      if (::recv(pair.ours, &byte, 1, MSG_DONTWAIT) == 1) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(byte);
      }
      calls.fetch_add(1);
    });
    ASSERT_TRUE(source);
    pair.send("abc");
    ASSERT_TRUE(engine_.runUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return received == "abc";
    }));
    pair.send("d");
    ASSERT_TRUE(engine_.runUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return received == "abcd";
    }));
    EXPECT_TRUE(onQueue.load());
    // Cancelled on its queue, so no handler runs while `received` goes away.
    queue.sync([&] { source->cancel(); });
  }
}

TEST_P(DescriptorBehaviour, WritableNotificationCanBeSwitchedOnAndOff) {
  for (WatchKind kind : kWatchKinds) {
    SCOPED_TRACE(watchKindName(kind));
    SocketPair pair;
    std::atomic<int> writable{0};
    std::unique_ptr<platform::ReadSource> source;
    source = watchDescriptor(kind, pair.ours, platform::Queue::main(), nullptr, [&] {
      writable.fetch_add(1);
      source->setWriting(false);  // nothing more to send
    });
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->isReading());
    ASSERT_TRUE(engine_.runUntil([&] { return writable.load() == 1; }));
    EXPECT_FALSE(source->isWriting());
    source->setWriting(true);
    ASSERT_TRUE(engine_.runUntil([&] { return writable.load() == 2; }));
  }
}

TEST_P(DescriptorBehaviour, PeerCloseReachesTheReadHandler) {
  for (WatchKind kind : kWatchKinds) {
    SCOPED_TRACE(watchKindName(kind));
    SocketPair pair;
    std::atomic<bool> sawEnd{false};
    std::unique_ptr<platform::ReadSource> source;
    source = watchDescriptor(kind, pair.ours, platform::Queue::main(), [&] {
      char buffer[8];
      if (::recv(pair.ours, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
        sawEnd = true;
        source->cancel();  // from inside its own handler
      }
    });
    ASSERT_TRUE(source);
    ::close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(engine_.runUntil([&] { return sawEnd.load(); }));
  }
}

TEST_P(DescriptorBehaviour, AQueueWatchedDescriptorNeedsNoTransportThread) {
  if (engine_.kind() == EngineKind::Test) GTEST_SKIP() << "the test engine runs the transport queue on the test's thread";
  // The transport thread is held busy; a descriptor watched by its own queue is still reported.
  // The gate is shared with the block, which may start or end after this test's frame is gone.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  HVXTransportThreadAddBlock([gate](bool) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->started = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->release; });
  });
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->release = true;
      gate->changed.notify_all();
    }
  } releaseAtEnd{gate};
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->started; }));
  }
  SocketPair pair;
  platform::Queue queue = platform::Queue::serial("com.example.own-watch");
  std::atomic<int> reads{0};
  auto source = platform::ReadSource::createWatchedByQueue(pair.ours, queue, [&] {
    char buffer[16];
    while (::recv(pair.ours, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    reads.fetch_add(1);
  });
  ASSERT_TRUE(source);
  pair.send("x");
  ASSERT_TRUE(engine_.runUntil([&] { return reads.load() == 1; }));
  pair.send("y");
  ASSERT_TRUE(engine_.runUntil([&] { return reads.load() == 2; }));
  queue.sync([&] { source->cancel(); });
}

TEST_P(DescriptorBehaviour, TransportBlocksRunInOrderOnTheTransportThread) {
  ASSERT_TRUE(HVXTransportThreadInit());
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> allOnTransport{true};
  std::atomic<int> cancelledCalls{0};
  for (int i = 0; i < 20; ++i) {
    HVXTransportThreadAddBlockWithPriority(
        [&, i](bool cancelled) {
          if (cancelled) cancelledCalls.fetch_add(1);
          if (!platform::transportQueue().isCurrent()) allOnTransport = false;
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(i);
        },
        200);
  }
  bool syncRan = false;
  HVXTransportThreadAddSyncBlock([&](bool cancelled) { syncRan = !cancelled && platform::transportQueue().isCurrent(); });
  EXPECT_TRUE(syncRan);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 20u) << "a sync block runs after the blocks posted before it";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnTransport.load());
  EXPECT_EQ(cancelledCalls.load(), 0);
}

TEST_P(DescriptorBehaviour, TransportSocketsReportOnTheTransportThreadUntilRemoved) {
  SocketPair pair;
  std::atomic<int> reads{0};
  std::atomic<bool> onTransport{true};
  ASSERT_TRUE(HVXTransportThreadAddSocket(
      pair.ours,
      [&] {
        if (!platform::transportQueue().isCurrent()) onTransport = false;
        char buffer[64];
        while (::recv(pair.ours, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        reads.fetch_add(1);
      },
      nullptr));
  EXPECT_FALSE(HVXTransportThreadAddSocket(pair.ours, [] {}, nullptr)) << "a descriptor is added once";
  pair.send("x");
  ASSERT_TRUE(engine_.runUntil([&] { return reads.load() == 1; }));
  // Removing on the transport thread guarantees no later call.
  HVXTransportThreadAddSyncBlock([&](bool) { HVXTransportThreadRemoveSocket(pair.ours); });
  pair.send("y");
  int afterRemove = -1;
  HVXTransportThreadAddSyncBlock([&](bool) { afterRemove = reads.load(); });
  EXPECT_EQ(afterRemove, 1);
  EXPECT_TRUE(onTransport.load());
  HVXTransportThreadRemoveSocket(pair.ours);  // a second removal does nothing
}

TEST_P(DescriptorBehaviour, TransportWriteEventsFollowSuspendAndResume) {
  SocketPair pair;
  std::atomic<int> writes{0};
  ASSERT_TRUE(HVXTransportThreadAddSocket(pair.ours, nullptr, [&] {
    // Suspend before counting: the test resumes as soon as it sees the count, and a suspend that
    // landed after that resume would silence the socket for good.
    HVXTransportThreadSuspendSocket(pair.ours, kHVXTransportDirectionWrite);
    writes.fetch_add(1);
  }));
  // Removed on the transport thread on every way out, so no callback outlives `writes` or the socket.
  struct Removal {
    int fd;
    ~Removal() {
      HVXTransportThreadAddSyncBlock([fd = fd](bool) { HVXTransportThreadRemoveSocket(fd); });
    }
  } removal{pair.ours};
  ASSERT_TRUE(engine_.runUntil([&] { return writes.load() == 1; }));
  HVXTransportThreadResumeSocket(pair.ours, kHVXTransportDirectionWrite);
  ASSERT_TRUE(engine_.runUntil([&] { return writes.load() == 2; }));
}

}  // namespace hvxtest
