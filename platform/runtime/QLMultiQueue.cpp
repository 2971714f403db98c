/*
 * Keeps one line of blocks per key and hands them one at a time to a shared queue. Adding to an
 * idle line posts a start; start takes the front item, gives it a fresh ticket and arms its
 * time-out; finish, reached from the done callback or the timer, closes that ticket and posts the
 * next start. One mutex guards the lines and counters, and it is released before a block is
 * called.
 */
#include "platform/runtime/QLMultiQueue.h"

#include <utility>

std::shared_ptr<QLMultiQueue> QLMultiQueue::create(platform::Queue queue) {
  return std::make_shared<QLMultiQueue>(std::move(queue));
}

void QLMultiQueue::addBlockForKeyWithTimeoutDescription(Block block, const std::string& key, double timeoutSeconds,
                                                        std::string description) {
  if (!block) return;
  std::lock_guard<std::mutex> guard(mutex_);
  Line& line = lines_[key];
  line.waiting.push_back(Item{std::move(block), timeoutSeconds, std::move(description)});
  // The starting flag covers the gap between posting a start and its run: two adds in a row on an
  // idle key post one start, and finish posts the one after that.
  if (line.runningTicket == 0 && !line.starting) postStartLocked(key, line);
}

size_t QLMultiQueue::countForKey(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = lines_.find(key);
  if (found == lines_.end()) return 0;
  return found->second.waiting.size() + (found->second.runningTicket != 0 ? 1 : 0);
}

uint64_t QLMultiQueue::timeoutCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return timeouts_;
}

std::string QLMultiQueue::runningDescriptionForKey(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = lines_.find(key);
  if (found == lines_.end() || found->second.runningTicket == 0) return {};
  return found->second.runningDescription;
}

// The caller holds mutex_. The posted task keeps only a weak reference, so pending starts do not
// extend the multi-queue's life.
void QLMultiQueue::postStartLocked(const std::string& key, Line& line) {
  line.starting = true;
  std::weak_ptr<QLMultiQueue> weakSelf = weak_from_this();
  queue_.async([weakSelf, key] {
    if (std::shared_ptr<QLMultiQueue> self = weakSelf.lock()) self->start(key);
  });
}

void QLMultiQueue::start(const std::string& key) {
  Block block;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = lines_.find(key);
    if (found == lines_.end()) return;
    Line& line = found->second;
    line.starting = false;
    if (line.runningTicket != 0 || line.waiting.empty()) return;
    Item item = std::move(line.waiting.front());
    line.waiting.pop_front();
    // Pre-increment makes the first ticket 1, which leaves 0 free to mean that no block runs.
    ticket = ++nextTicket_;
    line.runningTicket = ticket;
    line.runningDescription = std::move(item.description);
    block = std::move(item.block);
    if (item.timeoutSeconds > 0) {
      std::weak_ptr<QLMultiQueue> weakSelf = weak_from_this();
      // Armed while the lock is held, so a timer that fires at once on another thread waits in
      // finish until line.timeout is stored.
      line.timeout = platform::Timer::start(queue_, item.timeoutSeconds, 0, [weakSelf, key, ticket] {
        if (std::shared_ptr<QLMultiQueue> self = weakSelf.lock()) self->finish(key, ticket, true);
      });
    }
  }
  std::weak_ptr<QLMultiQueue> weakSelf = weak_from_this();
  // Called without the lock, so the block may call done or add more blocks inline; the mutex is
  // not recursive and would otherwise deadlock.
  block([weakSelf, key, ticket] {
    if (std::shared_ptr<QLMultiQueue> self = weakSelf.lock()) self->finish(key, ticket, false);
  });
}

void QLMultiQueue::finish(const std::string& key, uint64_t ticket, bool timedOut) {
  std::shared_ptr<platform::Timer> timeout;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = lines_.find(key);
    // If block 1 times out and block 2 now runs with ticket 2, a late done carrying ticket 1 does
    // not match and cannot end block 2.
    if (found == lines_.end() || found->second.runningTicket != ticket) return;  // late or repeated
    Line& line = found->second;
    line.runningTicket = 0;
    line.runningDescription.clear();
    timeout = std::move(line.timeout);
    if (timedOut) ++timeouts_;
    if (line.waiting.empty()) {
      // An emptied line leaves the map, so keys no longer in use take no space; `line` dangles
      // from here on.
      lines_.erase(found);
    } else {
      postStartLocked(key, line);
    }
  }
  // Outside the lock: a timer firing on another thread may be waiting for it.
  if (timeout) timeout->invalidate();
}
