#pragma once

#include <cstdint>

namespace platform {

// What addObserver gives back; removeObserver takes it. Zero names no observer.
struct NotificationObserverToken {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  friend bool operator==(NotificationObserverToken a, NotificationObserverToken b) { return a.id == b.id; }
};

}  // namespace platform
