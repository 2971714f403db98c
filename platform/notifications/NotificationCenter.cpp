/*
 * Keeps a list of observer entries and passes each posted notification to those that match its
 * name and sender. A post collects the matching entries under the mutex, then runs their blocks
 * without it, directly or on the entry's queue. Entries are shared, so one can outlive its place
 * in the list; its removed flag tells a delivery still on its way to stop.
 */
#include "platform/notifications/NotificationCenter.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* const center = new NotificationCenter();  // observers may post at exit
  return *center;
}

bool NotificationCenter::Entry::matches(const Notification& note) const {
  // An empty name matches every notification.
  if (!name.empty() && name != note.name) return false;
  if (!filtersSender) return true;
  // A sender that has gone away matches nothing, even a new object at the same address.
  if (sender.expired()) return false;
  return senderIdentity == note.object.identity();
}

NotificationObserverToken NotificationCenter::addObserver(std::string name, NotificationObject sender,
                                                          std::optional<Queue> queue, Block block) {
  if (!block) return {};
  return addEntry(std::move(name), std::move(sender), std::move(queue), std::move(block), std::nullopt);
}

NotificationObserverToken NotificationCenter::addEntry(std::string name, NotificationObject sender,
                                                       std::optional<Queue> queue, Block block,
                                                       std::optional<std::weak_ptr<void>> owner) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->filtersSender = !sender.empty();
  entry->senderIdentity = sender.identity();
  // Only a weak reference, so observing does not keep the sender alive.
  entry->sender = sender.weak();
  entry->hasOwner = owner.has_value();
  if (owner) entry->owner = std::move(*owner);
  if (queue && !*queue) queue.reset();  // a handle naming no queue means the poster's thread
  entry->queue = std::move(queue);
  entry->block = std::move(block);
  std::lock_guard<std::mutex> lock(mutex_);
  // Taken under the lock, so ids are unique and rise in list order.
  entry->id = nextId_++;
  entries_.push_back(entry);
  return NotificationObserverToken{entry->id};
}

void NotificationCenter::removeObserver(NotificationObserverToken token) {
  if (!token) return;
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == token.id; });
    if (it == entries_.end()) return;
    // Keeps the entry alive past the unlock: if this is the last reference, the block and its
    // captures are destroyed without the mutex held.
    removed = *it;
    entries_.erase(it);
  }
  // Stops deliveries already collected or queued, though not a block that is running.
  removed->removed.store(true);
}

std::vector<std::shared_ptr<NotificationCenter::Entry>> NotificationCenter::matchingEntries(const Notification& note) {
  std::vector<std::shared_ptr<Entry>> matching;
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries whose owner has gone are cleared out here, on the next post of whatever name.
  std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) {
    if (!e->ownerGone()) return false;
    e->removed.store(true);
    return true;
  });
  for (const auto& entry : entries_) {
    if (entry->matches(note)) matching.push_back(entry);
  }
  return matching;
}

void NotificationCenter::deliver(const std::shared_ptr<Entry>& entry, const std::shared_ptr<const Notification>& note) {
  // Checked again at delivery, because the entry may have been removed, or its owner gone, since
  // it was matched.
  if (entry->removed.load() || entry->ownerGone()) return;
  entry->block(*note);
}

void NotificationCenter::post(Notification note) {
  // One immutable copy serves all deliveries and lives until the last queued one is done.
  auto shared = std::make_shared<const Notification>(std::move(note));
  for (const auto& entry : matchingEntries(*shared)) {
    // With no queue, or already on it, the block runs before post returns; otherwise it runs
    // later, and post does not wait.
    if (!entry->queue || entry->queue->isCurrent()) {
      deliver(entry, shared);
    } else {
      entry->queue->async([entry, shared] { deliver(entry, shared); });
    }
  }
}

void NotificationCenter::postNotificationName(std::string name, NotificationObject object,
                                              hvx::ValueDictionary userInfo) {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

void NotificationCenter::_mainThreadPostNotificationNameObject(std::string name, NotificationObject object) {
  Queue main = Queue::main();
  if (main.isCurrent()) {
    postNotificationName(std::move(name), std::move(object));
    return;
  }
  // The task holds a plain pointer to the centre, which must still exist when it runs.
  main.async([this, name = std::move(name), object = std::move(object)]() mutable {
    postNotificationName(std::move(name), std::move(object));
  });
}

size_t NotificationCenter::observerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes entries whose owner has gone until a post clears them.
  return entries_.size();
}

}  // namespace platform
