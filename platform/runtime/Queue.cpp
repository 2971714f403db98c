/*
 * Turns calls on a queue handle into calls on the installed engine, passing the shared QueueState
 * that names the queue. The main and global states are made once, on first request, and shared by
 * every later handle, while each serial call makes a state of its own. A handle without a state
 * answers queries with neutral values, but giving it work is fatal. Questions about where the
 * caller runs compare the engine's current queue id with the state's id.
 */
#include "platform/runtime/Queue.h"

#include "platform/runtime/Engine.h"
#include "platform/runtime/QueueState.h"
#include "platform/runtime/RuntimeDiagnostics.h"
#include "platform/runtime/TransportThread.h"

namespace platform {
namespace {

using detail::QueueKind;
using detail::QueueState;

// Main and global queues live for the whole process, never destroyed (threads may use them
// while static objects are torn down).
const std::shared_ptr<QueueState>& immortal(QueueKind kind, const char* name, QualityOfService qos,
                                            const char* threadName) {
  // Each call makes another state, so callers must keep the result in a function-local static; the
  // heap-held shared_ptr is one reference that never goes away.
  return *new std::shared_ptr<QueueState>(std::make_shared<QueueState>(kind, name, qos, threadName));
}

std::string defaultThreadName(const std::string& name) {
  // Takes the part after the last dot: "a.b.links" gives "links". A name that ends in a dot would
  // leave nothing, so it is kept whole.
  std::string::size_type dot = name.rfind('.');
  std::string tail = (dot == std::string::npos || dot + 1 == name.size()) ? name : name.substr(dot + 1);
  if (tail.size() > 15) tail.resize(15);
  return tail;
}

const std::string& emptyString() {
  static const std::string* s = new std::string();
  return *s;
}

}  // namespace

Queue Queue::main() {
  static const std::shared_ptr<QueueState>& state =
      immortal(QueueKind::Main, "main", QualityOfService::UserInitiated, "");
  return Queue(state);
}

Queue Queue::global(QualityOfService qos) {
  // The first call makes all four states, whichever class it asks for.
  static const std::shared_ptr<QueueState>& background =
      immortal(QueueKind::Global, "global-background", QualityOfService::Background, "HVXGlobal-bg");
  static const std::shared_ptr<QueueState>& utility =
      immortal(QueueKind::Global, "global-utility", QualityOfService::Utility, "HVXGlobal-util");
  static const std::shared_ptr<QueueState>& standard =
      immortal(QueueKind::Global, "global-default", QualityOfService::Default, "HVXGlobal-def");
  static const std::shared_ptr<QueueState>& initiated =
      immortal(QueueKind::Global, "global-user-initiated", QualityOfService::UserInitiated, "HVXGlobal-high");
  switch (qos) {
    case QualityOfService::Background:
      return Queue(background);
    case QualityOfService::Utility:
      return Queue(utility);
    case QualityOfService::Default:
      return Queue(standard);
    case QualityOfService::UserInitiated:
      return Queue(initiated);
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return Queue(standard);
}

Queue Queue::serial(std::string name, QualityOfService qos, std::string threadName) {
  if (threadName.empty()) threadName = defaultThreadName(name);
  // Caps a name given by the caller too; a derived one is already within 15.
  if (threadName.size() > 15) threadName.resize(15);
  return Queue(std::make_shared<QueueState>(QueueKind::Serial, std::move(name), qos, std::move(threadName)));
}

Queue Queue::current() { return Engine::current().currentQueue(); }

bool Queue::isMainThread() { return Engine::current().isMainThread(); }

void Queue::async(Task task) const {
  if (!state_) runtimeFatal("work posted to a queue handle that names no queue");
  Engine::current().post(state_, std::move(task));
}

void Queue::after(double seconds, Task task) const {
  if (!state_) runtimeFatal("work posted to a queue handle that names no queue");
  Engine& engine = Engine::current();
  if (!(seconds > 0)) {  // also catches NaN
    engine.post(state_, std::move(task));
    return;
  }
  // The due time is absolute on the engine's own monotonic clock: 2.5 seconds asked at 100.0 is
  // due at 102.5. The handle postAt returns is dropped, so callers of after have nothing to cancel
  // with.
  engine.postAt(state_, engine.monotonicNow() + seconds, std::move(task));
}

void Queue::sync(Task task, const char* caller) const {
  if (!state_) runtimeFatal("synchronous work for a queue handle that names no queue");
  // One thread carries every link, the tunnel and every session: a wait there stalls them all,
  // and a wait on a queue that needs it back never ends.
  const Queue transport = transportQueue();
  // Only waits on another queue are refused here; transport work aimed at the transport queue
  // itself goes on to runSync.
  if (state_->id != transport.id() && transport.isCurrent()) {
    runtimeFatal("%s: synchronous perform on %s from the transport thread", caller, name().c_str());
  }
  Engine::current().runSync(state_, std::move(task));
}

bool Queue::isCurrent() const { return state_ && Engine::current().currentQueueId() == state_->id; }

void Queue::assertCurrent(const char* caller) const {
  Engine* engine = Engine::installedOrNull();
  // Passes when no engine is installed, and asks through installedOrNull so that the check itself
  // does not create one. With an engine, a handle that names no queue fails.
  if (!engine || (state_ && engine->currentQueueId() == state_->id)) return;
  const Queue running = engine->currentQueue();
  runtimeFatal("%s: expected to run on %s, running on %s", caller, isMain() ? "the main queue" : name().c_str(),
               running ? running.name().c_str() : "(no queue)");
}

bool Queue::isMain() const { return state_ && state_->kind == QueueKind::Main; }

// The main queue counts as serial; an empty handle does not.
bool Queue::isSerial() const { return state_ && state_->kind != QueueKind::Global; }

// The reference points into the shared state, so it must not outlive the last owner of that state.
const std::string& Queue::name() const { return state_ ? state_->name : emptyString(); }

const std::string& Queue::threadName() const { return state_ ? state_->threadName : emptyString(); }

QualityOfService Queue::qualityOfService() const { return state_ ? state_->qos : QualityOfService::Default; }

uint64_t Queue::id() const { return state_ ? state_->id : 0; }

}  // namespace platform
