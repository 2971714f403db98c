#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/client/ServiceConnection.h"
#include "platform/ipc/IpcPeerEvent.h"

namespace hvx::client {

// The blocking form for tools and tests: every wait has a bound in real seconds. The
// connection runs on a serial queue of its own, so waiting never needs the caller's queue;
// on the test engine a wait drives the engine (runUntil), so call it from the test body, not
// from inside a task.
class BlockingServiceConnection {
 public:
  // Success: a connected client. Failure: null with a reason. Never blocks. Any thread.
  static std::unique_ptr<BlockingServiceConnection> connect(std::string_view endpointName,
                                                            std::string* error = nullptr);
  ~BlockingServiceConnection();

  // Sends without waiting. As ServiceConnection::send.
  bool send(platform::IpcMessage message);

  // Sends and waits up to `timeoutSeconds` for the reply. Success: the reply. Failure: an
  // IpcReply without message, its error saying why (timed out, not sent, connection ended).
  // A reply that comes after the timeout is dropped.
  platform::IpcReply sendWithReply(platform::IpcMessage message, double timeoutSeconds);

  // The next message or event from the endpoint, waiting up to `timeoutSeconds`. None on
  // timeout or once the connection has ended (with the reason in `error`).
  std::optional<platform::IpcMessage> nextEvent(double timeoutSeconds, std::string* error = nullptr);

  // Waits up to `timeoutSeconds` for the connection to end; true when it has.
  bool waitForDisconnect(double timeoutSeconds);

  void close();
  bool isConnected() const;
  const platform::AuditToken& endpointToken() const;

 private:
  struct Inbox;
  BlockingServiceConnection(std::unique_ptr<ServiceConnection> connection, std::shared_ptr<Inbox> inbox);

  std::unique_ptr<ServiceConnection> connection_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace hvx::client
