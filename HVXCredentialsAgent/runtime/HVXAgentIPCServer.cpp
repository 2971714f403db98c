/*
 * Takes requests from local peers and carries each one to the main queue and back. A peer event
 * arrives on a global queue, where the peer's entitlement is checked and the request counted; the
 * handler then runs on the main queue with a reply step. The first call of that step sends the
 * answer and brings the count down again, which may release the network token and arm the idle
 * exit. The counters are atomic because replies may come from other threads, while the mutex
 * covers the listener, the handler and the shutdown flag. The handler should be set before the
 * server starts accepting.
 */
#include "HVXCredentialsAgent/runtime/HVXAgentIPCServer.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "platform/device/QLMobileNetworkManager.h"
#include "platform/entitlements/QLDAuditToken.h"
#include "platform/ipc/QLBrask.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/process/Process.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr int kAgentServerFirstInheritedFd = 3;  // the first descriptor a launcher hands down

// A process's name for log lines (its /proc comm), "?" when it cannot be read.
std::string agentServerProcessName(int32_t pid) {
  // Linux cuts comm to 15 characters, so a longer program name appears shortened in the log.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return "?";
  return name;
}

// The listening socket a service launcher handed down (LISTEN_PID naming this process,
// LISTEN_FDS at least 1: descriptor 3); empty otherwise. The variables go, so that no child
// takes them for its own.
hvx::UniqueFd agentServerInheritedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  // Decided before the variables are removed, since the pointers from getenv may not outlive that.
  // With LISTEN_PID=812 and LISTEN_FDS=1, process 812 takes descriptor 3, while a child 813 that
  // inherited them takes nothing. Text that is not a number parses as 0 and matches no process.
  const bool ours = pid && count && std::strtoll(pid, nullptr, 10) == ::getpid() && std::strtoll(count, nullptr, 10) >= 1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return ours ? hvx::UniqueFd(kAgentServerFirstInheritedFd) : hvx::UniqueFd();
}

}  // namespace

// Shared by all copies of one reply step, so that a call on one copy counts for the others. It
// keeps the connection alive until the reply, but not the server.
struct HVXAgentReplyStep::State {
  std::atomic<bool> replied{false};
  std::shared_ptr<platform::IpcConnection> connection;
  std::optional<platform::IpcMessage> reply;  // the empty reply to the request
  std::weak_ptr<HVXAgentIPCServer> server;
};

void HVXAgentReplyStep::operator()(const hvx::ValueDictionary& replyKeys) const {
  // The exchange sets the flag and returns its old value in one step, so of two threads calling at
  // once just one goes on. A default-made step has no state and does nothing.
  if (!state_ || state_->replied.exchange(true)) return;
  if (state_->reply) {
    for (const auto& [key, value] : replyKeys) state_->reply->body().set(key, value);
    state_->connection->sendReply(std::move(*state_->reply));
  }
  // Told even when there was no reply message to fill, or the request would stay counted as in
  // flight.
  if (std::shared_ptr<HVXAgentIPCServer> server = state_->server.lock()) server->replySent();
}

bool HVXAgentReplyStep::replied() const { return state_ && state_->replied.load(); }

std::shared_ptr<HVXAgentIPCServer> HVXAgentIPCServer::create(const HVXAgentProfile& profile) {
  return std::make_shared<HVXAgentIPCServer>(profile);
}

HVXAgentIPCServer::HVXAgentIPCServer(const HVXAgentProfile& profile) : profile_(profile) {}

void HVXAgentIPCServer::setRequestHandler(RequestHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void HVXAgentIPCServer::acceptIncomingGrantRequests() {
  // The flag is never reset, so accepting again after a denial does not open the port again.
  std::call_once(setUpOnce_, [this] { setUpServer(); });
}

void HVXAgentIPCServer::setUpServer() {
  const hvx::LogHandle log = OSLogHandleForHVXCategory(profile_.serverLogCategory);
  QLLog(log, "Accepting Incoming Grant Requests");
  std::weak_ptr<HVXAgentIPCServer> weak = weak_from_this();
  std::string error;
  platform::IpcConnection::EventHandler onPeer = [weak, log](const std::shared_ptr<platform::IpcConnection>& connection,
                                                             platform::IpcPeerEvent& event) {
    QLLog(log, "Incoming peer auth grant request");
    if (std::shared_ptr<HVXAgentIPCServer> self = weak.lock()) self->peerEvent(connection, event);
  };
  // The end of the listener is a failure unless denyIncomingGrantRequests ran first. The lock
  // covers just the read of the flag and is released before the process exits.
  platform::IpcListener::ErrorHandler onEnd = [weak](const std::string&) {
    std::shared_ptr<HVXAgentIPCServer> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->shuttingDown_) return;
    }
    QLWarn("%@ auth port died: %p", self->profile_.serverClassName, static_cast<const void*>(self.get()));
    platform::Process::exit(-1);
  };
  const platform::Queue queue = platform::Queue::global(platform::QualityOfService::UserInitiated);
  std::shared_ptr<platform::IpcListener> listener;
  if (hvx::UniqueFd inherited = agentServerInheritedSocket()) {
    // Started by the service launcher, which listens on the port and hands its socket down.
    QLLog(log, "Taking the listening socket the launcher handed down");
    listener = platform::IpcListener::adopt(std::move(inherited), profile_.portName, queue, std::move(onPeer),
                                            std::move(onEnd), nullptr, &error);
  } else {
    listener = platform::IpcListener::create(profile_.portName, queue, std::move(onPeer), std::move(onEnd), nullptr,
                                             &error);
  }
  if (!listener) {
    QLWarn("%@: Could not create server with name: %@", profile_.serverClassName, profile_.portName);
    platform::Process::exit(-1);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before resume, so that a denial arriving once events flow finds a listener to cancel.
    listener_ = listener;
  }
  listener->resume();
}

void HVXAgentIPCServer::denyIncomingGrantRequests() {
  std::shared_ptr<platform::IpcListener> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set before the cancel, so the end handler sees an expected end. The cancel
    // itself runs outside the lock, because that handler takes the same mutex and would deadlock
    // if it were called from within.
    shuttingDown_ = true;
    listener = std::move(listener_);
  }
  if (listener) listener->cancel();
}

bool HVXAgentIPCServer::peerIsEntitled(const platform::IpcConnection& connection) const {
  // One matching entitlement is enough. The connection's audit token decides; the pid serves only
  // the log lines.
  for (const std::string& entitlement : profile_.entitlements) {
    if (QLDAuditTokenTaskHasEntitlement(connection.auditToken(), entitlement)) return true;
  }
  return false;
}

void HVXAgentIPCServer::peerEvent(const std::shared_ptr<platform::IpcConnection>& connection,
                                  platform::IpcPeerEvent& event) {
  const hvx::LogHandle log = OSLogHandleForHVXCategory(profile_.serverLogCategory);
  const int32_t pid = connection->pid();
  switch (event.type) {
    // The three connection events are only logged. A request already taken from this peer stays
    // counted until its reply step is called.
    case platform::IpcPeerEvent::Type::connectionInvalid:
      QLLog(log, "peer(%d) received XPC_ERROR_CONNECTION_INVALID", pid);
      return;
    case platform::IpcPeerEvent::Type::connectionInterrupted:
      QLLog(log, "peer(%d) received XPC_ERROR_CONNECTION_INTERRUPTED", pid);
      return;
    case platform::IpcPeerEvent::Type::terminationImminent:
      QLLog(log, "peer(%d) received XPC_ERROR_TERMINATION_IMMINENT", pid);
      return;
    case platform::IpcPeerEvent::Type::message:
      break;
  }
  if (!event.message) return;
  // Checked for each message and before any counting, so a refused peer neither holds the network
  // token nor delays the idle exit.
  if (!peerIsEntitled(*connection)) {
    const std::string name = agentServerProcessName(pid);
    if (profile_.entitlements.size() > 1) {
      QLWarn(log, "Denied connection %p: task does not have entitlement: %@ or %@ (%@:%d)",
             static_cast<const void*>(connection.get()), profile_.entitlements[0], profile_.entitlements[1], name, pid);
    } else {
      QLWarn(log, "Denied connection %p: task does not have entitlement: %@  (%@:%d)",
             static_cast<const void*>(connection.get()), profile_.entitlements[0], name, pid);
    }
    connection->cancel();
    return;
  }
  QLLog(log, "received message from peer(%d): %s", pid, hvx::Value(event.message->body()).description());
  // Counted here rather than on the main queue, so that an idle check running before the handler
  // already sees the request. The handler must call its reply step on every path; otherwise the
  // count never returns to 0 and the token stays held.
  inFlight_.fetch_add(1);
  if (profile_.transactionPerRequest) openTransactions_.fetch_add(1);
  QLMobileNetworkManager::sharedInstance()->addFastDormancyDisableToken(profile_.requestToken);

  HVXAgentReplyStep reply;
  reply.state_ = std::make_shared<HVXAgentReplyStep::State>();
  reply.state_->connection = connection;
  reply.state_->reply = QLBraskCreateReply(*event.message);
  reply.state_->server = weak_from_this();
  RequestHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock and called without it. A handler set later applies to later requests,
    // not to this one.
    handler = handler_;
  }
  platform::Queue::main().async([handler, request = event.message->body(), reply]() mutable {
    if (handler) {
      handler(std::move(request), reply);
    } else {
      // Without a handler the peer still gets its empty reply, and the counts go back down.
      reply({});
    }
  });
}

void HVXAgentIPCServer::replySent() {
  if (profile_.transactionPerRequest) openTransactions_.fetch_sub(1);
  // fetch_sub returns the old count, so 1 marks the last request: with two in flight, the first
  // reply sees 2 and keeps the token, the second sees 1 and removes it.
  if (inFlight_.fetch_sub(1) == 1) {
    QLMobileNetworkManager::sharedInstance()->removeFastDormancyDisableToken(profile_.requestToken);
  }
  if (!profile_.idleCheckAfterReply) return;
  std::weak_ptr<HVXAgentIPCServer> weak = weak_from_this();
  platform::Queue::main().after(kIdleCheckSeconds, [weak] {
    std::shared_ptr<HVXAgentIPCServer> self = weak.lock();
    // Each reply arms its own timer, and a later reply does not restart it: after replies at 0 s
    // and 20 s, the check at 30 s exits if nothing is in flight then.
    if (!self || self->inFlight_.load() > 0) return;
    // As it stands: whatever the registry still holds.
    QLLog(OSLogHandleForHVXCategory(self->profile_.serverLogCategory), "Idle exiting, we're done here");
    platform::Process::exit(0);
  });
}
