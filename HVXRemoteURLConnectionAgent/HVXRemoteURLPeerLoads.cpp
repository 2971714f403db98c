// The responding role of HVXRemoteURLConnectionDaemonHVXInterface: the default paired device's
// load requests, their responses and cancels.
#include <limits>
#include <utility>

#include "HVXCredentialsAgent/runtime/HVXAgentMessageContainer.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemonHVXInterface.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionKeys.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr hvx::LogHandle kPeerLoadsLog = OSLogHandleForHVXCategory("HVXRemoteURLConnectionDaemonHVXInterface");

// Accepts a real boolean or an integer, so 1 or 2 reads as true and 0 as false. A missing key or a
// value of another kind reads as false.
bool peerLoadBool(const hvx::ValueDictionary& message, std::string_view key) {
  const hvx::Value* value = message.find(key);
  if (!value) return false;
  if (std::optional<bool> flag = value->boolValue()) return *flag;
  if (std::optional<int64_t> number = value->int64Value()) return *number != 0;
  return false;
}

// A missing key and a value that is no integer both read as 0, so callers cannot tell either from
// a sent 0.
int64_t peerLoadInteger(const hvx::ValueDictionary& message, std::string_view key) {
  const hvx::Value* value = message.find(key);
  return value ? value->int64Value().value_or(0) : 0;
}

// Out-of-range numbers become 0 instead of being cut to 32 bits: 3000000000 exceeds 2147483647 and
// gives 0, where a plain cast would typically give -1294967296.
int32_t peerLoadInt32(const hvx::ValueDictionary& message, std::string_view key) {
  const int64_t number = peerLoadInteger(message, key);
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(number);
}

// An empty string counts as no ID, as does a value that is not a string, so an empty ID never
// becomes a key of pendingResponses_.
std::optional<std::string> peerLoadUniqueID(const hvx::ValueDictionary& message) {
  const hvx::Value* value = message.find(HVXRemoteURLConnectionKeyUniqueID);
  if (!value || !value->stringValue() || value->stringValue()->empty()) return std::nullopt;
  return *value->stringValue();
}

}  // namespace

// For the logs only; the IDs come out in the map's sorted order, not in order of arrival.
std::string HVXRemoteURLConnectionDaemonHVXInterface::pendingResponsesDescription() const {
  hvx::Value::Array ids;
  for (const auto& entry : pendingResponses_) ids.emplace_back(entry.first);
  return hvx::Value(std::move(ids)).description();
}

// Checks and decodes the request now, records it as pending, and leaves the start to a later turn
// of the main queue. Each refusal returns before the ID is recorded, so a refused ID can be
// requested again.
void HVXRemoteURLConnectionDaemonHVXInterface::handleLoadRequestMessageShouldUseSecureCoding(
    const hvx::ValueDictionary& message, bool secure) {
  QLLog(kPeerLoadsLog, "Received load request message: %@", hvx::Value(message));
  // The form travels with the load through the start and the completion, so the answer is archived
  // in the form chosen for the request.
  const HVXRemoteURLArchiveForm form = secure ? HVXRemoteURLArchiveForm::keyedSecure : HVXRemoteURLArchiveForm::plain;
  const std::optional<std::string> requestID = peerLoadUniqueID(message);
  if (!requestID) {
    QLWarn(kPeerLoadsLog, "Refused load request: it has no unique ID");
    // With no ID to quote, the error goes out without the unique ID key.
    sendErrorResponse(std::nullopt, form, kHVXRemoteURLErrorBadRequest, "the load request has no unique ID");
    return;
  }
  if (pendingResponses_.count(*requestID) != 0) {
    // The pending load answers this ID once; a second request of it gets nothing.
    QLWarn(kPeerLoadsLog, "Ignoring load request for uniqueID %@: one is already pending", *requestID);
    return;
  }

  HVXRemoteURLLocalRequest load;
  load.tryForceCellular = peerLoadBool(message, HVXRemoteURLConnectionKeyTryForceCellular);
  load.requireHVXHost = peerLoadBool(message, HVXRemoteURLConnectionKeyRequireHVXHost);
  // A missing version reads as 0 and so falls below 1 too. This must come after requireHVXHost is
  // read from the message, since it overrides that value.
  if (peerLoadInteger(message, HVXRemoteURLConnectionKeyVersion) < 1) {
    QLLog(kPeerLoadsLog,
          "We received a request from a local device which did not have a request version specified, we will not "
          "allow this to require HVX host");
    load.requireHVXHost = false;
  }
  load.shouldUsePipelining = peerLoadBool(message, HVXRemoteURLConnectionShouldUsePipelining);
  load.concurrentConnections = peerLoadInt32(message, HVXRemoteURLConnectionConcurrentConnections);
  load.disableKeepAlive = peerLoadBool(message, HVXRemoteURLConnectionDisableKeepAlive);
  load.keepAliveWifi = peerLoadInt32(message, HVXRemoteURLConnectionKeepAliveWifi);
  load.keepAliveCell = peerLoadInt32(message, HVXRemoteURLConnectionKeepAliveCell);
  if (const hvx::Value* bundle = message.find(HVXRemoteURLConnectionKeyDataUsageBundleIdentifier);
      bundle && bundle->stringValue()) {
    load.dataUsageBundleIdentifier = *bundle->stringValue();
  }

  // Stays as the reason when the key is missing or its value is not data; otherwise the unarchiver
  // is given the string to fill in.
  std::string reason = "no request";
  std::optional<platform::RemoteURLRequest> request;
  if (const hvx::Value* archive = message.find(HVXRemoteURLConnectionKeyRequest); archive && archive->dataValue()) {
    request = HVXUnarchiveRemoteURLRequest(*archive->dataValue(), &reason);
  }
  if (!request) {
    QLWarn(kPeerLoadsLog, "Refused load request for uniqueID %@: %@", *requestID, reason);
    sendErrorResponse(requestID, form, kHVXRemoteURLErrorBadRequest, reason);
    return;
  }
  load.request = std::move(*request);

  // The serial separates uses of one ID. If "A" is requested with serial 1, cancelled and
  // requested again with serial 2, whatever is left over from the first finds 2 in the map and
  // stops.
  const uint64_t serial = nextSerial_++;
  // Recorded with a null loader before the start is queued, so a cancel or a duplicate arriving in
  // between already finds the ID.
  pendingResponses_[*requestID] = PendingResponse{serial, nullptr};
  QLLog(kPeerLoadsLog, "Added uniqueID %@ to _pendingResponseUniqueIDs. New map: %@", *requestID,
        pendingResponsesDescription());
  // Weak, so a queued start does not keep the interface alive; if it is gone by then, nothing is
  // loaded.
  std::weak_ptr<HVXRemoteURLConnectionDaemonHVXInterface> weak = weak_from_this();
  platform::Queue::main().async([weak, id = *requestID, serial, load, form] {
    if (std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> self = weak.lock()) {
      self->startPeerLoad(id, serial, load, form);
    }
  });
}

void HVXRemoteURLConnectionDaemonHVXInterface::startPeerLoad(const std::string& requestID, uint64_t serial,
                                                             HVXRemoteURLLocalRequest load,
                                                             HVXRemoteURLArchiveForm form) {
  // Only the entry made for this very start may go on. A start queued with serial 1 stops if the
  // ID has been erased, or is now held by serial 2.
  auto found = pendingResponses_.find(requestID);
  if (found == pendingResponses_.end() || found->second.serial != serial) return;  // cancelled or switched away
  std::shared_ptr<HVXAgentDaemon> agent = agent_();
  std::weak_ptr<HVXRemoteURLConnectionDaemonHVXInterface> weak = weak_from_this();
  // The completion carries the ID and serial instead of a map iterator, as the entry may be erased
  // or replaced while the load runs. Only the request is moved out of `load`; its options are
  // still read below.
  std::shared_ptr<HVXRemoteAgentURLLoader> loader = HVXRemoteAgentURLLoader::create(
      std::move(load.request),
      [weak, requestID, serial, form](std::optional<platform::RemoteURLResponse> response, int64_t status,
                                      std::optional<hvx::Data> data, std::optional<platform::RemoteURLLoadError> error) {
        if (std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> self = weak.lock()) {
          self->peerLoadFinished(requestID, serial, form, response, status, data, error);
        }
      },
      environment_, agent);
  loader->setForceCellularIfPossible(load.tryForceCellular);
  loader->setBundleIdentifierForDataUsage(load.dataUsageBundleIdentifier);
  loader->setRequireHVXHost(load.requireHVXHost);
  loader->setShouldUsePipelining(load.shouldUsePipelining);
  loader->setConcurrentConnections(load.concurrentConnections);
  loader->setDisableKeepAlive(load.disableKeepAlive);
  loader->setKeepAliveWifi(load.keepAliveWifi);
  loader->setKeepAliveCell(load.keepAliveCell);
  // No key of the message is read for this option, so a paired device's load never gets it.
  loader->setAlwaysForceCellular(false);
  // Stored before the start, so that a cancel can reach the loader and the completion can log its
  // request.
  found->second.loader = loader;
  // Registered under its own ID before it starts, so that a result can never come first.
  if (agent) agent->addLoader(loader);
  starter_(loader);
}

// Ends a served load: takes its entry off the map, then sends the result. An entry that is gone or
// has another serial means that this result is no longer owed, and nothing is sent.
void HVXRemoteURLConnectionDaemonHVXInterface::peerLoadFinished(
    const std::string& requestID, uint64_t serial, HVXRemoteURLArchiveForm form,
    const std::optional<platform::RemoteURLResponse>& response, int64_t status, const std::optional<hvx::Data>& data,
    const std::optional<platform::RemoteURLLoadError>& error) {
  auto found = pendingResponses_.find(requestID);
  if (found == pendingResponses_.end() || found->second.serial != serial) {
    QLLog(kPeerLoadsLog, "Dropping the response for uniqueID %@: it belongs to a deactivated paired device", requestID);
    return;
  }
  // Keeps the loader alive past the erase, which drops the map's reference, because the log lines
  // below still read from it. It can be null, hence the checks there.
  const std::shared_ptr<HVXRemoteAgentURLLoader> loader = found->second.loader;
  pendingResponses_.erase(found);
  QLLog(kPeerLoadsLog, "Removed uniqueID %@ from _pendingResponseUniqueIDs. New map: %@", requestID,
        pendingResponsesDescription());
  QLLog(kPeerLoadsLog, "Finished loading request: %@", loader ? loader->request().url : std::string("(null)"));
  QLLog(kPeerLoadsLog, " Data Usage identifier: %@", loader ? loader->bundleIdentifierForDataUsage() : std::string());
  QLLog(kPeerLoadsLog, "              Response: %@", response ? response->url : std::string("(none)"));
  QLLog(kPeerLoadsLog, "     ResultData Length: %d", static_cast<int64_t>(data ? data->size() : 0));
  QLLog(kPeerLoadsLog, "            StatusCode: %d", status);
  QLLog(kPeerLoadsLog, "                 Error: %@", error ? error->description : std::string("(none)"));
  sendLoadResponse(requestID, form, response, status, data, error);
}

// Builds the answer for results and errors alike. Headers, URL and error are present in each
// message, as empty data when there is nothing to archive, while the unique ID and result data are
// left out when absent.
void HVXRemoteURLConnectionDaemonHVXInterface::sendLoadResponse(
    const std::optional<std::string>& requestID, HVXRemoteURLArchiveForm form,
    const std::optional<platform::RemoteURLResponse>& response, int64_t status, const std::optional<hvx::Data>& data,
    const std::optional<platform::RemoteURLLoadError>& error) {
  hvx::ValueDictionary message;
  message.set(std::string(HVXRemoteURLConnectionKeyCommand), hvx::Value(kHVXRemoteURLConnectionCommandLoadResponse));
  if (requestID) message.set(std::string(HVXRemoteURLConnectionKeyUniqueID), hvx::Value(*requestID));
  message.set(std::string(HVXRemoteURLConnectionKeyHeaders),
              hvx::Value(response ? HVXArchiveRemoteURLHeaderFields(response->headers, form) : hvx::Data()));
  message.set(std::string(HVXRemoteURLConnectionKeyURL),
              hvx::Value(response ? HVXArchiveRemoteURL(response->url, form) : hvx::Data()));
  // Stays "HTTP/1.1" when there is no response or its version is empty. The response holds the
  // bare number, so "1.0" is sent as "HTTP/1.0".
  std::string version(kHVXRemoteURLHTTPVersion1_1);
  if (!response) {
    QLWarn(kPeerLoadsLog, "%@ - Response is not an HTTP response %@", "HVXRemoteURLConnectionDaemonHVXInterface",
           "(null)");
  } else if (response->httpVersion.empty()) {
    QLLog(kPeerLoadsLog, "Could not get HTTP version for response %@", response->url);
  } else {
    version = "HTTP/" + response->httpVersion;
  }
  message.set(std::string(HVXRemoteURLConnectionKeyHTTPVersion), hvx::Value(version));
  message.set(std::string(HVXRemoteURLConnectionKeyResponseStatusCode), hvx::Value(status));
  if (data) message.set(std::string(HVXRemoteURLConnectionKeyResultData), hvx::Value(*data));
  message.set(std::string(HVXRemoteURLConnectionKeyResponseError),
              hvx::Value(error ? HVXArchiveRemoteURLError(*error, form) : hvx::Data()));

  // Encoded before sending because the limit applies to the whole encoded message, not to the
  // result data alone. A message of exactly kMaxMessageBytes still goes out.
  std::optional<hvx::Data> encoded = HVXAgentEncodeMessage(message);
  if (!encoded || encoded->size() > kMaxMessageBytes) {
    // What the service cannot carry ends with an error the paired device can read.
    QLWarn(kPeerLoadsLog, "The load response for uniqueID %@ is larger than the service carries",
           requestID.value_or("(null)"));
    // Comes back into sendLoadResponse, this time without headers, URL or result data, so the
    // replacement message leaves out the parts that can grow large.
    sendErrorResponse(requestID, form, platform::kRemoteURLErrorBodyTooLarge,
                      "the response is larger than the paired device's service carries");
    return;
  }
  QLLog(kPeerLoadsLog, "Sending load response: %@", hvx::Value(message));
  // No loader ID is passed, since a response is not itself awaiting one. A failed send is only
  // logged: for a finished load the pending entry is already gone, so nothing here retries it.
  if (!sendEncodedMessage(message, encoded, std::nullopt)) QLWarn(kPeerLoadsLog, "Failed sending load request response");
}

// Sends an error as a load response with no HTTP response, status 0 and no data, so refusals and
// oversized results take the same path as a failed load.
void HVXRemoteURLConnectionDaemonHVXInterface::sendErrorResponse(const std::optional<std::string>& requestID,
                                                                 HVXRemoteURLArchiveForm form, int64_t code,
                                                                 const std::string& description) {
  platform::RemoteURLLoadError error;
  error.code = code;
  error.description = description;
  sendLoadResponse(requestID, form, std::nullopt, 0, std::nullopt, error);
}

// Drops a pending request without sending any response. The entry may still be waiting for its
// start or already have a loader, and both cases are handled.
void HVXRemoteURLConnectionDaemonHVXInterface::handleCancelMessage(const hvx::ValueDictionary& message) {
  QLLog(kPeerLoadsLog, "Received cancel message: %@", hvx::Value(message));
  // A message without a usable ID becomes an empty string, which is never a key of the map, so it
  // ends in the not-found branch.
  const std::string requestID = peerLoadUniqueID(message).value_or(std::string());
  std::shared_ptr<HVXAgentDaemon> agent = agent_();
  auto found = pendingResponses_.find(requestID);
  if (found == pendingResponses_.end()) {
    // A peer's ID never names a local client's loader: only the loads served for it.
    QLLog(kPeerLoadsLog, "No URLLoader for uniqueID %@", requestID);
    if (agent) agent->terminateAfterDelayIfIdle();
    return;
  }
  // The loader is taken out and the entry erased before cancel() is called, so a completion that
  // still arrives finds no entry and sends nothing.
  std::shared_ptr<HVXRemoteAgentURLLoader> loader = std::move(found->second.loader);
  pendingResponses_.erase(found);
  if (!loader) {
    // Not started yet: its start finds the ID gone.
    if (agent) agent->terminateAfterDelayIfIdle();
    return;
  }
  loader->cancel();
  if (agent) {
    // The agent is given the loader's own ID, not the paired device's request ID, since the two
    // are separate and the request ID is only a key of pendingResponses_.
    agent->removeLoaderForUniqueID(loader->uniqueID());
  }
}
