/*
 * Keeps one shared connection to the daemon and sends calls over it in order. Work on the
 * connection, pending_ and the set-up state runs on queue_, while mutex_ guards the handlers and
 * the connected flag, which other threads use. A call is put in pending_, connectIfNeeded opens
 * the connection and sends the set-up request, and its answer releases the waiting calls. Incoming
 * events update setupSnapshot_ and then go to the handlers. When the connection ends, waiting
 * calls fail, the handlers hear of it and a new attempt is scheduled.
 */
#include "platform/client/HVXDaemonClient.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "platform/foundation/HVXPortNames.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace hvx::client {
namespace {

constexpr const char* kDaemonClientSelectorKey = "selector";
constexpr const char* kDaemonClientArgumentsKey = "arguments";
constexpr const char* kDaemonClientPriorityKey = "priority";
constexpr const char* kDaemonClientProcessName = "hvxclient";

std::mutex& daemonClientSharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<HVXDaemonClient>& daemonClientShared() {
  static std::shared_ptr<HVXDaemonClient> client;
  return client;
}

hvx::Value::Array daemonClientStrings(const std::set<std::string>& strings) {
  // The set makes the array sorted and free of duplicates.
  return hvx::Value::Array(strings.begin(), strings.end());
}

}  // namespace

std::shared_ptr<HVXDaemonClient> HVXDaemonClient::shared() {
  std::lock_guard<std::mutex> lock(daemonClientSharedMutex());
  std::shared_ptr<HVXDaemonClient>& client = daemonClientShared();
  if (!client) client = std::make_shared<HVXDaemonClient>();
  return client;
}

void HVXDaemonClient::resetSharedForTesting() {
  // Declared outside the locked block so that, if this was the last reference, the client is
  // destroyed after the mutex is released.
  std::shared_ptr<HVXDaemonClient> dropped;
  {
    std::lock_guard<std::mutex> lock(daemonClientSharedMutex());
    dropped = std::move(daemonClientShared());
  }
}

HVXDaemonClient::HVXDaemonClient() : queue_(platform::Queue::serial(kQueueName)) {}

HVXDaemonClient::~HVXDaemonClient() = default;

void HVXDaemonClient::call(std::string selector, hvx::Value::Array arguments, int64_t priority) {
  callOrFail(std::move(selector), std::move(arguments), priority, nullptr);
}

// The task holds a weak reference, so a queued call does not keep the client alive; if the client
// is gone by then, the failure callback still runs. weak_from_this needs the client to be owned by
// a shared_ptr, as shared makes it.
void HVXDaemonClient::callOrFail(std::string selector, hvx::Value::Array arguments, int64_t priority,
                                 std::function<void()> onConnectionFailed) {
  hvx::ValueDictionary message;
  message.set(kDaemonClientSelectorKey, hvx::Value(std::move(selector)));
  message.set(kDaemonClientArgumentsKey, hvx::Value(std::move(arguments)));
  // Priority 0 is sent as no key at all.
  if (priority != 0) message.set(kDaemonClientPriorityKey, hvx::Value(priority));
  std::weak_ptr<HVXDaemonClient> weak = weak_from_this();
  queue_.async([weak, message = std::move(message), onConnectionFailed = std::move(onConnectionFailed)]() mutable {
    std::shared_ptr<HVXDaemonClient> self = weak.lock();
    if (!self) {
      if (onConnectionFailed) onConnectionFailed();
      return;
    }
    // Queued before connecting, so that a connection that fails at once also fails this call. If
    // the set-up is still unanswered, the call stays here until setUpAnswered flushes it.
    self->pending_.push_back({std::move(message), std::move(onConnectionFailed)});
    self->connectIfNeeded();
    if (self->setUp_) self->flushPending();
  });
}

void HVXDaemonClient::addListenerServices(const std::set<std::string>& services, uint32_t capabilities) {
  std::weak_ptr<HVXDaemonClient> weak = weak_from_this();
  queue_.async([weak, services, capabilities] {
    std::shared_ptr<HVXDaemonClient> self = weak.lock();
    if (!self) return;
    const size_t before = self->services_.size();
    const uint32_t capabilitiesBefore = self->capabilities_;
    self->services_.insert(services.begin(), services.end());
    self->capabilities_ |= capabilities;
    // Both sets just grow, so an equal size and an equal mask mean nothing new. With capabilities
    // 1, adding 2 gives 3 and a message; adding 2 again leaves 3 and sends none.
    if (self->services_.size() == before && self->capabilities_ == capabilitiesBefore) return;
    if (!self->connection_) return;  // the next set-up names them
    hvx::ValueDictionary message;
    message.set(kDaemonClientSelectorKey, hvx::Value("setListenerServices:commands:capabilities:"));
    message.set(kDaemonClientArgumentsKey,
                hvx::Value(hvx::Value::Array{hvx::Value(daemonClientStrings(self->services_)),
                                             hvx::Value(hvx::Value::Array{}),
                                             hvx::Value(uint64_t{self->capabilities_})}));
    // Goes ahead of the calls that wait, so the daemon learns of the services before it gets those
    // calls. The message carries the whole set, not just the additions.
    self->pending_.push_front({std::move(message), nullptr});
    if (self->setUp_) self->flushPending();
  });
}

uint64_t HVXDaemonClient::addEventHandler(EventHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both kinds of handler draw from this counter, so a token is in at most one of the maps and
  // removeHandler can erase it from both.
  const uint64_t token = nextToken_++;
  eventHandlers_[token] = std::move(handler);
  return token;
}

uint64_t HVXDaemonClient::addConnectionHandler(ConnectionHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = nextToken_++;
  connectionHandlers_[token] = std::move(handler);
  return token;
}

// Gives a handler added after the set-up the information the earlier ones heard as an event. It
// runs on queue_, in turn with handleEvent, and does nothing without a connection, without
// information for the service or when the handler has been removed.
void HVXDaemonClient::seedEventHandler(uint64_t token, const std::string& service) {
  std::weak_ptr<HVXDaemonClient> weak = weak_from_this();
  queue_.async([weak, token, service] {
    std::shared_ptr<HVXDaemonClient> self = weak.lock();
    if (!self || !self->connection_) return;
    const std::optional<hvx::Value> info = self->setupSnapshot_.setupInfoFor(service);
    if (!info) return;
    EventHandler handler;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      auto found = self->eventHandlers_.find(token);
      if (found == self->eventHandlers_.end()) return;
      // Copied so that the handler runs without mutex_ and may add or remove handlers itself.
      handler = found->second;
    }
    handler("setupCompleteWithInfo:", hvx::Value::Array{*info});
  });
}

// A round of calls already under way works from its own copy and may still call the handler
// removed here.
void HVXDaemonClient::removeHandler(uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventHandlers_.erase(token);
  connectionHandlers_.erase(token);
}

void HVXDaemonClient::reconnect() {
  std::weak_ptr<HVXDaemonClient> weak = weak_from_this();
  queue_.async([weak] {
    if (std::shared_ptr<HVXDaemonClient> self = weak.lock()) self->connectIfNeeded();
  });
}

void HVXDaemonClient::setReconnectsAutomatically(bool reconnects) {
  std::weak_ptr<HVXDaemonClient> weak = weak_from_this();
  queue_.async([weak, reconnects] {
    if (std::shared_ptr<HVXDaemonClient> self = weak.lock()) self->reconnects_ = reconnects;
  });
}

void HVXDaemonClient::scheduleReconnect() {
  // One timer at a time: further failures while it runs do not add attempts.
  if (!reconnects_ || reconnectScheduled_) return;
  reconnectScheduled_ = true;
  std::weak_ptr<HVXDaemonClient> weak = weak_from_this();
  queue_.after(kReconnectSeconds, [weak] {
    std::shared_ptr<HVXDaemonClient> self = weak.lock();
    if (!self) return;
    // Cleared before the attempt, because a failed attempt calls scheduleReconnect again and would
    // otherwise find the flag set and stop retrying.
    self->reconnectScheduled_ = false;
    self->connectIfNeeded();
  });
}

bool HVXDaemonClient::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

// Looks at the state through queue_, where pending_ and connection_ are changed, until no call
// waits and the connection has no unsent bytes. Calls that failed have also left pending_, so true
// does not prove that the daemon got them.
bool HVXDaemonClient::waitUntilSent(double seconds) {
  const double deadline = platform::Clock::monotonicNow() + seconds;
  while (true) {
    bool drained = false;
    queue_.sync([&] {
      drained = pending_.empty() && (!connection_ || connection_->connection()->queuedSendBytes() == 0);
    });
    if (drained) return true;
    const double left = deadline - platform::Clock::monotonicNow();
    if (left <= 0) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The sleep is short because bytes leaving the connection's own queue do not signal progress_.
    // With 5 ms left it sleeps 1 ms, otherwise up to 10.
    progress_.wait_for(lock, std::chrono::milliseconds(left < 0.01 ? 1 : 10));
  }
}

void HVXDaemonClient::connectIfNeeded() {
  // A connection whose set-up is not answered yet counts too, so calls made meanwhile do not open
  // a second one.
  if (connection_) return;
  // Callbacks carry the number of their connection. After a change from 1 to 2, a late end or
  // answer of connection 1 no longer matches and is ignored.
  const uint64_t generation = ++generation_;
  setUp_ = false;
  setupSnapshot_.reset();
  std::weak_ptr<HVXDaemonClient> weak = weak_from_this();
  std::string error;
  connection_ = ServiceConnection::connect(
      kHVXDaemonAuthGrantPortName, queue_,
      [weak](platform::IpcMessage& message) {
        if (std::shared_ptr<HVXDaemonClient> self = weak.lock()) self->handleEvent(message);
      },
      [weak, generation](const std::string&) {
        if (std::shared_ptr<HVXDaemonClient> self = weak.lock()) self->connectionEnded(generation);
      },
      &error);
  if (!connection_) {
    QLWarn("HVXDaemonClient: cannot reach the daemon: %@", error);
    failPending();
    scheduleReconnect();
    return;
  }
  hvx::ValueDictionary request;
  request.set("setup-request", hvx::Value(true));
  request.set("portName", hvx::Value(std::string(kDaemonClientProcessName) + "." + std::to_string(::getpid())));
  request.set("setupInfo", hvx::Value(setupInfo()));
  connection_->sendWithReply(platform::IpcMessage(std::move(request)), [weak, generation](platform::IpcReply& reply) {
    std::shared_ptr<HVXDaemonClient> self = weak.lock();
    if (!self || !reply.message) return;  // an ended connection is reported by its end
    self->setUpAnswered(generation);
  });
}

// Names the services gathered so far, which is why addListenerServices sends nothing while there
// is no connection. The capability keys are left out when no capability was asked for.
hvx::ValueDictionary HVXDaemonClient::setupInfo() const {
  hvx::ValueDictionary info;
  info.set("processName", hvx::Value(kDaemonClientProcessName));
  info.set("services", hvx::Value(daemonClientStrings(services_)));
  if (capabilities_) {
    info.set("notificationServices", hvx::Value(daemonClientStrings(services_)));
    info.set("capabilities", hvx::Value(uint64_t{capabilities_}));
  }
  return info;
}

void HVXDaemonClient::setUpAnswered(uint64_t generation) {
  if (generation != generation_ || !connection_) return;
  setUp_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
  }
  // Calls that waited for the set-up go out before the handlers hear of the connection.
  flushPending();
  std::map<uint64_t, ConnectionHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so that handlers run without mutex_ and may call back into the client.
    handlers = connectionHandlers_;
  }
  for (auto& entry : handlers) entry.second(true);
}

void HVXDaemonClient::connectionEnded(uint64_t generation) {
  if (generation != generation_) return;
  connection_.reset();
  // The daemon sends the set-up's accounts before it answers the set-up: services that heard them
  // count themselves connected, and must hear of the end even when the answer never came.
  const bool wasSetUp = setUp_ || setupSnapshot_.heardSetup();
  setupSnapshot_.reset();
  setUp_ = false;
  failPending();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
  }
  // The connection is gone, so a thread in waitUntilSent may now find nothing left to send.
  noteProgress();
  scheduleReconnect();
  if (!wasSetUp) return;
  std::map<uint64_t, ConnectionHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers = connectionHandlers_;
  }
  for (auto& entry : handlers) entry.second(false);
}

void HVXDaemonClient::flushPending() {
  while (!pending_.empty() && connection_) {
    // The call stays at the front until the send is accepted, so a refused one keeps its place and
    // goes first on the next connection.
    if (!connection_->send(platform::IpcMessage(pending_.front().message))) {
      // The connection has ended and its end is not reported yet (the daemon went away): the
      // calls wait for a new connection. Its end, if it comes first, fails them.
      connection_.reset();
      setUp_ = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
      }
      // Starts a new generation, so the end of the old connection, when reported later, does not
      // touch the new one. If this attempt fails too, failPending tells the waiting calls.
      connectIfNeeded();
      break;
    }
    pending_.pop_front();
  }
  noteProgress();
}

void HVXDaemonClient::failPending() {
  // Moved out before the callbacks run, so that the loop does not depend on pending_. The clear is
  // needed because a moved-from deque is not guaranteed to be empty.
  std::deque<PendingCall> failed = std::move(pending_);
  pending_.clear();
  for (PendingCall& call : failed) {
    if (call.onConnectionFailed) call.onConnectionFailed();
  }
  noteProgress();
}

void HVXDaemonClient::handleEvent(platform::IpcMessage& message) {
  const hvx::Value body(message.body());
  const std::optional<std::string> selector = body.get<std::string>(kDaemonClientSelectorKey);
  // A message without a selector is ignored; one without arguments goes on with an empty array.
  if (!selector) return;
  const hvx::Value::Array arguments = body.get<hvx::Value::Array>(kDaemonClientArgumentsKey).value_or(hvx::Value::Array());
  // The snapshot is updated before the handlers run, so a handler seeded later gets a state that
  // includes this event.
  setupSnapshot_.applyEvent(*selector, arguments);
  std::map<uint64_t, EventHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers = eventHandlers_;
  }
  for (auto& entry : handlers) entry.second(*selector, arguments);
}

void HVXDaemonClient::noteProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.notify_all();
}

}  // namespace hvx::client
