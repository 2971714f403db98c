#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"

// Serial work by key: each key has its own first-in first-out line of blocks, and the lines of
// different keys do not wait for each other. A block runs on the multi-queue's queue and is
// handed a done callback; the next block of its key starts once that callback has run or the
// block's time-out has passed, whichever comes first. A done callback that comes after its
// block's time-out (or a second call of it) is ignored.
//
// Any thread may add blocks and call done callbacks. Destroying the multi-queue drops the blocks
// that have not started; done callbacks of started ones then do nothing.
class QLMultiQueue : public std::enable_shared_from_this<QLMultiQueue> {
 public:
  // Tells the multi-queue that the block's work is over. Any thread; copyable.
  using Done = std::function<void()>;
  using Block = hvx::UniqueFunction<void(Done done)>;

  // A multi-queue whose blocks run on `queue`. Never null. Any thread.
  static std::shared_ptr<QLMultiQueue> create(platform::Queue queue);

  // Appends `block` to the line of `key`. Its time-out counts from the moment it starts; 0 or
  // less waits for the done callback alone. `description` names the block in diagnostics.
  void addBlockForKeyWithTimeoutDescription(Block block, const std::string& key, double timeoutSeconds,
                                            std::string description);

  // Blocks of `key` not yet finished: the running one and those waiting behind it.
  size_t countForKey(const std::string& key) const;
  // How many blocks have been moved on by their time-out so far.
  uint64_t timeoutCount() const;
  // The description of the block of `key` that runs now; empty when none runs.
  std::string runningDescriptionForKey(const std::string& key) const;

  explicit QLMultiQueue(platform::Queue queue) : queue_(std::move(queue)) {}

 private:
  struct Item {
    Block block;
    double timeoutSeconds = 0;
    std::string description;
  };
  struct Line {
    std::deque<Item> waiting;
    bool starting = false;           // a start is posted to the queue
    uint64_t runningTicket = 0;      // 0: no block runs
    std::string runningDescription;
    std::shared_ptr<platform::Timer> timeout;
  };

  void postStartLocked(const std::string& key, Line& line);
  void start(const std::string& key);
  void finish(const std::string& key, uint64_t ticket, bool timedOut);

  const platform::Queue queue_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Line> lines_;
  uint64_t nextTicket_ = 0;
  uint64_t timeouts_ = 0;
};
