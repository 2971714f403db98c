#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;

namespace hvx::accounts {

// The accounts the registry creates by itself, each under a fresh GUID. Kept apart from the
// account record's header, whose class shares the interface's name inside this namespace.

// A new primary account with the login, service, type and configuration; null (with the
// record's warning) when the record refuses them. Main queue.
std::shared_ptr<::HVXDAccount> newPrimaryAccount(const std::optional<std::string>& loginID,
                                                 const std::shared_ptr<HVXDService>& service, int64_t accountType,
                                                 const std::optional<ValueDictionary>& accountConfig);

// The same under a unique ID the caller chose.
std::shared_ptr<::HVXDAccount> newPrimaryAccountWithUniqueID(const std::optional<std::string>& loginID,
                                                             const std::shared_ptr<HVXDService>& service,
                                                             const std::string& uniqueID, int64_t accountType,
                                                             const std::optional<ValueDictionary>& accountConfig);

// A new ad hoc account on `service` hanging off the registry's account `primaryUniqueID`; null
// when the record refuses it (an unknown primary among others). Main queue.
std::shared_ptr<::HVXDAccount> newAdHocAccount(const std::optional<std::string>& loginID,
                                               const std::shared_ptr<HVXDService>& service, int64_t accountType,
                                               const std::optional<ValueDictionary>& accountConfig,
                                               const std::string& primaryUniqueID);

}  // namespace hvx::accounts
