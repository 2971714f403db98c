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
// dictionary seeds it, the account events keep it. Pure: it decodes what it is given and holds
// no connection. What a peer sends that does not decode is ignored.
class HVXServiceState {
 public:
  explicit HVXServiceState(std::string service) : service_(std::move(service)) {}

  // The set-up dictionary ("serviceInfo", "enabledAccountsInfo", "activeDeviceUniqueID"):
  // replaces every account and the active paired device.
  void applySetupInfo(const hvx::Value& setupInfo);
  // An event; true when it changed the accounts or the enabled set.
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
  void setActiveDeviceUniqueID(std::optional<std::string> uniqueID) { activeDeviceUniqueID_ = std::move(uniqueID); }

 private:
  // Adds or replaces the account a dictionary describes when it is of this service.
  bool putAccount(const hvx::Value& info);

  const std::string service_;
  std::vector<HVXServiceAccount> accounts_;
  std::set<std::string> enabled_;
  std::optional<std::string> activeDeviceUniqueID_;
};

}  // namespace hvx::client
