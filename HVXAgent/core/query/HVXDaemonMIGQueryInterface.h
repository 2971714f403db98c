#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/api/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/query/QueryRequest.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/ipc/IpcPeerEvent.h"

class HVXDAccount;
class HVXDService;
class HVXStatusQueryQueue;

namespace hvx::core {

class PendingQueryReply;

// The ID-status query endpoint: the listener on kHVXDaemonQueryAuthGrantPortName. Each request
// is one dictionary naming its kind by a boolean key (QueryRequest); the delegate's admission
// decides whether it is served; the answers come from the ID-status query controller, for the
// first account of the service that can send, and go back as the reply to the request. A
// dictionary of no known kind ends its connection. Keys: docs/formats.md, "ID-status query
// endpoint".
//
// Everything runs on the main queue: the listener's peers deliver there, and the status query
// queue runs the fresh queries there. No lock of its own.
class HVXDaemonMIGQueryInterface final : public ::HVXDaemonMIGQueryInterface,
                                         public std::enable_shared_from_this<HVXDaemonMIGQueryInterface> {
 public:
  HVXDaemonMIGQueryInterface() = default;
  // Closes the listener quietly (no exit).
  ~HVXDaemonMIGQueryInterface() override;
  HVXDaemonMIGQueryInterface(const HVXDaemonMIGQueryInterface&) = delete;
  HVXDaemonMIGQueryInterface& operator=(const HVXDaemonMIGQueryInterface&) = delete;

  void setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate) override;
  // The delegate given, while it lives; null when none or gone. Main queue.
  std::shared_ptr<HVXDaemonMIGInterfaceDelegate> delegate() const { return delegate_.lock(); }

  // Starts listening; only the first call of the instance's life does anything (later ones, also
  // after denyIncomingGrantRequests, return at once). When the listener cannot be made: a
  // warning and Process::exit(-1). Main queue.
  void acceptIncomingGrantRequests() override;
  // Closes the endpoint for good: the listener and its connections end, and the listener's end
  // no longer exits. Main queue.
  void denyIncomingGrantRequests() override;

  // The listener while listening, else null. Main queue.
  const std::shared_ptr<platform::IpcListener>& server() const { return server_; }
  bool shuttingDown() const { return shuttingDown_; }
  // The status query queue, once the first "id-status-query" was served. Main queue.
  const std::shared_ptr<HVXStatusQueryQueue>& statusQueryQueue() const { return statusQueryQueue_; }

  // For logs: the endpoint's name and state.
  std::string description() const;

 private:
  void portDied(const std::string& reason);
  void handlePeerEvent(const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event);
  void handleRequest(const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcMessage& message);
  bool admits(HVXDaemonQueryRequestKind kind, const platform::AuditToken& peer);

  void requestServiceCache(const std::shared_ptr<platform::IpcConnection>& connection,
                           const platform::IpcMessage& message, const QueryRequest& request);
  void requestCachedIDStatus(const std::shared_ptr<platform::IpcConnection>& connection,
                             const platform::IpcMessage& message, const QueryRequest& request);
  void requestIDStatus(const std::shared_ptr<platform::IpcConnection>& connection,
                       const platform::IpcMessage& message, QueryRequest request);
  void setIDStatus(const std::shared_ptr<platform::IpcConnection>& connection, const QueryRequest& request);
  // The fresh query of one "id-status-query", run by the status query queue.
  static void runIDStatusQuery(const std::shared_ptr<PendingQueryReply>& pending, const QueryRequest& request);

  std::shared_ptr<platform::IpcListener> server_;
  std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate_;
  std::weak_ptr<HVXDaemonMIGQueryInterfaceDelegate> admission_;
  std::shared_ptr<HVXStatusQueryQueue> statusQueryQueue_;
  bool shuttingDown_ = false;
  bool started_ = false;
};

}  // namespace hvx::core
