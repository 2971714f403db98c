/*
 * Keeps, for each engine, a table of delayed calls that can still be cancelled, and posts each
 * call to the engine as a timed task. The table entry decides whether a call runs: a firing task
 * first takes its own entry out, and cancelling removes the entry before it cancels the task, so a
 * task that fires after that finds nothing and returns. The table's mutex guards the entries and
 * is not held while a task is posted or its call runs.
 */
#include "platform/runtime/DelayedPerform.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/runtime/Engine.h"

namespace platform {
namespace {

using Key = std::pair<uintptr_t, std::string>;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The calls pending on one engine. A call removes itself when it runs.
struct DelayedPerformTable {
  std::mutex mutex;
  // Tells apart the calls that share a key, so that one can run and leave the others pending.
  uint64_t nextId = 1;
  // A null task handle marks a call being scheduled right now.
  std::map<Key, std::map<uint64_t, std::shared_ptr<ScheduledTask>>> pending;

  // Removes the call's entry; false when it was cancelled meanwhile.
  bool take(const Key& key, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pending.find(key);
    if (it == pending.end()) return false;
    bool found = it->second.erase(id) > 0;
    if (it->second.empty()) pending.erase(it);
    return found;
  }

  // The caller holds the mutex and cancels the returned tasks after releasing it. A null handle
  // has nothing to cancel yet; schedule() notices the missing entry and cancels that task itself.
  std::vector<std::shared_ptr<ScheduledTask>> removeLocked(std::map<Key, std::map<uint64_t, std::shared_ptr<ScheduledTask>>>::iterator it) {
    std::vector<std::shared_ptr<ScheduledTask>> out;
    for (auto& [id, task] : it->second) {
      if (task) out.push_back(task);
    }
    pending.erase(it);
    return out;
  }
};

void cancelAllOf(const std::vector<std::shared_ptr<ScheduledTask>>& tasks) {
  for (const auto& t : tasks) t->cancel();
}

}  // namespace

void DelayedPerform::schedule(const void* target, std::string_view operation, double seconds, Task task,
                              Queue queue) {
  Engine& engine = Engine::current();
  std::shared_ptr<DelayedPerformTable> table = engine.extension<DelayedPerformTable>();
  Key key{address(target), std::string(operation)};
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    id = table->nextId++;
    // Entered before posting, because the task may fire on another thread before its handle is
    // stored, and take() would then find no entry and drop the call.
    table->pending[key][id] = nullptr;
  }
  // Held weakly, so that a waiting task does not keep the table alive.
  std::weak_ptr<DelayedPerformTable> weakTable = table;
  // A negative delay counts as 0.
  std::shared_ptr<ScheduledTask> scheduled =
      engine.postAt(queue.state(), engine.monotonicNow() + (seconds > 0 ? seconds : 0),
                    [weakTable, key, id, task = std::move(task)]() mutable {
                      auto t = weakTable.lock();
                      if (!t || !t->take(key, id)) return;
                      task();
                    });
  std::lock_guard<std::mutex> lock(table->mutex);
  auto it = table->pending.find(key);
  if (it != table->pending.end()) {
    auto entry = it->second.find(id);
    if (entry != it->second.end()) {
      entry->second = std::move(scheduled);
      return;
    }
  }
  scheduled->cancel();  // cancelled (or already run) while being scheduled
}

void DelayedPerform::reschedule(const void* target, std::string_view operation, double seconds, Task task,
                                Queue queue) {
  cancel(target, operation);
  schedule(target, operation, seconds, std::move(task), std::move(queue));
}

void DelayedPerform::cancel(const void* target, std::string_view operation) {
  std::shared_ptr<DelayedPerformTable> table = Engine::current().extension<DelayedPerformTable>();
  std::vector<std::shared_ptr<ScheduledTask>> doomed;
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    auto it = table->pending.find(Key{address(target), std::string(operation)});
    if (it == table->pending.end()) return;
    doomed = table->removeLocked(it);
  }
  cancelAllOf(doomed);
}

void DelayedPerform::cancelAll(const void* target) {
  std::shared_ptr<DelayedPerformTable> table = Engine::current().extension<DelayedPerformTable>();
  std::vector<std::shared_ptr<ScheduledTask>> doomed;
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    // Keys sort by address, then by operation, and a default-constructed string sorts before every
    // other, so this lands on the target's first key. With keys (T, load) and (T, save), the loop
    // removes both and stops at the next address.
    auto it = table->pending.lower_bound(Key{address(target), std::string()});
    while (it != table->pending.end() && it->first.first == address(target)) {
      // Taken first, because removeLocked() erases `it`; erasing from a map leaves its other
      // iterators valid.
      auto next = std::next(it);
      auto tasks = table->removeLocked(it);
      doomed.insert(doomed.end(), tasks.begin(), tasks.end());
      it = next;
    }
  }
  cancelAllOf(doomed);
}

size_t DelayedPerform::pendingCount(const void* target, std::string_view operation) {
  std::shared_ptr<DelayedPerformTable> table = Engine::current().extension<DelayedPerformTable>();
  std::lock_guard<std::mutex> lock(table->mutex);
  auto it = table->pending.find(Key{address(target), std::string(operation)});
  // Calls still being scheduled count too, though their handle is null.
  return it == table->pending.end() ? 0 : it->second.size();
}

}  // namespace platform
