#include "HVXAgent/core/ipc/RequestQueues.h"

#include "HVXAgent/core/api/DaemonCompanionRequestList.h"
#include "HVXAgent/core/clients/DaemonAccountRequestList.h"
#include "HVXAgent/core/clients/DaemonRegistrationRequestList.h"
#include "HVXAgent/core/ipc/ProtocolTable.h"

namespace hvx {

RequestQueue requestQueue(DaemonRequest request) {
  switch (request) {
    // A client's own updates: they re-register the daemon's push topics and commands and retry
    // the queued broadcasts, whose flush starts on the main queue.
    case DaemonRequest::setListenerServicesCommandsCapabilities:
    case DaemonRequest::registerForNotificationsOnServices:
    // A handed-in descriptor goes to a session, which belongs to the main queue.
    case DaemonRequest::braskObjectObjectContext:
      return RequestQueue::Main;
      // The account requests work on the account registry, which belongs to the main queue.
#define HVX_ACCOUNT_REQUEST_CASE(method, ...) case DaemonRequest::method:
      HVX_DAEMON_ACCOUNT_REQUESTS(HVX_ACCOUNT_REQUEST_CASE)
      // So do the device-wide registration, sign-in, registration-control and report requests;
      // key rolling and the simulated push keep the queue of their priority.
      HVX_DAEMON_REGISTRATION_REQUESTS_MAIN(HVX_ACCOUNT_REQUEST_CASE)
      // And the companion requests: the paired-device peer, the account registry and the
      // proximity radio belong to the main queue.
      HVX_DAEMON_COMPANION_REQUESTS(HVX_ACCOUNT_REQUEST_CASE)
#undef HVX_ACCOUNT_REQUEST_CASE
      return RequestQueue::Main;
    default:
      return RequestQueue::OfItsPriority;
  }
}

RequestQueue requestQueueForSelector(std::string_view selector) {
  const ProtocolOperation* operation = ProtocolTable::daemonProtocol().find(selector);
  if (!operation) return RequestQueue::OfItsPriority;
  return requestQueue(static_cast<DaemonRequest>(operation->index));
}

}  // namespace hvx
