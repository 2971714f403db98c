#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemonHVXInterface.h"

#include <utility>

#include "HVXCredentialsAgent/runtime/HVXAgentMessageContainer.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionDaemon.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLConnectionKeys.h"
#include "platform/client/HVXServiceConstants.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr hvx::LogHandle kURLInterfaceLog = OSLogHandleForHVXCategory("HVXRemoteURLConnectionDaemonHVXInterface");

const char* urlInterfaceYesNo(bool value) { return value ? "YES" : "NO"; }

// Goes through a Value array only to get its log formatting; the set's order makes the IDs come
// out sorted.
std::string urlInterfaceSetDescription(const std::set<std::string>& items) {
  hvx::Value::Array list;
  for (const std::string& item : items) list.emplace_back(item);
  return hvx::Value(std::move(list)).description();
}

}  // namespace

// Hands the service's delegate calls to the interface while it lives.
class HVXRemoteURLConnectionDaemonHVXInterface::Delegate : public HVXServiceDelegate {
 public:
  // The owner keeps this object in delegate_, so a strong pointer back would make the two keep
  // each other alive.
  explicit Delegate(std::weak_ptr<HVXRemoteURLConnectionDaemonHVXInterface> owner) : owner_(std::move(owner)) {}

  void serviceAccountIncomingDataFromIDContext(HVXService&, const hvx::client::HVXServiceAccount&, const hvx::Data& data,
                                               const std::string& fromID, const hvx::ValueDictionary& context) override {
    if (auto owner = owner_.lock()) owner->serviceAccountIncomingDataFromIDContext(data, fromID, context);
  }
  void serviceAccountIdentifierDidSendWithSuccessError(HVXService&, const hvx::client::HVXServiceAccount&,
                                                       const std::string& identifier, bool success,
                                                       const std::optional<HVXError>& error) override {
    if (auto owner = owner_.lock()) owner->serviceAccountIdentifierDidSendWithSuccessError(identifier, success, error);
  }
  void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(HVXService&, const std::string& deviceID,
                                                              std::function<void()> acknowledge) override {
    if (auto owner = owner_.lock()) {
      owner->serviceDidSwitchActivePairedDeviceAcknowledgementBlock(deviceID, std::move(acknowledge));
    } else if (acknowledge) {
      // The other two calls are simply dropped once the owner is gone, but this one carries a
      // callback meant to be called, so it is called even with nothing left to clean up.
      acknowledge();
    }
  }

 private:
  const std::weak_ptr<HVXRemoteURLConnectionDaemonHVXInterface> owner_;
};

std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> HVXRemoteURLConnectionDaemonHVXInterface::sharedInstance() {
  static const std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> instance = [] {
    std::shared_ptr<HVXService> service = HVXService::initWithService(kServiceName);
    // The agent is handed over as a function, so it is looked up when a message needs it and not
    // while this instance is being made.
    std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> made =
        create(std::make_shared<HVXRemoteURLServiceConnectionPort>(service),
               HVXRemoteURLConnectionDaemon::loadEnvironment(),
               [] { return HVXRemoteURLConnectionDaemon::sharedInstance(); });
    made->attachService(std::move(service));
    return made;
  }();
  return instance;
}

std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> HVXRemoteURLConnectionDaemonHVXInterface::create(
    std::shared_ptr<HVXRemoteURLServicePort> port, platform::RemoteURLConnectionEnvironment environment,
    AgentSource agent, LoadStarter starter) {
  // An empty starter means a plain load(); a caller that passes its own decides how and when a
  // loader starts.
  if (!starter) starter = [](const std::shared_ptr<HVXRemoteAgentURLLoader>& loader) { loader->load(); };
  return std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface>(new HVXRemoteURLConnectionDaemonHVXInterface(
      std::move(port), std::move(environment), std::move(agent), std::move(starter)));
}

HVXRemoteURLConnectionDaemonHVXInterface::HVXRemoteURLConnectionDaemonHVXInterface(
    std::shared_ptr<HVXRemoteURLServicePort> port, platform::RemoteURLConnectionEnvironment environment,
    AgentSource agent, LoadStarter starter)
    : port_(std::move(port)), environment_(std::move(environment)), agent_(std::move(agent)), starter_(std::move(starter)) {}

HVXRemoteURLConnectionDaemonHVXInterface::~HVXRemoteURLConnectionDaemonHVXInterface() {
  // Both are null when attachService was not called or was given no service.
  if (service_ && delegate_) service_->removeDelegate(delegate_);
}

void HVXRemoteURLConnectionDaemonHVXInterface::attachService(std::shared_ptr<HVXService> service) {
  service_ = std::move(service);
  if (!service_) return;
  // weak_from_this() yields an empty pointer until a shared_ptr owns the object, so this has to
  // run after create() has returned and cannot move into the constructor. With an empty pointer
  // the delegate would drop each incoming message.
  delegate_ = std::make_shared<Delegate>(weak_from_this());
  service_->addDelegateQueue(delegate_, platform::Queue::main());
}

// The first device marked as the default paired one decides; with none in the list the answer is
// false.
bool HVXRemoteURLConnectionDaemonHVXInterface::isNearby() const {
  for (const HVXServiceDevice& device : port_->devices()) {
    if (device.isDefaultPairedDevice) return device.isNearby;
  }
  return false;
}

// The first default paired device in the list settles the matter: with the unique ID "AB12",
// "device:AB12" passes and "device:AB13" does not. A bare "device:" is refused on both paths, by
// the check for an empty unique ID and by the length check, which counts the seven characters of
// the prefix.
bool HVXRemoteURLConnectionDaemonHVXInterface::senderIsDefaultPairedDevice(const std::string& fromID) const {
  for (const HVXServiceDevice& device : port_->devices()) {
    // The daemon names a paired device's messages "device:" and its unique ID, whatever
    // destination reaches it.
    if (device.isDefaultPairedDevice) return !device.uniqueID.empty() && "device:" + device.uniqueID == fromID;
  }
  // While the daemon tells of no devices, only the paired device's messages come from a device
  // ID (the server's come from an account's URI or token).
  return fromID.size() > 7 && fromID.compare(0, 7, "device:") == 0;
}

bool HVXRemoteURLConnectionDaemonHVXInterface::sendHVXMessageForLoaderWithUniqueID(
    const hvx::ValueDictionary& message, const std::optional<std::string>& loaderUniqueID) {
  // The dictionary goes along with its encoded form because the log line prints it.
  return sendEncodedMessage(message, HVXAgentEncodeMessage(message), loaderUniqueID);
}

// A message that could not be encoded comes in without data. It is not handed to the port, but the
// attempt is still logged, with NO, and the result is false.
bool HVXRemoteURLConnectionDaemonHVXInterface::sendEncodedMessage(const hvx::ValueDictionary& message,
                                                                  const std::optional<hvx::Data>& data,
                                                                  const std::optional<std::string>& loaderUniqueID) {
  bool success = false;
  std::string identifier;
  if (data) {
    const hvx::ValueDictionary options{{std::string(HVXSendMessageOptionLocalDeliveryKey), hvx::Value(true)},
                                       {std::string(HVXSendMessageOptionEnforceRemoteTimeoutsKey), hvx::Value(false)}};
    std::optional<HVXError> error;
    success = port_->sendDataToDestinationsPriorityOptionsIdentifierError(
        *data, {std::string(HVXDefaultPairedDevice)}, kHVXRemoteURLConnectionMessagePriority, options, &identifier,
        &error);
  }
  QLLog(kURLInterfaceLog, "Sending message to local account (messageDict %@) success: %@", hvx::Value(message),
        urlInterfaceYesNo(success));
  // Recorded only once the port has accepted the message, under the identifier it filled in. The
  // map leads the later send report back to the loader, and the set marks the loader as one the
  // paired device may answer. A message without a loader leaves no trace here.
  if (loaderUniqueID && success) {
    messageIDToLoaderUniqueIDMap_[identifier] = *loaderUniqueID;
    sentLoaderUniqueIDs_.insert(*loaderUniqueID);
  }
  return success;
}

void HVXRemoteURLConnectionDaemonHVXInterface::serviceAccountIncomingDataFromIDContext(
    const hvx::Data& data, const std::string& fromID, const hvx::ValueDictionary& context) {
  QLLog(kURLInterfaceLog, "incomingData on service %@, account %@ data %@ fromID %@ context %@", kServiceName,
        "(account)", std::to_string(data.size()) + " bytes", fromID, hvx::Value(context));
  std::optional<hvx::ValueDictionary> message = HVXAgentDecodeMessage(data);
  uint64_t command = 0;
  if (message) {
    if (const hvx::Value* value = message->find(HVXRemoteURLConnectionKeyCommand)) command = value->uint64Value().value_or(0);
  }
  if (command < kHVXRemoteURLConnectionCommandLoadRequest || command > kHVXRemoteURLConnectionCommandCancel) {
    QLLog(kURLInterfaceLog, "Unknown command %d, ignoring...", command);
    return;
  }
  // Only the default paired device asks for loads and answers them.
  if (!senderIsDefaultPairedDevice(fromID)) {
    QLWarn(kURLInterfaceLog, "Ignoring command %d from %@: not the default paired device", command, fromID);
    return;
  }
  switch (command) {
    case kHVXRemoteURLConnectionCommandCancel:
      handleCancelMessage(*message);
      break;
    case kHVXRemoteURLConnectionCommandLoadResponse:
      handleLoadRequestResponseMessage(*message);
      break;
    default: {
      const std::optional<HVXServiceDevice> device = port_->deviceForFromID(fromID);
      const int64_t version = device ? device->serviceMinCompatibilityVersion : 0;
      const bool secure = HVXRemoteURLArchiveFormForVersion(version) == HVXRemoteURLArchiveForm::keyedSecure;
      QLLog(kURLInterfaceLog,
            "Load request from %@ (paired device nearby %@, serviceMinCompatibilityVersion %d): %@ archives", fromID,
            urlInterfaceYesNo(isNearby()), version, secure ? "keyed secure" : "plain");
      handleLoadRequestMessageShouldUseSecureCoding(*message, secure);
      break;
    }
  }
}

std::shared_ptr<HVXRemoteAgentURLLoader> HVXRemoteURLConnectionDaemonHVXInterface::sentLoaderForUniqueID(
    const std::string& uniqueID) const {
  // The set is asked before the registry, which also holds loaders that were not sent to the
  // paired device. The result is null as well when there is no agent object or when the registered
  // loader is of another class.
  if (sentLoaderUniqueIDs_.count(uniqueID) == 0) return nullptr;
  std::shared_ptr<HVXAgentDaemon> agent = agent_();
  return agent ? std::dynamic_pointer_cast<HVXRemoteAgentURLLoader>(agent->loaderForUniqueID(uniqueID)) : nullptr;
}

// Completes a sent loader with the paired device's answer. Every archive is read before any state
// changes, so a refused answer leaves the loader registered and still waiting.
void HVXRemoteURLConnectionDaemonHVXInterface::handleLoadRequestResponseMessage(const hvx::ValueDictionary& message) {
  QLLog(kURLInterfaceLog, "Received load request response message: %@", hvx::Value(message));
  const hvx::Value* idValue = message.find(HVXRemoteURLConnectionKeyUniqueID);
  const std::string uniqueID = idValue && idValue->stringValue() ? *idValue->stringValue() : std::string();
  std::shared_ptr<HVXRemoteAgentURLLoader> loader = sentLoaderForUniqueID(uniqueID);
  if (!loader) {
    // Also a response for a loader never sent to the paired device: a local client's load is
    // never completed from outside.
    QLLog(kURLInterfaceLog, "No URLLoader for uniqueID %@", uniqueID);
    return;
  }
  // A missing key and a value that is not data both give an empty span, which the steps below
  // skip, so each archive is optional. The span points into `message` and is valid only as long as
  // that is.
  auto archiveAt = [&message](std::string_view key) -> std::span<const uint8_t> {
    const hvx::Value* value = message.find(key);
    const hvx::Data* bytes = value ? value->dataValue() : nullptr;
    return bytes ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>();
  };
  std::string reason;
  std::optional<HVXRemoteURLHeaderFields> headers;
  std::optional<std::string> url;
  std::optional<platform::RemoteURLLoadError> error;
  // Turns false at the first archive that does not decode. The later ones are then skipped, so
  // `reason` still describes that first failure.
  bool readable = true;
  if (std::span<const uint8_t> bytes = archiveAt(HVXRemoteURLConnectionKeyHeaders); !bytes.empty()) {
    headers = HVXUnarchiveRemoteURLHeaderFields(bytes, &reason);
    readable = readable && headers;
  }
  if (std::span<const uint8_t> bytes = archiveAt(HVXRemoteURLConnectionKeyURL); readable && !bytes.empty()) {
    url = HVXUnarchiveRemoteURL(bytes, &reason);
    readable = readable && url;
  }
  if (std::span<const uint8_t> bytes = archiveAt(HVXRemoteURLConnectionKeyResponseError); readable && !bytes.empty()) {
    error = HVXUnarchiveRemoteURLError(bytes, &reason);
    readable = readable && error;
  }
  if (!readable) {
    // Left to the time-out, which completes the loader with its error.
    QLWarn(kURLInterfaceLog, "Refused load response for uniqueID %@: %@", uniqueID, reason);
    return;
  }
  const hvx::Value* statusValue = message.find(HVXRemoteURLConnectionKeyResponseStatusCode);
  const int64_t status = statusValue ? statusValue->int64Value().value_or(0) : 0;
  std::optional<hvx::Data> body;
  if (const hvx::Value* value = message.find(HVXRemoteURLConnectionKeyResultData); value && value->dataValue()) {
    body = *value->dataValue();
  }
  std::optional<platform::RemoteURLResponse> response;
  // Without a URL no response object is made, and the loader's block gets just the status, the
  // body and the error. Headers sent without a URL are decoded but not passed on.
  if (url) {
    response.emplace();
    response->url = *url;
    response->statusCode = status;
    response->headers = headers.value_or(HVXRemoteURLHeaderFields());
    const hvx::Value* version = message.find(HVXRemoteURLConnectionKeyHTTPVersion);
    std::string text = version && version->stringValue() ? *version->stringValue() : std::string();
    // "HTTP/2" becomes "2". A missing version, or one outside the three accepted spellings such as
    // "HTTP/2.0", ends up as "1.1".
    if (text.compare(0, 5, "HTTP/") == 0) text.erase(0, 5);
    response->httpVersion = text == "1.0" || text == "2" || text == "3" ? text : std::string("1.1");
  }
  // Erased before finish() runs the loader's block, so the loader already counts as settled by
  // then. The time-out that may still be pending will find no loader for this ID.
  sentLoaderUniqueIDs_.erase(uniqueID);
  loader->finish(std::move(response), status, std::move(body), std::move(error));
}

// Ends a sent loader with nothing but an error, for a failed send as well as for a time-out. A
// scheduled time-out is not withdrawn when the answer arrives, so finding no loader here is the
// normal end of a load that went well.
void HVXRemoteURLConnectionDaemonHVXInterface::failSentLoader(const std::string& uniqueID, const std::string& messageID,
                                                              int64_t code) {
  std::shared_ptr<HVXRemoteAgentURLLoader> loader = sentLoaderForUniqueID(uniqueID);
  if (!loader) {
    QLLog(kURLInterfaceLog, "No URLLoader for uniqueID %@ message ID %@", uniqueID, messageID);
    return;
  }
  sentLoaderUniqueIDs_.erase(uniqueID);
  platform::RemoteURLLoadError error;
  error.domain = std::string(HVXRemoteURLConnectionErrorDomain);
  error.code = code;
  loader->finish(std::nullopt, 0, std::nullopt, std::move(error));
}

void HVXRemoteURLConnectionDaemonHVXInterface::serviceAccountIdentifierDidSendWithSuccessError(
    const std::string& identifier, bool success, const std::optional<HVXError>&) {
  QLLog(kURLInterfaceLog, "didSendWithSuccess %@ success %@", identifier, urlInterfaceYesNo(success));
  auto found = messageIDToLoaderUniqueIDMap_.find(identifier);
  // Messages sent without a loader ID were not put in the map, so their reports end here.
  if (found == messageIDToLoaderUniqueIDMap_.end()) {
    QLLog(kURLInterfaceLog, "Did not find loader ID for identifier %@", identifier);
    return;
  }
  // Copied because the erase on the next line destroys the map entry it comes from. With the entry
  // gone, a repeated report for the same identifier cannot start a second time-out.
  const std::string uniqueID = found->second;
  messageIDToLoaderUniqueIDMap_.erase(found);
  if (!success) {
    failSentLoader(uniqueID, identifier, kHVXRemoteURLConnectionErrorNotSent);
    return;
  }
  // The wait for an answer starts at the report of a successful send, not at the send itself. The
  // timer holds the interface weakly, so a pending time-out does not keep it alive.
  std::weak_ptr<HVXRemoteURLConnectionDaemonHVXInterface> weak = weak_from_this();
  platform::Queue::main().after(kHVXRemoteURLConnectionResponseTimeoutSeconds, [weak, uniqueID, identifier] {
    std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> self = weak.lock();
    if (!self) return;
    QLLog(kURLInterfaceLog, "Message timed out");
    self->failSentLoader(uniqueID, identifier, kHVXRemoteURLConnectionErrorTimedOut);
  });
}

// Outgoing messages are addressed to the default paired device and not to a particular one, so an
// answer kept past the switch would go to whichever device is the default by then. Answers still
// owed are therefore dropped before the switch is acknowledged.
void HVXRemoteURLConnectionDaemonHVXInterface::serviceDidSwitchActivePairedDeviceAcknowledgementBlock(
    const std::string& deviceID, std::function<void()> acknowledge) {
  QLLog(kURLInterfaceLog, "didSwitchActivePairedDevice %@", deviceID);
  if (!pendingResponses_.empty()) {
    std::set<std::string> requestIDs;
    std::set<std::string> loaderIDs;
    for (const auto& [requestID, pending] : pendingResponses_) {
      requestIDs.insert(requestID);
      // The loader IDs are collected now because clearing the map releases its loader pointers. An
      // entry may have no loader, and then only its request ID is logged.
      if (pending.loader) loaderIDs.insert(pending.loader->uniqueID());
    }
    QLLog(kURLInterfaceLog, "Dropping all pending responses of the previously active paired device: %@",
          urlInterfaceSetDescription(requestIDs));
    pendingResponses_.clear();
    if (std::shared_ptr<HVXAgentDaemon> agent = agent_(); agent && !loaderIDs.empty()) {
      agent->removeLoadersForUniqueIDs(loaderIDs);
    }
  }
  // Called last, after the old device's state is gone, and also when there was nothing to drop.
  if (acknowledge) acknowledge();
}
