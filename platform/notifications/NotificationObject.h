#pragma once

#include <memory>
#include <typeinfo>

namespace platform {

// The object of a notification (its sender, or the thing it is about), held with its type so
// that an observer asking for another type gets null instead of a wrong cast. Cheap to copy;
// empty means "no object" (and, as an observer's filter, "any sender").
class NotificationObject {
 public:
  NotificationObject() = default;

  template <class T>
  static NotificationObject of(std::shared_ptr<T> object) {
    NotificationObject out;
    if (!object) return out;
    out.type_ = &typeid(T);
    out.object_ = std::const_pointer_cast<void>(std::static_pointer_cast<const void>(std::move(object)));
    return out;
  }

  // The object when it was given as a T, else null.
  template <class T>
  std::shared_ptr<T> as() const {
    if (!type_ || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(object_);
  }

  // Identity only: the address the object lives at, never dereferenced.
  const void* identity() const { return object_.get(); }
  bool empty() const { return object_ == nullptr; }
  explicit operator bool() const { return !empty(); }

  // Weak form, kept by observers that filter on a sender so they never keep it alive.
  std::weak_ptr<void> weak() const { return object_; }

 private:
  const std::type_info* type_ = nullptr;
  std::shared_ptr<void> object_;
};

}  // namespace platform
