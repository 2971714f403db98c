/*
 * Serves grant queries on a named port, with its events delivered on the main queue. Once
 * acceptIncomingGrantRequests has opened the port, a peer event passes through handlePeerEvent to
 * handleRequest, which decodes the message and picks a handler by its kind; admits asks the weakly
 * held delegate whether a peer may be served. A port that cannot be opened or that dies ends the
 * process. Shutdown sets shuttingDown_ before it cancels the server, so that portDied can tell the
 * two cases apart.
 */
#include "HVXAgent/core/query/HVXDaemonMIGQueryInterface.h"

#include <filesystem>
#include <utility>

#include "HVXAgent/core/ipc/EndpointPeerEvent.h"
#include "HVXAgent/core/query/QueryLogRedaction.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/QLBrask.h"
#include "platform/ipc/QLLocalObject.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedValueDescription.h"
#include "platform/process/Process.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {

namespace {

constexpr hvx::LogHandle kQueryLog = OSLogHandleForHVXCategory("HVXDaemonMIGQueryInterface");

// The peer's process name for logs: the file name of its executable.
std::string processNameOf(const platform::IpcConnection& connection) {
  // An executable at /usr/bin/tool gives "tool"; an empty path gives an empty name.
  return std::filesystem::path(connection.auditToken().executablePath).filename().string();
}

}  // namespace

// By now the weak pointers in the server's callbacks can no longer be locked, so cancelling here
// cannot call back into the object being destroyed.
HVXDaemonMIGQueryInterface::~HVXDaemonMIGQueryInterface() {
  shuttingDown_ = true;
  if (server_) server_->cancel();
}

std::string HVXDaemonMIGQueryInterface::description() const {
  std::string text = "<HVXDaemonMIGQueryInterface ";
  text += kHVXDaemonQueryAuthGrantPortName;
  // Before the port is opened, or after it died, the text says "not listening"; after
  // denyIncomingGrantRequests it says "closed".
  text += server_ ? " listening" : (shuttingDown_ ? " closed" : " not listening");
  text += ">";
  return text;
}

// The delegate is not kept alive, so its owner must hold it. The admission side is found by
// casting the same object, and a null or expired delegate clears it without a warning.
void HVXDaemonMIGQueryInterface::setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate) {
  delegate_ = std::move(delegate);
  std::shared_ptr<HVXDaemonMIGInterfaceDelegate> given = delegate_.lock();
  std::shared_ptr<HVXDaemonMIGQueryInterfaceDelegate> admission =
      std::dynamic_pointer_cast<HVXDaemonMIGQueryInterfaceDelegate>(given);
  if (given && !admission) {
    QLWarn(kQueryLog, "HVXDaemonMIGQueryInterface: the delegate decides no query admission; every request is refused");
  }
  // Assigned even when the cast failed, so that an earlier delegate does not go on deciding
  // admission.
  admission_ = admission;
}

void HVXDaemonMIGQueryInterface::acceptIncomingGrantRequests() {
  // Set before the server is made, so a repeated call does nothing. Denying does not clear the
  // flag, so calling this after denyIncomingGrantRequests opens no port.
  if (started_) return;
  started_ = true;
  QLLog(kQueryLog, "Accepting Incoming Grant Query Requests");

  // The callbacks hold the object weakly because it owns the server that holds them; a strong
  // pointer would form a cycle. The object must be owned by a shared_ptr, or the weak pointer is
  // empty and events are dropped.
  std::weak_ptr<HVXDaemonMIGQueryInterface> weak = weak_from_this();
  auto died = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->portDied(reason);
  };
  server_ = QLBraskCreateServerConnection(
      kHVXDaemonQueryAuthGrantPortName, died, died,
      [weak](const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event) {
        if (auto self = weak.lock()) self->handlePeerEvent(connection, event);
      },
      platform::Queue::main());
  if (!server_) {
    QLWarn(kQueryLog, "HVXDaemonMIGQueryInterface: Could not create server with name: %@",
           kHVXDaemonQueryAuthGrantPortName);
    platform::Process::exit(-1);
    return;
  }
  // Resumed only once server_ is stored, so the first event finds the field set.
  server_->resume();
}

void HVXDaemonMIGQueryInterface::denyIncomingGrantRequests() {
  shuttingDown_ = true;
  // The field is emptied by the move before cancel runs, so a callback made during the cancel sees
  // shuttingDown_ set and no server. A second call finds nothing to cancel.
  if (std::shared_ptr<platform::IpcListener> server = std::move(server_)) server->cancel();
  server_.reset();
}

void HVXDaemonMIGQueryInterface::portDied(const std::string& reason) {
  // After a deliberate shutdown the end of the port is expected and must not end the process.
  if (shuttingDown_) return;
  QLWarn(kQueryLog, "HVXDaemonMIGQueryInterface auth port died: %@", reason);
  server_.reset();
  platform::Process::exit(-1);
}

void HVXDaemonMIGQueryInterface::handlePeerEvent(const std::shared_ptr<platform::IpcConnection>& connection,
                                                 platform::IpcPeerEvent& event) {
  if (!hvx::endpointShouldReadPeerEvent(connection, event, kQueryLog, "Query connection")) return;
  // An event without a message is logged with its reason and the connection is left as it is,
  // unlike a message that cannot be decoded, which cancels it.
  if (!event.message) {
    QLLog(kQueryLog, "received unknown from peer(%d):(%@) %s", connection->pid(), processNameOf(*connection),
          event.reason);
    return;
  }
  handleRequest(connection, *event.message);
}

void HVXDaemonMIGQueryInterface::handleRequest(const std::shared_ptr<platform::IpcConnection>& connection,
                                               platform::IpcMessage& message) {
  // The level is tested first so that the body is not turned into text when debug logging is off.
  if (QLWillLog(kQueryLog, hvx::LogLevel::Debug)) {
    hvx::logDebug(kQueryLog, "received message from peer(%d): %s", connection->pid(),
                  hvx::peerValueLoggingDescription(hvx::Value(message.body())));
  }
  std::optional<QueryRequest> request = QueryRequest::decode(message.body());
  if (!request) {
    QLLog(kQueryLog, "Unknown message from peer: (%d):(%@) %s", connection->pid(), processNameOf(*connection),
          hvx::peerValueLoggingDescription(hvx::Value(message.body())));
    connection->cancel();
    return;
  }
  // Destinations that are not strings do not fail the request; they are counted in the decoded
  // request, and the rest of it is still served.
  if (request->ignoredDestinations > 0) {
    QLWarn(kQueryLog, "Ignoring %d destinations from peer(%d) that are not strings",
           static_cast<int64_t>(request->ignoredDestinations), connection->pid());
  }
  // Only idStatus takes the request by move, and each case returns at once, so the moved-from
  // request is not read again. setIDStatus is the one handler not given the message. A new kind
  // needs its own case here, or its requests end without any action.
  switch (request->kind) {
    case HVXDaemonQueryRequestKind::serviceCache: requestServiceCache(connection, message, *request); return;
    case HVXDaemonQueryRequestKind::cachedIDStatus: requestCachedIDStatus(connection, message, *request); return;
    case HVXDaemonQueryRequestKind::idStatus: requestIDStatus(connection, message, std::move(*request)); return;
    case HVXDaemonQueryRequestKind::setIDStatus: setIDStatus(connection, *request); return;
  }
}

// Without an admission delegate the answer is no. The delegate is asked on each call and its
// answer is not stored, so it may change between two requests of one peer.
bool HVXDaemonMIGQueryInterface::admits(HVXDaemonQueryRequestKind kind, const platform::AuditToken& peer) {
  std::shared_ptr<HVXDaemonMIGQueryInterfaceDelegate> admission = admission_.lock();
  return admission && admission->daemonQueryInterfaceShouldServeRequestFromPeer(*this, kind, peer);
}

}  // namespace hvx::core
