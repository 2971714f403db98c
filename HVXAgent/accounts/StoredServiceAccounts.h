#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/Value.h"

namespace hvx::accounts {

// The accounts of one service as its preference domain stores them: the account-info
// dictionary of each unique ID under kHVXServiceDefaultsAccounts, and the enabled unique IDs
// under kHVXServiceDefaultsEnabledAccounts.
struct StoredServiceAccounts {
  bool hasAccounts = false;  // the accounts key held a dictionary
  std::vector<std::pair<std::string, hvx::ValueDictionary>> accounts;  // in stored order
  std::vector<std::string> enabledUniqueIDs;                           // in stored order

  // Reads both keys out of a domain's values. What is not sound is skipped with a warning
  // naming `domain`: an accounts value that is not a dictionary (no accounts), an entry that is
  // not a dictionary, an enabled value that is not a list (none enabled), an element of the list
  // that is not a string. Any thread.
  static StoredServiceAccounts fromDomainValues(const hvx::ValueDictionary& values, std::string_view domain);

  // The unique IDs, in stored order, as a list value for the log.
  hvx::Value uniqueIDsValue() const;
  hvx::Value enabledUniqueIDsValue() const;
};

}  // namespace hvx::accounts
