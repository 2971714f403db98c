#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

// The observers a proxy tells, once, that its client went away. Not locked itself: every call
// is made under the owning proxy's mutex, and the observers it hands back are called or
// destroyed after that mutex is released.
template <class Object>
class DisconnectObservers {
 public:
  using Observer = std::function<void(const std::shared_ptr<Object>&)>;

  // A token for remove(); the observer is kept only while the owner still accepts observers.
  uint64_t add(Observer observer, bool accepting) {
    const uint64_t token = nextToken_++;
    if (accepting) observers_.emplace(token, std::move(observer));
    return token;
  }

  // The removed observer (empty for an unknown token), for the caller to drop outside the lock.
  Observer remove(uint64_t token) {
    auto found = observers_.find(token);
    if (found == observers_.end()) return {};
    Observer removed = std::move(found->second);
    observers_.erase(found);
    return removed;
  }

  // The observers to tell of the disconnection; empty on every call after the first.
  std::vector<Observer> takeReport() {
    std::vector<Observer> out;
    if (reported_) return out;
    reported_ = true;
    for (auto& entry : observers_) out.push_back(entry.second);
    return out;
  }

  // Every observer, leaving none (the owner is being invalidated).
  std::map<uint64_t, Observer> takeAll() { return std::exchange(observers_, {}); }

 private:
  uint64_t nextToken_ = 1;
  bool reported_ = false;
  std::map<uint64_t, Observer> observers_;
};

}  // namespace platform
