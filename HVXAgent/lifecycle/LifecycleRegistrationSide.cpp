#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"

#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/AccountRegistrationListener.h"
#include "HVXAgent/lifecycle/AliasValidationStatus.h"
#include "HVXAgent/lifecycle/InertLaterRegistrationOperations.h"
#include "platform/runtime/Queue.h"

namespace hvx::lifecycle {

std::shared_ptr<LifecycleRegistrationSide> LifecycleRegistrationSide::create(
    std::unique_ptr<LaterRegistrationOperations> later, std::unique_ptr<DependentCheckOperations> dependents) {
  if (!later) later = std::make_unique<InertLaterRegistrationOperations>();
  if (!dependents) dependents = std::make_unique<InertDependentCheckOperations>();
  return std::make_shared<LifecycleRegistrationSide>(PrivateTag{}, std::move(later), std::move(dependents));
}

LifecycleRegistrationSide::LifecycleRegistrationSide(PrivateTag, std::unique_ptr<LaterRegistrationOperations> later,
                                                     std::unique_ptr<DependentCheckOperations> dependents)
    : later_(std::move(later)), dependents_(std::move(dependents)), status_(parts_), record_(parts_), handles_(parts_) {
  parts_.status = &status_;
  parts_.record = &record_;
  parts_.handles = &handles_;
  parts_.later = later_.get();
  parts_.dependents = dependents_.get();
}

std::shared_ptr<AccountRegistrationListener> LifecycleRegistrationSide::listenerFor(const Account& account) {
  platform::assertMainQueue();
  if (!account) return nullptr;
  hvx::accounts::AccountRegistrationFields& fields = account->registrationFields();
  if (auto existing = std::dynamic_pointer_cast<AccountRegistrationListener>(fields.listeners)) return existing;
  auto listener = std::make_shared<AccountRegistrationListener>(account, parts_);
  fields.listeners = listener;
  return listener;
}

int64_t LifecycleRegistrationSide::validationStatusForAlias(const Account& account, const std::string& alias) {
  platform::assertMainQueue();
  return account ? _validationStatusForAlias(*account, alias) : 0;
}

}  // namespace hvx::lifecycle
