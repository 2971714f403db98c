#include "HVXAgent/core/api/DaemonAccountRequests.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::core {

#define HVX_ACCOUNT_REQUEST_FORWARD(method, ...)                                                           \
  void DaemonRequestHandlers::HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_PARAMS(__VA_ARGS__),             \
                                                                   const QLMessageContext& context) {     \
    std::shared_ptr<DaemonAccountRequests> handlers = DaemonAccountRequests::sharedInstance();            \
    if (!handlers) {                                                                                       \
      logNotYetAvailable("HVXDaemon", HVX_PP_STRINGIZE(HVX_PP_HANDLER(method, __VA_ARGS__)));             \
      return;                                                                                              \
    }                                                                                                      \
    handlers->HVX_PP_HANDLER(method, __VA_ARGS__)(HVX_PP_NAMES(__VA_ARGS__), context);                    \
  }
HVX_DAEMON_ACCOUNT_REQUESTS(HVX_ACCOUNT_REQUEST_FORWARD)
#undef HVX_ACCOUNT_REQUEST_FORWARD

}  // namespace hvx::core
