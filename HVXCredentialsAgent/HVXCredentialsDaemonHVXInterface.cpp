/*
 * Carries credential requests and responses between this agent and its paired device over the HVX
 * service. An outgoing request is recorded in pending_ with a time-out, then sent at once or kept
 * in held_ while the service has no account. Incoming data is decoded and split by its command:
 * odd commands go to a request handler after a sender check, even ones are matched to a pending
 * entry by unique ID. An entry ends through completePending or the destructor, which keeps each
 * completion to one call. The state has no lock and relies on the main queue.
 */
#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"

#include <algorithm>
#include <utility>

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"
#include "platform/client/HVXServiceConstants.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/messaging/UUIDData.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr hvx::LogHandle kCredentialsInterfaceLog = OSLogHandleForHVXCategory("HVXCredentialsDaemonHVXInterface");
constexpr hvx::LogHandle kCredentialsInterfacePairingLog = OSLogHandleForHVXCategory("MKPairing");
constexpr hvx::LogHandle kCredentialsInterfaceWearableLog = OSLogHandleForHVXCategory("WearablePairing");

const char* credentialsInterfaceYesNo(bool value) { return value ? "YES" : "NO"; }

// Names the delayed operation of one request. armTimeout and completePending must build the same
// text, or a cancel would miss its time-out; the ID in it keeps the other requests' time-outs
// running.
std::string credentialsInterfaceTimeoutOperation(const std::string& uniqueID) { return "response-timeout:" + uniqueID; }

// Gives none when the key is missing or its value is not a string. An empty string is returned as
// it is: dispatchResponse refuses it, while a request's empty ID is copied into the answer.
std::optional<std::string> credentialsInterfaceUniqueIDOf(const hvx::ValueDictionary& message) {
  const hvx::Value* value = message.find(HVXRemoteCredentialKeyUniqueID);
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

// ---- object ----

std::shared_ptr<HVXCredentialsDaemonHVXInterface> HVXCredentialsDaemonHVXInterface::sharedInstance() {
  // The three objects need each other: the interface takes the port, the service takes the
  // interface as its delegate, and the port needs the service. The port is therefore made first
  // without a service and gets it last.
  static const std::shared_ptr<HVXCredentialsDaemonHVXInterface> instance = [] {
    // The interface is the service's delegate before it first connects: the messages the daemon
    // kept while the agent was not running come with the set-up.
    auto port = std::make_shared<HVXCredentialsFrameworkPort>();
    std::shared_ptr<HVXCredentialsDaemonHVXInterface> made = create(port);
    made->service_ = HVXService::initWithServiceDelegateQueue(std::string(kHVXRemoteCredentialServiceName), made,
                                                              platform::Queue::main());
    port->attach(made->service_);
    return made;
  }();
  return instance;
}

std::shared_ptr<HVXCredentialsDaemonHVXInterface> HVXCredentialsDaemonHVXInterface::create(
    std::shared_ptr<HVXCredentialsServicePort> port) {
  // The other methods use port_ without a null check, so a null port has to stop here.
  if (!port) return nullptr;
  // The object must be owned by a shared_ptr, because armTimeout calls shared_from_this.
  return std::make_shared<HVXCredentialsDaemonHVXInterface>(std::move(port));
}

HVXCredentialsDaemonHVXInterface::HVXCredentialsDaemonHVXInterface(std::shared_ptr<HVXCredentialsServicePort> port)
    : port_(std::move(port)) {}

HVXCredentialsDaemonHVXInterface::~HVXCredentialsDaemonHVXInterface() {
  platform::DelayedPerform::cancelAll(this);
  if (service_) service_->removeDelegate(nullptr);  // drops this interface's expired entry
  // Every request is answered once, also when the interface goes first.
  std::vector<std::pair<std::string, PendingEntry>> pending = std::move(pending_);
  // The list is emptied before any completion runs, so a completion that asks for the pending IDs
  // no longer sees requests that are being failed.
  pending_.clear();
  for (auto& [uniqueID, entry] : pending) {
    if (entry.completion) entry.completion(0, std::nullopt, false);
  }
}

// ---- sending ----

std::optional<HVXServiceDevice> HVXCredentialsDaemonHVXInterface::targetDevice(HVXRemoteCredentialPath path) const {
  // The two flags can be on different devices: with A the default paired device and B active, the
  // pairing path gives A and the active path gives B. The list is read anew at each call, so a
  // switch counts from the next call on.
  for (const HVXServiceDevice& device : port_->devices()) {
    if (path == HVXRemoteCredentialPath::activeDevice ? device.isActive : device.isDefaultPairedDevice) return device;
  }
  return std::nullopt;
}

bool HVXCredentialsDaemonHVXInterface::sendMessage(const hvx::ValueDictionary& message,
                                                   const HVXRemoteCredentialTransport& transport,
                                                   const std::optional<std::string>& forcedIdentifier) {
  const bool pairing = transport.path == HVXRemoteCredentialPath::pairing;
  std::string destination;
  // The pairing path uses a fixed destination and skips the lookup, so a pairing message can go
  // out while no device is active. The other path needs an active device that also has an ID.
  if (pairing) {
    destination = std::string(HVXDefaultPairedDevice);
  } else {
    std::optional<HVXServiceDevice> active = targetDevice(HVXRemoteCredentialPath::activeDevice);
    std::optional<std::string> activeID = active ? HVXCopyIDForDevice(*active) : std::nullopt;
    if (!activeID) {
      QLLog(kCredentialsInterfacePairingLog, "Couldn't find active device to send message");
      return false;
    }
    destination = *activeID;
  }
  std::optional<hvx::Data> data = HVXRemoteCredentialEncodeMessage(message);
  if (!data) {
    QLWarn("Cannot encode HVX message %@, not sending it", HVXRemoteCredentialLoggableMessage(message));
    return false;
  }
  hvx::ValueDictionary options;
  // A time-out of zero or less leaves the option out instead of passing the number on.
  if (transport.timeout > 0) options.set(std::string(HVXSendMessageOptionTimeoutKey), hvx::Value(transport.timeout));
  if (forcedIdentifier) {
    // Text that does not convert to UUID data sets no option; the message is still sent, but
    // without the identifier asked for.
    if (std::optional<hvx::Data> uuid = HVXGetUUIDData(*forcedIdentifier)) {
      options.set(std::string(HVXSendMessageOptionUUIDKey), hvx::Value(std::move(*uuid)));
    }
  }
  options.set(std::string(HVXSendMessageOptionEnforceRemoteTimeoutsKey), hvx::Value(false));
  if (transport.queueOneIdentifier) {
    options.set(std::string(HVXSendMessageOptionQueueOneIdentifierKey), hvx::Value(*transport.queueOneIdentifier));
  }
  // Both are filled by the send and only logged here. Matching a later delivery report relies on
  // the forced identifier, not on this value.
  std::string identifier;
  std::optional<HVXError> error;
  const bool sent =
      port_->sendData(*data, destination, kHVXRemoteCredentialPriority, options, &identifier, &error);
  // Log lines in this class that show a message pass it through this function first; keep to that
  // when adding one, and do not log the raw dictionary.
  const hvx::Value shown = HVXRemoteCredentialLoggableMessage(message);
  const char* text = pairing
                         ? "Sending pairing message to local account (identifier %@)  (error %@)  (messageDict %@) success: %@"
                         : "Sending message to local account (identifier %@)  (error %@)  (messageDict %@) success: %@";
  QLLog(kCredentialsInterfaceLog, text, identifier, error, shown, credentialsInterfaceYesNo(sent));
  QLLog(pairing ? kCredentialsInterfaceWearableLog : kCredentialsInterfacePairingLog, text, identifier, error, shown,
        credentialsInterfaceYesNo(sent));
  return sent;
}

// Takes the record by value, and both callers pass a copy: when this returns false they still send
// from their own record, which a move would have emptied.
bool HVXCredentialsDaemonHVXInterface::holdIfNecessary(HeldMessage record) {
  if (port_->hasAccounts()) return false;
  held_.push_back(std::move(record));
  // The new record is added before the count is checked: the 65th makes the size 65, the first is
  // taken out and 64 stay. It leaves the list before failHeld, because the completion run there
  // may send another request and change held_.
  if (held_.size() > kMaxHeldMessages) {
    HeldMessage oldest = std::move(held_.front());
    held_.erase(held_.begin());
    failHeld(oldest, "more messages held than the list keeps");
  }
  return true;
}

void HVXCredentialsDaemonHVXInterface::failHeld(HeldMessage& record, const char* why) {
  QLLog(kCredentialsInterfaceLog, "Dropping held HVX message (%s): %@", why,
        HVXRemoteCredentialLoggableMessage(record.message));
  // Held responses carry no pending ID, so for them the log line is all that happens.
  if (!record.pendingUniqueID) return;
  // Read before completePending removes the entry. The time-out also runs while a request is held,
  // so the entry may already be gone; then the fallback text is logged and completePending does
  // nothing.
  const std::optional<std::string> description = pendingDescription(*record.pendingUniqueID);
  QLWarn("%s Could not send remote credentials request", description.value_or("held request"));
  completePending(*record.pendingUniqueID, 0, std::nullopt, false);
}

std::string HVXCredentialsDaemonHVXInterface::sendRequest(uint32_t command, hvx::ValueDictionary keys,
                                                          HVXCredentialCompletion completion) {
  platform::assertMainQueue();
  // This check comes before the transport and the description are dereferenced below without a
  // test. On refusal the completion runs before the method returns, and the caller gets an empty
  // string instead of an ID.
  if (!HVXRemoteCredentialIsRequestCommand(command)) {
    QLWarn("Not a credentials request command: %d", static_cast<int64_t>(command));
    if (completion) completion(0, std::nullopt, false);
    return std::string();
  }
  const HVXRemoteCredentialTransport transport = *HVXRemoteCredentialTransportForCommand(command);
  const std::string uniqueID = StringGUID();
  // These two values replace whatever the caller put under the same keys.
  keys.set(std::string(HVXRemoteCredentialKeyCommand), hvx::Value(static_cast<uint64_t>(command)));
  keys.set(std::string(HVXRemoteCredentialKeyUniqueID), hvx::Value(uniqueID));

  PendingEntry entry;
  entry.command = command;
  entry.description = std::string(*HVXRemoteCredentialCommandDescription(command));
  entry.completion = std::move(completion);
  // The entry must exist before anything is sent, because each failure path finds the completion
  // through pending_.
  pending_.emplace_back(uniqueID, std::move(entry));
  // The clock starts now, also for a message that is about to be held. A transport time-out of 30
  // gives 90 seconds, and one of 0 still gives 60.
  armTimeout(uniqueID, transport.timeout + kResponseTimeoutMargin);

  HeldMessage record;
  record.message = std::move(keys);
  record.transport = transport;
  // With the unique ID as the send's identifier, didSendWithSuccess can find this request when
  // delivery fails.
  if (transport.forcesUniqueIDAsIdentifier) record.forcedIdentifier = uniqueID;
  record.pendingUniqueID = uniqueID;
  if (holdIfNecessary(record)) return uniqueID;
  if (!sendMessage(record.message, transport, record.forcedIdentifier)) {
    QLWarn("%s Could not send remote credentials request", *HVXRemoteCredentialCommandDescription(command));
    // The completion runs inside this call, so the caller may see the failure before it has the
    // ID, and the returned ID then names nothing pending.
    completePending(uniqueID, 0, std::nullopt, false);
  }
  return uniqueID;
}

bool HVXCredentialsDaemonHVXInterface::sendResponse(const HVXCredentialRequestOrigin& origin,
                                                    hvx::ValueDictionary keys) {
  platform::assertMainQueue();
  // A response's command is its request's plus one: request 11 is answered with 12.
  const uint32_t command = origin.command + 1;
  if (!HVXRemoteCredentialIsRequestCommand(origin.command)) {
    QLWarn("Not a credentials request command to answer: %d", static_cast<int64_t>(origin.command));
    return false;
  }
  const HVXRemoteCredentialTransport transport = *HVXRemoteCredentialTransportForCommand(command);
  keys.set(std::string(HVXRemoteCredentialKeyCommand), hvx::Value(static_cast<uint64_t>(command)));
  if (origin.uniqueID) {
    keys.set(std::string(HVXRemoteCredentialKeyUniqueID), hvx::Value(*origin.uniqueID));
  } else {
    // Removes an ID left in the caller's keys, so that an answer never names a request the device
    // did not identify.
    keys.erase(HVXRemoteCredentialKeyUniqueID);
  }
  std::optional<HVXServiceDevice> target = targetDevice(transport.path);
  // Compared by device and not by sender ID. An answer may come long after its request, and the
  // paired device may have changed in between.
  if (!target || target->uniqueID != origin.deviceUniqueID) {
    QLLog(kCredentialsInterfaceLog, "Not answering HVX request %d: device %@ is no longer the paired device",
          static_cast<int64_t>(origin.command), origin.deviceUniqueID);
    return false;
  }
  HeldMessage record;
  record.message = std::move(keys);
  record.transport = transport;
  // Lets activeAccountsChanged repeat the device check at the flush, since the target can change
  // while the answer is held.
  record.answersDeviceUniqueID = origin.deviceUniqueID;
  // True here means held, not sent. If the record is dropped later, that is logged but the caller
  // is not told.
  if (holdIfNecessary(record)) return true;
  return sendMessage(record.message, transport, std::nullopt);
}

// ---- pending completions ----

void HVXCredentialsDaemonHVXInterface::armTimeout(const std::string& uniqueID, double seconds) {
  // The callback keeps its own copy of the ID, because the caller's string may be gone when it
  // fires. It ends the request through completePending, like a failed send.
  platform::DelayedPerform::schedule(shared_from_this(), credentialsInterfaceTimeoutOperation(uniqueID), seconds,
                                     [uniqueID](HVXCredentialsDaemonHVXInterface& self) {
                                       QLLog(kCredentialsInterfaceLog, "No response to HVX request %@ in time", uniqueID);
                                       self.completePending(uniqueID, 0, std::nullopt, false);
                                     });
}

void HVXCredentialsDaemonHVXInterface::completePending(const std::string& uniqueID, uint32_t command,
                                                       std::optional<hvx::ValueDictionary> response, bool success) {
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&](const std::pair<std::string, PendingEntry>& item) { return item.first == uniqueID; });
  // A response, a delivery failure and the time-out can all arrive for one request. The first
  // removes the entry and the later ones stop here, so the completion cannot run twice.
  if (found == pending_.end()) return;
  // The completion is moved out and the entry erased before the call, because the completion may
  // send a new request, which changes pending_ and makes the iterator invalid. uniqueID is still
  // read after the erase, so callers must not pass a reference to a string inside pending_.
  HVXCredentialCompletion completion = std::move(found->second.completion);
  pending_.erase(found);
  platform::DelayedPerform::cancel(this, credentialsInterfaceTimeoutOperation(uniqueID));
  if (completion) completion(command, std::move(response), success);
}

std::vector<std::string> HVXCredentialsDaemonHVXInterface::pendingUniqueIDs() const {
  std::vector<std::string> ids;
  ids.reserve(pending_.size());
  for (const auto& item : pending_) ids.push_back(item.first);
  return ids;
}

std::optional<std::string> HVXCredentialsDaemonHVXInterface::pendingDescription(const std::string& uniqueID) const {
  for (const auto& item : pending_) {
    if (item.first == uniqueID) return item.second.description;
  }
  return std::nullopt;
}

// ---- handlers and the sender check ----

void HVXCredentialsDaemonHVXInterface::setRequestHandler(uint32_t command, HVXCredentialRequestHandler handler) {
  // An empty function is erased rather than stored: dispatchRequest calls what it finds without a
  // test, and calling an empty std::function throws.
  if (handler) {
    requestHandlers_[command] = std::move(handler);
  } else {
    requestHandlers_.erase(command);
  }
}

void HVXCredentialsDaemonHVXInterface::setResponseHandler(uint32_t command, HVXCredentialResponseHandler handler) {
  if (handler) {
    responseHandlers_[command] = std::move(handler);
  } else {
    responseHandlers_.erase(command);
  }
}

std::optional<HVXServiceDevice> HVXCredentialsDaemonHVXInterface::servableSender(uint32_t command,
                                                                                 const std::string& fromID) const {
  std::optional<HVXServiceDevice> sender = port_->deviceForFromID(fromID);
  if (!sender) return std::nullopt;
  // The device information request belongs to pairing, so it is checked against the default paired
  // device. With A the default and B active, A may ask for device information but its other
  // requests are refused, and B the reverse.
  const HVXRemoteCredentialPath path = command == kHVXRemoteCredentialCommandRequestDeviceInfo
                                           ? HVXRemoteCredentialPath::pairing
                                           : HVXRemoteCredentialPath::activeDevice;
  std::optional<HVXServiceDevice> target = targetDevice(path);
  if (!target || target->uniqueID != sender->uniqueID) return std::nullopt;
  return sender;
}

// ---- what the service reports ----

void HVXCredentialsDaemonHVXInterface::incomingDataFromID(const hvx::Data& data, const std::string& fromID) {
  platform::assertMainQueue();
  QLLog(kCredentialsInterfaceLog, "incomingData on service %@, data %zu bytes fromID %@",
        kHVXRemoteCredentialServiceName, data.size(), fromID);
  std::optional<hvx::ValueDictionary> message = HVXRemoteCredentialDecodeMessage(data);
  if (!message) {
    QLWarn("Dropping an HVX message of %zu bytes that does not decode", data.size());
    return;
  }
  const uint32_t command = HVXRemoteCredentialMessageCommand(*message);
  // Unknown commands are dropped before the odd/even split, so the dispatch methods get known
  // commands only.
  if (!HVXRemoteCredentialIsKnownCommand(command)) {
    QLLog(kCredentialsInterfaceLog, "Unknown incoming HVX message with command %d, ignoring...",
          static_cast<int64_t>(command));
    return;
  }
  // Odd commands are requests and even ones responses: 11 goes to dispatchRequest, 12 to
  // dispatchResponse.
  if (command % 2 == 1) {
    dispatchRequest(command, *message, fromID);
  } else {
    dispatchResponse(command, *message, fromID);
  }
}

void HVXCredentialsDaemonHVXInterface::dispatchRequest(uint32_t command, const hvx::ValueDictionary& message,
                                                       const std::string& fromID) {
  // The sender is checked before the handler is looked up, so a handler runs only for a device
  // that may be served.
  std::optional<HVXServiceDevice> sender = servableSender(command, fromID);
  if (!sender) {
    QLWarn("Refusing HVX request %d from %@: not the %s paired device", static_cast<int64_t>(command), fromID,
           command == kHVXRemoteCredentialCommandRequestDeviceInfo ? "default" : "active");
    return;
  }
  auto handler = requestHandlers_.find(command);
  if (handler == requestHandlers_.end()) {
    QLLog(kCredentialsInterfaceLog, "No handler for HVX request %d, dropping it", static_cast<int64_t>(command));
    return;
  }
  HVXCredentialRequestOrigin origin;
  origin.command = command;
  // A request without an ID is still served; its answer then goes out without one.
  origin.uniqueID = credentialsInterfaceUniqueIDOf(message);
  origin.fromID = fromID;
  // Taken from the device the service resolved, not from the message's content; sendResponse later
  // compares this ID with the path's target.
  origin.deviceUniqueID = sender->uniqueID;
  const HVXCredentialRequestHandler serve = handler->second;  // the handler may replace itself
  serve(message, origin);
}

void HVXCredentialsDaemonHVXInterface::dispatchResponse(uint32_t command, const hvx::ValueDictionary& message,
                                                        const std::string& fromID) {
  const std::optional<std::string> uniqueID = credentialsInterfaceUniqueIDOf(message);
  if (!uniqueID || uniqueID->empty()) {
    QLLog(kCredentialsInterfaceLog, "No unique ID in message, ignoring response...");
    return;
  }
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&](const std::pair<std::string, PendingEntry>& item) { return item.first == *uniqueID; });
  // The command must fit as well as the ID: a pending request 11 accepts only response 12. A
  // response that does not fit leaves the entry pending, so the right one can still complete it.
  if (found == pending_.end() || found->second.command + 1 != command) {
    QLLog(kCredentialsInterfaceLog, "No pending request for response %d with unique ID %@, ignoring it",
          static_cast<int64_t>(command), *uniqueID);
    return;
  }
  if (command == kHVXRemoteCredentialCommandRequestDeviceInfoResponse) {
    // The device information replaces the companion's keys: only the default paired device's.
    std::optional<HVXServiceDevice> sender = port_->deviceForFromID(fromID);
    std::optional<HVXServiceDevice> target = targetDevice(HVXRemoteCredentialPath::pairing);
    if (!sender || !target || sender->uniqueID != target->uniqueID) {
      QLWarn("Ignoring remote device info from %@: not the default paired device", fromID);
      // The request is not failed here; it stays pending until an accepted response, a delivery
      // failure or its time-out.
      return;
    }
  }
  auto handler = responseHandlers_.find(command);
  if (handler != responseHandlers_.end()) {
    const HVXCredentialResponseHandler see = handler->second;
    see(message);
  }
  // Looks the entry up again by ID instead of using the iterator from above, because the handler
  // may have added or removed pending requests.
  completePending(*uniqueID, command, message, true);
}

void HVXCredentialsDaemonHVXInterface::didSendWithSuccess(const std::string& identifier, bool success,
                                                          const std::optional<HVXError>& error) {
  platform::assertMainQueue();
  QLLog(kCredentialsInterfaceLog, "Sent message with identifier %@ success %@ error %@", identifier,
        credentialsInterfaceYesNo(success), error);
  // Built before the failure below is handled, so the logged queue still includes the request this
  // report may fail.
  hvx::Value::Array queued;
  for (const auto& item : pending_) {
    queued.emplace_back(hvx::ValueDictionary{{"uniqueID", hvx::Value(item.first)},
                                             {"description", hvx::Value(item.second.description)}});
  }
  QLLog(kCredentialsInterfacePairingLog, "Sent message with identifier %@ success %@ error %@. Messages still in the queue: %@",
        identifier, credentialsInterfaceYesNo(success), error, hvx::Value(std::move(queued)));
  // A successful send is not yet an answer, so the request stays pending until its response or its
  // time-out.
  if (success) return;
  QLLog(kCredentialsInterfaceLog, "Failed to send HVX message");
  // Only a request sent under its unique ID can match here. For a response, or a request with
  // another identifier, the failure is just logged, and such a request waits for its time-out.
  if (!pendingDescription(identifier)) return;
  QLLog(kCredentialsInterfaceLog, "Found original completion block for this message");
  completePending(identifier, 0, std::nullopt, false);
}

void HVXCredentialsDaemonHVXInterface::didSwitchActivePairedDevice(const std::string& deviceID,
                                                                   const std::function<void()>& acknowledge) {
  platform::assertMainQueue();
  QLLog(kCredentialsInterfaceLog, "Active paired device switched to %@, dropping %zu held messages", deviceID,
        held_.size());
  // The records are moved out first: failing one runs its completion, which may send a request
  // that is held again. That one goes into the emptied held_ and neither disturbs this loop nor
  // gets dropped by it.
  std::vector<HeldMessage> dropped = std::move(held_);
  held_.clear();
  for (HeldMessage& record : dropped) failHeld(record, "the paired device switched");
  // Acknowledged only after the held messages are dropped, so none of them is left for the new
  // device.
  if (acknowledge) acknowledge();
}

void HVXCredentialsDaemonHVXInterface::activeAccountsChanged(bool hasAccounts) {
  platform::assertMainQueue();
  // Moved out for the same reason as at a device switch; what is held during the loop waits for
  // the next account change. Records are handled in the order they were held.
  std::vector<HeldMessage> records = std::move(held_);
  held_.clear();
  for (HeldMessage& record : records) {
    if (!hasAccounts) {
      failHeld(record, "the service has no account");
      continue;
    }
    // Only responses carry this ID. Held requests skip the check and go to whichever device their
    // path reaches now.
    if (record.answersDeviceUniqueID) {
      std::optional<HVXServiceDevice> target = targetDevice(record.transport.path);
      if (!target || target->uniqueID != *record.answersDeviceUniqueID) {
        failHeld(record, "the device that asked is no longer the paired device");
        continue;
      }
    }
    // A failed send is not held for another try: failHeld logs it and, for a request, runs the
    // completion with failure.
    if (!sendMessage(record.message, record.transport, record.forcedIdentifier)) {
      failHeld(record, "its send failed");
    }
  }
}

// ---- HVXServiceDelegate ----

void HVXCredentialsDaemonHVXInterface::serviceAccountIncomingDataFromIDContext(HVXService&,
                                                                               const hvx::client::HVXServiceAccount&,
                                                                               const hvx::Data& data,
                                                                               const std::string& fromID,
                                                                               const hvx::ValueDictionary&) {
  incomingDataFromID(data, fromID);
}

void HVXCredentialsDaemonHVXInterface::serviceAccountIdentifierDidSendWithSuccessError(
    HVXService&, const hvx::client::HVXServiceAccount&, const std::string& identifier, bool success,
    const std::optional<HVXError>& error) {
  didSendWithSuccess(identifier, success, error);
}

void HVXCredentialsDaemonHVXInterface::serviceDidSwitchActivePairedDeviceAcknowledgementBlock(
    HVXService&, const std::string& deviceID, std::function<void()> acknowledge) {
  didSwitchActivePairedDevice(deviceID, acknowledge);
}

void HVXCredentialsDaemonHVXInterface::serviceActiveAccountsChanged(
    HVXService&, const std::vector<hvx::client::HVXServiceAccount>& accounts) {
  // Only whether the list is empty counts, so a change from one account to another also flushes
  // the held messages.
  activeAccountsChanged(!accounts.empty());
}
