#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "HVXCredentialsAgent/runtime/HVXAgentProfile.h"
#include "platform/ipc/IpcConnection.h"
#include "platform/ipc/IpcListener.h"
#include "platform/value/Value.h"

// Sends the one reply of one local request: its keys are added to the reply of the request
// dictionary. Only the first call counts; any thread.
class HVXAgentReplyStep {
 public:
  void operator()(const hvx::ValueDictionary& replyKeys) const;
  bool replied() const;

 private:
  friend class HVXAgentIPCServer;
  struct State;
  std::shared_ptr<State> state_;
};

// The agent's IPC server: listens on the agent's port (peer events on the high-priority global
// queue), refuses a peer without one of the profile's entitlements by cancelling it, counts the
// requests in flight, holds the request network token while any is, opens a platform
// transaction per request when the profile says so, and hands each request with its reply step
// to the main queue.
class HVXAgentIPCServer : public std::enable_shared_from_this<HVXAgentIPCServer> {
 public:
  // Agent step two, on the main queue.
  using RequestHandler = std::function<void(hvx::ValueDictionary request, HVXAgentReplyStep reply)>;
  static constexpr double kIdleCheckSeconds = 30;

  static std::shared_ptr<HVXAgentIPCServer> create(const HVXAgentProfile& profile);

  void setRequestHandler(RequestHandler handler);
  // Creates and resumes the listener, once per object whatever the number of calls; a listener
  // that cannot be made, or that dies while accepting, ends the process with -1.
  void acceptIncomingGrantRequests();
  // Stops accepting: the listener's end is then expected.
  void denyIncomingGrantRequests();

  int32_t inFlight() const { return inFlight_.load(); }
  // Platform transactions open now (begun at a request's acceptance, ended at its reply).
  int64_t openTransactions() const { return openTransactions_.load(); }

  explicit HVXAgentIPCServer(const HVXAgentProfile& profile);

 private:
  friend class HVXAgentReplyStep;
  void setUpServer();
  void peerEvent(const std::shared_ptr<platform::IpcConnection>& connection, platform::IpcPeerEvent& event);
  bool peerIsEntitled(const platform::IpcConnection& connection) const;
  void replySent();

  const HVXAgentProfile profile_;
  std::once_flag setUpOnce_;
  std::mutex mutex_;  // guards listener_, handler_ and shuttingDown_
  std::shared_ptr<platform::IpcListener> listener_;
  RequestHandler handler_;
  bool shuttingDown_ = false;
  std::atomic<int32_t> inFlight_{0};
  std::atomic<int64_t> openTransactions_{0};
};
