#include "platform/client/HVXService.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/client/HVXDaemonClient.h"
#include "platform/client/HVXServiceConstants.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/guid/GUIDBytes.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/notify/SystemNotify.h"
#include "platform/strings/AsciiCase.h"

namespace {

using hvx::client::HVXDaemonClient;
using hvx::client::HVXIncomingData;
using hvx::client::HVXServiceAccount;

// Bounds the duplicate check in deliverIncomingData: the 1025th distinct key pushes out the
// oldest, and a message with that old key would then be delivered again.
constexpr size_t kServiceSeenMessagesKept = 1024;
constexpr int64_t kServiceAcknowledgedPriority = 200;  // when the context names none
// A consumer of the service's incoming messages and data and of its outgoing updates: the
// daemon launches such a client on demand and keeps what comes for it meanwhile.
constexpr uint32_t kServiceCapabilities = kHVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                          kHVXListenerCapConsumesLaunchOnDemandIncomingData |
                                          kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;
constexpr const char* kServiceAcknowledgeSelector =
    "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
    "broadcastID:connectionType:";

HVXError serviceError(int64_t code, const std::string& reason) {
  return HVXError(std::string(HVXClientErrorDomain), code, hvx::ValueDictionary{{"Reason", hvx::Value(reason)}});
}

}  // namespace

void HVXServiceDelegate::serviceAccountIncomingDataFromIDContext(HVXService&, const HVXServiceAccount&,
                                                                 const hvx::Data&, const std::string&,
                                                                 const hvx::ValueDictionary&) {}
void HVXServiceDelegate::serviceAccountIdentifierDidSendWithSuccessError(HVXService&, const HVXServiceAccount&,
                                                                         const std::string&, bool,
                                                                         const std::optional<HVXError>&) {}
void HVXServiceDelegate::serviceDidSwitchActivePairedDeviceAcknowledgementBlock(HVXService&, const std::string&,
                                                                                std::function<void()>) {}
void HVXServiceDelegate::serviceActiveAccountsChanged(HVXService&, const std::vector<HVXServiceAccount>&) {}
void HVXServiceDelegate::serviceDevicesChanged(HVXService&, const std::vector<HVXServiceDevice>&) {}

std::shared_ptr<HVXService> HVXService::initWithService(const std::string& service) {
  // addDelegateQueue ignores the null pair, so the service starts with no delegates; they can be
  // added later.
  return initWithServiceDelegateQueue(service, nullptr, platform::Queue());
}

std::shared_ptr<HVXService> HVXService::initWithServiceDelegateQueue(const std::string& service,
                                                                     const std::shared_ptr<HVXServiceDelegate>& delegate,
                                                                     platform::Queue queue) {
  if (service.empty()) return nullptr;
  // Construction and start() are separate because weak_from_this() gives an empty pointer until a
  // shared_ptr owns the object. The delegate is added before start() so that the first events
  // already find it.
  std::shared_ptr<HVXService> object(new HVXService(service));
  object->addDelegateQueue(delegate, std::move(queue));
  object->start();
  return object;
}

// Members are initialised in their order of declaration, so service_ must stay declared ahead of
// state_; otherwise it would copy a string that was already moved from.
HVXService::HVXService(std::string service) : service_(service), state_(std::move(service)) {}

HVXService::~HVXService() {
  std::shared_ptr<HVXDaemonClient> client = HVXDaemonClient::shared();
  client->removeHandler(eventToken_);
  client->removeHandler(connectionToken_);
}

void HVXService::start() {
  std::shared_ptr<HVXDaemonClient> client = HVXDaemonClient::shared();
  std::weak_ptr<HVXService> weak = weak_from_this();
  // Before any event: the watch's posts and the events run on the same queue.
  deviceStates_ = std::make_unique<hvx::client::HVXDeviceStateWatch>(platform::SystemNotify::shared(), client->queue(),
                                                                     [weak] {
                                                                       if (std::shared_ptr<HVXService> self = weak.lock()) {
                                                                         self->devicesChanged();
                                                                       }
                                                                     });
  eventToken_ = client->addEventHandler([weak](const std::string& selector, const hvx::Value::Array& arguments) {
    if (std::shared_ptr<HVXService> self = weak.lock()) self->handleEvent(selector, arguments);
  });
  connectionToken_ = client->addConnectionHandler([weak](bool connected) {
    if (std::shared_ptr<HVXService> self = weak.lock()) self->connectionChanged(connected);
  });
  client->setReconnectsAutomatically(true);
  client->addListenerServices({service_}, kServiceCapabilities);
  // On a connection set up before this service was opened, its accounts are those heard there.
  client->seedEventHandler(eventToken_, service_);
  client->reconnect();
}

void HVXService::addDelegateQueue(const std::shared_ptr<HVXServiceDelegate>& delegate, platform::Queue queue) {
  // An entry needs both parts, since callbacks are only ever posted to the entry's queue.
  // Otherwise the call is silently ignored.
  if (!delegate || !queue) return;
  std::lock_guard<std::mutex> lock(mutex_);
  delegates_.push_back({delegate, std::move(queue)});
}

void HVXService::removeDelegate(const std::shared_ptr<HVXServiceDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(delegates_, [&](const DelegateEntry& entry) {
    std::shared_ptr<HVXServiceDelegate> held = entry.delegate.lock();
    // Entries whose delegate has already been destroyed are dropped along the way.
    return !held || held == delegate;
  });
}

std::vector<HVXServiceAccount> HVXService::accounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.enabledAccounts();
}

std::vector<HVXServiceAccount> HVXService::allAccounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.accounts();
}

std::vector<HVXServiceDevice> HVXService::devices() const {
  std::vector<HVXServiceDevice> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices = state_.devices();
  }
  for (HVXServiceDevice& device : devices) device.isNearby = deviceStates_ && deviceStates_->isNearby(device.uniqueID);
  return devices;
}

std::optional<HVXServiceDevice> HVXService::deviceForFromID(const std::string& fromID) const {
  constexpr std::string_view kDevicePrefix = "device:";
  if (fromID.size() <= kDevicePrefix.size() || fromID.compare(0, kDevicePrefix.size(), kDevicePrefix) != 0) {
    return std::nullopt;
  }
  const std::string_view uniqueID = std::string_view(fromID).substr(kDevicePrefix.size());
  for (const HVXServiceDevice& device : devices()) {
    if (hvx::asciiEqualIgnoringCase(device.uniqueID, uniqueID)) return device;
  }
  return std::nullopt;
}

bool HVXService::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

// Checks the whole request before recording or sending anything, so a refused send leaves no trace
// in pendingSends_. True means the call was handed to the daemon client, not that the message was
// delivered; that outcome comes later through serviceAccountIdentifierDidSendWithSuccessError. On
// refusal `identifier` is left untouched, and on success `error` is cleared. Both pointers may be
// null.
bool HVXService::sendDataToDestinationsPriorityOptionsIdentifierError(const hvx::Data& data,
                                                                      const std::set<std::string>& destinations,
                                                                      int64_t priority,
                                                                      const hvx::ValueDictionary& options,
                                                                      std::string* identifier,
                                                                      std::optional<HVXError>* error) {
  auto refuse = [&](int64_t code, const std::string& reason) {
    if (error) *error = serviceError(code, reason);
    return false;
  };
  // One empty destination refuses the whole send, even when the others are usable.
  if (destinations.empty() || destinations.count(std::string())) {
    return refuse(HVXClientErrorNoDestination, "no destination");
  }
  const hvx::Value given(options);
  hvx::ValueDictionary parameters;
  std::string messageIdentifier = StringGUID();
  if (const hvx::Value* uuid = options.find(HVXSendMessageOptionUUIDKey)) {
    const hvx::Data* bytes = uuid->dataValue();
    // The caller's 16 bytes replace the generated GUID, and their text form becomes the identifier
    // that is returned here and later matched against the outcome.
    if (!bytes || bytes->size() != 16) return refuse(HVXClientErrorBadOption, "the UUID option is not 16 bytes");
    messageIdentifier = GUIDTextFromBytes(*bytes);
  }
  if (const hvx::Value* timeout = options.find(HVXSendMessageOptionTimeoutKey)) {
    std::optional<double> seconds = timeout->as<double>();
    if (!seconds) {
      // A whole number is accepted where the value does not convert to a double itself, so an
      // integer 30 is sent as 30.0.
      if (std::optional<int64_t> whole = timeout->as<int64_t>()) seconds = static_cast<double>(*whole);
    }
    // Written as !(x > 0) rather than x <= 0 so that NaN is refused as well, since every
    // comparison with NaN is false.
    if (!seconds || !(*seconds > 0) || *seconds > HVXMaxMessageTimeout) {
      return refuse(HVXClientErrorBadOption, "the timeout is not a number of seconds above 0 and at most the longest");
    }
    parameters.set("timeout", hvx::Value(*seconds));
  }
  for (const auto& [key, name] : {std::pair{HVXSendMessageOptionEnforceRemoteTimeoutsKey, "enforceRemoteTimeouts"},
                                  std::pair{HVXSendMessageOptionLocalDeliveryKey, "localDelivery"}}) {
    const hvx::Value* flag = options.find(key);
    // An absent flag and a false one give the same message: the parameter is set only for true. A
    // value of another type is refused instead of being read as false.
    if (!flag) continue;
    if (!flag->as<bool>()) return refuse(HVXClientErrorBadOption, std::string(key) + " is not a boolean");
    if (*flag->as<bool>()) parameters.set(name, hvx::Value(true));
  }
  if (const hvx::Value* queueOne = options.find(HVXSendMessageOptionQueueOneIdentifierKey)) {
    const std::string* text = queueOne->stringValue();
    if (!text || text->empty()) return refuse(HVXClientErrorBadOption, "the queue-one identifier is not a string");
    parameters.set("queueOneIdentifier", hvx::Value(*text));
  }
  std::string accountUniqueID;
  {
    // The connection check, the choice of account and the pending entry share one lock, so a
    // disconnect cannot clear the accounts and pendingSends_ between them. The first enabled
    // account is the sender.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) return refuse(HVXClientErrorNotConnected, "not connected to the daemon");
    const std::vector<HVXServiceAccount> enabled = state_.enabledAccounts();
    if (enabled.empty()) return refuse(HVXClientErrorNoAccount, "the service has no enabled account");
    accountUniqueID = enabled.front().uniqueID;
    // Recorded before the call goes out: the outcome arrives on the client's queue, possibly
    // before this method returns, and handleEvent drops an outcome whose identifier it does not
    // find.
    pendingSends_.insert(messageIdentifier);
  }
  parameters.set("accountUUID", hvx::Value(accountUniqueID));
  parameters.set("destinations", hvx::Value(hvx::Value::Array(destinations.begin(), destinations.end())));
  parameters.set("data", hvx::Value(data));
  parameters.set("priority", hvx::Value(priority));
  parameters.set("identifier", hvx::Value(messageIdentifier));
  if (std::optional<hvx::Data> uuid = GUIDBytesFromText(messageIdentifier)) parameters.set("messageUUID", hvx::Value(*uuid));
  HVXDaemonClient::shared()->call("sendMessageWithSendParameters:", {hvx::Value(std::move(parameters))});
  if (identifier) *identifier = messageIdentifier;
  if (error) error->reset();
  return true;
}

// Returns a copy so that callers can post to the queues without holding mutex_, and so that
// delegates added or removed meanwhile do not disturb their loop.
std::vector<HVXService::DelegateEntry> HVXService::delegates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegates_;
}

HVXServiceAccount HVXService::accountFor(const std::string& uniqueID) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<HVXServiceAccount> account = state_.accountWithUniqueID(uniqueID);
  // An ID that state_ does not know, such as that of an account gone since the send, gives an
  // account with only the ID filled in, so delegates still get a callback.
  return account ? *account : HVXServiceAccount{uniqueID, {}};
}

void HVXService::handleEvent(const std::string& selector, const hvx::Value::Array& arguments) {
  bool changed = false;
  bool devicesChangedNow = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The daemon sends the set-up's accounts before it answers the set-up itself: a delegate that
    // sends as soon as it hears of them must find the service connected (its calls wait in the
    // daemon client until the answer comes).
    if (selector == "setupCompleteWithInfo:") connected_ = true;
    const uint64_t devicesBefore = state_.devicesVersion();
    changed = state_.applyEvent(selector, arguments);
    devicesChangedNow = state_.devicesVersion() != devicesBefore;
  }
  if (devicesChangedNow) devicesChanged();
  if (changed) {
    accountsChanged();
    return;
  }
  if (std::optional<HVXIncomingData> incoming = state_.incomingData(selector, arguments)) {
    deliverIncomingData(*incoming);
    return;
  }
  if (std::optional<hvx::client::HVXSendOutcome> outcome = hvx::client::HVXServiceState::sendOutcome(selector, arguments)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pendingSends_.erase(outcome->identifier) == 0) return;  // not ours, or reported already
    }
    const HVXServiceAccount account = accountFor(outcome->accountUniqueID);
    std::weak_ptr<HVXService> weak = weak_from_this();
    for (const DelegateEntry& entry : delegates()) {
      entry.queue.async([weak, delegate = entry.delegate, account, outcome = *outcome] {
        std::shared_ptr<HVXService> self = weak.lock();
        std::shared_ptr<HVXServiceDelegate> held = delegate.lock();
        if (self && held) {
          held->serviceAccountIdentifierDidSendWithSuccessError(*self, account, outcome.identifier, outcome.success,
                                                                outcome.error);
        }
      });
    }
    return;
  }
  // The daemon tells every client of a switch of its active paired device with the one-argument
  // event; the three-argument one names the service it is for.
  const bool switchedForAll = selector == "didSwitchActivePairedDevice:" && arguments.size() == 1;
  const bool switchedForThis = selector == "didSwitchActivePairedDevice:forService:wasHandled:" &&
                               arguments.size() == 3 && arguments[1].stringValue() &&
                               *arguments[1].stringValue() == service_;
  if (switchedForAll || switchedForThis) {
    switchActivePairedDevice(arguments[0].stringValue() ? *arguments[0].stringValue() : std::string());
  }
}

void HVXService::switchActivePairedDevice(const std::string& deviceID) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.setActiveDeviceUniqueID(deviceID.empty() ? std::nullopt : std::optional<std::string>(deviceID));
  }
  devicesChanged();
  // One acknowledgement for the switch, whoever of the delegates gives it.
  auto acknowledged = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<HVXService> weak = weak_from_this();
  for (const DelegateEntry& entry : delegates()) {
    entry.queue.async([weak, delegate = entry.delegate, deviceID, acknowledged, service = service_] {
      std::shared_ptr<HVXService> self = weak.lock();
      std::shared_ptr<HVXServiceDelegate> held = delegate.lock();
      if (!self || !held) return;
      held->serviceDidSwitchActivePairedDeviceAcknowledgementBlock(*self, deviceID, [acknowledged, service] {
        if (acknowledged->exchange(true)) return;
        QLLog("HVXService %@: the switch of the paired device is acknowledged", service);
      });
    });
  }
}

void HVXService::deliverIncomingData(const HVXIncomingData& incoming) {
  const hvx::Value context(incoming.context);
  // The storage GUID identifies the message, with the event's own guid as fallback when the
  // context has none. If the key is empty the duplicate check is skipped and the message is
  // delivered each time it comes.
  const std::string key = context.get<std::string>(HVXMessageContextStorageGuidKey).value_or(incoming.guid);
  std::string accountUniqueID;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!key.empty()) {
      if (!seenMessages_.insert(key).second) return;  // delivered once already
      // seenOrder_ lists the keys of seenMessages_ from oldest to newest. The two must change
      // together, or the eviction below would remove the wrong key and the set would outgrow its
      // bound.
      seenOrder_.push_back(key);
      if (seenOrder_.size() > kServiceSeenMessagesKept) {
        seenMessages_.erase(seenOrder_.front());
        seenOrder_.erase(seenOrder_.begin());
      }
    }
    const std::vector<HVXServiceAccount> enabled = state_.enabledAccounts();
    // Incoming data is credited to the first enabled account. With none enabled the ID stays
    // empty, and the message is still delivered, with an account that has no ID.
    if (!enabled.empty()) accountUniqueID = enabled.front().uniqueID;
  }
  const HVXServiceAccount account = accountFor(accountUniqueID);
  // The same copy sets the counter and drives the loop. Calling delegates() twice could give lists
  // of different lengths, and the count would then not end at zero.
  const std::vector<DelegateEntry> entries = delegates();
  // Acknowledged once the last delegate has returned (at once without delegates).
  auto left = std::make_shared<std::atomic<size_t>>(entries.size());
  std::weak_ptr<HVXService> weak = weak_from_this();
  if (entries.empty()) {
    acknowledge(incoming, accountUniqueID);
    return;
  }
  for (const DelegateEntry& entry : entries) {
    entry.queue.async([weak, delegate = entry.delegate, account, incoming, left, accountUniqueID] {
      std::shared_ptr<HVXService> self = weak.lock();
      if (!self) return;
      // A delegate that is gone gets no callback but still counts down below; otherwise the
      // message would stay unacknowledged because of it.
      if (std::shared_ptr<HVXServiceDelegate> held = delegate.lock()) {
        held->serviceAccountIncomingDataFromIDContext(*self, account, incoming.data, incoming.fromID, incoming.context);
      }
      // fetch_sub returns the value before the subtraction. With three delegates the tasks see 3,
      // 2 and 1 in whatever order their queues run, and the one that sees 1 is the last and
      // acknowledges.
      if (left->fetch_sub(1) == 1) self->acknowledge(incoming, accountUniqueID);
    });
  }
}

void HVXService::acknowledge(const HVXIncomingData& incoming, const std::string& accountUniqueID) {
  const hvx::Value context(incoming.context);
  const std::string storageGuid = context.get<std::string>(HVXMessageContextStorageGuidKey).value_or("");
  if (storageGuid.empty()) return;  // nothing stored to let go of
  // The eight arguments must stay in the order of the labels in kServiceAcknowledgeSelector.
  // Values missing from the context are replaced by an empty string, the default priority or 0, so
  // the positions hold.
  hvx::Value::Array arguments;
  arguments.emplace_back(storageGuid);
  arguments.emplace_back(context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey).value_or(""));
  arguments.emplace_back(accountUniqueID);
  arguments.emplace_back(int64_t{0});
  arguments.emplace_back(static_cast<int64_t>(incoming.data.size()));
  arguments.emplace_back(context.get<int64_t>(HVXMessageContextPriorityKey).value_or(kServiceAcknowledgedPriority));
  arguments.emplace_back(context.get<int64_t>(HVXMessageContextBroadcastIDKey).value_or(0));
  arguments.emplace_back(context.get<int64_t>(HVXMessageContextConnectionTypeKey).value_or(0));
  HVXDaemonClient::shared()->call(kServiceAcknowledgeSelector, std::move(arguments));
}

void HVXService::connectionChanged(bool connected) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = connected;
    if (!connected) {
      // The daemon is away: no account is active until the next set-up says which are.
      changed = !state_.accounts().empty();
      state_.applySetupInfo(hvx::Value());
      pendingSends_.clear();
    }
  }
  if (!connected) devicesChanged();
  if (changed) accountsChanged();
}

void HVXService::devicesChanged() {
  const std::vector<HVXServiceDevice> now = devices();
  std::vector<std::string> uniqueIDs;
  for (const HVXServiceDevice& device : now) uniqueIDs.push_back(device.uniqueID);
  if (deviceStates_) deviceStates_->watch(uniqueIDs);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now == toldDevices_) return;
    toldDevices_ = now;
  }
  std::weak_ptr<HVXService> weak = weak_from_this();
  for (const DelegateEntry& entry : delegates()) {
    entry.queue.async([weak, delegate = entry.delegate, now] {
      std::shared_ptr<HVXService> self = weak.lock();
      std::shared_ptr<HVXServiceDelegate> held = delegate.lock();
      if (self && held) held->serviceDevicesChanged(*self, now);
    });
  }
}

void HVXService::accountsChanged() {
  // Taken once, so each delegate gets the same list even if the state changes before its queue
  // runs. It holds the enabled accounts only; allAccounts() has the rest.
  const std::vector<HVXServiceAccount> enabled = accounts();
  std::weak_ptr<HVXService> weak = weak_from_this();
  for (const DelegateEntry& entry : delegates()) {
    entry.queue.async([weak, delegate = entry.delegate, enabled] {
      std::shared_ptr<HVXService> self = weak.lock();
      std::shared_ptr<HVXServiceDelegate> held = delegate.lock();
      if (self && held) held->serviceActiveAccountsChanged(*self, enabled);
    });
  }
}

// Gives the destination to use when sending to a device, or nothing when the device has no ID. As
// devices() marks its device as the default, that one takes the branch below; any other device
// "ABC" becomes "device:ABC".
std::optional<std::string> HVXCopyIDForDevice(const HVXServiceDevice& device) {
  if (device.uniqueID.empty()) return std::nullopt;
  // A service's Local account reaches the default paired device only under this destination:
  // "device:" IDs resolve through server registrations, which a Local account has none of.
  if (device.isDefaultPairedDevice) return std::string(HVXDefaultPairedDevice);
  return "device:" + device.uniqueID;
}
