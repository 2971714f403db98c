#pragma once

#include <memory>
#include <string>

#include "HVXAgent/core/api/HVXDaemonMIGInterfaceDelegate.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/IpcListener.h"
#include "platform/ipc/IpcMessage.h"
#include "platform/ipc/IpcPeerEvent.h"
#include "platform/notify/SystemNotify.h"

// The daemon's one client endpoint: the listener on kHVXDaemonAuthGrantPortName. Each client
// sends a set-up request (admission is the delegate's), then calls of the request table and
// descriptor hand-overs, which the client's request proxy performs. It decides nothing itself.
// Message kinds and keys: docs/formats.md, "Client endpoint".
//
// Everything runs on the main queue (the listener's peers deliver there); a call with a
// priority is decoded and performed on that priority's queue. No lock of its own.
class HVXDaemonMIGInterface : public std::enable_shared_from_this<HVXDaemonMIGInterface> {
 public:
  // The process's endpoint, created on first use. Any thread.
  static std::shared_ptr<HVXDaemonMIGInterface> sharedInstance();

  HVXDaemonMIGInterface();
  // Closes the listener quietly (no exit, the running notify state untouched).
  ~HVXDaemonMIGInterface();
  HVXDaemonMIGInterface(const HVXDaemonMIGInterface&) = delete;
  HVXDaemonMIGInterface& operator=(const HVXDaemonMIGInterface&) = delete;

  // Starts listening and sets the running notify name's state to 1. Only the first call of the
  // instance's life does anything (later ones, also after denyIncomingGrantRequests, return at
  // once). When the listener cannot be made: a warning and Process::exit(-1). Main queue.
  void acceptIncomingGrantRequests();

  // Closes the endpoint for good: the listener and its connections end, the running notify
  // state becomes 0 and is posted, and the listener's end no longer exits. Main queue.
  void denyIncomingGrantRequests();

  // The admitting delegate, held weakly; null when none or gone. Main queue.
  std::shared_ptr<HVXDaemonMIGInterfaceDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate) { delegate_ = std::move(delegate); }

  // The listener while listening, else null. Main queue.
  const std::shared_ptr<platform::IpcListener>& server() const { return server_; }
  // The registration token of the running notify name (kInvalidToken before it is registered).
  platform::SystemNotify::Token notifyToken() const { return notifyToken_; }
  bool shuttingDown() const { return shuttingDown_; }

  // For logs: the endpoint's name and state.
  std::string description() const;

 private:
  void portDied(const std::string& reason);
  void setRunningState(uint64_t state);
  void handlePeerEvent(const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event);
  void handleSetupRequest(const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcMessage& message);
  void handleDescriptorHandOver(const std::shared_ptr<platform::IpcConnection>& connection,
                                platform::IpcMessage& message);
  void handleRequest(const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcMessage message);

  std::shared_ptr<platform::IpcListener> server_;
  std::shared_ptr<platform::SystemNotify> notify_;  // the instance the token belongs to
  platform::SystemNotify::Token notifyToken_ = platform::SystemNotify::kInvalidToken;
  std::weak_ptr<HVXDaemonMIGInterfaceDelegate> delegate_;
  bool shuttingDown_ = false;
  bool started_ = false;
};
