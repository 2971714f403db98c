#pragma once

#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// The rules of the destination split and the self-token filter over the account and service
// values they read, so that both forms (live account on the main queue, send-message context on
// a priority queue) share them. Pure apart from logging; any thread.
namespace hvx::delivery {

struct DestinationSplitFacts {
  std::optional<hvx::Value::Array> dependentRegistrations;
  std::optional<hvx::ValueDictionary> defaultPairedRecord;
  // The dependent registrations of the service's first enabled account-based account.
  std::optional<hvx::Value::Array> vexloIDPrimaryDependentRegistrations;
  std::string serviceIdentifier;
  std::string accountDescription;
  bool allowLocalDelivery = false;
  bool allowNearloDelivery = false;
  // The "DisableLocalDelivery" preference.
  bool localDeliveryDisabled = false;
  // The send's session (instance form only): put in local entries, and a reason to go local.
  std::optional<std::string> sessionID;
  // Which form logs: "(Class)" instead of "(Instance)".
  bool classForm = false;
};

struct DestinationSplitResult {
  HVXDAccount::LocalDestinationMap local;
  std::vector<std::string> remote;

  friend bool operator==(const DestinationSplitResult&, const DestinationSplitResult&) = default;
};

DestinationSplitResult splitDestinations(const std::vector<std::string>& destinations,
                                         const DestinationSplitFacts& facts);

// The token destination a device record stands for: its push token and the best URI of its
// identities for the service; none when the record lacks either.
std::optional<std::string> tokenDestinationForDeviceRecord(const hvx::ValueDictionary& record,
                                                           const std::string& serviceIdentifier);

struct SelfTokenFacts {
  std::optional<hvx::Value::Array> dependentRegistrations;
  std::optional<std::string> primaryRegistrationKSHandle;
  std::vector<std::string> primaryRegistrationURIs;
};

// The self-token filter for one destination: unchanged without the prefix, the resolved token
// destination, or none (dropped).
std::optional<std::string> resolveSelfTokenDestination(const std::string& destination, const SelfTokenFacts& facts);

}  // namespace hvx::delivery
