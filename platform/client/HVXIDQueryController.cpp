/*
 * Sends one id-status-query request for a list of destinations over a blocking connection opened
 * for that query, not over the shared HVXDaemonClient, and unpacks the reply into a map. The reply
 * is read as "destinations", then the service, then a status per URI. Empty input, a failed
 * connection, a missing reply and a reply of another shape all give an empty map; the two
 * connection failures are also logged.
 */
#include "platform/client/HVXIDQueryController.h"

#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/log/QLLog.h"

std::shared_ptr<HVXIDQueryController> HVXIDQueryController::sharedInstance() {
  static const std::shared_ptr<HVXIDQueryController> instance = std::make_shared<HVXIDQueryController>();
  return instance;
}

std::map<std::string, int64_t> HVXIDQueryController::_refreshIDStatusForDestinationsServiceListenerID(
    const std::vector<std::string>& destinations, const std::string& service, const std::string& listenerID) {
  std::map<std::string, int64_t> statuses;
  if (destinations.empty() || service.empty()) return statuses;
  std::string error;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection =
      hvx::client::BlockingServiceConnection::connect(kHVXDaemonQueryAuthGrantPortName, &error);
  if (!connection) {
    QLWarn("HVXIDQueryController: cannot reach the daemon: %@", error);
    return statuses;
  }
  hvx::ValueDictionary request;
  request.set("id-status-query", hvx::Value(true));
  request.set("service", hvx::Value(service));
  request.set("destinations", hvx::Value(hvx::Value::Array(destinations.begin(), destinations.end())));
  request.set("transactionID", hvx::Value(listenerID));
  platform::IpcReply reply = connection->sendWithReply(platform::IpcMessage(std::move(request)), kQuerySeconds);
  if (!reply.message) {
    QLWarn("HVXIDQueryController: no answer: %@", reply.error);
    return statuses;
  }
  // Kept as a named local because byService and answered are pointers found through it and are
  // used until the loop ends.
  const hvx::Value body(reply.message->body());
  const hvx::Value* byService = body.find("destinations");
  const hvx::Value* answered = byService ? byService->find(service) : nullptr;
  if (!answered || !answered->dictionaryValue()) return statuses;
  for (const auto& [uri, status] : *answered->dictionaryValue()) {
    // A status that is not an integer is skipped, so a destination may be missing from a result
    // that is otherwise filled.
    if (std::optional<int64_t> value = status.as<int64_t>()) statuses[uri] = *value;
  }
  return statuses;
}
