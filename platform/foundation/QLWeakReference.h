#pragma once

#include <memory>

// Holds an object weakly: `object()` is the object while someone else keeps it, else null.
template <class T>
class QLWeakReference {
 public:
  QLWeakReference() = default;
  explicit QLWeakReference(const std::shared_ptr<T>& object) : object_(object) {}
  static QLWeakReference weakRefWithObject(const std::shared_ptr<T>& object) { return QLWeakReference(object); }

  std::shared_ptr<T> object() const { return object_.lock(); }

 private:
  std::weak_ptr<T> object_;
};
