/*
 * Sets up both ends of an IPC endpoint and builds replies. The server side wraps
 * IpcListener::create and logs its failure. The client side connects a socket, reads the server's
 * credentials from it, wraps it in a connection and resumes that before returning it.
 */
#include "platform/ipc/QLBrask.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/IpcLog.h"
#include "platform/ipc/IpcSocketPath.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/log/QLLog.h"

std::shared_ptr<platform::IpcListener> QLBraskCreateServerConnection(std::string_view name,
                                                                     QLBraskErrorHandler invalidHandler,
                                                                     QLBraskErrorHandler interruptedHandler,
                                                                     QLBraskPeerEventHandler peerHandler,
                                                                     platform::Queue queue) {
  (void)interruptedHandler;
  std::string error;
  std::shared_ptr<platform::IpcListener> listener = platform::IpcListener::create(
      name, std::move(queue), std::move(peerHandler), std::move(invalidHandler), nullptr, &error);
  // The reason goes only to the log; the caller just sees null.
  if (!listener) QLWarn(platform::kIpcLog, "IPC: cannot listen on %s: %s", name, error);
  return listener;
}

std::shared_ptr<platform::IpcConnection> QLBraskCreateConnectionForService(std::string_view name,
                                                                           QLBraskPeerEventHandler handler,
                                                                           platform::Queue queue,
                                                                           std::string* error) {
  hvx::UniqueFd socket = platform::connectToIpcEndpoint(name, error);
  if (!socket) return nullptr;
  // The other end is the listening daemon; its identity comes from the kernel, never a script.
  std::optional<platform::AuditToken> server =
      platform::PeerCredentialSource::production()->credentialsForSocket(socket.get());
  // Credentials that cannot be read do not stop the connection: it then carries a default
  // AuditToken, so a caller that relies on the server's identity must allow for that.
  std::shared_ptr<platform::IpcConnection> connection = platform::IpcConnection::create(
      std::move(socket), std::move(queue), server.value_or(platform::AuditToken{}), std::move(handler));
  if (!connection) {
    if (error) *error = "no queue";
    return nullptr;
  }
  // The caller is promised a resumed connection, so one that cannot be resumed is dropped here and
  // null returned.
  if (!connection->resume()) {
    if (error) *error = "cannot watch the socket";
    return nullptr;
  }
  return connection;
}

std::optional<platform::IpcMessage> QLBraskCreateReply(const platform::IpcMessage& request) {
  // Id 0 is what a message holds until one is set, so there would be nothing for the reply to
  // refer to.
  if (request.kind() != platform::FrameKind::message || request.messageId() == 0) return std::nullopt;
  platform::IpcMessage reply(hvx::ValueDictionary{}, platform::FrameKind::reply);
  // The reply carries the request's id in replyTo; its own messageId stays 0 here.
  reply.setReplyTo(request.messageId());
  return reply;
}

namespace platform {

hvx::UniqueFd connectToIpcEndpoint(std::string_view name, std::string* error) {
  const DirectorySocketAddress address = IpcSocketPath::addressForEndpoint(name);
  if (!address.valid()) {
    if (error) *error = address.error();
    return {};
  }
  // Non-blocking from the start, so that connect returns at once instead of waiting for room in
  // the listener's backlog.
  hvx::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  int result = 0;
  // A signal can interrupt connect before it is done, so EINTR alone is retried.
  do {
    result = ::connect(socket.get(), address.address(), address.length());
  } while (result != 0 && errno == EINTR);
  // On a non-blocking Unix stream socket a full backlog gives EAGAIN. It is reported as busy,
  // apart from the other errors, because a listener does exist and a later try may succeed.
  if (result != 0) {
    if (error) {
      *error = errno == EAGAIN ? std::string("endpoint ") + std::string(name) + " is busy"
                               : "cannot connect to " + std::string(name) + ": " + std::strerror(errno);
    }
    return {};
  }
  return socket;
}

}  // namespace platform
