/*
 * Hands each entry of the account request list to the shared forwarding macro with
 * DaemonAccountRequests as the target, so a request added there needs no edit here.
 */
#include "HVXAgent/core/api/DaemonAccountRequests.h"
#include "HVXAgent/core/clients/DaemonRequestForwarding.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::core {

#define HVX_ACCOUNT_REQUEST_FORWARD(method, ...) \
  HVX_DAEMON_REQUEST_FORWARD_TO(DaemonAccountRequests, method __VA_OPT__(, ) __VA_ARGS__)
HVX_DAEMON_ACCOUNT_REQUESTS(HVX_ACCOUNT_REQUEST_FORWARD)
#undef HVX_ACCOUNT_REQUEST_FORWARD

}  // namespace hvx::core
