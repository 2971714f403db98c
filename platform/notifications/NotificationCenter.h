#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications/Notification.h"
#include "platform/notifications/NotificationObserverToken.h"
#include "platform/runtime/Queue.h"

namespace platform {

// The process-wide notification centre: posters name a notification, observers ask for names
// (and optionally one sender) and are called for each matching post.
//
// Delivery: observers are called in the order they were added. An observer without a queue,
// or whose queue is the poster's current queue, is called inline before post returns; any
// other is called on its queue afterwards (post does not wait). An observer removed before its
// call starts is not called; removal from inside a delivery (of itself or of others) is safe.
// From another thread, a call already running may still finish after removeObserver returns.
//
// Observers added with an owner hold it weakly: once the owner is gone they are never called
// again and are dropped at the next post.
class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's default centre. Any thread.
  static NotificationCenter& defaultCenter();

  // Calls `block` for every post of `name` (empty: every name) whose object is `sender` (empty:
  // any object), on `queue` (none: on the poster's thread). Success: a token for
  // removeObserver. Failure: an empty token when `block` is empty. Any thread.
  NotificationObserverToken addObserver(std::string name, NotificationObject sender, std::optional<Queue> queue,
                                        Block block);

  // The same, calling `block` with the owner while it is alive (a target and its selector).
  template <class T>
  NotificationObserverToken addObserver(const std::weak_ptr<T>& owner, std::string name, NotificationObject sender,
                                        std::optional<Queue> queue,
                                        std::function<void(T& owner, const Notification&)> block) {
    if (!block) return {};
    std::weak_ptr<void> ownerAlive = owner;
    return addEntry(std::move(name), std::move(sender), std::move(queue),
                    [owner, block = std::move(block)](const Notification& note) {
                      if (auto strong = owner.lock()) block(*strong, note);
                    },
                    std::move(ownerAlive));
  }

  // Stops the observer of `token`; unknown or empty tokens are ignored. Any thread.
  void removeObserver(NotificationObserverToken token);

  // Delivers `note` as the class comment says. Any thread.
  void post(Notification note);
  void postNotificationName(std::string name, NotificationObject object = {}, hvx::ValueDictionary userInfo = {});

  // Posts on the main queue: inline when the caller is on it, else handed to it (the caller
  // does not wait). Any thread. REQUIRES: the centre outlives the hand-over (the default centre
  // is never destroyed).
  void _mainThreadPostNotificationNameObject(std::string name, NotificationObject object = {});

  // Observers still registered (owners gone excluded once a post has swept them). Any thread.
  size_t observerCount() const;

 private:
  struct Entry {
    uint64_t id = 0;
    std::string name;
    bool filtersSender = false;
    const void* senderIdentity = nullptr;
    std::weak_ptr<void> sender;
    bool hasOwner = false;
    std::weak_ptr<void> owner;
    std::optional<Queue> queue;
    Block block;
    std::atomic<bool> removed{false};

    bool matches(const Notification& note) const;
    bool ownerGone() const { return hasOwner && owner.expired(); }
  };

  NotificationObserverToken addEntry(std::string name, NotificationObject sender, std::optional<Queue> queue,
                                     Block block, std::optional<std::weak_ptr<void>> owner);
  std::vector<std::shared_ptr<Entry>> matchingEntries(const Notification& note);
  static void deliver(const std::shared_ptr<Entry>& entry, const std::shared_ptr<const Notification>& note);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace platform
