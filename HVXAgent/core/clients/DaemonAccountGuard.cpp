/*
 * Resolves an account ID to its account only for a caller that may use the account's service. The
 * account is looked up first because the service identifier for the entitlement test comes from
 * it. Each failure returns null, so the caller cannot tell an unknown account from a refused one.
 */
#include "HVXAgent/core/clients/DaemonAccountGuard.h"

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

namespace hvx::core {
namespace {

constexpr hvx::LogHandle kDaemonAccountGuardLog = OSLogHandleForHVXCategory("Daemon");

}  // namespace

std::shared_ptr<HVXDAccount> accountWithIdentifierLocalObjectRequiredEntitlement(
    const std::weak_ptr<HVXDaemonClientRegistry>& clients, const std::optional<std::string>& uniqueID,
    const std::shared_ptr<QLLocalObject>& localObject, std::string_view entitlement) {
  std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
  // A missing account controller or an absent ID takes the same path as an unknown ID.
  std::shared_ptr<HVXDAccount> account = accounts && uniqueID ? accounts->accountWithUniqueID(*uniqueID) : nullptr;
  if (!account) {
    QLLog(kDaemonAccountGuardLog, "No account found for ID: %@", uniqueID.value_or("(null)"));
    return nullptr;
  }
  std::shared_ptr<HVXDaemonClientRegistry> registry = clients.lock();
  std::shared_ptr<HVXDService> service = account->service();
  // Without both the registry and the service the entitlement cannot be tested, so the account is
  // withheld.
  if (!registry || !service ||
      !registry->validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
          localObject, entitlement, service->identifier())) {
    return nullptr;
  }
  return account;
}

}  // namespace hvx::core
