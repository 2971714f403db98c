/*
 * Expands the registration request table into one handler definition per row, each passing its
 * arguments to the installed DaemonRegistrationRequests, or logging and dropping the request
 * without one.
 */
#include "HVXAgent/core/api/DaemonRegistrationRequests.h"
#include "HVXAgent/core/clients/DaemonRequestForwarding.h"
#include "HVXAgent/core/clients/DaemonRequestHandlers.h"
#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::core {

#define HVX_REGISTRATION_REQUEST_FORWARD(method, ...) \
  HVX_DAEMON_REQUEST_FORWARD_TO(DaemonRegistrationRequests, method __VA_OPT__(, ) __VA_ARGS__)
HVX_DAEMON_REGISTRATION_REQUESTS(HVX_REGISTRATION_REQUEST_FORWARD)
#undef HVX_REGISTRATION_REQUEST_FORWARD

}  // namespace hvx::core
