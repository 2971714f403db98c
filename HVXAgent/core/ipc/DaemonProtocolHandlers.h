#pragma once

#include "HVXAgent/core/api/ProtocolMacros.h"

namespace hvx {

// The daemon's handlers of the request table: one method per operation that has a handler, named
// by the handler rule (X with arguments is served by "X" + "messageContext:", X without by
// "X" + "WithMessageContext:", in C++ enableAccountMessageContext, rollKeysWithMessageContext,
// braskObjectObjectContextMessageContext), with the operation's arguments in their C++ forms and
// the message context of the call last. authenticationChangedForAccount: and
// sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier: have none.
//
// Context is the transport's message context (the daemon binds it as
// DaemonProtocolHandlers<QLMessageContext>); a handler reads the calling client from it.
// Each handler has no result (it answers, if at all, with events); it runs on the queue the
// request proxy performs the call on: the main queue for a call without priority, else the
// queue of the call's priority.
template <class Context>
class DaemonProtocolHandlers {
 public:
  virtual ~DaemonProtocolHandlers() = default;

#define HVX_DECLARE_HANDLER_Handled(method, ...) \
  virtual void HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const Context& context) = 0;
#define HVX_DECLARE_HANDLER_FromHandOver HVX_DECLARE_HANDLER_Handled
#define HVX_DECLARE_HANDLER_WithoutHandler(method, ...)
#define HVX_REQUEST(family, selector, method, disposition, ...) \
  HVX_PP_CAT(HVX_DECLARE_HANDLER_, disposition)(method, __VA_ARGS__)
#include "HVXAgent/core/ipc/HVXDaemonProtocolOperations.inc"
#undef HVX_REQUEST
#undef HVX_DECLARE_HANDLER_Handled
#undef HVX_DECLARE_HANDLER_FromHandOver
#undef HVX_DECLARE_HANDLER_WithoutHandler
};

}  // namespace hvx
