/*
 * Receives a client's calls and performs them on the target. A call passes through one of the two
 * enqueue methods, which complete its context and post it to a queue, and then through perform,
 * which checks again whether the proxy and the target still exist. The proxy refers to its
 * connection and target weakly, and queued work refers to the proxy weakly, so none of them is
 * kept alive by pending calls. The mutex guards the mutable state and is released before observers
 * or the connection are called.
 */
#include "platform/ipc/QLLocalObject.h"

#include <atomic>
#include <exception>
#include <vector>

#include "platform/ipc/IpcLog.h"
#include "platform/log/QLLog.h"

namespace {

// Shared by all proxies in the process and read at each call, so a change takes effect from the
// next performed call.
std::atomic<bool> exceptionHandlingDisabled{false};

}  // namespace

std::shared_ptr<QLLocalObject> QLLocalObject::create(std::weak_ptr<QLInvocationTarget> target,
                                                     std::shared_ptr<platform::IpcConnection> connection,
                                                     std::shared_ptr<const QLProtocol> protocol,
                                                     bool forceSecureCoding) {
  // One proxy per connection: a second create returns null until the first proxy is invalidated,
  // which unbinds it.
  if (!connection || !protocol || !connection->isOpen() || connection->localObject()) return nullptr;
  std::shared_ptr<QLLocalObject> object(
      new QLLocalObject(std::move(target), connection, std::move(protocol), forceSecureCoding));
  connection->setLocalObject(object);
  return object;
}

// The audit token is copied here, so auditToken() and pid() still answer after the connection is
// gone.
QLLocalObject::QLLocalObject(std::weak_ptr<QLInvocationTarget> target,
                             std::shared_ptr<platform::IpcConnection> connection,
                             std::shared_ptr<const QLProtocol> protocol, bool forceSecureCoding)
    : target_(std::move(target)),
      protocol_(std::move(protocol)),
      forceSecureCoding_(forceSecureCoding),
      auditToken_(connection->auditToken()),
      connection_(connection) {}

void QLLocalObject::setPriorityQueueLookup(PriorityQueueLookup lookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  priorityQueueLookup_ = std::move(lookup);
}

// Completes the context of a call. Priority 0 means "leave as it is": a context already at 100
// keeps 100 when passed through enqueueInvocation, while enqueueInvocationWithPriority with 200
// overwrites it. The context is shared, so other holders see the new priority too.
std::shared_ptr<QLMessageContext> QLLocalObject::contextFor(std::shared_ptr<QLMessageContext> context,
                                                            int64_t priority) {
  if (!context) {
    context = std::make_shared<QLMessageContext>();
    context->setLocalObject(weak_from_this());
  }
  if (priority != 0) context->setPriority(priority);
  return context;
}

void QLLocalObject::enqueueInvocation(QLInvocation invocation, std::shared_ptr<QLMessageContext> context) {
  context = contextFor(std::move(context), 0);
  // A weak pointer lets the proxy die while calls are queued; those calls then do nothing.
  std::weak_ptr<QLLocalObject> weak = weak_from_this();
  platform::Queue::main().async([weak, invocation = std::move(invocation), context]() mutable {
    if (auto self = weak.lock()) self->perform(invocation, context);
  });
}

void QLLocalObject::enqueueInvocationWithPriority(QLInvocation invocation, int64_t priority,
                                                  std::shared_ptr<QLMessageContext> context) {
  context = contextFor(std::move(context), priority);
  std::optional<platform::Queue> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup runs with mutex_ held, so it must not call methods of this proxy that take the
    // same mutex.
    if (priorityQueueLookup_) queue = priorityQueueLookup_(priority);
  }
  std::weak_ptr<QLLocalObject> weak = weak_from_this();
  // Falls back to the main queue both when no lookup is installed and when the lookup has no queue
  // for this priority.
  queue.value_or(platform::Queue::main()).async([weak, invocation = std::move(invocation), context]() mutable {
    if (auto self = weak.lock()) self->perform(invocation, context);
  });
}

// Validity is tested when the call runs, not when it was queued, so invalidate() drops calls that
// are still waiting. A call already past this test runs to its end.
void QLLocalObject::perform(QLInvocation& invocation, const std::shared_ptr<QLMessageContext>& context) {
  if (!isValid()) return;
  // The strong reference keeps the target alive for the duration of the call.
  std::shared_ptr<QLInvocationTarget> target = target_.lock();
  if (!target) return;
  if (exceptionHandlingDisabled.load()) {
    target->performInvocation(invocation, context);
    return;
  }
  try {
    target->performInvocation(invocation, context);
  } catch (const std::exception& exception) {
    QLWarn(platform::kIpcLog, "Exception performing invocation %s from %s: %s", invocation.selector,
           auditToken_.description(), exception.what());
  }
}

// Leaves valid_ true: the proxy stays bound and usable until invalidate() is called, and an
// earlier invalidate() suppresses the report.
void QLLocalObject::portDidBecomeInvalid() {
  std::vector<DisconnectObserver> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return;
    observers = observers_.takeReport();
  }
  std::shared_ptr<QLLocalObject> self = shared_from_this();
  // Called without the lock, so an observer may call back into the proxy, for example to
  // invalidate it.
  for (auto& observer : observers) observer(self);
}

void QLLocalObject::invalidate() {
  std::shared_ptr<platform::IpcConnection> connection;
  // Declared outside the locked block so the observers, and whatever they captured, are destroyed
  // after the unlock.
  std::map<uint64_t, DisconnectObserver> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return;
    valid_ = false;
    observers = observers_.takeAll();
    connection = connection_.lock();
    connection_.reset();
  }
  // Unbinds only if the connection still names this proxy, so that a different proxy's binding is
  // left in place.
  if (connection && connection->localObject().get() == this) connection->setLocalObject({});
}

bool QLLocalObject::isValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

uint64_t QLLocalObject::addDisconnectObserver(DisconnectObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // valid_ is read under the same lock as the add, so an invalidate() cannot fall between the two.
  return observers_.add(std::move(observer), valid_);
}

void QLLocalObject::removeDisconnectObserver(uint64_t token) {
  DisconnectObserver removed;  // dropped after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  removed = observers_.remove(token);
}

std::shared_ptr<platform::IpcConnection> QLLocalObject::connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.lock();
}

std::string QLLocalObject::processName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processName_;
}

void QLLocalObject::setProcessName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  processName_ = std::move(name);
}

void QLLocalObject::setExceptionHandlingDisabled(bool disabled) { exceptionHandlingDisabled.store(disabled); }

std::shared_ptr<QLLocalObject> ql_local_object_from_connection(const std::shared_ptr<platform::IpcConnection>& connection) {
  return connection ? connection->localObject() : nullptr;
}

std::optional<QLInvocation> QLCreateInvocationFromBraskObjectWithProtocol(platform::IpcMessage& message,
                                                                          const std::shared_ptr<QLLocalObject>& localObject,
                                                                          const QLProtocol& protocol) {
  // Checking is strict when there is no proxy to ask; only a proxy created without forced secure
  // coding relaxes it.
  const bool strict = !localObject || localObject->forceSecureCoding();
  return protocol.decodeInvocation(message, strict);
}
