#include "platform/client/HVXServiceState.h"

#include <algorithm>

#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::client {
namespace {

constexpr const char* kServiceStateUniqueIDKey = "UniqueID";
constexpr const char* kServiceStateServiceNameKey = "ServiceName";
constexpr const char* kServiceStateAccountTypeKey = "AccountType";
constexpr size_t kServiceStateMostAccounts = 1024;  // what one service may hold in the cache

// Null covers both a missing argument and one that is not a string, so a caller can read by index
// before it has checked the array's size.
const std::string* serviceStateString(const hvx::Value::Array& arguments, size_t index) {
  return index < arguments.size() ? arguments[index].stringValue() : nullptr;
}

// A device entry's unique ID: its identifier override, else its private data's unique ID.
std::optional<std::string> serviceStateDeviceID(const hvx::ValueDictionary& entry) {
  const hvx::Value value(entry);
  if (std::optional<std::string> override = value.get<std::string>(HVXDevicePropertyIdentifierOverride);
      override && !override->empty()) {
    return override;
  }
  const hvx::Value* privateData = entry.find(HVXDevicePropertyPrivateDeviceData);
  std::optional<std::string> uniqueID = privateData ? privateData->get<std::string>(HVXPrivateDeviceDataUniqueID)
                                                    : std::nullopt;
  if (uniqueID && uniqueID->empty()) uniqueID.reset();
  return uniqueID;
}

int64_t serviceStateVersionOf(const hvx::ValueDictionary& entry) {
  const hvx::Value value(entry);
  if (std::optional<uint64_t> version = value.get<uint64_t>(HVXDeviceServicePropertyMinCompatibilityVersion)) {
    return static_cast<int64_t>(std::min<uint64_t>(*version, 0xFFFFFFFFu));
  }
  return 0;
}

}  // namespace

int64_t HVXServiceAccount::accountType() const {
  return hvx::Value(accountInfo).get<int64_t>(kServiceStateAccountTypeKey).value_or(-1);
}

void HVXServiceState::setActiveDeviceUniqueID(std::optional<std::string> uniqueID) {
  if (uniqueID && uniqueID->empty()) uniqueID.reset();
  if (uniqueID == activeDeviceUniqueID_) return;
  activeDeviceUniqueID_ = std::move(uniqueID);
  ++devicesVersion_;
}

std::vector<hvx::ValueDictionary> HVXServiceState::deviceEntriesOf(const hvx::Value& list) {
  std::vector<hvx::ValueDictionary> entries;
  const hvx::Value::Array* array = list.arrayValue();
  if (!array) return entries;
  for (const hvx::Value& entry : *array) {
    if (entries.size() >= kMostDevicesPerAccount) break;
    if (const hvx::ValueDictionary* dictionary = entry.dictionaryValue()) entries.push_back(*dictionary);
  }
  return entries;
}

void HVXServiceState::applySetupInfo(const hvx::Value& setupInfo) {
  const auto devicesBefore = devicesByAccount_;
  const std::optional<std::string> activeBefore = activeDeviceUniqueID_;
  accounts_.clear();
  enabled_.clear();
  devicesByAccount_.clear();
  activeDeviceUniqueID_ = setupInfo.get<std::string>("activeDeviceUniqueID");
  if (activeDeviceUniqueID_ && activeDeviceUniqueID_->empty()) activeDeviceUniqueID_.reset();
  const hvx::Value* services = setupInfo.find("serviceInfo");
  const hvx::Value* list = services ? services->find(service_) : nullptr;
  if (list && list->arrayValue()) {
    for (const hvx::Value& info : *list->arrayValue()) {
      if (accounts_.size() >= kServiceStateMostAccounts) break;
      // The set-up lists the service's accounts under its name, whatever each says.
      const hvx::ValueDictionary* dictionary = info.dictionaryValue();
      if (!dictionary) continue;
      const std::optional<std::string> uniqueID = info.get<std::string>(kServiceStateUniqueIDKey);
      if (!uniqueID || uniqueID->empty() || accountWithUniqueID(*uniqueID)) continue;
      accounts_.push_back({*uniqueID, *dictionary});
    }
  }
  const hvx::Value* enabledByService = setupInfo.find("enabledAccountsInfo");
  const hvx::Value* enabled = enabledByService ? enabledByService->find(service_) : nullptr;
  if (enabled && enabled->arrayValue()) {
    for (const hvx::Value& uniqueID : *enabled->arrayValue()) {
      if (const std::string* text = uniqueID.stringValue(); text && accountWithUniqueID(*text)) enabled_.insert(*text);
    }
  }
  // The devices of this service's accounts; the set-up lists those of every account it names.
  if (const hvx::Value* dependents = setupInfo.find("dependentDevices")) {
    for (const HVXServiceAccount& account : accounts_) {
      const hvx::Value* accountDevices = dependents->find(account.uniqueID);
      std::vector<hvx::ValueDictionary> entries = accountDevices ? deviceEntriesOf(*accountDevices)
                                                                 : std::vector<hvx::ValueDictionary>();
      if (!entries.empty()) devicesByAccount_[account.uniqueID] = std::move(entries);
    }
  }
  if (devicesByAccount_ != devicesBefore || activeDeviceUniqueID_ != activeBefore) ++devicesVersion_;
}

hvx::Value HVXServiceState::setupInfo() const {
  hvx::Value::Array infos;
  hvx::Value::Array enabled;
  for (const HVXServiceAccount& account : accounts_) {
    infos.emplace_back(account.accountInfo);
    if (enabled_.count(account.uniqueID)) enabled.emplace_back(account.uniqueID);
  }
  hvx::ValueDictionary info;
  info.set("serviceInfo", hvx::Value(hvx::ValueDictionary{{service_, hvx::Value(std::move(infos))}}));
  info.set("enabledAccountsInfo", hvx::Value(hvx::ValueDictionary{{service_, hvx::Value(std::move(enabled))}}));
  hvx::ValueDictionary dependents;
  for (const auto& [uniqueID, entries] : devicesByAccount_) {
    hvx::Value::Array list;
    for (const hvx::ValueDictionary& entry : entries) list.emplace_back(entry);
    dependents.set(uniqueID, hvx::Value(std::move(list)));
  }
  info.set("dependentDevices", hvx::Value(std::move(dependents)));
  if (activeDeviceUniqueID_) info.set("activeDeviceUniqueID", hvx::Value(*activeDeviceUniqueID_));
  return hvx::Value(std::move(info));
}

// Unlike an entry of the set-up, an event's dictionary must name this service itself. A newly
// added account stays disabled until accountEnabled:onService: or another set-up enables it.
bool HVXServiceState::putAccount(const hvx::Value& info) {
  const hvx::ValueDictionary* dictionary = info.dictionaryValue();
  if (!dictionary) return false;
  const std::optional<std::string> uniqueID = info.get<std::string>(kServiceStateUniqueIDKey);
  if (!uniqueID || uniqueID->empty() || info.get<std::string>(kServiceStateServiceNameKey) != service_) return false;
  // A known account is updated in place, keeping its position and enabled state. This runs before
  // the limit is tested, so updates still apply when 1024 accounts are held.
  for (HVXServiceAccount& account : accounts_) {
    if (account.uniqueID != *uniqueID) continue;
    if (account.accountInfo == *dictionary) return false;
    account.accountInfo = *dictionary;
    return true;
  }
  if (accounts_.size() >= kServiceStateMostAccounts) return false;
  accounts_.push_back({*uniqueID, *dictionary});
  return true;
}

bool HVXServiceState::applyDeviceEvent(const std::string& selector, const hvx::Value::Array& arguments) {
  const bool replaces =
      selector == "account:dependentDevicesUpdated:" || selector == "account:dependentDevicesUpdatedUponReconnect:";
  const bool adds = selector == "account:localDeviceAdded:";
  const bool removes = selector == "account:localDeviceRemoved:";
  if (!replaces && !adds && !removes) return false;
  const std::string* uniqueID = serviceStateString(arguments, 0);
  if (arguments.size() != 2 || !uniqueID || !accountWithUniqueID(*uniqueID)) return false;
  std::vector<hvx::ValueDictionary>& entries = devicesByAccount_[*uniqueID];
  const std::vector<hvx::ValueDictionary> before = entries;
  if (replaces) {
    entries = deviceEntriesOf(arguments[1]);
  } else if (const hvx::ValueDictionary* device = arguments[1].dictionaryValue()) {
    // One device, found by its unique ID (ASCII case folded, as the daemon compares them).
    const std::optional<std::string> deviceID = serviceStateDeviceID(*device);
    if (!deviceID) return false;
    std::erase_if(entries, [&](const hvx::ValueDictionary& entry) {
      const std::optional<std::string> entryID = serviceStateDeviceID(entry);
      return entryID && hvx::asciiEqualIgnoringCase(*entryID, *deviceID);
    });
    if (adds && entries.size() < kMostDevicesPerAccount) entries.push_back(*device);
  }
  const bool changed = entries != before;
  if (entries.empty()) devicesByAccount_.erase(*uniqueID);
  if (changed) ++devicesVersion_;
  return changed;
}

std::vector<HVXServiceDevice> HVXServiceState::devices() const {
  std::vector<HVXServiceDevice> devices;
  auto known = [&devices](const std::string& uniqueID) {
    return std::any_of(devices.begin(), devices.end(), [&](const HVXServiceDevice& device) {
      return hvx::asciiEqualIgnoringCase(device.uniqueID, uniqueID);
    });
  };
  for (const HVXServiceAccount& account : accounts_) {
    auto found = devicesByAccount_.find(account.uniqueID);
    if (found == devicesByAccount_.end()) continue;
    for (const hvx::ValueDictionary& entry : found->second) {
      const std::optional<std::string> uniqueID = serviceStateDeviceID(entry);
      if (!uniqueID || known(*uniqueID)) continue;
      const hvx::Value value(entry);
      HVXServiceDevice device;
      device.uniqueID = *uniqueID;
      // The daemon names its active paired device in the set-up and each switch; an entry's own
      // flag may predate the last switch.
      device.isActive = activeDeviceUniqueID_ && hvx::asciiEqualIgnoringCase(*uniqueID, *activeDeviceUniqueID_);
      device.isDefaultPairedDevice =
          device.isActive && value.get<bool>(HVXDevicePropertyDefaultPairedDevice).value_or(true);
      device.serviceMinCompatibilityVersion = serviceStateVersionOf(entry);
      devices.push_back(std::move(device));
    }
  }
  if (activeDeviceUniqueID_ && !known(*activeDeviceUniqueID_)) {
    HVXServiceDevice device;
    device.uniqueID = *activeDeviceUniqueID_;
    device.isActive = true;
    device.isDefaultPairedDevice = true;
    devices.push_back(std::move(device));
  }
  return devices;
}

bool HVXServiceState::applyEvent(const std::string& selector, const hvx::Value::Array& arguments) {
  if (applyDeviceEvent(selector, arguments)) return false;
  if (selector == "setupCompleteWithInfo:") {
    if (arguments.size() != 1) return false;
    const std::vector<HVXServiceAccount> accountsBefore = accounts_;
    const std::set<std::string> enabledBefore = enabled_;
    applySetupInfo(arguments[0]);
    return accounts_ != accountsBefore || enabled_ != enabledBefore;
  }
  if (selector == "accountAdded:" || selector == "accountUpdated:") {
    return arguments.size() == 1 && putAccount(arguments[0]);
  }
  if (selector == "accountRemoved:") {
    if (arguments.size() != 1) return false;
    const std::optional<std::string> uniqueID = arguments[0].get<std::string>(kServiceStateUniqueIDKey);
    if (!uniqueID || arguments[0].get<std::string>(kServiceStateServiceNameKey) != service_) return false;
    const size_t before = accounts_.size();
    std::erase_if(accounts_, [&](const HVXServiceAccount& account) { return account.uniqueID == *uniqueID; });
    enabled_.erase(*uniqueID);
    if (devicesByAccount_.erase(*uniqueID) > 0) ++devicesVersion_;
    return accounts_.size() != before;
  }
  if (selector == "accountEnabled:onService:" || selector == "accountDisabled:onService:") {
    const std::string* uniqueID = serviceStateString(arguments, 0);
    const std::string* service = serviceStateString(arguments, 1);
    if (arguments.size() != 2 || !uniqueID || !service || *service != service_ || !accountWithUniqueID(*uniqueID)) {
      return false;
    }
    if (selector == "accountEnabled:onService:") return enabled_.insert(*uniqueID).second;
    return enabled_.erase(*uniqueID) > 0;
  }
  if (selector == "account:accountInfoChanged:") {
    const std::string* uniqueID = serviceStateString(arguments, 0);
    if (arguments.size() != 2 || !uniqueID || !arguments[1].dictionaryValue()) return false;
    for (HVXServiceAccount& account : accounts_) {
      if (account.uniqueID != *uniqueID || account.accountInfo == *arguments[1].dictionaryValue()) continue;
      account.accountInfo = *arguments[1].dictionaryValue();
      return true;
    }
  }
  return false;
}

std::vector<HVXServiceAccount> HVXServiceState::enabledAccounts() const {
  std::vector<HVXServiceAccount> enabled;
  for (const HVXServiceAccount& account : accounts_) {
    if (enabled_.count(account.uniqueID)) enabled.push_back(account);
  }
  return enabled;
}

std::optional<HVXServiceAccount> HVXServiceState::accountWithUniqueID(const std::string& uniqueID) const {
  for (const HVXServiceAccount& account : accounts_) {
    if (account.uniqueID == uniqueID) return account;
  }
  return std::nullopt;
}

std::optional<HVXIncomingData> HVXServiceState::incomingData(const std::string& selector,
                                                             const hvx::Value::Array& arguments) const {
  if (selector != "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:" || arguments.size() != 6) {
    return std::nullopt;
  }
  const hvx::Data* data = arguments[0].dataValue();
  const std::string* topic = arguments[2].stringValue();
  // Data and a matching topic are required. The GUID, identifiers and context are not: one of the
  // wrong kind is left empty and the message is still returned.
  if (!data || !topic || *topic != service_) return std::nullopt;
  HVXIncomingData incoming;
  incoming.data = *data;
  incoming.guid = arguments[1].stringValue() ? *arguments[1].stringValue() : std::string();
  incoming.toIdentifier = arguments[3].stringValue() ? *arguments[3].stringValue() : std::string();
  incoming.fromID = arguments[4].stringValue() ? *arguments[4].stringValue() : std::string();
  if (const hvx::ValueDictionary* context = arguments[5].dictionaryValue()) incoming.context = *context;
  return incoming;
}

std::optional<HVXSendOutcome> HVXServiceState::sendOutcome(const std::string& selector,
                                                           const hvx::Value::Array& arguments) {
  if (selector != "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:" ||
      arguments.size() != 7) {
    return std::nullopt;
  }
  const std::string* identifier = arguments[0].stringValue();
  // Updates before the last one give no outcome, so a caller can pass every update here and act
  // just on the final one.
  if (!identifier || arguments[5].as<bool>() != true) return std::nullopt;
  HVXSendOutcome outcome;
  outcome.identifier = *identifier;
  if (const std::string* account = arguments[2].stringValue()) outcome.accountUniqueID = *account;
  // Response code 0 gives success and a code such as 4 gives failure. The error is decoded
  // separately and does not alter that result.
  outcome.success = arguments[3].as<int64_t>() == 0;
  outcome.error = HVXError::fromDictionaryRepresentation(arguments[4]);
  return outcome;
}

}  // namespace hvx::client
