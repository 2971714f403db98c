#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/Queue.h"
#include "platform/runtime/Task.h"

namespace platform {

// Delayed calls that a later request can cancel, keyed by (target, operation): "cancel any
// pending delayed save of this registry, then schedule it again in 5 s". The target is only a
// key; the forms taking a shared_ptr hold it weakly and skip the call when it has gone. An
// object that schedules with a raw pointer cancels its calls (cancelAll) when it is destroyed.
//
// Calls run on the main queue unless another queue is given. Cancelling on the call's own queue
// guarantees it does not run. Any thread.
class DelayedPerform {
 public:
  // Schedules `task` `seconds` from now. Earlier calls under the same key stay scheduled.
  static void schedule(const void* target, std::string_view operation, double seconds, Task task,
                       Queue queue = Queue::main());

  // Cancels the calls pending under the key, then schedules `task`: a burst of these yields one
  // call, `seconds` after the last of the burst.
  static void reschedule(const void* target, std::string_view operation, double seconds, Task task,
                         Queue queue = Queue::main());

  template <class T, class F>
  static void reschedule(const std::shared_ptr<T>& target, std::string_view operation, double seconds, F action,
                         Queue queue = Queue::main()) {
    std::weak_ptr<T> weak = target;
    reschedule(target.get(), operation, seconds, weakCall(weak, std::move(action)), std::move(queue));
  }

  template <class T, class F>
  static void schedule(const std::shared_ptr<T>& target, std::string_view operation, double seconds, F action,
                       Queue queue = Queue::main()) {
    std::weak_ptr<T> weak = target;
    schedule(target.get(), operation, seconds, weakCall(weak, std::move(action)), std::move(queue));
  }

  // Cancels the calls pending under (target, operation).
  static void cancel(const void* target, std::string_view operation);

  // Cancels every call pending for `target`.
  static void cancelAll(const void* target);

  // Calls pending under (target, operation).
  static size_t pendingCount(const void* target, std::string_view operation);

 private:
  template <class T, class F>
  static Task weakCall(std::weak_ptr<T> weak, F action) {
    return [weak = std::move(weak), action = std::move(action)]() mutable {
      if (auto strong = weak.lock()) action(*strong);
    };
  }
};

}  // namespace platform
