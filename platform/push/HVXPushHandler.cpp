#include "platform/push/HVXPushHandler.h"

#include <algorithm>
#include <atomic>

#include "platform/log/QLLog.h"
#include "platform/push/PushHandlerPorts.h"
#include "platform/push/PushHeldBytes.h"
#include "platform/runtime/Clock.h"

std::shared_ptr<HVXPushHandler> HVXPushHandler::sharedInstanceWithPortName(const std::string& portName) {
  return hvx::PushHandlerPorts::shared()->handlerForPort(portName);
}

namespace {

HVXPushHandlerCall callOf(HVXPushHandlerCall::Kind kind, const HVXPushHandlerDelegate* listener = nullptr) {
  HVXPushHandlerCall call;
  call.kind = kind;
  call.listener = listener;
  return call;
}

}  // namespace

HVXPushHandler::HVXPushHandler(std::string portName) : portName_(std::move(portName)) {}

// What the connection tells the handler, passed on to the listeners.
class HVXPushHandler::ConnectionObserver : public VPSConnectionObserver {
 public:
  // The pointer is weak because the handler stores this observer; a strong one back would keep the
  // two alive through each other.
  explicit ConnectionObserver(std::weak_ptr<HVXPushHandler> handler) : handler_(std::move(handler)) {}

  void connectionPushTokenChanged(const std::optional<hvx::Data>& token) override {
    if (auto handler = handler_.lock()) handler->setPushToken(token);
  }
  void connectionIsConnectedChanged(bool connected) override {
    auto handler = handler_.lock();
    if (!handler) return;
    if (!connected) handler->forgetHeldPushes();
    handler->setConnected(connected);
  }
  void connectionReceivedPush(const VPSIncomingPush& push, std::function<void()> acknowledge) override {
    if (auto handler = handler_.lock()) handler->deliverConnectionPush(push, std::move(acknowledge));
  }
  void connectionReceivedOfflineMessagePending(const std::string& topic,
                                               const hvx::ValueDictionary& messageContext) override {
    notice(topic, [topic, messageContext](HVXPushHandlerDelegate& delegate, const std::shared_ptr<HVXPushHandler>& self) {
      delegate.handlerReceivedOfflineMessagePendingForTopicMessageContext(self, topic, messageContext);
    });
  }
  void connectionReceivedNoStorageResponse(const std::string& topic,
                                           const hvx::ValueDictionary& messageContext) override {
    notice(topic, [topic, messageContext](HVXPushHandlerDelegate& delegate, const std::shared_ptr<HVXPushHandler>& self) {
      delegate.handlerReceivedNoStorageResponseForTopicMessageContext(self, topic, messageContext);
    });
  }

 private:
  // A notice of the server's storage reaches the listeners of its topic.
  template <typename Call>
  void notice(const std::string& topic, const Call& call) {
    // Only the topic decides here; a listener's commands play no part, and topics still being set
    // up do not count.
    auto handler = handler_.lock();
    if (!handler) return;
    std::lock_guard<std::mutex> lock(handler->mutex_);
    handler->pruneLocked();
    for (const Listener& listener : handler->listeners_) {
      if (listener.topics.count(topic)) handler->post(listener, call);
    }
  }

  std::weak_ptr<HVXPushHandler> handler_;
};

// The first connection stays for good: a null one or a second one is ignored. The handler must
// already be owned by a shared_ptr, because weak_from_this gives an empty pointer otherwise and
// the observer would then drop what it is told.
void HVXPushHandler::useConnection(std::shared_ptr<VPSConnection> connection) {
  if (!connection) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_) return;
  connection_ = connection;
  connectionObserver_ = std::make_shared<ConnectionObserver>(weak_from_this());
  connection->setObserver(connectionObserver_);  // its events wait for this lock, so none is missed
  // The starting token and state are copied in without an event to the listeners; changes after
  // this reach them through the observer.
  pushToken_ = connection->pushToken();
  connected_ = connection->isConnected();
  // Topics published before there was a connection were only recorded. Sending the last record is
  // enough, since each one holds the complete union and not a difference.
  if (!shouldWait_ && !publications_.empty()) connection->setTopics(publications_.back());
}

std::shared_ptr<VPSConnection> HVXPushHandler::connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_;
}

// While the flag is set publishLocked does nothing, so several listeners can be added without
// sending a partial union. Three listeners added while waiting lead to one publication, made when
// the flag is cleared.
void HVXPushHandler::setShouldWaitToSetTopics(bool shouldWait) {
  std::lock_guard<std::mutex> lock(mutex_);
  HVXPushHandlerCall call = callOf(HVXPushHandlerCall::Kind::setShouldWaitToSetTopics);
  call.flag = shouldWait;
  calls_.push_back(std::move(call));
  shouldWait_ = shouldWait;
  publishLocked();
}

bool HVXPushHandler::shouldWaitToSetTopics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shouldWait_;
}

void HVXPushHandler::addListenerTopicsCommandsQueue(std::weak_ptr<HVXPushHandlerDelegate> listener, Topics topics,
                                                    Commands commands, platform::Queue queue) {
  // A listener that is already gone is ignored before anything is recorded or changed.
  std::shared_ptr<HVXPushHandlerDelegate> strong = listener.lock();
  if (!strong) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The record takes copies, and has to be filled before the arguments are moved into the listener
  // below.
  HVXPushHandlerCall call = callOf(HVXPushHandlerCall::Kind::addListener, strong.get());
  call.topics = topics;
  call.commands = commands;
  call.queueName = queue.name();
  calls_.push_back(std::move(call));
  pruneLocked();
  // Adding a known listener again replaces its topics, commands and queue in place; its
  // topicsBeingSetUp stay as they were.
  if (Listener* existing = findLocked(strong.get())) {
    *existing->active = false;  // events posted under the old queue are dropped
    existing->delegate = std::move(listener);
    existing->topics = std::move(topics);
    existing->commands = std::move(commands);
    existing->queue = std::move(queue);
    // A fresh flag is needed because events already posted share the old one; setting that back to
    // true would bring the dropped events back.
    existing->active = std::make_shared<bool>(true);
  } else {
    listeners_.push_back(Listener{strong.get(), std::move(listener), std::move(topics), std::move(commands), {},
                                  std::move(queue), std::make_shared<bool>(true)});
  }
  // Removing listeners does not reset this, so awaitedLocked stops holding pushes for unknown
  // listeners once the first listener has been added.
  hadListener_ = true;
  publishLocked();
  handOnHeldLocked();
}

void HVXPushHandler::setTopicsForListener(Topics topics, const HVXPushHandlerDelegate* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  HVXPushHandlerCall call = callOf(HVXPushHandlerCall::Kind::setTopics, listener);
  call.topics = topics;
  calls_.push_back(std::move(call));
  pruneLocked();
  if (Listener* existing = findLocked(listener)) existing->topics = std::move(topics);
  // Runs even when the listener was not found, because a listener that has expired since the last
  // publication may have made the union smaller.
  publishLocked();
  handOnHeldLocked();
}

// Nothing is published here, since the connection is told topics only. A held push can still find
// its taker through the new commands.
void HVXPushHandler::setCommandsForListener(Commands commands, const HVXPushHandlerDelegate* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  HVXPushHandlerCall call = callOf(HVXPushHandlerCall::Kind::setCommands, listener);
  call.commands = commands;
  calls_.push_back(std::move(call));
  pruneLocked();
  if (Listener* existing = findLocked(listener)) existing->commands = std::move(commands);
  handOnHeldLocked();
}

// These topics make a push wait but do not route it: handOnLocked chooses takers by topics alone,
// and the published union leaves these out.
void HVXPushHandler::setTopicsBeingSetUpForListener(Topics topics, const HVXPushHandlerDelegate* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  pruneLocked();
  if (Listener* existing = findLocked(listener)) existing->topicsBeingSetUp = std::move(topics);
  handOnHeldLocked();
}

void HVXPushHandler::removeListener(const HVXPushHandlerDelegate* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(callOf(HVXPushHandlerCall::Kind::removeListener, listener));
  // Searches by key alone and not with findLocked, which skips expired delegates; a delegate can
  // therefore be removed while it is being destroyed. The pointer is compared and never
  // dereferenced.
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) { return l.key == listener; });
  if (it != listeners_.end()) {
    *it->active = false;
    listeners_.erase(it);
  }
  pruneLocked();
  publishLocked();
}

std::optional<hvx::Data> HVXPushHandler::pushToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushToken_;
}

bool HVXPushHandler::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

void HVXPushHandler::configureAsTarvoNotificationCenterObserver(const std::string& bundleIdentifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  HVXPushHandlerCall call = callOf(HVXPushHandlerCall::Kind::configureAsTarvoNotificationCenterObserver);
  call.bundleIdentifier = bundleIdentifier;
  calls_.push_back(std::move(call));
  tarvoBundleIdentifier_ = bundleIdentifier;
}

std::vector<HVXPushHandlerCall> HVXPushHandler::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::optional<HVXPushHandler::Topics> HVXPushHandler::topicsForListener(const HVXPushHandlerDelegate* listener) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Listener* found = findLocked(listener);
  if (!found) return std::nullopt;
  return found->topics;
}

std::optional<HVXPushHandler::Commands> HVXPushHandler::commandsForListener(
    const HVXPushHandlerDelegate* listener) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Listener* found = findLocked(listener);
  if (!found) return std::nullopt;
  return found->commands;
}

// Counts the live delegates without erasing the expired ones, as a const method cannot prune.
size_t HVXPushHandler::listenerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(),
                                           [](const Listener& l) { return !l.delegate.expired(); }));
}

HVXPushHandler::Topics HVXPushHandler::requestedTopics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unionLocked();
}

std::vector<HVXPushHandler::Topics> HVXPushHandler::topicPublications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publications_;
}

std::optional<std::string> HVXPushHandler::tarvoNotificationCenterBundleIdentifier() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tarvoBundleIdentifier_;
}

void HVXPushHandler::setPushToken(std::optional<hvx::Data> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (token == pushToken_) return;
  pushToken_ = token;
  postToAllLocked([&token] {
    return [token](HVXPushHandlerDelegate& delegate, const std::shared_ptr<HVXPushHandler>& self) {
      delegate.handlerPushTokenChanged(self, token);
    };
  });
}

void HVXPushHandler::setConnected(bool connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connected == connected_) return;
  connected_ = connected;
  postToAllLocked([connected] {
    return [connected](HVXPushHandlerDelegate& delegate, const std::shared_ptr<HVXPushHandler>& self) {
      delegate.handlerIsConnectedChanged(self, connected);
    };
  });
}

// Posts to the one listener named, without comparing its topics or commands. False means that it
// is unknown or gone and that nothing was posted.
bool HVXPushHandler::deliverPushToListenerForTesting(const HVXPushHandlerDelegate* listener,
                                                     hvx::ValueDictionary message, std::string topic,
                                                     std::optional<std::string> fromID,
                                                     hvx::ValueDictionary messageContext) {
  std::lock_guard<std::mutex> lock(mutex_);
  pruneLocked();
  const Listener* found = findLocked(listener);
  if (!found) return false;
  post(*found, [message = std::move(message), topic = std::move(topic), fromID = std::move(fromID),
                messageContext = std::move(messageContext)](HVXPushHandlerDelegate& delegate,
                                                            const std::shared_ptr<HVXPushHandler>& self) {
    delegate.handlerDidReceiveMessageForTopicFromIDMessageContext(self, message, topic, fromID, messageContext);
  });
  return true;
}

// Matches by topic and command as handOnLocked does, but holds nothing and acknowledges nothing. A
// message without an integer "c" matches no listener and gives 0. The count is of events posted,
// which may be dropped later if the listener goes away first.
size_t HVXPushHandler::deliverPushForTesting(hvx::ValueDictionary message, std::string topic,
                                             std::optional<std::string> fromID, hvx::ValueDictionary messageContext) {
  std::optional<int64_t> command;
  if (const hvx::Value* c = message.find("c")) command = c->int64Value();
  std::lock_guard<std::mutex> lock(mutex_);
  pruneLocked();
  size_t posted = 0;
  for (const Listener& listener : listeners_) {
    if (!command || !listener.topics.count(topic) || !listener.commands.count(*command)) continue;
    post(listener, [message, topic, fromID, messageContext](HVXPushHandlerDelegate& delegate,
                                                            const std::shared_ptr<HVXPushHandler>& self) {
      delegate.handlerDidReceiveMessageForTopicFromIDMessageContext(self, message, topic, fromID, messageContext);
    });
    ++posted;
  }
  return posted;
}

void HVXPushHandler::deliverConnectionPush(const VPSIncomingPush& push, std::function<void()> acknowledge) {
  std::lock_guard<std::mutex> lock(mutex_);
  pruneLocked();
  letGoExpiredLocked();
  // handOnLocked moves acknowledge away only when it returns true, so after false the callback is
  // still intact for the paths below.
  if (handOnLocked(push, acknowledge)) return;
  const hvx::Value* c = push.message.find("c");
  const std::optional<int64_t> command = c ? c->int64Value() : std::nullopt;
  if (!command || !awaitedLocked(push.topic, *command)) {
    // Nothing takes it or is setting up to: unacknowledged, the server would keep it and push it
    // again at every connection, and its store for this device would fill up.
    QLLog("Push %@ on %@ with command %@ has no listener and none is setting up for it; dropped",
          std::to_string(push.id), push.topic, command ? std::to_string(*command) : std::string("(none)"));
    // Runs with mutex_ held, so the callback must not call back into this handler on the same
    // thread.
    if (acknowledge) acknowledge();
    return;
  }
  // A listener is setting up for it (its service's account is still registering, or the
  // daemon has not added its listener yet). Unacknowledged, the server keeps it; let go, it
  // comes again on the next connection.
  const size_t bytes = platform::heldBytesOfPush(push);
  // Checked before makeRoomLocked, which would otherwise throw out every held push for one that
  // still would not fit.
  if (bytes > kMaxHeldPushBytes) {
    QLWarn("Push %@ on %@ holds %@ bytes, more than the hold takes; let go unacknowledged", std::to_string(push.id),
           push.topic, std::to_string(bytes));
    return;
  }
  makeRoomLocked(bytes);
  QLLog("Push %@ on %@ with command %@ has no listener yet; kept unacknowledged", std::to_string(push.id), push.topic,
        std::to_string(*command));
  // heldBytes_ is the sum of the bytes fields in held_. The size is stored with the push so that
  // exactly the same number is taken off when it leaves.
  heldBytes_ += bytes;
  // New pushes go to the back, which keeps held_ in order of heldSince with the oldest in front;
  // letGoExpiredLocked and makeRoomLocked rely on that order.
  held_.push_back(HeldPush{push, std::move(acknowledge), bytes, platform::Clock::monotonicNow()});
}

bool HVXPushHandler::awaitedLocked(const std::string& topic, int64_t command) const {
  // Before the first listener is added nobody can say what will be wanted, so every push that
  // carries a command is awaited.
  if (!hadListener_) return true;
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& listener) {
    return !listener.delegate.expired() && listener.commands.count(command) &&
           (listener.topics.count(topic) || listener.topicsBeingSetUp.count(topic));
  });
}

// Lets the oldest go until both the count and the bytes leave room for one more. If the byte limit
// were 100, with 60 and 30 held and 50 arriving, the 60 would go, and 30 + 50 = 80 fits. Dropping
// the callback uncalled is what leaves a push unacknowledged.
void HVXPushHandler::makeRoomLocked(size_t incomingBytes) {
  while (!held_.empty() && (held_.size() >= kMaxHeldPushes || heldBytes_ + incomingBytes > kMaxHeldPushBytes)) {
    QLWarn("Too many pushes wait for a listener; push %@ on %@ is let go unacknowledged",
           std::to_string(held_.front().push.id), held_.front().push.topic);
    heldBytes_ -= held_.front().bytes;
    held_.pop_front();
  }
}

// Can stop at the first push that is young enough, because those behind it were held later. No
// timer runs this: it happens when a push arrives or a listener's settings change, so a push may
// stay beyond its lifetime in a quiet period. The monotonic clock keeps changes of the wall clock
// out of the reckoning.
void HVXPushHandler::letGoExpiredLocked() {
  const double now = platform::Clock::monotonicNow();
  while (!held_.empty() && now - held_.front().heldSince >= kHeldPushLifetimeSeconds) {
    QLLog("Push %@ on %@ waited %@ s for a listener; let go unacknowledged", std::to_string(held_.front().push.id),
          held_.front().push.topic, std::to_string(static_cast<int64_t>(kHeldPushLifetimeSeconds)));
    heldBytes_ -= held_.front().bytes;
    held_.pop_front();
  }
}

// Posts the push to each live listener that has both its topic and its command. False means that
// nobody took it and that acknowledge was left untouched, so the caller can go on to hold the push
// or try it again later.
bool HVXPushHandler::handOnLocked(const VPSIncomingPush& push, std::function<void()>& acknowledge) {
  const hvx::Value* c = push.message.find("c");
  const std::optional<int64_t> command = c ? c->int64Value() : std::nullopt;
  if (!command) return false;
  // Pointers into listeners_ stay valid because the mutex is held and nothing adds or erases a
  // listener before the posting loop ends.
  std::vector<const Listener*> takers;
  for (const Listener& listener : listeners_) {
    if (!listener.delegate.expired() && listener.topics.count(push.topic) && listener.commands.count(*command)) {
      takers.push_back(&listener);
    }
  }
  if (takers.empty()) return false;
  // Acknowledged once the last listener has been handed it; a push whose hand-over never ran
  // (the process ended first) is not, and comes again.
  auto remaining = std::make_shared<std::atomic<size_t>>(takers.size());
  auto afterwards = [remaining, acknowledge = std::move(acknowledge)] {
    if (remaining->fetch_sub(1) == 1 && acknowledge) acknowledge();
  };
  for (const Listener* listener : takers) {
    post(*listener,
         [message = push.message, topic = push.topic, fromID = push.fromID, context = push.messageContext](
             HVXPushHandlerDelegate& delegate, const std::shared_ptr<HVXPushHandler>& self) {
           delegate.handlerDidReceiveMessageForTopicFromIDMessageContext(self, message, topic, fromID, context);
         },
         afterwards);
  }
  return true;
}

// Goes from oldest to newest, so held pushes are posted in the order they came. One without a
// taker stays, even if nobody awaits it any more, until its lifetime, the limits or the end of the
// connection removes it.
void HVXPushHandler::handOnHeldLocked() {
  letGoExpiredLocked();
  if (held_.empty()) return;
  for (auto it = held_.begin(); it != held_.end();) {
    if (handOnLocked(it->push, it->acknowledge)) {
      QLLog("Push %@ on %@ handed on to its listener now", std::to_string(it->push.id), it->push.topic);
      heldBytes_ -= it->bytes;
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void HVXPushHandler::forgetHeldPushes() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.empty()) return;
  QLLog("The push connection ended; %@ pushes that waited for a listener come again on the next one",
        std::to_string(held_.size()));
  // The callbacks are destroyed without being called, so none of these pushes is acknowledged.
  held_.clear();
  heldBytes_ = 0;
}

size_t HVXPushHandler::heldPushCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

size_t HVXPushHandler::heldPushBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldBytes_;
}

std::string HVXPushHandler::stateDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return "Push handler " + portName_ + ": " + std::to_string(listeners_.size()) + " listeners, " +
         std::to_string(held_.size()) + " held pushes, held bytes " + std::to_string(heldBytes_) + " (at most " +
         std::to_string(kMaxHeldPushes) + " pushes, " + std::to_string(kMaxHeldPushBytes) + " bytes)";
}

// Erasing invalidates pointers into listeners_, so prune before calling findLocked and not between
// finding a listener and using it.
void HVXPushHandler::pruneLocked() {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->delegate.expired()) {
      *it->active = false;
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
}

HVXPushHandler::Listener* HVXPushHandler::findLocked(const HVXPushHandlerDelegate* key) {
  for (Listener& listener : listeners_) {
    // The expiry test matters as well as the address: a new delegate may be created where a
    // destroyed one was, and must not be taken for the old entry.
    if (listener.key == key && !listener.delegate.expired()) return &listener;
  }
  return nullptr;
}

const HVXPushHandler::Listener* HVXPushHandler::findLocked(const HVXPushHandlerDelegate* key) const {
  for (const Listener& listener : listeners_) {
    if (listener.key == key && !listener.delegate.expired()) return &listener;
  }
  return nullptr;
}

// A topic wanted by two listeners stays in the union until both have dropped it: {a, b} and {b, c}
// give {a, b, c}, and without the first listener {b, c}.
HVXPushHandler::Topics HVXPushHandler::unionLocked() const {
  Topics all;
  for (const Listener& listener : listeners_) {
    if (!listener.delegate.expired()) all.insert(listener.topics.begin(), listener.topics.end());
  }
  return all;
}

void HVXPushHandler::publishLocked() {
  if (shouldWait_) return;
  Topics current = unionLocked();
  // An unchanged union is not sent again: with {a, b} published, a new listener for b alone sends
  // nothing. The very first publication goes out even when the union is empty.
  if (!publications_.empty() && publications_.back() == current) return;
  if (connection_) connection_->setTopics(current);
  // Recorded also without a connection, so that useConnection can send the latest union once there
  // is one.
  publications_.push_back(std::move(current));
}

void HVXPushHandler::post(const Listener& listener, Event event, std::function<void()> afterwards) {
  // The strong self keeps the handler alive until the event has run, while the delegate is
  // captured weakly so that a waiting event does not prolong its life.
  listener.queue.async([self = shared_from_this(), delegate = listener.delegate, active = listener.active,
                        event = std::move(event), afterwards = std::move(afterwards)]() mutable {
    bool live = false;
    {
      // The flag is a plain bool written under mutex_, so it is read under it too. The lock ends
      // before the event, because a delegate may call methods of this handler that take the same
      // mutex.
      std::lock_guard<std::mutex> lock(self->mutex_);
      live = *active;
    }
    if (std::shared_ptr<HVXPushHandlerDelegate> strong = live ? delegate.lock() : nullptr) event(*strong, self);
    // Runs even when the event was dropped; otherwise the count in handOnLocked would never reach
    // its end and the push would stay unacknowledged because of one listener that left.
    if (afterwards) afterwards();
  });
}

// makeEvent is called once for each listener, so each post gets an event of its own to move into
// its queue.
template <typename MakeEvent>
void HVXPushHandler::postToAllLocked(const MakeEvent& makeEvent) {
  pruneLocked();
  for (const Listener& listener : listeners_) post(listener, makeEvent());
}
