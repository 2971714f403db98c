#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/client/HVXSetupSnapshot.h"
#include "platform/client/ServiceConnection.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Value.h"

namespace hvx::client {

// The process's one connection to the daemon's client endpoint, shared by every framework
// object (HVXService, the controllers, the sign-in calls). It connects at the first call, sets
// up as a client (listener ID "hvxclient.<pid>", the services and capabilities its users asked
// for), holds the calls made before the set-up's reply and sends them after it, in call order.
// When the daemon goes away the connection is dropped and the next call (or reconnect())
// connects again. Everything runs on its serial queue; the public calls are for any thread.
class HVXDaemonClient : public std::enable_shared_from_this<HVXDaemonClient> {
 public:
  // Gets every event the daemon sends (selector and arguments), on the client's queue.
  using EventHandler = std::function<void(const std::string& selector, const hvx::Value::Array& arguments)>;
  // Told on the client's queue when a set-up was answered (true) or the connection ended (false:
  // after the set-up was answered or its setupCompleteWithInfo: was heard).
  using ConnectionHandler = std::function<void(bool connected)>;

  static constexpr const char* kQueueName = "com.vexlo.halvix.client";

  // The process's client, made at first use.
  static std::shared_ptr<HVXDaemonClient> shared();
  // Drops the process's client (a test between cases); a later shared() makes a new one.
  static void resetSharedForTesting();

  HVXDaemonClient();
  ~HVXDaemonClient();
  HVXDaemonClient(const HVXDaemonClient&) = delete;
  HVXDaemonClient& operator=(const HVXDaemonClient&) = delete;

  // Sends one call of the daemon's request table ({"selector", "arguments"[, "priority"]}),
  // connecting and setting up first when needed. Never blocks.
  void call(std::string selector, hvx::Value::Array arguments, int64_t priority = 0);
  // Sends one call and runs `onConnectionFailed` on the client's queue when it could not be
  // handed to the daemon (no daemon, the connection ended before the set-up was answered).
  void callOrFail(std::string selector, hvx::Value::Array arguments, int64_t priority,
                  std::function<void()> onConnectionFailed);

  // Adds services (and capability bits) the process listens to; a later set-up names them,
  // and an existing connection is told with setListenerServices:commands:capabilities:.
  void addListenerServices(const std::set<std::string>& services, uint32_t capabilities);

  // Handlers, kept until removed by the token they return. Any thread.
  uint64_t addEventHandler(EventHandler handler);
  // When the connection has heard its set-up, hands the event handler `token` a
  // setupCompleteWithInfo: of `service` alone, with what the daemon told of it since: the daemon
  // sends a connection's set-up once, so a service opened after it starts from this. Nothing
  // before the set-up (the set-up itself reaches the handler then). Any thread.
  void seedEventHandler(uint64_t token, const std::string& service);
  uint64_t addConnectionHandler(ConnectionHandler handler);
  void removeHandler(uint64_t token);

  // Connects now when not connected (after a daemon restart, say).
  void reconnect();
  // From now on, a connection that ends, or cannot be made, is tried again every
  // kReconnectSeconds (the programs that listen to a service; not the one-shot callers).
  void setReconnectsAutomatically(bool reconnects);
  static constexpr double kReconnectSeconds = 2;

  // Whether a set-up has been answered and the connection is still open.
  bool isConnected() const;

  // Waits, up to `seconds` of real time, until every call made so far has been written to the
  // daemon's socket or dropped with its connection. True when nothing is left unsent. Blocks:
  // never call it on the client's queue or from a test engine's thread.
  bool waitUntilSent(double seconds);

  const platform::Queue& queue() const { return queue_; }

 private:
  struct PendingCall {
    hvx::ValueDictionary message;
    std::function<void()> onConnectionFailed;
  };

  // All on queue_.
  void connectIfNeeded();
  void setUpAnswered(uint64_t generation);
  void connectionEnded(uint64_t generation);
  void flushPending();
  void failPending();
  void handleEvent(platform::IpcMessage& message);
  hvx::ValueDictionary setupInfo() const;
  void noteProgress();
  void scheduleReconnect();

  const platform::Queue queue_;
  std::unique_ptr<ServiceConnection> connection_;
  uint64_t generation_ = 0;
  bool setUp_ = false;
  std::deque<PendingCall> pending_;
  HVXSetupSnapshot setupSnapshot_;  // of the current connection
  std::set<std::string> services_;
  uint32_t capabilities_ = 0;
  bool reconnects_ = false;
  bool reconnectScheduled_ = false;

  mutable std::mutex mutex_;  // guards the handlers and connected_
  std::condition_variable progress_;
  std::map<uint64_t, EventHandler> eventHandlers_;
  std::map<uint64_t, ConnectionHandler> connectionHandlers_;
  uint64_t nextToken_ = 1;
  bool connected_ = false;
};

}  // namespace hvx::client
