#include "HVXAgent/requests/LocalPairingRequests.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logging.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"

namespace {

constexpr hvx::LogHandle kLocalPairingRequestLog = OSLogHandleForRegistrationCategory("WearablePairing");
constexpr hvx::LogHandle kLocalPairingRegistrationLog = OSLogHandleForRegistrationCategory("Registration");
constexpr hvx::LogHandle kLocalPairingTransportLog = OSLogHandleForTransportCategory("WearablePairing");

using OptionalString = hvx::requests::LocalPairingRequests::OptionalString;

// An absent string becomes an empty Value, not "", so the log keeps the two apart.
hvx::Value loggableString(const OptionalString& text) { return text ? hvx::Value(*text) : hvx::Value(); }

// The address serves only to match log lines of the same client; it is not used to reach the
// object.
const void* callerAddress(const hvx::requests::LocalPairingRequests::Caller& caller) { return caller.get(); }

HVXError localPairingError(int64_t code) { return HVXError(std::string(HVXLocalPairingErrorDomain), code); }

// Absent and empty count as the same here, so a caller of this helper may dereference the optional
// once it returns false.
bool isEmpty(const OptionalString& text) { return !text || text->empty(); }

// The key names of a device-info dictionary: what the log shows of it (the values hold keys and
// private device data).
hvx::Value loggableKeys(const std::optional<hvx::ValueDictionary>& info) {
  // No dictionary gives an empty Value, while a dictionary without entries gives an empty array,
  // so the log shows which of the two it was.
  if (!info) return hvx::Value();
  hvx::Value::Array names;
  for (const auto& entry : *info) names.emplace_back(entry.first);
  return hvx::Value(std::move(names));
}

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// The identifiers in ascending order ignoring case.
hvx::Value::Array sortedArrayFromCBUUIDSet(const std::set<std::string>& cbuuids) {
  // The set is ordered by character code, which puts capitals first: "B1" comes before "a2". The
  // sort below turns that into "a2", "B1". Identifiers that differ only in case compare equal and,
  // as the sort is stable, keep the order of the set, so the same set gives the same array each
  // time.
  std::vector<std::string> sorted(cbuuids.begin(), cbuuids.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return hvx::asciiCompareIgnoringCase(a, b) < 0;
  });
  hvx::Value::Array array;
  for (std::string& cbuuid : sorted) array.emplace_back(std::move(cbuuid));
  return array;
}

// The request line of a request naming a device and a request ID.
void logDeviceRequest(const char* request, const OptionalString& deviceID, const OptionalString& requestID,
                      const hvx::requests::LocalPairingRequests::Caller& caller) {
  // The request name becomes part of the format string itself, so it must be a plain name without
  // a percent sign; otherwise the arguments after it would no longer line up with their
  // placeholders.
  hvx::logDefault(kLocalPairingRequestLog,
                  std::string("(Daemon) ") + request + " (cbuuid: %@)   (requestID: %@)   (localObject %p)",
                  loggableString(deviceID), loggableString(requestID), callerAddress(caller));
}

}  // namespace

namespace hvx::requests {

using hvx::core::kLocalPairingEmptyDeviceID;
using hvx::core::kLocalPairingNotEntitled;
using hvx::core::kLocalPairingNotSupportedOrNoRequestID;

// Checks the local pairing entitlement and leaves the outcome in `error`: cleared on success, set
// on refusal. Handlers can therefore pass the same optional straight to respond in both cases.
// `error` may be null, as in the info queries, which have no error to send back.
bool LocalPairingRequests::validateCallerForLocalPairing(const Caller& caller, std::optional<HVXError>* error) {
  if (neighbours_->callerHoldsEntitlement(caller, kHVXLocalPairingAPIEntitlement)) {
    if (error) error->reset();
    return true;
  }
  hvx::logWarning(kLocalPairingRegistrationLog, "Process is not entitled for local pairing.");
  if (error) *error = localPairingError(kLocalPairingNotEntitled);
  return false;
}

// Answers a request; an absent error means success. The proxy is looked up at the time of the
// answer, and without one the answer is dropped silently. Callbacks may pass a null caller here
// when the client has gone in the meantime.
void LocalPairingRequests::respond(const Caller& caller, const OptionalString& requestID,
                                    const std::optional<HVXError>& error) {
  if (LocalPairingNeighbours::EventProxy proxy = neighbours_->callerProxy(caller)) {
    proxy->localPairingResponseForRequestIDWithError(requestID, error);
  }
}

// The answer of the two list requests. `devices` is absent when the request was refused and an
// array, possibly empty, when it was served, so a client can tell "not allowed" from "no devices".
void LocalPairingRequests::respondWithDevices(const Caller& caller, const OptionalString& requestID,
                                               const std::optional<HVXError>& error,
                                               const std::optional<hvx::Value::Array>& devices) {
  if (LocalPairingNeighbours::EventProxy proxy = neighbours_->callerProxy(caller)) {
    proxy->localPairingResponseForRequestIDWithErrorPairedDevices(requestID, error, devices);
  }
}

// ---- requests with device and request ID ----

void LocalPairingRequests::addPairedDeviceWithIDRequestID(const OptionalString& deviceID,
                                                           const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  logDeviceRequest("addPairedDevice", deviceID, requestID, caller);
  std::optional<HVXError> error;
  if (!validateCallerForLocalPairing(caller, &error)) {
    respond(caller, requestID, error);
    return;
  }
  if (isEmpty(deviceID)) {
    respond(caller, requestID, localPairingError(kLocalPairingEmptyDeviceID));
    return;
  }
  if (isEmpty(requestID)) {
    respond(caller, requestID, localPairingError(kLocalPairingNotSupportedOrNoRequestID));
    return;
  }
  const std::string device = *deviceID;
  const std::optional<std::string> active = neighbours_->pairedDeviceUUIDString();
  if (!active || active->empty() || hvx::asciiEqualIgnoringCase(*active, device)) {
    hvx::logDefault(kLocalPairingRequestLog,
                    "(Daemon) Told to add a paired device but there is no need to reset communication with the "
                    "currently active paired device.");
    finishAdd(device, requestID, caller);
    return;
  }
  hvx::logDefault(kLocalPairingRequestLog,
                  "(Daemon) Reset communication with currently active paired device before adding a new paired "
                  "device: %@",
                  *active);
  // The caller is held weakly: a client gone before the reset ends hears nothing, but the device
  // is still added.
  std::weak_ptr<QLLocalObject> weakCaller = caller;
  std::weak_ptr<LocalPairingRequests> weakSelf = weak_from_this();
  neighbours_->resetCommunicationStateBeforeSwaplet(
      [weakSelf, device, requestID, weakCaller](const std::optional<HVXError>& resetError) {
        std::shared_ptr<LocalPairingRequests> self = weakSelf.lock();
        if (!self) return;
        const Caller strongCaller = weakCaller.lock();
        if (resetError) {
          self->respond(strongCaller, requestID, resetError);
          return;
        }
        self->finishAdd(device, requestID, strongCaller);
      });
}

// Does the add proper, once no other device stands in the way. The order matters: the peer is
// registered first, the device is recorded before accounts, delivery and tunnel start their local
// setup, and the tunnel is given the device last. The client then gets two messages,
// devicePairingAdded with the outcome and after it the response to the request.
void LocalPairingRequests::finishAdd(const std::string& deviceID, const OptionalString& requestID,
                                      const Caller& caller) {
  // The peer's unique ID is the fixed one for the default paired device; what tells devices apart
  // is the identifier in the second argument.
  neighbours_->addUTunPeerWithDeviceUniqueIDBtuuid(std::string(HVXDeviceDefaultPairedDeviceUniqueID), deviceID);
  neighbours_->prepareForSwaplet();
  // The start and end points bracket the call between them. A step moved into or out of a pair
  // changes what the trace measures.
  neighbours_->tracePoint(kTraceAddLocalPairedDeviceStart);
  // The result goes to the client through devicePairingAdded below. It does not stop the setup
  // steps, and the final response carries no error whichever value it has.
  const bool added = neighbours_->addLocalPairedDevice(deviceID);
  neighbours_->tracePoint(kTraceAddLocalPairedDeviceEnd);
  neighbours_->tracePoint(kTraceAccountsLocalSetupStart);
  neighbours_->accountsStartLocalSetup();
  neighbours_->tracePoint(kTraceAccountsLocalSetupEnd);
  neighbours_->tracePoint(kTraceAccountsLocalSetupDone);
  neighbours_->deliveryLocalSetupStarted();
  neighbours_->tunnelStartLocalSetup();
  hvx::logDefault(kLocalPairingRequestLog, "(Daemon) Told to add a paired device %@", deviceID);
  neighbours_->tracePoint(kTraceTunnelAddPairedDeviceStart);
  neighbours_->tunnelAddPairedDevice(deviceID);
  neighbours_->tracePoint(kTraceTunnelAddPairedDeviceEnd);
  if (LocalPairingNeighbours::EventProxy proxy = neighbours_->callerProxy(caller)) {
    hvx::logDefault(kLocalPairingRequestLog, "(Daemon) Notifying client paired device added: %@", yesNo(added));
    proxy->devicePairingAdded(deviceID, added);
  }
  neighbours_->tracePoint(kTraceAddPairedDeviceAnswered);
  respond(caller, requestID, std::nullopt);
}

void LocalPairingRequests::connectPairedDeviceWithIDRequestID(const OptionalString& deviceID,
                                                               const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  logDeviceRequest("connectPairedDevice", deviceID, requestID, caller);
  std::optional<HVXError> error;
  if (validateCallerForLocalPairing(caller, &error)) neighbours_->tunnelConnectPairedDevice(deviceID.value_or(""));
  respond(caller, requestID, error);
}

void LocalPairingRequests::setupCompletedForPairedDeviceWithIDRequestID(const OptionalString& deviceID,
                                                                         const OptionalString& requestID,
                                                                         const Caller& caller) {
  platform::assertMainQueue();
  logDeviceRequest("setupCompletedForPairedDevice", deviceID, requestID, caller);
  std::optional<HVXError> error;
  if (validateCallerForLocalPairing(caller, &error)) neighbours_->deliveryLocalSetupCompleted();
  respond(caller, requestID, error);
}

void LocalPairingRequests::switchActivePairedDeviceWithIDRequestID(const OptionalString& deviceID,
                                                                    const OptionalString& requestID,
                                                                    const Caller& caller) {
  platform::assertMainQueue();
  logDeviceRequest("switchActivePairedDevice", deviceID, requestID, caller);
  std::optional<HVXError> error;
  if (!validateCallerForLocalPairing(caller, &error)) {
    respond(caller, requestID, error);
    return;
  }
  std::weak_ptr<LocalPairingNeighbours> weakNeighbours = neighbours_;
  std::weak_ptr<QLLocalObject> weakCaller = caller;
  neighbours_->initiateSwaplet(
      deviceID.value_or(""),
      [weakNeighbours](const std::optional<std::string>& uniqueID) {
        std::shared_ptr<LocalPairingNeighbours> neighbours = weakNeighbours.lock();
        if (!neighbours) return;
        if (LocalPairingNeighbours::EventProxy every = neighbours->everyClientProxy()) {
          every->didSwitchActivePairedDevice(uniqueID);
        }
      },
      [weakSelf = weak_from_this(), requestID, weakCaller](const std::optional<HVXError>& switchError) {
        if (std::shared_ptr<LocalPairingRequests> self = weakSelf.lock()) {
          self->respond(weakCaller.lock(), requestID, switchError);
        }
      });
}

void LocalPairingRequests::deletePairedDeviceWithIDRequestID(const OptionalString& deviceID,
                                                              const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  logDeviceRequest("deletePairedDevice", deviceID, requestID, caller);
  std::optional<HVXError> error;
  if (validateCallerForLocalPairing(caller, &error)) {
    const std::string device = deviceID.value_or("");
    neighbours_->tunnelDeletePairedDevice(device);
    const bool removed = neighbours_->removeLocalPairedDevice(device);
    if (LocalPairingNeighbours::EventProxy proxy = neighbours_->callerProxy(caller)) {
      hvx::logDefault(kLocalPairingRequestLog, "Notifying client paired device deleted: %@", yesNo(removed));
      proxy->devicePairingDeleted(deviceID, removed);
    }
  }
  respond(caller, requestID, error);
}

void LocalPairingRequests::unpairStartForDeviceWithIDRequestID(const OptionalString& deviceID,
                                                                const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  logDeviceRequest("unpairStartForDevice", deviceID, requestID, caller);
  std::optional<HVXError> error;
  if (validateCallerForLocalPairing(caller, &error)) neighbours_->defaultPeerUnpairStart();
  respond(caller, requestID, error);
}

void LocalPairingRequests::stopLocalPairingForDeviceWithIDRequestID(const OptionalString& deviceID,
                                                                     const OptionalString& requestID,
                                                                     const Caller& caller) {
  platform::assertMainQueue();
  logDeviceRequest("stopLocalPairingForDevice", deviceID, requestID, caller);
  std::optional<HVXError> error;
  if (validateCallerForLocalPairing(caller, &error)) {
    neighbours_->tunnelObliterateConnectionInfo();
    neighbours_->removeLocalPairedDevice(deviceID.value_or(""));
    if (!neighbours_->isCurrentDevicePairedOrPairing()) neighbours_->accountsStopLocalSetup();
  }
  respond(caller, requestID, error);
}

void LocalPairingRequests::unpairDeviceWithIDRequestID(const OptionalString& deviceID,
                                                        const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  logDeviceRequest("unpairDevice", deviceID, requestID, caller);
  std::optional<HVXError> error;
  if (validateCallerForLocalPairing(caller, &error)) {
    neighbours_->tunnelObliterateConnectionInfo();
    neighbours_->removeLocalPairedDevice(deviceID.value_or(""));
    neighbours_->dropQueuedBroadcastsForLocalOnlyServices();
    neighbours_->processMessagesUponUnpairing();
  }
  respond(caller, requestID, error);
}

void LocalPairingRequests::getPairingDevicesWithRequestID(const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  hvx::logDefault(kLocalPairingRequestLog, "(Daemon) getPairingDevices (requestID: %@)   (localObject %p)",
                  loggableString(requestID), callerAddress(caller));
  std::optional<HVXError> error;
  if (!validateCallerForLocalPairing(caller, &error)) {
    respondWithDevices(caller, requestID, error, std::nullopt);
    return;
  }
  hvx::Value::Array devices = sortedArrayFromCBUUIDSet(neighbours_->cbuuidsOfPairingDevices());
  hvx::logDefault(kLocalPairingRequestLog, "(Daemon) getPairingDevices requestID %@ yielded CBUUIDs: %@",
                  loggableString(requestID), hvx::Value(devices));
  respondWithDevices(caller, requestID, std::nullopt, devices);
}

void LocalPairingRequests::getPairedDevicesWithRequestID(const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  hvx::logDefault(kLocalPairingRequestLog, "(Daemon) getPairedDevices (requestID: %@)   (localObject %p)",
                  loggableString(requestID), callerAddress(caller));
  std::optional<HVXError> error;
  if (!validateCallerForLocalPairing(caller, &error)) {
    respondWithDevices(caller, requestID, error, std::nullopt);
    return;
  }
  hvx::Value::Array devices = sortedArrayFromCBUUIDSet(neighbours_->cbuuidsOfPairedDevices());
  hvx::logDefault(kLocalPairingRequestLog, "(Daemon) getPairedDevices requestID %@ yielded CBUUIDs: %@",
                  loggableString(requestID), hvx::Value(devices));
  respondWithDevices(caller, requestID, std::nullopt, devices);
}

void LocalPairingRequests::setAllowedTrafficClassifiersForDeviceClassifiersRequestID(
    const OptionalString& deviceID, const std::optional<hvx::Value::Array>& classifiers,
    const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  hvx::logDefault(kLocalPairingRequestLog,
                  "(Daemon) setAllowedTrafficClassifiersForDevice (device ID: %@)   (classifiers: %@)   (requestID: "
                  "%@)   (localObject %p)",
                  loggableString(deviceID), classifiers ? hvx::Value(*classifiers) : hvx::Value(),
                  loggableString(requestID), callerAddress(caller));
  if (!neighbours_->callerHoldsEntitlement(caller, kHVXAllowedTrafficClasses)) {
    hvx::logWarning(kLocalPairingRegistrationLog, "Process is not entitled for setting the allowed traffic classifiers.");
    respond(caller, requestID, localPairingError(kLocalPairingNotEntitled));
    return;
  }
  // Only the names count; anything else in the list is not a traffic class.
  std::set<std::string> classes;
  if (classifiers) {
    for (const hvx::Value& classifier : *classifiers) {
      if (const std::string* name = classifier.stringValue()) classes.insert(*name);
    }
  }
  neighbours_->setAllowedTrafficClasses(classes);
  respond(caller, requestID, std::nullopt);
}

void LocalPairingRequests::dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestID(
    const OptionalString& deviceID, const OptionalString& requestID, const Caller& caller) {
  platform::assertMainQueue();
  const std::string line = "(Daemon) dropAllMessagesWithoutAnyAllowedClassifierForDevice (device ID: %@)   "
                           "(requestID: %@)   (localObject %p)";
  hvx::logDefault(kLocalPairingRequestLog, line, loggableString(deviceID), loggableString(requestID),
                  callerAddress(caller));
  hvx::logDefault(kLocalPairingTransportLog, line, loggableString(deviceID), loggableString(requestID),
                  callerAddress(caller));
  std::optional<HVXError> error;
  if (validateCallerForLocalPairing(caller, &error)) {
    neighbours_->defaultPeerDropDisallowedMessages();
    neighbours_->processDisallowedMessages();
  }
  respond(caller, requestID, error);
}

// ---- the older forms ----

void LocalPairingRequests::startLocalSetup(const Caller&) {}

void LocalPairingRequests::addPairedDevice(const OptionalString& deviceID, const Caller& caller) {
  addPairedDeviceWithIDRequestID(deviceID, std::nullopt, caller);
}

// With no request ID to give, the response comes back with an absent one, so the client cannot
// match it to a particular call.
void LocalPairingRequests::connectPairedDevice(const OptionalString& deviceID, const Caller& caller) {
  connectPairedDeviceWithIDRequestID(deviceID, std::nullopt, caller);
}

void LocalPairingRequests::deletePairedDevice(const OptionalString& deviceID, const Caller& caller) {
  deletePairedDeviceWithIDRequestID(deviceID, std::nullopt, caller);
}

// Nothing is lost by leaving out the device ID, since the forwarded method uses it only for its
// log line.
void LocalPairingRequests::localSetupCompleted(const Caller& caller) {
  setupCompletedForPairedDeviceWithIDRequestID(std::nullopt, std::nullopt, caller);
}

// The absent device ID becomes an empty string by the time the pairing record is removed, so the
// neighbours' handling of an empty ID decides what this form removes.
void LocalPairingRequests::stopLocalSetup(const Caller& caller) {
  stopLocalPairingForDeviceWithIDRequestID(std::nullopt, std::nullopt, caller);
}

void LocalPairingRequests::localSetupUnpair(const Caller& caller) {
  unpairDeviceWithIDRequestID(std::nullopt, std::nullopt, caller);
}

void LocalPairingRequests::localSetupUnpairStart(const Caller& caller) {
  unpairStartForDeviceWithIDRequestID(std::nullopt, std::nullopt, caller);
}

void LocalPairingRequests::dropAllMessagesWithoutAnyAllowedClassifier(const Caller& caller) {
  dropAllMessagesWithoutAnyAllowedClassifierForDeviceRequestID(std::nullopt, std::nullopt, caller);
}

// Checked against the traffic class entitlement by the forwarded method, not against the one for
// local pairing.
void LocalPairingRequests::setAllowedTrafficClasses(const std::optional<hvx::Value::Array>& classes,
                                                     const Caller& caller) {
  setAllowedTrafficClassifiersForDeviceClassifiersRequestID(std::nullopt, classes, std::nullopt, caller);
}

// ---- the info queries ----

void LocalPairingRequests::getLocalDeviceInfo(const Caller& caller) {
  hvx::logDefault(kLocalPairingRegistrationLog, "Processing local device info query...");
  // Without the entitlement the query ends with a warning in the log and no message to the client,
  // so a client must not wait for an answer without a limit.
  if (!validateCallerForLocalPairing(caller, nullptr)) return;
  std::weak_ptr<LocalPairingNeighbours> weakNeighbours = neighbours_;
  std::weak_ptr<QLLocalObject> weakCaller = caller;
  // The info arrives through a callback that keeps neither the neighbours nor the client alive. If
  // the neighbours are gone, or there is no proxy for the client, the info is dropped. Absent info
  // is still sent on as absent.
  neighbours_->gatherLocalDeviceInfo([weakNeighbours, weakCaller](const std::optional<hvx::ValueDictionary>& info) {
    std::shared_ptr<LocalPairingNeighbours> neighbours = weakNeighbours.lock();
    if (!neighbours) return;
    hvx::logDefault(kLocalPairingRegistrationLog, "Responding to local device info query: %@",
                    loggableKeys(info));
    LocalPairingNeighbours::EventProxy proxy = neighbours->callerProxy(weakCaller.lock());
    if (!proxy) return;
    hvx::logDefault(kLocalPairingRegistrationLog, "Broadcasting local device info to client");
    proxy->localDeviceInfo(info);
  });
}

void LocalPairingRequests::getPairedDeviceInfo(const Caller& caller) {
  if (!validateCallerForLocalPairing(caller, nullptr)) return;
  // Read at once, unlike the local device info, so the answer goes out within this call. With no
  // paired device the client receives an absent dictionary.
  const std::optional<hvx::ValueDictionary> device = neighbours_->pairedDevice();
  hvx::logDefault(kLocalPairingRegistrationLog, "Responding to paired device info query: %@",
                  loggableKeys(device));
  LocalPairingNeighbours::EventProxy proxy = neighbours_->callerProxy(caller);
  if (!proxy) return;
  hvx::logDefault(kLocalPairingRegistrationLog, "Broadcasting paired device info to client");
  proxy->pairedDeviceInfo(device);
}

void LocalPairingRequests::setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& info,
                                                const Caller& caller) {
  hvx::logDefault(kLocalPairingRegistrationLog, "Save paired device info: %@",
                  loggableKeys(info));
  // Saving needs the encryption keys entitlement instead of the local pairing one, as the
  // dictionary can hold keys. The log line above comes before this check, so refused attempts show
  // there too, by key names only. The client gets no answer in either case.
  if (!neighbours_->callerHoldsEntitlement(caller, kHVXEncryptionKeysEntitlement)) {
    hvx::logWarning(kLocalPairingRegistrationLog, "Process is not entitled to save paired device info, ignoring it");
    return;
  }
  // An absent dictionary is passed on as it is, not filtered out here.
  neighbours_->setPairedDeviceInfo(info);
}

namespace {

// Makes the requests over the neighbours the daemon passes in.
class LocalPairingRequestsMaker final : public hvx::core::DaemonLocalPairingRequests {
 public:
  // Must create the handlers with make_shared: adding and switching call weak_from_this, which
  // would give an empty pointer otherwise, and their callbacks would then do nothing. The handlers
  // share ownership of the neighbours.
  std::shared_ptr<hvx::core::LocalPairingRequestHandlers> handlersWithNeighbours(
      std::shared_ptr<hvx::core::LocalPairingNeighbours> neighbours) override {
    return std::make_shared<LocalPairingRequests>(std::move(neighbours));
  }
};

}  // namespace

// Registers the maker and not the handlers themselves, because the handlers need neighbours that
// are supplied later, through handlersWithNeighbours.
void installLocalPairingRequestHandlers() {
  hvx::Instances::setFactory<hvx::core::DaemonLocalPairingRequests>(
      []() -> std::shared_ptr<hvx::core::DaemonLocalPairingRequests> {
        return std::make_shared<LocalPairingRequestsMaker>();
      });
}

}  // namespace hvx::requests
