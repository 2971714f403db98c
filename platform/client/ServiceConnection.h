#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/runtime/Queue.h"

namespace hvx::client {

// A client's connection to a named endpoint of the current root (the daemon's, an agent's),
// callback form: messages and events from the endpoint and the end of the connection are
// reported on the queue given at connect. Destroying it closes the connection; no callback
// runs after the destructor has returned on that queue (from another thread, one already
// running may still finish).
class ServiceConnection {
 public:
  // Gets each message or event the endpoint sends (not replies: those go to their handler).
  using EventHandler = std::function<void(platform::IpcMessage& message)>;
  // Told once that the connection ended, with the reason.
  using DisconnectHandler = std::function<void(const std::string& reason)>;
  using ReplyHandler = platform::IpcConnection::ReplyHandler;

  // Success: a connected client. Failure: null with a reason in `error` (no listener, run/
  // missing, backlog full). Never blocks. Any thread.
  static std::unique_ptr<ServiceConnection> connect(std::string_view endpointName, platform::Queue queue,
                                                    EventHandler onEvent, DisconnectHandler onDisconnect,
                                                    std::string* error = nullptr);
  ~ServiceConnection();

  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // Sends a message (no reply expected) or an event. True when queued; false when the
  // connection has ended or the message cannot be framed. Any thread.
  bool send(platform::IpcMessage message);

  // Sends a message and runs `onReply` once on the queue: with the endpoint's reply, or with
  // an error when the connection ends first or the message was not sent. Any thread.
  bool sendWithReply(platform::IpcMessage message, ReplyHandler onReply);

  // Closes the connection; the disconnect handler runs with "cancelled". Any thread.
  void close();

  bool isConnected() const;
  // Who answered: the listening process. Any thread.
  const platform::AuditToken& endpointToken() const;
  const std::shared_ptr<platform::IpcConnection>& connection() const { return connection_; }

 private:
  struct Handlers;
  ServiceConnection(std::shared_ptr<platform::IpcConnection> connection, std::shared_ptr<Handlers> handlers);

  std::shared_ptr<platform::IpcConnection> connection_;
  std::shared_ptr<Handlers> handlers_;
};

}  // namespace hvx::client
