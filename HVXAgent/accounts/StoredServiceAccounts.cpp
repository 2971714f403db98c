/*
 * Turns a service's loosely typed preference values into a typed record, and its ID lists back
 * into values for logging. The two keys are read independently, so a bad value under one does not
 * affect the other. A wrong kind costs only the value or element concerned and leaves a warning,
 * while an absent key is passed over silently.
 */
#include "HVXAgent/accounts/StoredServiceAccounts.h"

#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"

namespace hvx::accounts {

StoredServiceAccounts StoredServiceAccounts::fromDomainValues(const hvx::ValueDictionary& values,
                                                              std::string_view domain) {
  StoredServiceAccounts stored;
  if (const hvx::Value* accounts = values.find(kHVXServiceDefaultsAccounts)) {
    if (const hvx::ValueDictionary* entries = accounts->dictionaryValue()) {
      // Set before the entries are checked, so an empty dictionary, or one with only unsound
      // entries, gives true with an empty accounts list. Callers can thus tell it from a missing
      // key.
      stored.hasAccounts = true;
      for (const auto& [uniqueID, accountInfo] : *entries) {
        if (const hvx::ValueDictionary* info = accountInfo.dictionaryValue()) {
          stored.accounts.emplace_back(uniqueID, *info);
        } else {
          QLWarn("Skipping stored account %@ of domain %@: its account info is a %s, not a dictionary", uniqueID,
                 domain, hvx::Value::kindName(accountInfo.kind()));
        }
      }
    } else {
      QLWarn("Ignoring the accounts of domain %@: they are a %s, not a dictionary", domain,
             hvx::Value::kindName(accounts->kind()));
    }
  }
  if (const hvx::Value* enabled = values.find(kHVXServiceDefaultsEnabledAccounts)) {
    if (const hvx::Value::Array* items = enabled->arrayValue()) {
      for (const hvx::Value& item : *items) {
        if (const std::string* uniqueID = item.stringValue()) {
          // IDs are kept as found: duplicates stay, and an ID with no entry in accounts is not
          // dropped.
          stored.enabledUniqueIDs.push_back(*uniqueID);
        } else {
          QLWarn("Skipping an enabled account of domain %@: a %s, not a unique ID", domain,
                 hvx::Value::kindName(item.kind()));
        }
      }
    } else {
      QLWarn("Ignoring the enabled accounts of domain %@: they are a %s, not a list", domain,
             hvx::Value::kindName(enabled->kind()));
    }
  }
  return stored;
}

hvx::Value StoredServiceAccounts::uniqueIDsValue() const {
  hvx::Value::Array ids;
  for (const auto& entry : accounts) ids.emplace_back(entry.first);
  return hvx::Value(std::move(ids));
}

hvx::Value StoredServiceAccounts::enabledUniqueIDsValue() const {
  hvx::Value::Array ids;
  for (const std::string& uniqueID : enabledUniqueIDs) ids.emplace_back(uniqueID);
  return hvx::Value(std::move(ids));
}

}  // namespace hvx::accounts
