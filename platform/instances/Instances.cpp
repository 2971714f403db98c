/*
 * Keeps a process-wide table from C++ type to its one shared instance, its factories and its
 * creation state. The first request for a type marks the entry Creating, runs the factory without
 * the lock, then stores the result and wakes waiting threads; a request that could only wait for
 * itself aborts the process. Factories run and old instances are destroyed outside the mutex,
 * because both may call back into this table.
 */
#include "platform/instances/Instances.h"

#include <cxxabi.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/log/QLLog.h"

namespace hvx {
namespace {

using ErasedFactory = std::function<std::shared_ptr<void>()>;

// Refused records that a factory returned null or that null was installed: later requests get null
// without another attempt until install(), release() or resetForTesting() changes the state.
// setFactory() alone does not.
enum class State { Empty, Creating, Created, Refused };

struct Entry {
  ErasedFactory programFactory;
  ErasedFactory testFactory;
  std::shared_ptr<void> instance;
  State state = State::Empty;
  std::thread::id creator;  // while Creating
  bool warnedMissing = false;
};

struct Table {
  std::mutex mutex;
  std::condition_variable changed;
  // Entries are never erased, so references to them stay valid without the lock held.
  std::unordered_map<std::type_index, Entry> entries;
  std::vector<std::type_index> creationOrder;  // instances made or installed, oldest first
  // The type each blocked thread is waiting for, which is what waitWouldNeverEnd() follows.
  std::unordered_map<std::thread::id, std::type_index> waitingFor;
};

Table& table() {
  static Table* const t = new Table();  // never destroyed: instances may be asked for at exit
  return *t;
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : type.name();
  // __cxa_demangle allocates its result with malloc, so it must be freed here; on failure this
  // frees null, which does nothing.
  std::free(name);
  return out;
}

[[noreturn]] void abortCreationCycle(const std::type_info& type) {
  const std::string name = typeName(type);
  const std::string message = "hvx::Instances: the creation of " + name + " asks for " + name +
                              " itself (directly or through other creations); aborting\n";
  ssize_t ignored = ::write(2, message.data(), message.size());
  (void)ignored;
  std::abort();
}

// Whether waiting on `self` for an entry that `creator` is making closes a cycle: following
// who waits for what leads from the creator back to this thread. REQUIRES: t.mutex held.
bool waitWouldNeverEnd(const Table& t, std::thread::id creator, std::thread::id self) {
  // Example: thread A makes X and waits for Y, while B makes Y and asks for X. The walk starts at
  // A, finds it waiting for Y, reaches Y's creator B, and B is self, so true. Direct recursion
  // matches on the first step. The step limit keeps the walk finite.
  for (size_t step = 0; step <= t.waitingFor.size(); ++step) {
    if (creator == self) return true;
    auto waiting = t.waitingFor.find(creator);
    if (waiting == t.waitingFor.end()) return false;
    auto entry = t.entries.find(waiting->second);
    if (entry == t.entries.end() || entry->second.state != State::Creating) return false;
    creator = entry->second.creator;
  }
  return false;
}

void forgetInCreationOrder(Table& t, std::type_index type) {
  for (auto it = t.creationOrder.begin(); it != t.creationOrder.end(); ++it) {
    if (*it == type) {
      t.creationOrder.erase(it);
      return;
    }
  }
}

}  // namespace

std::shared_ptr<void> Instances::sharedInstance(const std::type_info& type) {
  Table& t = table();
  const std::type_index key(type);
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(t.mutex);
  Entry& e = t.entries[key];
  // One condition variable serves all types, so a wake-up may concern another entry and the state
  // has to be tested again.
  while (e.state == State::Creating) {
    if (waitWouldNeverEnd(t, e.creator, self)) {
      lock.unlock();
      abortCreationCycle(type);
    }
    // Recorded before sleeping, so that another thread's cycle check can see this wait.
    t.waitingFor.emplace(self, key);
    t.changed.wait(lock);
    t.waitingFor.erase(self);
  }
  if (e.state == State::Created) return e.instance;
  if (e.state == State::Refused) return nullptr;

  // A test factory takes precedence. The copy stays valid if setFactory() replaces the slot while
  // it runs unlocked.
  ErasedFactory factory = e.testFactory ? e.testFactory : e.programFactory;
  if (!factory) {
    const bool warn = !e.warnedMissing;
    e.warnedMissing = true;
    lock.unlock();
    if (warn) QLWarn("No factory installed for %@, giving no instance", typeName(type));
    return nullptr;
  }
  e.state = State::Creating;
  e.creator = self;
  lock.unlock();

  std::shared_ptr<void> made;
  try {
    made = factory();
  } catch (...) {
    lock.lock();
    // Back to Empty, not Refused: a waiting thread that wakes can become the creator and try
    // again, while this caller gets the exception.
    e.state = State::Empty;
    e.creator = std::thread::id();
    t.changed.notify_all();
    throw;
  }

  lock.lock();
  e.creator = std::thread::id();
  if (made) {
    e.instance = made;
    e.state = State::Created;
    // Added only once creation is finished, so instances the factory created along the way stand
    // earlier and resetForTesting() releases them later.
    t.creationOrder.push_back(key);
  } else {
    e.state = State::Refused;
  }
  t.changed.notify_all();
  return made;
}

// Neither creates nor waits: a type still being created gives null, as an unknown one does.
std::shared_ptr<void> Instances::existingInstance(const std::type_info& type) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto found = t.entries.find(std::type_index(type));
  if (found == t.entries.end() || found->second.state != State::Created) return nullptr;
  return found->second.instance;
}

void Instances::setFactory(const std::type_info& type, ErasedFactory factory, bool forTesting) {
  Table& t = table();
  // Declared before the lock, so it is destroyed after the unlock; whatever the old factory
  // captured may then call back here.
  ErasedFactory previous;
  std::lock_guard<std::mutex> lock(t.mutex);
  Entry& e = t.entries[std::type_index(type)];
  ErasedFactory& slot = forTesting ? e.testFactory : e.programFactory;
  previous = std::move(slot);
  slot = std::move(factory);
  e.warnedMissing = false;
}

void Instances::install(const std::type_info& type, std::shared_ptr<void> instance) {
  Table& t = table();
  const std::type_index key(type);
  // Outlives the lock in the same way, so the replaced instance's destructor does not run under
  // the mutex.
  std::shared_ptr<void> previous;
  std::lock_guard<std::mutex> lock(t.mutex);
  Entry& e = t.entries[key];
  previous = std::move(e.instance);
  forgetInCreationOrder(t, key);
  e.instance = std::move(instance);
  e.state = e.instance ? State::Created : State::Refused;
  if (e.instance) t.creationOrder.push_back(key);
  t.changed.notify_all();
}

void Instances::release(const std::type_info& type) {
  Table& t = table();
  const std::type_index key(type);
  std::shared_ptr<void> released;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    Entry& e = t.entries[key];
    // Setting Empty during a creation would let a second thread start another one.
    if (e.state == State::Creating) return;
    released = std::move(e.instance);
    forgetInCreationOrder(t, key);
    e.state = State::Empty;
    t.changed.notify_all();
  }
  // Released here, without the lock, so the destructor may ask for other instances.
}

void Instances::resetForTesting() {
  Table& t = table();
  // Takes one instance per pass, newest first. A destructor may cause new instances to be made;
  // these join the list and a later pass releases them.
  for (;;) {
    std::shared_ptr<void> released;
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      if (t.creationOrder.empty()) break;
      const std::type_index key = t.creationOrder.back();
      t.creationOrder.pop_back();
      Entry& e = t.entries[key];
      released = std::move(e.instance);
      e.state = State::Empty;
    }
    // Released here, without the lock, so the destructor may ask for earlier instances.
  }
  // Takes over the test factories so that they are destroyed after the unlock.
  std::vector<ErasedFactory> testFactories;
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& [key, e] : t.entries) {
    if (e.state == State::Refused) e.state = State::Empty;
    if (e.testFactory) testFactories.push_back(std::move(e.testFactory));
    e.testFactory = nullptr;
    e.warnedMissing = false;
  }
}

}  // namespace hvx
