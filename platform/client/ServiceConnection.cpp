/*
 * Passes a named endpoint's messages and the end of its connection to two callbacks, which sit in
 * a shared block with a mutex. The underlying connection holds that block only weakly, and the
 * ServiceConnection owns it. Replies do not take this path: their handler goes straight to the
 * underlying connection.
 */
#include "platform/client/ServiceConnection.h"

#include <mutex>

#include "platform/ipc/QLBrask.h"

namespace hvx::client {

// Shared with the connection's event handler, which outlives this object until the
// connection's last event; `detached` silences it once the owner is gone.
struct ServiceConnection::Handlers {
  // Guards the flag and both callbacks; neither callback is run while it is held.
  std::mutex mutex;
  bool detached = false;
  EventHandler onEvent;
  DisconnectHandler onDisconnect;

  void handle(platform::IpcPeerEvent& event) {
    std::unique_lock<std::mutex> lock(mutex);
    if (detached) return;
    if (event.type == platform::IpcPeerEvent::Type::message) {
      // Copied under the lock and called after unlocking, because a callback may destroy the
      // ServiceConnection, whose destructor takes this same mutex.
      EventHandler handler = onEvent;
      lock.unlock();
      if (handler && event.message) handler(*event.message);
    } else if (event.type == platform::IpcPeerEvent::Type::connectionInvalid) {
      // Taking the handler out and clearing both makes the disconnect report happen at most once,
      // stops later messages, and releases whatever the callbacks captured.
      DisconnectHandler handler = std::move(onDisconnect);
      onDisconnect = nullptr;
      onEvent = nullptr;
      lock.unlock();
      if (handler) handler(event.reason);
    }
  }
};

std::unique_ptr<ServiceConnection> ServiceConnection::connect(std::string_view endpointName, platform::Queue queue,
                                                              EventHandler onEvent, DisconnectHandler onDisconnect,
                                                              std::string* error) {
  auto handlers = std::make_shared<Handlers>();
  handlers->onEvent = std::move(onEvent);
  handlers->onDisconnect = std::move(onDisconnect);
  // A weak pointer keeps the connection's handler from extending the life of the callbacks; lock()
  // holds them just for the length of one event.
  std::weak_ptr<Handlers> weak = handlers;
  std::shared_ptr<platform::IpcConnection> connection = QLBraskCreateConnectionForService(
      endpointName,
      [weak](const std::shared_ptr<platform::IpcConnection>&, platform::IpcPeerEvent& event) {
        if (auto shared = weak.lock()) shared->handle(event);
      },
      std::move(queue), error);
  if (!connection) return nullptr;
  return std::unique_ptr<ServiceConnection>(new ServiceConnection(std::move(connection), std::move(handlers)));
}

ServiceConnection::ServiceConnection(std::shared_ptr<platform::IpcConnection> connection,
                                     std::shared_ptr<Handlers> handlers)
    : connection_(std::move(connection)), handlers_(std::move(handlers)) {}

// Detaching comes before cancelling, so the event that cancel() causes finds the flag set and does
// not reach onDisconnect. close() leaves the flag alone, and its owner does hear of the end.
ServiceConnection::~ServiceConnection() {
  {
    std::lock_guard<std::mutex> lock(handlers_->mutex);
    handlers_->detached = true;
  }
  connection_->cancel();
}

bool ServiceConnection::send(platform::IpcMessage message) { return connection_->send(std::move(message)); }

bool ServiceConnection::sendWithReply(platform::IpcMessage message, ReplyHandler onReply) {
  return connection_->sendWithReply(std::move(message), std::move(onReply));
}

void ServiceConnection::close() { connection_->cancel(); }

bool ServiceConnection::isConnected() const { return connection_->isOpen(); }

const platform::AuditToken& ServiceConnection::endpointToken() const { return connection_->auditToken(); }

}  // namespace hvx::client
