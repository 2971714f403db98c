/*
 * Forwards the companion requests to DaemonCompanionRequests, the listed ones through the shared
 * macro and one, which passes on an IPC object, through a handler written out by hand.
 */
#include <utility>

#include "HVXAgent/core/api/DaemonCompanionRequests.h"
#include "HVXAgent/core/clients/DaemonRequestForwarding.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::core {

// __VA_OPT__ writes the comma only when argument kinds follow, so a request without arguments
// leaves no stray comma.
#define HVX_COMPANION_REQUEST_FORWARD(method, ...) \
  HVX_DAEMON_REQUEST_FORWARD_TO(DaemonCompanionRequests, method __VA_OPT__(, ) __VA_ARGS__)
HVX_DAEMON_COMPANION_REQUESTS(HVX_COMPANION_REQUEST_FORWARD)
#undef HVX_COMPANION_REQUEST_FORWARD

void DaemonRequestHandlers::HVX_PP_HANDLER(braskObjectObjectContext, IPCObject, Dictionary)(
    HVX_PP_PARAMS(IPCObject, Dictionary), const QLMessageContext& context) {
  std::shared_ptr<DaemonCompanionRequests> handlers = DaemonCompanionRequests::sharedInstance();
  if (!handlers) {
    logNotYetAvailable("HVXDaemon", "braskObjectObjectContextMessageContext");
    return;  // the descriptor closes with a1
  }
  // Ownership of the IPC object moves on here, so a1 must not be used after this call.
  handlers->braskObjectObjectContextMessageContext(std::move(a1), a2, context);
}

}  // namespace hvx::core
