#pragma once

#include <stdexcept>

#include "HVXAgent/core/ipc/CallInvocation.h"
#include "HVXAgent/core/ipc/DaemonProtocolHandlers.h"
#include "HVXAgent/core/ipc/DaemonRequest.h"
#include "HVXAgent/core/ipc/DecodedCall.h"
#include "HVXAgent/core/ipc/DispatchOutcome.h"

namespace hvx {

// Performs a decoded request on the daemon's handlers: calls the operation's handler once with
// the call's arguments (an IPC object's descriptor moves to the handler) and `context` last.
// Success: Performed. A request without handler: DroppedWithoutHandler, nothing called.
// A call decoded against the event table is a programming error: std::invalid_argument.
// Runs on the caller's queue, which is the queue the handler runs on.
template <class Context>
DispatchOutcome dispatchRequest(DecodedCall& call, DaemonProtocolHandlers<Context>& handlers,
                                const Context& context) {
  const ProtocolOperation& operation = call.operation();
  if (operation.direction != ProtocolDirection::Request) {
    throw std::invalid_argument("an event dispatched as a request");
  }
  switch (static_cast<DaemonRequest>(operation.index)) {
#define HVX_DISPATCH_REQUEST_Handled(method, ...)                                           \
  invokeWithArguments<HVX_PP_KINDS(__VA_ARGS__)>(call, [&](auto&&... values) {              \
    handlers.HVX_PP_HANDLER(method, __VA_ARGS__)(std::move(values)..., context);            \
  });                                                                                       \
  return DispatchOutcome::Performed;
#define HVX_DISPATCH_REQUEST_FromHandOver HVX_DISPATCH_REQUEST_Handled
#define HVX_DISPATCH_REQUEST_WithoutHandler(method, ...) return DispatchOutcome::DroppedWithoutHandler;
#define HVX_REQUEST(family, selector, method, disposition, ...) \
  case DaemonRequest::method: {                                 \
    HVX_PP_CAT(HVX_DISPATCH_REQUEST_, disposition)(method, __VA_ARGS__)                 \
  }
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST
#undef HVX_DISPATCH_REQUEST_Handled
#undef HVX_DISPATCH_REQUEST_FromHandOver
#undef HVX_DISPATCH_REQUEST_WithoutHandler
  }
  throw std::invalid_argument("a request outside the request table");
}

}  // namespace hvx
