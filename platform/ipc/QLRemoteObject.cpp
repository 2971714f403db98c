/*
 * Turns calls into event messages for one client and reports when that client's connection ends.
 * create ties the proxy to the connection through a close observer, which leads to connectionEnded
 * and from there to the disconnect observers. sendInvocation checks the state under the mutex,
 * then encodes and sends without it. The connection is held weakly, so the proxy does not keep it
 * open.
 */
#include "platform/ipc/QLRemoteObject.h"

#include <vector>

#include "platform/ipc/IpcLog.h"
#include "platform/log/QLLog.h"

std::shared_ptr<QLRemoteObject> QLRemoteObject::create(std::shared_ptr<platform::IpcConnection> connection,
                                                       std::shared_ptr<const QLProtocol> protocol,
                                                       bool connectionAlreadyConfigured, bool forceSecureCoding) {
  if (!connection || !protocol) return nullptr;
  std::shared_ptr<QLRemoteObject> object(new QLRemoteObject(connection, std::move(protocol), forceSecureCoding));
  std::weak_ptr<QLRemoteObject> weak = object;
  // The callback captures a weak pointer so that the connection, which holds the callback, does
  // not keep the proxy alive.
  const uint64_t token = connection->addCloseObserver([weak] {
    if (auto self = weak.lock()) self->connectionEnded();
  });
  {
    std::lock_guard<std::mutex> lock(object->mutex_);
    object->closeObserverToken_ = token;
  }
  // Resumed only after the close observer is in place, so that an end right after the resume is
  // not missed.
  if (!connectionAlreadyConfigured) connection->resume();
  return object;
}

QLRemoteObject::QLRemoteObject(std::shared_ptr<platform::IpcConnection> connection,
                               std::shared_ptr<const QLProtocol> protocol, bool forceSecureCoding)
    : protocol_(std::move(protocol)),
      forceSecureCoding_(forceSecureCoding),
      connection_(connection),
      pid_(connection->pid()) {}

QLRemoteObject::~QLRemoteObject() {
  // If the connection is already gone there is no observer left to remove.
  if (auto connection = connection_.lock()) connection->removeCloseObserver(closeObserverToken_);
}

bool QLRemoteObject::sendInvocation(const QLInvocation& invocation, const QLMessageContext* context) {
  std::shared_ptr<platform::IpcConnection> connection;
  {
    // The lock covers just the check and taking a strong reference, so a send that has passed this
    // point goes on even if invalidate() runs meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return false;
    connection = connection_.lock();
  }
  if (!connection) return false;
  // With forced secure coding an unknown selector is stopped before encoding; otherwise
  // encodeInvocation alone decides what fits.
  if (forceSecureCoding_ && !protocol_->hasSelector(invocation.selector)) {
    QLWarn(platform::kIpcLog, "IPC: %s has no operation %s, not sent", protocol_->name(), invocation.selector);
    return false;
  }
  std::optional<platform::IpcMessage> message = protocol_->encodeInvocation(invocation, context);
  if (!message) {
    QLWarn(platform::kIpcLog, "IPC: %s cannot encode %s, not sent", protocol_->name(), invocation.selector);
    return false;
  }
  // Set after encoding, so the message goes out as an event whatever kind the encoder gave it.
  message->setKind(platform::FrameKind::event);
  return connection->send(std::move(*message));
}

// Does not clear valid_; only invalidate() does. After invalidate() the end of the connection is
// not reported.
void QLRemoteObject::connectionEnded() {
  std::vector<DisconnectObserver> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return;
    observers = observers_.takeReport();
  }
  std::shared_ptr<QLRemoteObject> self = shared_from_this();
  // Runs unlocked, so observers may use the proxy's own methods.
  for (auto& observer : observers) observer(self);
}

void QLRemoteObject::invalidate() {
  // Declared before the lock, so the observers are destroyed after it is released and their
  // captured objects may call back here.
  std::map<uint64_t, DisconnectObserver> observers;
  std::lock_guard<std::mutex> lock(mutex_);
  valid_ = false;
  observers = observers_.takeAll();
}

bool QLRemoteObject::isValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

uint64_t QLRemoteObject::addDisconnectObserver(DisconnectObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_.add(std::move(observer), valid_);
}

void QLRemoteObject::removeDisconnectObserver(uint64_t token) {
  DisconnectObserver removed;  // dropped after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  removed = observers_.remove(token);
}

std::shared_ptr<platform::IpcConnection> QLRemoteObject::connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.lock();
}

pid_t QLRemoteObject::pid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pid_;
}

void QLRemoteObject::setPid(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = pid;
}

std::string QLRemoteObject::processName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processName_;
}

void QLRemoteObject::setProcessName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  processName_ = std::move(name);
}
