/*
 * Registers a lambda that owns the moved-in account factory and builds the account controller from
 * it when the instance registry needs one.
 */
#include "HVXAgent/accounts/InstallAccountControllerFactory.h"

#include <memory>
#include <utility>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "platform/instances/Instances.h"

namespace hvx::accounts {

void installAccountControllerFactory(AccountFactory accountFactory) {
  Instances::setFactory<::HVXDAccountController>([accountFactory = std::move(accountFactory)] {
    return std::static_pointer_cast<::HVXDAccountController>(HVXDAccountController::create(accountFactory));
  });
}

}  // namespace hvx::accounts
