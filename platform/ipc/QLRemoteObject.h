#pragma once

#include "platform/ipc/DisconnectObservers.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/QLInvocation.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/ipc/QLProtocol.h"

// The event proxy of one client connection: encodes calls of its protocol (the event table)
// and sends them to the client as events.
class QLRemoteObject : public std::enable_shared_from_this<QLRemoteObject> {
 public:
  // Told once that the proxy's connection ended (QLRemoteObjectDidDisconnectNotification);
  // runs on the connection's queue.
  using DisconnectObserver = platform::DisconnectObservers<QLRemoteObject>::Observer;

  // Success: a proxy sending on `connection`. Null when the connection or protocol is missing.
  // `connectionAlreadyConfigured` says the connection is already resumed with its handler (as
  // a listener's peers are); otherwise it is resumed here. Any thread.
  static std::shared_ptr<QLRemoteObject> create(std::shared_ptr<platform::IpcConnection> connection,
                                                std::shared_ptr<const QLProtocol> protocol,
                                                bool connectionAlreadyConfigured, bool forceSecureCoding);
  ~QLRemoteObject();

  // Encodes `invocation` with `context` (may be null) and sends it as an event. True when
  // queued; false when the proxy is invalid, the connection has ended or the invocation does
  // not fit the protocol. Any thread.
  bool sendInvocation(const QLInvocation& invocation, const QLMessageContext* context);

  // Sends nothing more and forgets the observers; the connection stays open. Idempotent.
  // Any thread.
  void invalidate();
  bool isValid() const;

  uint64_t addDisconnectObserver(DisconnectObserver observer);
  void removeDisconnectObserver(uint64_t token);

  const std::shared_ptr<const QLProtocol>& protocol() const { return protocol_; }
  std::shared_ptr<platform::IpcConnection> connection() const;
  pid_t pid() const;
  void setPid(pid_t pid);
  std::string processName() const;
  void setProcessName(std::string name);

 private:
  QLRemoteObject(std::shared_ptr<platform::IpcConnection> connection, std::shared_ptr<const QLProtocol> protocol,
                 bool forceSecureCoding);
  void connectionEnded();

  const std::shared_ptr<const QLProtocol> protocol_;
  const bool forceSecureCoding_;

  mutable std::mutex mutex_;
  std::weak_ptr<platform::IpcConnection> connection_;
  uint64_t closeObserverToken_ = 0;
  bool valid_ = true;
  pid_t pid_ = 0;
  std::string processName_;
  platform::DisconnectObservers<QLRemoteObject> observers_;
};
