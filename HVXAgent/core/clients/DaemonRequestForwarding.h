#pragma once

#include <memory>

#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

// Defines DaemonRequestHandlers' handler of one request row as a forward to the request delegate
// `Requests` that halvixd installs (Requests::sharedInstance()); without one the request is logged
// as not yet available and dropped. Used inside namespace hvx::core, once per row.
#define HVX_DAEMON_REQUEST_FORWARD_TO(Requests, method, ...)                                                    \
  void DaemonRequestHandlers::HVX_PP_HANDLER(method, __VA_ARGS__)(                                              \
      HVX_PP_PARAMS(__VA_ARGS__) __VA_OPT__(, ) const QLMessageContext& context) {                              \
    std::shared_ptr<Requests> handlers = Requests::sharedInstance();                                            \
    if (!handlers) {                                                                                            \
      __VA_OPT__(detail::ignoreArguments(HVX_PP_NAMES(__VA_ARGS__));)                                           \
      logNotYetAvailable("HVXDaemon", HVX_PP_STRINGIZE(HVX_PP_HANDLER(method, __VA_ARGS__)));                  \
      return;                                                                                                   \
    }                                                                                                           \
    handlers->HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_NAMES(__VA_ARGS__) __VA_OPT__(, ) context);            \
  }
