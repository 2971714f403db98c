#include "HVXAgent/lifecycle/AccountRegistrationListener.h"

#include "HVXAgent/accounts/api/HVXDAccount.h"

namespace hvx::lifecycle {

void AccountRegistrationListener::handlerPushTokenChanged(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                                          const std::optional<hvx::Data>& pushToken) {
  if (const Account account = account_.lock()) parts_.handles->handlerPushTokenChanged(account, pushToken);
}

void AccountRegistrationListener::handlerReloadBag(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                                   const std::optional<std::string>& service) {
  if (const Account account = account_.lock()) parts_.handles->handlerReloadBag(account, service);
}

}  // namespace hvx::lifecycle
