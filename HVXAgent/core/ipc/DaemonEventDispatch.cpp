/*
 * Calls the listener method that belongs to a decoded event. The operation's table index selects a
 * case in a switch generated from the same list as DaemonEvent, and invokeWithArguments converts
 * the arguments for it.
 */
#include "HVXAgent/core/ipc/DaemonEventDispatch.h"

#include <stdexcept>
#include <utility>

#include "HVXAgent/core/ipc/CallInvocation.h"
#include "HVXAgent/core/ipc/DaemonEvent.h"

namespace hvx {

DispatchOutcome dispatchEvent(DecodedCall& call, HVXDaemonListenerProtocol& listener) {
  const ProtocolOperation& operation = call.operation();
  // Must come before the cast: an index counts within its own table, so a request's index could
  // select an unrelated event.
  if (operation.direction != ProtocolDirection::Event) throw std::invalid_argument("a request dispatched as an event");
  switch (static_cast<DaemonEvent>(operation.index)) {
#define HVX_EVENT(family, selector, method, ...)                                                          \
  case DaemonEvent::method:                                                                               \
    invokeWithArguments<HVX_PP_KINDS(__VA_ARGS__)>(                                                       \
        call, [&](auto&&... values) { listener.method(std::move(values)...); });                          \
    return DispatchOutcome::Performed;
#include "HVXAgent/core/api/HVXDaemonListenerProtocolOperations.inc"
#undef HVX_EVENT
  }
  // Reached only when the index matches no enumerator.
  throw std::invalid_argument("an event outside the event table");
}

}  // namespace hvx
