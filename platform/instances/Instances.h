#pragma once

#include <functional>
#include <memory>
#include <typeinfo>

namespace hvx {

// The process-wide table of single instances: one entry per class (the api class a caller
// names), holding a factory and, once made, the instance.
//
// - sharedInstance<T>() creates the instance on first use with the entry's factory and gives
//   the same instance afterwards. A factory that gives null is a refusal, remembered: later
//   calls give null without calling the factory again (until resetForTesting).
// - A class with no factory gives null and a warning (once); it is not remembered, so a
//   factory set later still works.
// - First use from several threads runs the factory once; the others wait for its result.
//   No lock is held while a factory runs, so factories of different classes run side by side
//   and a factory may ask for other instances (nested creation).
// - A factory that asks, directly or through other factories on any thread, for the
//   instance it is making would wait for ever: the process aborts with the class's name.
// - A factory that throws leaves the entry as it was before the call; the exception passes on.
class Instances {
 public:
  template <typename T>
  using Factory = std::function<std::shared_ptr<T>()>;

  // The instance of T, created on first use; null after a refusal or without a factory.
  // Any thread; may run the factory on the calling thread.
  template <typename T>
  static std::shared_ptr<T> sharedInstance() {
    return std::static_pointer_cast<T>(sharedInstance(typeid(T)));
  }

  // The instance of T when it has been made or installed, else null; never runs a factory, so
  // an object may look for a neighbour without creating it out of turn. Any thread.
  template <typename T>
  static std::shared_ptr<T> existingInstance() {
    return std::static_pointer_cast<T>(existingInstance(typeid(T)));
  }

  // The program's factory for T (halvixd installs the real or an inert one at start). It
  // stays across resetForTesting. An instance already made stays until reset. Any thread.
  template <typename T>
  static void setFactory(Factory<T> factory) {
    setFactory(typeid(T), erase(std::move(factory)), false);
  }

  // A test's factory for T, used in place of the program's until resetForTesting.
  template <typename T>
  static void installFactoryForTesting(Factory<T> factory) {
    setFactory(typeid(T), erase(std::move(factory)), true);
  }

  // A test's instance of T (a fake), given from now on until resetForTesting; an instance
  // already made is replaced and released.
  template <typename T>
  static void installForTesting(std::shared_ptr<T> instance) {
    install(typeid(T), std::shared_ptr<void>(std::move(instance)));
  }

  // Releases the instance of T (made or installed) and forgets a refusal of T, so the next
  // sharedInstance<T>() runs the factory again; the factories stay. A test's undo of
  // installForTesting<T> without a full reset. Any thread, while no factory of T runs.
  template <typename T>
  static void releaseForTesting() {
    release(typeid(T));
  }

  // Releases every instance, the last made first; a destructor may still ask for an instance
  // made before its own. Then forgets refusals and the tests' factories and instances. Call
  // it in a test's TearDown, while no factory is running. Any thread.
  static void resetForTesting();

 private:
  using ErasedFactory = std::function<std::shared_ptr<void>()>;

  template <typename T>
  static ErasedFactory erase(Factory<T> factory) {
    if (!factory) return {};
    return [f = std::move(factory)]() -> std::shared_ptr<void> { return f(); };
  }

  static std::shared_ptr<void> sharedInstance(const std::type_info& type);
  static std::shared_ptr<void> existingInstance(const std::type_info& type);
  static void setFactory(const std::type_info& type, ErasedFactory factory, bool forTesting);
  static void install(const std::type_info& type, std::shared_ptr<void> instance);
  static void release(const std::type_info& type);
};

}  // namespace hvx
