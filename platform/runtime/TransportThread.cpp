#include "platform/runtime/TransportThread.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime/Engine.h"
#include "platform/runtime/QueueState.h"
#include "platform/runtime/ReadSource.h"
#include "platform/runtime/RuntimeDiagnostics.h"

namespace platform {

Queue transportQueue() {
  // The shared pointer is allocated and never freed, so the queue outlives static destructors and
  // a late call during process exit still finds it.
  static const std::shared_ptr<detail::QueueState>& state = *new std::shared_ptr<detail::QueueState>(
      std::make_shared<detail::QueueState>(detail::QueueKind::Serial, "HVXTransportThread",
                                           QualityOfService::UserInitiated, "HVXTransport"));
  return Queue(state);
}

namespace {

// A block that is told it was cancelled when it is dropped without being run.
class CancellableBlock {
 public:
  explicit CancellableBlock(HVXTransportBlock block) : block_(std::move(block)) {}
  // Moving relies on the source's block being left empty; otherwise the moved-from wrapper's
  // destructor would report a cancellation as well.
  CancellableBlock(CancellableBlock&&) noexcept = default;
  CancellableBlock& operator=(CancellableBlock&&) = delete;
  ~CancellableBlock() {
    if (block_) {
      HVXTransportBlock block = std::move(block_);
      block(true);
    }
  }
  void run() {
    // The block leaves the member before the call, so the destructor that follows finds it empty
    // and does not call it a second time with true.
    HVXTransportBlock block = std::move(block_);
    if (block) block(false);
  }

 private:
  HVXTransportBlock block_;
};

// The sockets added on one engine, by descriptor.
struct TransportSockets {
  std::mutex mutex;
  std::map<int, std::shared_ptr<ReadSource>> sources;

  std::shared_ptr<ReadSource> find(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sources.find(fd);
    return it == sources.end() ? nullptr : it->second;
  }
};

std::shared_ptr<TransportSockets> sockets() { return Engine::current().extension<TransportSockets>(); }

void setSide(int fd, int direction, bool on) {
  std::shared_ptr<ReadSource> source = sockets()->find(fd);
  if (!source) return;
  // The direction is compared as a whole value, not as a bit mask: 1 is read, 2 is write, and 3 is
  // reported as unknown instead of switching both.
  if (direction == kHVXTransportDirectionRead) {
    source->setReading(on);
  } else if (direction == kHVXTransportDirectionWrite) {
    source->setWriting(on);
  } else {
    runtimeDiagnostic("transport thread: descriptor %d: unknown direction %d", fd, direction);
  }
}

}  // namespace
}  // namespace platform

using platform::CancellableBlock;

bool HVXTransportThreadInit() { return platform::Engine::current().watchSet() != nullptr; }

void HVXTransportThreadAddBlock(HVXTransportBlock block) {
  platform::transportQueue().async([b = CancellableBlock(std::move(block))]() mutable { b.run(); });
}

void HVXTransportThreadAddSyncBlock(HVXTransportBlock block) {
  platform::transportQueue().sync([b = CancellableBlock(std::move(block))]() mutable { b.run(); });
}

bool HVXTransportThreadAddSocket(int fd, HVXTransportSocketHandler readHandler, HVXTransportSocketHandler writeHandler) {
  auto table = platform::sockets();
  std::lock_guard<std::mutex> lock(table->mutex);
  if (table->sources.count(fd)) {
    platform::runtimeDiagnostic("transport thread: descriptor %d is already added", fd);
    return false;
  }
  std::string error;
  // Every handler runs on the transport thread, so its own poll set watches the descriptor: a
  // readiness is handled in the turn that saw it, with no hop and no re-arming afterwards.
  std::unique_ptr<platform::ReadSource> source = platform::ReadSource::createWatchedByQueue(
      fd, platform::transportQueue(), std::move(readHandler), std::move(writeHandler), &error);
  if (!source) {
    platform::runtimeDiagnostic("transport thread: cannot add descriptor %d: %s", fd, error.c_str());
    return false;
  }
  table->sources[fd] = std::move(source);
  return true;
}

void HVXTransportThreadRemoveSocket(int fd) {
  std::shared_ptr<platform::ReadSource> source;
  {
    auto table = platform::sockets();
    std::lock_guard<std::mutex> lock(table->mutex);
    auto it = table->sources.find(fd);
    if (it == table->sources.end()) return;
    // Taken out under the lock but cancelled after it, so the cancellation does not run with the
    // table locked. The system reuses descriptor numbers, so an entry left behind would make a
    // later add of the same number fail.
    source = std::move(it->second);
    table->sources.erase(it);
  }
  source->cancel();
}

void HVXTransportThreadSuspendSocket(int fd, int direction) { platform::setSide(fd, direction, false); }

void HVXTransportThreadResumeSocket(int fd, int direction) { platform::setSide(fd, direction, true); }

// The priority is dropped: a block posted with a higher one still waits behind those already
// queued.
void HVXTransportThreadAddBlockWithPriority(HVXTransportBlock block, int64_t) {
  HVXTransportThreadAddBlock(std::move(block));
}

void HVXTransportThreadAddSyncBlockWithPriority(HVXTransportBlock block, int64_t) {
  HVXTransportThreadAddSyncBlock(std::move(block));
}

bool HVXTransportThreadAddSocketWithPriority(int fd, HVXTransportSocketHandler readHandler,
                                             HVXTransportSocketHandler writeHandler, int64_t) {
  return HVXTransportThreadAddSocket(fd, std::move(readHandler), std::move(writeHandler));
}

void HVXTransportThreadRemoveSocketWithPriority(int fd, int64_t) { HVXTransportThreadRemoveSocket(fd); }

void HVXTransportThreadSuspendSocketWithPriority(int fd, int direction, int64_t) {
  HVXTransportThreadSuspendSocket(fd, direction);
}

void HVXTransportThreadResumeSocketWithPriority(int fd, int direction, int64_t) {
  HVXTransportThreadResumeSocket(fd, direction);
}
