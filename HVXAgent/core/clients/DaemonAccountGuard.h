#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class HVXDAccount;
class QLLocalObject;

namespace hvx::core {

class HVXDaemonClientRegistry;

// The account `uniqueID` names, when the client owning `localObject` is registered and entitled
// to the account's service under `entitlement`; else null (logs "No account found for ID: %@"
// when there is no such account). The request handlers reach it through
// DaemonRequestFrame::accountWithIdentifierLocalObjectRequiredEntitlement. Main queue.
std::shared_ptr<HVXDAccount> accountWithIdentifierLocalObjectRequiredEntitlement(
    const std::weak_ptr<HVXDaemonClientRegistry>& clients, const std::optional<std::string>& uniqueID,
    const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement);

}  // namespace hvx::core
