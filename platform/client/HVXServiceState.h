#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"

// A device of the service's accounts, as the daemon describes it. isNearby is what the daemon
// publishes of the device's state (HVXService fills it; HVXServiceState leaves it false).
struct HVXServiceDevice {
  std::string uniqueID;
  bool isActive = false;
  bool isDefaultPairedDevice = false;
  bool isNearby = false;
  int64_t serviceMinCompatibilityVersion = 0;
  bool operator==(const HVXServiceDevice&) const = default;
};

namespace hvx::client {

// One account of a service as the daemon describes it (its accountSetupInfo dictionary).
struct HVXServiceAccount {
  std::string uniqueID;
  hvx::ValueDictionary accountInfo;

  // The "AccountType" integer (0: phone number); -1 when the daemon gave none.
  int64_t accountType() const;
  bool operator==(const HVXServiceAccount&) const = default;
};

// A data message for the service, as its event carries it.
struct HVXIncomingData {
  hvx::Data data;
  std::string guid;
  std::string toIdentifier;
  std::string fromID;
  hvx::ValueDictionary context;
};

// The final update of a message the service sent.
struct HVXSendOutcome {
  std::string identifier;
  std::string accountUniqueID;
  bool success = false;
  std::optional<HVXError> error;
};

// What the framework knows of one service, kept from what the daemon sends: the set-up
// dictionary seeds it, the account events keep it. Each account's devices come from the set-up's
// "dependentDevices" and the device events of the account ("account:dependentDevicesUpdated:",
// its "...UponReconnect:" form, "account:localDeviceAdded:", "account:localDeviceRemoved:").
// Pure: it decodes what it is given and holds no connection. What a peer sends that does not
// decode is ignored.
class HVXServiceState {
 public:
  explicit HVXServiceState(std::string service) : service_(std::move(service)) {}

  // The set-up dictionary ("serviceInfo", "enabledAccountsInfo", "dependentDevices",
  // "activeDeviceUniqueID"): replaces every account, their devices and the active paired device.
  void applySetupInfo(const hvx::Value& setupInfo);
  // An event; true when it changed the accounts or the enabled set (a change of the devices
  // shows in devicesVersion()).
  bool applyEvent(const std::string& selector, const hvx::Value::Array& arguments);
  // The set-up dictionary of this service as it stands: applySetupInfo of it gives this state.
  hvx::Value setupInfo() const;

  // The accounts in the daemon's order, and those enabled.
  const std::vector<HVXServiceAccount>& accounts() const { return accounts_; }
  std::vector<HVXServiceAccount> enabledAccounts() const;
  std::optional<HVXServiceAccount> accountWithUniqueID(const std::string& uniqueID) const;

  // The data of a "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:" event for this
  // service; none for another event, another topic or arguments of the wrong kind.
  std::optional<HVXIncomingData> incomingData(const std::string& selector, const hvx::Value::Array& arguments) const;
  // The outcome of a last update of a sent message; none for anything else.
  static std::optional<HVXSendOutcome> sendOutcome(const std::string& selector, const hvx::Value::Array& arguments);

  const std::string& service() const { return service_; }

  // The daemon's active paired device (its unique ID): from the set-up, then from each switch.
  const std::optional<std::string>& activeDeviceUniqueID() const { return activeDeviceUniqueID_; }
  void setActiveDeviceUniqueID(std::optional<std::string> uniqueID);

  // The devices of the service's accounts in the daemon's order, each unique ID once (the first
  // entry wins): the unique ID is the entry's identifier override, else its private data's
  // unique ID (entries with neither are left out); a device is active when it is the active
  // paired device, the default paired device when it is active and its entry does not say
  // otherwise; its service minimum compatibility version is the entry's. The active paired
  // device is listed, bare, when no entry describes it.
  std::vector<HVXServiceDevice> devices() const;
  // Goes up by one with every change of the devices' entries or of the active paired device.
  uint64_t devicesVersion() const { return devicesVersion_; }

  // At most this many device entries are kept per account.
  static constexpr size_t kMostDevicesPerAccount = 64;

 private:
  // The device events; true when they changed an account's entries.
  bool applyDeviceEvent(const std::string& selector, const hvx::Value::Array& arguments);
  // Keeps the dictionaries of `list` for the account (at most kMostDevicesPerAccount).
  static std::vector<hvx::ValueDictionary> deviceEntriesOf(const hvx::Value& list);

  // Adds or replaces the account a dictionary describes when it is of this service.
  bool putAccount(const hvx::Value& info);

  const std::string service_;
  std::vector<HVXServiceAccount> accounts_;
  std::set<std::string> enabled_;
  std::map<std::string, std::vector<hvx::ValueDictionary>> devicesByAccount_;
  std::optional<std::string> activeDeviceUniqueID_;
  uint64_t devicesVersion_ = 0;
};

}  // namespace hvx::client
