#pragma once

#include <functional>
#include <memory>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/value/ValueDictionary.h"

class HVXDService;

namespace hvx::accounts {

// Restores an account from its stored account info, its service and its unique ID; null when
// the record refuses them (a missing unique ID or service, an unknown account type). The
// account record provides one of this shape; the registry takes it at creation. Main queue.
using AccountFactory = std::function<std::shared_ptr<::HVXDAccount>(
    const hvx::ValueDictionary& accountInfo, const std::shared_ptr<HVXDService>& service, const std::string& uniqueID)>;

}  // namespace hvx::accounts
