#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/push/HVXPushHandlerCall.h"
#include "platform/push/HVXPushHandlerDelegate.h"
#include "platform/push/VPSConnection.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The handler of one push port: the daemon's parts add themselves as listeners with the topics
// and commands they want, and get pushes and connection events on their own queue.
//
// With a connection (useConnection) the topic union goes to it, its token and state are the
// handler's, and its pushes reach each listener whose topics and commands match, on the
// listener's queue; a push is acknowledged once every such listener has been handed it. A push
// that no listener takes yet but one is setting up for (a topic of its still being set up, with a
// command of its; or any push before the first listener came) is kept unacknowledged, for a
// bounded time and within bounded counts and bytes, and handed on when a listener comes to take
// it; the server keeps it meanwhile, and pushes it again on the next connection if the handler
// lets it go (a lost connection, a full hold, its time up). Any other push is acknowledged and
// dropped: holding it would only fill the server's store for the device. Without one the handler
// is a recording stand-in. Either way it remembers every call (calls()), the
// topics and commands of each listener, and the topic sets it gave or would have given the
// connection (topicPublications()); tests play the connection with the ...ForTesting calls, which
// deliver on each listener's queue. Listeners are held weakly; one that has gone away counts as
// removed. Any thread.
class HVXPushHandler : public std::enable_shared_from_this<HVXPushHandler> {
 public:
  using Topics = std::set<std::string>;
  using Commands = std::set<int64_t>;

  // How many untaken pushes are kept at most, and how many bytes they hold (heldPushBytes);
  // beyond either the oldest are let go unacknowledged.
  static constexpr size_t kMaxHeldPushes = 256;
  static constexpr size_t kMaxHeldPushBytes = size_t{4} << 20;
  // How long a push is kept for a listener to take it; past that it is let go unacknowledged
  // (checked whenever a push comes or a listener changes).
  static constexpr double kHeldPushLifetimeSeconds = 300.0;

  // The handler of `portName`, made on first use; the same object for the same name until
  // hvx::Instances::resetForTesting. Never null. Any thread.
  static std::shared_ptr<HVXPushHandler> sharedInstanceWithPortName(const std::string& portName);

  explicit HVXPushHandler(std::string portName);
  const std::string& portName() const { return portName_; }

  // While true, topic changes are kept but not given to the connection; setting it false gives
  // the connection the current topics.
  void setShouldWaitToSetTopics(bool shouldWait);
  bool shouldWaitToSetTopics() const;

  // Adds `listener` (or, when already there, replaces its topics, commands and queue, keeping
  // its place). Its pushes and events are called on `queue`. An empty listener is ignored.
  void addListenerTopicsCommandsQueue(std::weak_ptr<HVXPushHandlerDelegate> listener, Topics topics,
                                      Commands commands, platform::Queue queue);
  // Replace the topics or commands of a listener; nothing happens for one that was never added.
  void setTopicsForListener(Topics topics, const HVXPushHandlerDelegate* listener);
  void setCommandsForListener(Commands commands, const HVXPushHandlerDelegate* listener);
  // The topics the listener is still setting up: a push on one of them with one of its commands
  // waits for it instead of being dropped. Not given to the connection. Nothing happens for a
  // listener that was never added.
  void setTopicsBeingSetUpForListener(Topics topics, const HVXPushHandlerDelegate* listener);
  // Nothing more reaches the listener, also events already on their way. May be called from
  // the listener's destructor.
  void removeListener(const HVXPushHandlerDelegate* listener);

  // Makes `connection` the handler's: it takes the connection's token and state (without telling
  // the listeners), gives it the topic union when one is due, and becomes its observer. Once.
  void useConnection(std::shared_ptr<VPSConnection> connection);
  // The connection in use; null for the stand-in.
  std::shared_ptr<VPSConnection> connection() const;

  // The connection's push token; none while it has none.
  std::optional<hvx::Data> pushToken() const;
  bool isConnected() const;

  // Makes the handler watch the application's notification-centre settings (which topics the
  // user allows). Recorded only.
  void configureAsTarvoNotificationCenterObserver(const std::string& bundleIdentifier);

  // ---- what was asked ----
  std::vector<HVXPushHandlerCall> calls() const;
  // The listener's current topics or commands; none for a listener that is not there.
  std::optional<Topics> topicsForListener(const HVXPushHandlerDelegate* listener) const;
  std::optional<Commands> commandsForListener(const HVXPushHandlerDelegate* listener) const;
  size_t listenerCount() const;
  // The union of every listener's topics, whether or not it was given to the connection yet.
  Topics requestedTopics() const;
  // Every topic set given to the connection, oldest first: one each time the union changed
  // while not waiting (the first time also when empty).
  std::vector<Topics> topicPublications() const;
  std::optional<std::string> tarvoNotificationCenterBundleIdentifier() const;
  // How many pushes of the connection wait, unacknowledged, for a listener to take them, and the
  // bytes they hold (their keys, texts and data).
  size_t heldPushCount() const;
  size_t heldPushBytes() const;
  // One line for the state dump: the listeners and what waits for them.
  std::string stateDescription() const;

  // ---- what the connection tells (tests play the connection through these too) ----
  // Sets the token and tells every listener on its queue (only when it changed).
  void setPushToken(std::optional<hvx::Data> token);
  // Sets the connection state and tells every listener on its queue (only when it changed).
  void setConnected(bool connected);
  // ---- playing the connection ----
  // Posts the push to one listener on its queue, whatever its topics and commands. False when
  // the listener is not there.
  bool deliverPushToListenerForTesting(const HVXPushHandlerDelegate* listener, hvx::ValueDictionary message,
                                       std::string topic, std::optional<std::string> fromID = std::nullopt,
                                       hvx::ValueDictionary messageContext = {});
  // Posts the push to every listener that has the topic among its topics and the push's
  // integer "c" among its commands; returns how many it was posted to.
  size_t deliverPushForTesting(hvx::ValueDictionary message, std::string topic,
                               std::optional<std::string> fromID = std::nullopt,
                               hvx::ValueDictionary messageContext = {});

 private:
  struct Listener {
    const HVXPushHandlerDelegate* key;
    std::weak_ptr<HVXPushHandlerDelegate> delegate;
    Topics topics;
    Commands commands;
    Topics topicsBeingSetUp;
    platform::Queue queue;
    std::shared_ptr<bool> active;  // cleared on removal, so events already posted are dropped
  };
  // A push of the connection that no listener took when it came, with its acknowledgement.
  struct HeldPush {
    VPSIncomingPush push;
    std::function<void()> acknowledge;
    size_t bytes = 0;
    double heldSince = 0;  // monotonic seconds
  };
  using Event = hvx::UniqueFunction<void(HVXPushHandlerDelegate&, const std::shared_ptr<HVXPushHandler>&)>;
  class ConnectionObserver;
  friend class ConnectionObserver;

  void pruneLocked();
  Listener* findLocked(const HVXPushHandlerDelegate* key);
  const Listener* findLocked(const HVXPushHandlerDelegate* key) const;
  Topics unionLocked() const;
  void publishLocked();
  // Runs `event` on the listener's queue; `afterwards` (may be empty) runs there after it, or
  // when the listener has gone by then.
  void post(const Listener& listener, Event event, std::function<void()> afterwards = nullptr);
  void deliverConnectionPush(const VPSIncomingPush& push, std::function<void()> acknowledge);
  // Hands the push to every listener that takes it, acknowledging it after the last; false
  // (and nothing done) when none takes it.
  bool handOnLocked(const VPSIncomingPush& push, std::function<void()>& acknowledge);
  // Hands on the held pushes that a listener takes now, oldest first; lets go those whose time is up.
  void handOnHeldLocked();
  // Whether a listener is setting up for the push (or none has come yet), so that it may wait.
  bool awaitedLocked(const std::string& topic, int64_t command) const;
  // Lets go, unacknowledged, the oldest held pushes until `incomingBytes` more fit.
  void makeRoomLocked(size_t incomingBytes);
  void letGoExpiredLocked();
  // The connection ended: what it held comes again on the next one.
  void forgetHeldPushes();
  template <typename MakeEvent>
  void postToAllLocked(const MakeEvent& makeEvent);

  const std::string portName_;
  mutable std::mutex mutex_;  // guards everything below
  bool shouldWait_ = false;
  std::vector<Listener> listeners_;
  std::vector<HVXPushHandlerCall> calls_;
  std::vector<Topics> publications_;
  std::optional<hvx::Data> pushToken_;
  bool connected_ = false;
  std::optional<std::string> tarvoBundleIdentifier_;
  std::shared_ptr<VPSConnection> connection_;
  std::shared_ptr<ConnectionObserver> connectionObserver_;
  std::deque<HeldPush> held_;
  size_t heldBytes_ = 0;
  bool hadListener_ = false;
};
