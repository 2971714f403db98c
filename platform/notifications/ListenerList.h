#pragma once

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace hvx {

// "<Type: 0x...>": the listener's dynamic type (demangled) and address, for the guard's warning.
std::string describeListener(const std::type_info& type, const void* address);

// Logs the guard's warning "Exception: %@ in handler: %@ while executing: %@".
void logListenerException(std::string_view exception, const std::string& listener, std::string_view operation);

// The listener list of an object that reports events (the registration controller, the
// registration centres): listeners are held weakly, each object at most once, and every event
// goes to a copy of the list taken when delivery starts, in the order the listeners were added.
// A listener added during delivery hears only later events; one removed during delivery still
// hears the event under way if it had not yet been reached, and none after. A listener that has
// gone away is skipped (and dropped at the next change of the list).
//
// Each call runs inside a guard: an exception thrown by a listener is logged as the warning
// "Exception: %@ in handler: %@ while executing: %@" (its text, the listener, the operation) and
// delivery goes on with the next listener.
//
// The list has no lock: it is used on its owner's queue only (the main queue for the
// registration machinery).
template <class Listener>
class ListenerList {
 public:
  // Adds `listener` unless that very object is in the list already; null is ignored.
  void add(const std::shared_ptr<Listener>& listener) {
    if (!listener) return;
    dropGone();
    for (const Entry& entry : entries_) {
      if (entry.identity == listener.get()) return;
    }
    entries_.push_back({listener.get(), listener});
  }

  // Removes that very object; one not in the list is ignored.
  void remove(const Listener* listener) {
    std::erase_if(entries_, [listener](const Entry& entry) { return entry.identity == listener || entry.listener.expired(); });
  }

  // The listeners still alive, in order of addition.
  std::vector<std::shared_ptr<Listener>> listeners() const {
    std::vector<std::shared_ptr<Listener>> alive;
    for (const Entry& entry : entries_) {
      if (std::shared_ptr<Listener> strong = entry.listener.lock()) alive.push_back(std::move(strong));
    }
    return alive;
  }

  bool contains(const Listener* listener) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [listener](const Entry& entry) { return entry.identity == listener && !entry.listener.expired(); });
  }
  bool empty() const { return listeners().empty(); }
  size_t size() const { return listeners().size(); }

  // Calls `call(listener)` for each listener of a copy of the list, each inside the guard;
  // `operation` names the event in the guard's warning.
  template <class Call>
  void forEach(std::string_view operation, Call&& call) const {
    const std::vector<std::weak_ptr<Listener>> snapshot = weakSnapshot();
    for (const std::weak_ptr<Listener>& weak : snapshot) {
      std::shared_ptr<Listener> listener = weak.lock();
      if (!listener) continue;
      try {
        call(*listener);
      } catch (const std::exception& exception) {
        logListenerException(exception.what(), describeListener(typeid(*listener), listener.get()), operation);
      } catch (...) {
        logListenerException("unknown exception", describeListener(typeid(*listener), listener.get()), operation);
      }
    }
  }

 private:
  struct Entry {
    const Listener* identity;
    std::weak_ptr<Listener> listener;
  };

  std::vector<std::weak_ptr<Listener>> weakSnapshot() const {
    std::vector<std::weak_ptr<Listener>> snapshot;
    snapshot.reserve(entries_.size());
    for (const Entry& entry : entries_) snapshot.push_back(entry.listener);
    return snapshot;
  }
  void dropGone() {
    std::erase_if(entries_, [](const Entry& entry) { return entry.listener.expired(); });
  }

  std::vector<Entry> entries_;
};

}  // namespace hvx
