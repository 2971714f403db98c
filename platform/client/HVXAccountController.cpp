/*
 * Answers account questions from the one service it holds. A null service yields no controller, so
 * the methods use service_ unchecked, and a lookup walks the full list up to the first matching
 * ID.
 */
#include "platform/client/HVXAccountController.h"

std::unique_ptr<HVXAccountController> HVXAccountController::initWithService(std::shared_ptr<HVXService> service) {
  if (!service) return nullptr;
  return std::unique_ptr<HVXAccountController>(new HVXAccountController(std::move(service)));
}

std::optional<hvx::client::HVXServiceAccount> HVXAccountController::accountWithUniqueID(
    const std::string& uniqueID) const {
  for (hvx::client::HVXServiceAccount& account : service_->allAccounts()) {
    if (account.uniqueID == uniqueID) return std::move(account);
  }
  return std::nullopt;
}
