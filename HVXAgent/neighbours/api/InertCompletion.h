#pragma once

#include <tuple>
#include <utility>

#include "platform/base/UniqueFunction.h"
#include "platform/runtime/Queue.h"

namespace hvx {

// Calls a one-result completion of an inert neighbour once, later on the main queue (where the
// real subsystems answer), with the neighbour's empty answer. A null completion is dropped.
// Posting rather than calling inline keeps the caller's state consistent: a caller that
// finishes its own work after asking never sees the answer arrive first. Any thread.
template <class... Args, class... Values>
void completeOnMainOnce(UniqueFunction<void(Args...)> completion, Values&&... answer) {
  if (!completion) return;
  platform::Queue::main().async(
      [completion = std::move(completion), answer = std::make_tuple(std::forward<Values>(answer)...)]() mutable {
        std::apply([&completion](auto&... values) { completion(std::move(values)...); }, answer);
      });
}

}  // namespace hvx
