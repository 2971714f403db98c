/*
 * Turns one local send into a single controller call and folds the answers of several devices into
 * one completion. start builds the request, fills its device table and passes closures that keep
 * the request alive. Local results and fall-back results arrive separately, update the same
 * DeviceState, and then let completeIfFinished decide whether the caller can be told. A fall-back
 * first needs an account, then the traffic monitor's consent, and then sends a copy of the
 * parameters remotely. The table has to be filled before the controller is called, because answers
 * for unlisted devices are dropped.
 */
#include "HVXAgent/delivery/localsend/LocalSendRequest.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/metrics/api/HVXQMTLogging.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/Logging.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::delivery {
namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("HVXDAccount");
constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("HVXDAccount");
// A resource transfer to the paired device.
constexpr int64_t kResourceTransferCommand = 245;
// The link type usage metrics give a fall-back through the server.
constexpr uint64_t kFallbackLinkType = 4;

HVXError sendError(int64_t code) { return HVXError(std::string(HVXSendErrorDomain), code); }

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

uint64_t lengthOf(const std::optional<hvx::Data>& data) { return data ? data->size() : 0; }

// Gives "(a, b)" for two items and "()" for none.
std::string joined(const std::vector<std::string>& items) {
  std::string out = "(";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + ")";
}

// For logging: destinations are truncated, device IDs appear whole, and an entry whose "device-id"
// is missing or not a string shows "(null)".
std::string mapDescription(const HVXDAccount::LocalDestinationMap& map) {
  std::vector<std::string> items;
  for (const auto& [destination, entry] : map) {
    const hvx::Value* deviceID = entry.find("device-id");
    const std::string* text = deviceID ? deviceID->stringValue() : nullptr;
    items.push_back(QLTruncatedLoggingStringForString(destination) + " -> " + (text ? *text : "(null)"));
  }
  return joined(items);
}

// Posts to the main queue because start may run on another one, and so that the caller never hears
// back from inside its own call to start. The same code is used for the result and for the error.
void completeLater(hvx::accounts::AccountMessageSend::Completion completion, int64_t code) {
  if (!completion) return;
  platform::Queue::main().async([completion = std::move(completion), code]() mutable {
    completion(code, sendError(code), true);
  });
}

}  // namespace

std::string LocalSendRequest::metricsTopic(const std::string& topic, const HVXSendParameters& parameters) {
  std::optional<HVXSendParameters::Strings> overrides = parameters.cadenzIdentifiersOverride();
  if (!overrides || overrides->empty()) return topic;
  // Sorts a copy, leaving the overrides in the parameters in their own order for the controller.
  // Topic "t" with overrides "b" and "A" gives "t-A".
  std::vector<std::string> sorted = *overrides;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return asciiCompareIgnoringCase(a, b) < 0; });
  return topic + "-" + sorted.front();
}

// Leaves the device table empty; setUpDevices must follow. Instances have to be owned by a
// shared_ptr, since fallbackRequested calls shared_from_this.
LocalSendRequest::LocalSendRequest(HVXSendParameters parameters, LocalSendSettings settings, uint64_t dataLength,
                                   hvx::accounts::AccountMessageSend::Completion completion)
    : parameters_(std::move(parameters)),
      settings_(std::move(settings)),
      dataLength_(dataLength),
      completion_(std::move(completion)) {}

void LocalSendRequest::setUpDevices(const HVXDAccount::LocalDestinationMap& uriToLocalDestination) {
  for (const auto& [destination, entry] : uriToLocalDestination) {
    const hvx::Value* deviceID = entry.find("device-id");
    // Destinations on the same device share one state, so three URIs on two devices wait for two
    // results. An entry without a string ID gets no state and is not waited for, though it stays
    // in the map the controller receives.
    if (const std::string* text = deviceID ? deviceID->stringValue() : nullptr) devices_.try_emplace(*text);
  }
}

// Decides once, before sending, whether the controller gets a fall-back block at all; on false the
// block stays empty.
bool LocalSendRequest::allowsFallback() const {
  if (parameters_.localDelivery()) {
    QLLog(kTransportLog, "Ignoring request to fallback forcedLocal YES message %@",
          parameters_.identifier().value_or("(null)"));
    return false;
  }
  if (settings_.localAdHocService) {
    QLLog(kTransportLog, "Ignoring request to fallback forcedLocal %@  localType %@ message %@",
          yesNo(parameters_.localDelivery()), "YES", parameters_.identifier().value_or("(null)"));
    return false;
  }
  return true;
}

void LocalSendRequest::start(HVXSendParameters parameters, const std::shared_ptr<HVXDService>& service,
                             const HVXDAccount::LocalDestinationMap& uriToLocalDestination,
                             const std::optional<hvx::Data>& data, const std::optional<HVXProtobuf>& protobuf,
                             LocalSendSettings settings, hvx::accounts::AccountMessageSend::Completion completion) {
  uint64_t dataLength = 0;
  // The command is set before the parameters are copied into the request, so a later fall-back
  // copy carries it too. A resource's own size is not measured: its length stays 0 in the log and
  // in the metrics.
  if (parameters.resourcePath()) {
    parameters.setCommand(kResourceTransferCommand);
  } else {
    // Absent parts count as 0: 20 bytes of data and a protobuf holding 30 give 50.
    dataLength = lengthOf(parameters.dataToEncrypt()) + lengthOf(data) + (protobuf ? lengthOf(protobuf->data()) : 0);
  }
  QLLog(kLog, "Sending message ID (%@) with data length %lu (resource: %@)  [Topic: %@  Local Device IDs: %@]",
        parameters.identifier().value_or("(null)"), dataLength, yesNo(parameters.resourcePath().has_value()),
        settings.topic, mapDescription(uriToLocalDestination));

  // The parameters are copied because the rest of start still reads them. The settings are moved,
  // so from here on they must be read through the request.
  auto request =
      std::make_shared<LocalSendRequest>(parameters, std::move(settings), dataLength, std::move(completion));
  request->setUpDevices(uriToLocalDestination);
  std::shared_ptr<HVXUTunDeliveryController> controller = HVXUTunDeliveryController::sharedInstance();
  if (request->devices_.empty() || !controller) {
    // Nothing would ever report back: the send ends here, as one with no destination.
    QLWarn(kLog, "No paired device to send message %@ to", parameters.identifier().value_or("(null)"));
    completeLater(std::move(request->completion_), 1);
    request->completed_ = true;
    return;
  }

  HVXUTunDeliveryController::FallbackBlock fallback;
  if (request->allowsFallback()) {
    // This closure and the completion closure below hold the request strongly. Nothing else here
    // keeps it after start returns, so a weak capture would lose the answers.
    fallback = [request](const std::string& destination, const std::optional<std::string>& deviceID) {
      request->fallbackRequested(destination, deviceID);
    };
  }
  std::optional<hvx::Data> payload = data;
  // Data to encrypt takes the place of plain data as the payload; the protobuf is passed beside it
  // either way.
  if (std::optional<hvx::Data> toEncrypt = parameters.dataToEncrypt()) {
    if (data) QLWarn(kLog, "Attempt to send both DataToEncrypt and Data, dropping data");
    payload = std::move(toEncrypt);
  }
  const std::string qmtTopic = metricsTopic(request->settings_.topic, parameters);
  // Arguments must keep the order of the words in the method name, as neighbours of a like type
  // could be swapped without a compile error. The plain topic and the metrics topic travel
  // separately, and an unset message type is sent as 0.
  controller
      ->sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
          payload, service, protobuf, parameters.resourcePath(), parameters.resourceMetadata(), parameters.priority(),
          request->settings_.dataProtectionClass, parameters.nonWaking(), parameters.requireBluetooth(),
          parameters.queueOneIdentifier(), parameters.expirationDate(), parameters.enforceRemoteTimeouts(),
          parameters.expectsPeerResponse(), parameters.wantsAppAck(), parameters.compressPayload(),
          parameters.compressed(), parameters.peerResponseIdentifier(), parameters.identifier(),
          request->settings_.topic, qmtTopic, parameters.command(), parameters.fromID(), uriToLocalDestination,
          parameters.bypassCadenz(), parameters.cadenzIdentifiersOverride(), parameters.messageType().value_or(0),
          std::move(fallback), [request](int64_t responseCode, const std::optional<std::string>& deviceID) {
            request->deviceCompleted(responseCode, deviceID);
          });
}

// Success settles a device even while its other path is open. A local failure does so only with no
// fall-back running, and a failed fall-back still waits for the local result.
bool LocalSendRequest::finished(const DeviceState& device) {
  return device.succeeded || (device.localFinished && !device.fallbackRunning);
}

// The counter moves on only when a failure is stored, so orders are unique across devices: if A
// fails, then A again, then B, A holds 0 and B holds 1.
void LocalSendRequest::recordFailure(DeviceState& device, int64_t code, std::optional<HVXError> error) {
  if (device.failure) return;  // a device keeps its first failure
  device.failure = Failure{code, std::move(error), nextFailureOrder_++};
}

void LocalSendRequest::deviceCompleted(int64_t responseCode, const std::optional<std::string>& deviceID) {
  platform::Queue::main().assertCurrent();
  QLLog(kLog,
        "HVXUTunDeliveryController sendMessage %@ deviceID %@ succeeded? %@ response %ld topic: %@ - current pending "
        "sends local %@ fallback %@ account %@",
        parameters_.identifier().value_or("(null)"), deviceID.value_or("(null)"), yesNo(responseCode == 0),
        responseCode, settings_.topic, pendingDescription(), fallbackDescription(), settings_.accountLabel);
  auto found = deviceID ? devices_.find(*deviceID) : devices_.end();
  if (found == devices_.end() || completed_) return;
  DeviceState& device = found->second;
  // After a fall-back success the late local result stops here. localFinished then stays false,
  // but the device already counts as finished through succeeded.
  if (device.localFinished || device.succeeded) return;  // a device reports once
  device.localFinished = true;
  // An earlier failure stays stored when the device succeeds; completeIfFinished skips it because
  // success is tested first.
  if (responseCode == 0) {
    if (device.failure) QLLog(kLog, "Overwriting previous remote failure with local success");
    device.succeeded = true;
  } else {
    // The response code travels in the error, not as the result: response 7 reaches the caller as
    // code 1 with an error of code 7, unless an earlier failure is already held.
    recordFailure(device, 1, sendError(responseCode));
  }
  completeIfFinished();
}

void LocalSendRequest::fallbackRequested(const std::string& destination, const std::optional<std::string>& deviceID) {
  platform::Queue::main().assertCurrent();
  auto found = deviceID ? devices_.find(*deviceID) : devices_.end();
  const bool known = found != devices_.end();
  const bool alreadyFailed = known && found->second.failure.has_value();
  const bool alreadySending = known && found->second.fallbackAttempted;
  // The test for an unknown device comes first and shields the reads through found. As a local
  // result of either kind blocks a fall-back, the controller has to ask for one before it reports
  // that device's failure.
  const bool alreadyComplete = !known || completed_ || found->second.localFinished || found->second.succeeded;
  if (deviceID && (alreadyFailed || alreadySending || alreadyComplete)) {
    QLLog(kLog, "Fallback won't sent for %@ %@  alreadyFailed %@ alreadySending %@ alreadyComplete %@",
          QLTruncatedLoggingStringForString(destination), *deviceID, yesNo(alreadyFailed), yesNo(alreadySending),
          yesNo(alreadyComplete));
    return;
  }
  // The paired device itself has no route through the server.
  if (!deviceID || parameters_.localDelivery() || destination == HVXDefaultPairedDevice ||
      asciiContainsIgnoringCase(destination, "__localURI__")) {
    QLLog(kLog, "Ignoring request to fallback for %@ %@ forcedLocal %@", QLTruncatedLoggingStringForString(destination),
          deviceID.value_or("(null)"), yesNo(parameters_.localDelivery()));
    return;
  }
  // Missing and unknown device IDs have both returned by now, so found points at a real entry.
  DeviceState& device = found->second;
  std::optional<FallbackAccount> account = settings_.fallbackAccount ? settings_.fallbackAccount() : std::nullopt;
  if (!account) {
    // The device's fall-back fails; its local result may still make it succeed.
    QLWarn(kLog, "No account found for ID: %@", settings_.accountLabel);
    QLLogBacktrace(kLog);
    // Marks the attempt so that a repeated request is refused, yet leaves fallbackRunning false:
    // no remote answer will come, and the device waits for its local result alone.
    device.fallbackAttempted = true;
    recordFailure(device, 2, sendError(2));
    completeIfFinished();
    return;
  }
  std::shared_ptr<HVXTrafficMonitor> monitor = HVXTrafficMonitor::sharedInstance();
  // Without a monitor there is no fall-back. A refusal leaves the device's state untouched, so a
  // later request can try again and otherwise the local result decides.
  if (!monitor || !monitor->noteOutgoingFallbackMessageForServiceServiceTypeRequestor(account->serviceIdentifier,
                                                                                      account->adHocServiceType, "")) {
    QLLog(kLog, "Ignoring request to fallback for %@ %@ forcedLocal %@ due to budget restrictions.",
          QLTruncatedLoggingStringForString(destination), *deviceID, yesNo(parameters_.localDelivery()));
    return;
  }
  // Changes go to a copy because parameters_ still serves the log lines, the metrics and
  // fall-backs of other devices. Each copy is narrowed to the one destination asked for.
  HVXSendParameters copy = parameters_.copy();
  copy.setDestinations(HVXSendParameters::Strings{destination});
  copy.setWantsDeliveryStatus(true);
  // Only 200 is raised, to 300; a priority of 100 stays 100. The metrics in fallbackCompleted read
  // parameters_ and so still report 200.
  if (copy.priority() == 200) copy.setPriority(300);
  QLLog(kTransportLog, "Initiating fallback send for message %@ to %@ %@ from account %@",
        parameters_.identifier().value_or("(null)"), QLTruncatedLoggingStringForString(destination), *deviceID,
        settings_.accountLabel);
  // Both flags are set before the send because the completion may run inside it, as it does when
  // the account has just gone. fallbackCompleted ignores a device that is not marked as running.
  device.fallbackAttempted = true;
  device.fallbackRunning = true;
  if (!account->sendRemotely) {
    // Goes through the normal completion path, so this failure is stored as code 1 with an error
    // of code 2, unlike the missing account above, which is stored as code 2.
    fallbackCompleted(*deviceID, 2, sendError(2), true);
    return;
  }
  std::shared_ptr<LocalSendRequest> self = shared_from_this();
  // Copies the ID, since the caller's string may be gone when the remote answer arrives.
  const std::string id = *deviceID;
  account->sendRemotely(copy, [self, id](int64_t responseCode, const std::optional<HVXError>& error, bool lastCall) {
    self->fallbackCompleted(id, responseCode, error, lastCall);
  });
}

void LocalSendRequest::fallbackCompleted(const std::string& deviceID, int64_t responseCode,
                                         const std::optional<HVXError>& error, bool lastCall) {
  platform::Queue::main().assertCurrent();
  QLLog(kLog,
        "Fallback send of %@ to %@ %@ completed with responseCode %ld error %@ lastCall %@ - current pending sends "
        "local %@ fallback %@",
        parameters_.identifier().value_or("(null)"), settings_.accountLabel, deviceID, responseCode,
        error ? error->description() : std::string("(null)"), yesNo(lastCall), pendingDescription(),
        fallbackDescription());
  // Interim calls are logged and change nothing; the device stays in its running state until the
  // last one.
  if (!lastCall) return;
  auto found = devices_.find(deviceID);
  // The running flag also makes a repeated last call harmless to the result, as the first one
  // clears it.
  if (found == devices_.end() || !found->second.fallbackRunning) return;
  DeviceState& device = found->second;
  device.fallbackRunning = false;
  // A local success can settle the device, and even complete the request, while the remote send is
  // still under way; its result is then dropped.
  if (completed_ || device.succeeded) return;
  if (responseCode == 0) {
    QLLog(kLog, "Overwriting previous local failure with remote success");
    device.succeeded = true;
    // Metrics are filed here for the default paired device alone, and with the original
    // parameters' priority.
    if (deviceID == HVXDeviceDefaultPairedDeviceUniqueID) {
      if (std::shared_ptr<HVXQMTLogging> metrics = HVXQMTLogging::sharedInstance()) {
        metrics->messageSentForServiceIsToDefaultPairedDeviceMessageSizeLinkTypePriority(
            metricsTopic(settings_.topic, parameters_), true, dataLength_, kFallbackLinkType,
            static_cast<uint64_t>(parameters_.priority()));
      }
    }
  } else {
    // Prefers the error the remote send supplied; response 9 without one becomes code 1 with an
    // error of code 9.
    recordFailure(device, 1, error ? *error : sendError(responseCode));
  }
  completeIfFinished();
}

// Called after each recorded result; returns without effect as long as one device is open.
void LocalSendRequest::completeIfFinished() {
  if (completed_) return;
  const Failure* first = nullptr;
  for (const auto& [id, device] : devices_) {
    if (!finished(device)) return;
    if (device.succeeded || !device.failure) continue;
    // The map runs in device ID order, not in time order, so the orders are compared. If B failed
    // first (0) and A second (1), the loop meets A, then replaces it with B.
    if (!first || device.failure->order < first->order) first = &*device.failure;
  }
  // Set before the completion runs, so a callback that leads back into this object cannot complete
  // it a second time. Moving the completion out also frees what it captured once this call ends.
  completed_ = true;
  hvx::accounts::AccountMessageSend::Completion completion = std::move(completion_);
  if (!completion) return;
  if (first) {
    completion(first->code, first->error, true);
  } else {
    completion(0, std::nullopt, true);
  }
}

// Leaves out a device that succeeded through its fall-back even if its local result is still due.
// A device can appear both here and in the fall-back list.
std::string LocalSendRequest::pendingDescription() const {
  std::vector<std::string> ids;
  for (const auto& [id, device] : devices_) {
    if (!device.localFinished && !device.succeeded) ids.push_back(id);
  }
  return joined(ids);
}

std::string LocalSendRequest::fallbackDescription() const {
  std::vector<std::string> ids;
  for (const auto& [id, device] : devices_) {
    if (device.fallbackRunning) ids.push_back(id);
  }
  return joined(ids);
}

}  // namespace hvx::delivery
