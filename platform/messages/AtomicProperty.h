#pragma once

#include <mutex>
#include <utility>

namespace hvx {

// One property that any thread may read and write: a read never sees a half-written value.
// Reads give a copy; a caller that changes a container reads it, changes the copy and stores it
// back (two such writers at once keep the later one), or changes it in place with update().
// Copying copies the current value.
template <class T>
class AtomicProperty {
 public:
  AtomicProperty() = default;
  explicit AtomicProperty(T value) : value_(std::move(value)) {}
  AtomicProperty(const AtomicProperty& other) : value_(other.get()) {}
  AtomicProperty& operator=(const AtomicProperty& other) {
    if (this != &other) set(other.get());
    return *this;
  }

  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
  }
  void set(T&& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  // Changes the value in place under the lock (`change` gets a T&; it must not touch this
  // property): an addition to a large container without copying it.
  template <class Change>
  void update(Change&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace hvx
