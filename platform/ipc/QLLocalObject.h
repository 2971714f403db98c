#pragma once

#include "platform/ipc/DisconnectObservers.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/QLInvocation.h"
#include "platform/ipc/QLInvocationTarget.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/ipc/QLProtocol.h"
#include "platform/runtime/Queue.h"

// The request proxy of one client connection: performs the calls the client sends on the
// target (the daemon), each with a message context naming this proxy. Bound to its connection
// (ql_local_object_from_connection) until invalidated.
class QLLocalObject : public std::enable_shared_from_this<QLLocalObject> {
 public:
  // The serial queue of a message priority, or none for a priority that has no queue.
  using PriorityQueueLookup = std::function<std::optional<platform::Queue>(int64_t priority)>;
  // Told once that the proxy's connection went away (QLLocalObjectDidDisconnectNotification).
  using DisconnectObserver = platform::DisconnectObservers<QLLocalObject>::Observer;

  // Success: a proxy bound to `connection`, performing on `target` on the main queue. Null
  // when the connection or protocol is missing, the connection has ended, or another proxy is
  // already bound to it. Any thread.
  static std::shared_ptr<QLLocalObject> create(std::weak_ptr<QLInvocationTarget> target,
                                               std::shared_ptr<platform::IpcConnection> connection,
                                               std::shared_ptr<const QLProtocol> protocol, bool forceSecureCoding);

  // Where enqueueInvocationWithPriority performs (the daemon installs its priority queues).
  // Without a lookup, or for a priority without a queue, the call is performed on the main
  // queue. Any thread.
  void setPriorityQueueLookup(PriorityQueueLookup lookup);

  // Performs `invocation` on the main queue after the calls queued before it. `context` may be
  // null: one naming this proxy is made. Dropped once the proxy is invalidated. Any thread.
  void enqueueInvocation(QLInvocation invocation, std::shared_ptr<QLMessageContext> context = nullptr);
  // The same on the serial queue of `priority` (the context records the priority).
  void enqueueInvocationWithPriority(QLInvocation invocation, int64_t priority,
                                     std::shared_ptr<QLMessageContext> context = nullptr);

  // The connection became invalid: tells the disconnect observers once (on the caller's
  // queue), unless the proxy was invalidated. Any thread.
  void portDidBecomeInvalid();

  // Stops performing (queued calls are dropped), forgets the observers and unbinds from the
  // connection. The connection itself stays open. Idempotent. Any thread.
  void invalidate();
  bool isValid() const;

  // Returns a token for removeDisconnectObserver. Any thread.
  uint64_t addDisconnectObserver(DisconnectObserver observer);
  void removeDisconnectObserver(uint64_t token);

  const std::shared_ptr<const QLProtocol>& protocol() const { return protocol_; }
  bool forceSecureCoding() const { return forceSecureCoding_; }
  // The connection, or null once invalidated.
  std::shared_ptr<platform::IpcConnection> connection() const;
  const platform::AuditToken& auditToken() const { return auditToken_; }
  pid_t pid() const { return auditToken_.pid; }
  std::string processName() const;
  void setProcessName(std::string name);

  // When true, an exception escaping a performed call is not caught (tests and debugging);
  // by default it is logged and the call dropped. Any thread.
  static void setExceptionHandlingDisabled(bool disabled);

 private:
  QLLocalObject(std::weak_ptr<QLInvocationTarget> target, std::shared_ptr<platform::IpcConnection> connection,
                std::shared_ptr<const QLProtocol> protocol, bool forceSecureCoding);

  void perform(QLInvocation& invocation, const std::shared_ptr<QLMessageContext>& context);
  std::shared_ptr<QLMessageContext> contextFor(std::shared_ptr<QLMessageContext> context, int64_t priority);

  const std::weak_ptr<QLInvocationTarget> target_;
  const std::shared_ptr<const QLProtocol> protocol_;
  const bool forceSecureCoding_;
  const platform::AuditToken auditToken_;

  mutable std::mutex mutex_;
  std::weak_ptr<platform::IpcConnection> connection_;
  PriorityQueueLookup priorityQueueLookup_;
  bool valid_ = true;
  std::string processName_;
  platform::DisconnectObservers<QLLocalObject> observers_;
};

// The request proxy bound to `connection`, or null. Any thread.
std::shared_ptr<QLLocalObject> ql_local_object_from_connection(const std::shared_ptr<platform::IpcConnection>& connection);

// The call a request message carries, decoded against `protocol` with the proxy's secure
// coding setting. None when it does not decode (the caller drops the message).
std::optional<QLInvocation> QLCreateInvocationFromBraskObjectWithProtocol(platform::IpcMessage& message,
                                                                          const std::shared_ptr<QLLocalObject>& localObject,
                                                                          const QLProtocol& protocol);
