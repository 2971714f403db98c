/*
 * Builds and wires the parts that together handle an account's registration. The parts reach each
 * other through one shared table of pointers, which the constructor fills with either its own
 * members or the replacements handed in. Listeners get the same table, so they work with the same
 * choice of parts.
 */
#include "HVXAgent/lifecycle/LifecycleRegistrationSide.h"

#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/lifecycle/AccountRegistrationListener.h"
#include "HVXAgent/lifecycle/AliasValidationStatus.h"
#include "HVXAgent/lifecycle/InertDependentCheckOperations.h"
#include "platform/runtime/Queue.h"

namespace hvx::lifecycle {

std::shared_ptr<LifecycleRegistrationSide> LifecycleRegistrationSide::create(
    std::unique_ptr<LaterRegistrationOperations> later, std::unique_ptr<DependentCheckOperations> dependents,
    std::unique_ptr<ActivationOperations> activation, std::unique_ptr<RegistrationRequestOperations> requests) {
  // Guarantees a non-null dependent check, which the constructor relies on: it has no built-in
  // member to fall back on.
  if (!dependents) dependents = std::make_unique<InertDependentCheckOperations>();
  return std::make_shared<LifecycleRegistrationSide>(PrivateTag{}, std::move(later), std::move(dependents),
                                                     std::move(activation), std::move(requests));
}

LifecycleRegistrationSide::LifecycleRegistrationSide(PrivateTag, std::unique_ptr<LaterRegistrationOperations> later,
                                                     std::unique_ptr<DependentCheckOperations> dependents,
                                                     std::unique_ptr<ActivationOperations> activation,
                                                     std::unique_ptr<RegistrationRequestOperations> requests)
    : laterReplacement_(std::move(later)),
      dependents_(std::move(dependents)),
      activationReplacement_(std::move(activation)),
      requestsReplacement_(std::move(requests)),
      status_(parts_),
      record_(parts_),
      handles_(parts_),
      activation_(parts_),
      requests_(parts_),
      aliasesAndIdentity_(parts_),
      controllerCallbacks_(parts_),
      authenticationCallbacks_(parts_),
      profilePushCallbacks_(parts_) {
  // The members above were built with a reference to parts_ while its pointers were not yet set,
  // so their constructors must not call through it. From here on they see each other.
  parts_.status = &status_;
  parts_.record = &record_;
  parts_.handles = &handles_;
  // A null replacement selects the built-in part; activation and requests follow the same rule.
  parts_.later = laterReplacement_ ? laterReplacement_.get() : &aliasesAndIdentity_;
  parts_.controllerCallbacks = &controllerCallbacks_;
  parts_.dependents = dependents_.get();
  parts_.activation = activationReplacement_ ? activationReplacement_.get() : &activation_;
  parts_.requests = requestsReplacement_ ? requestsReplacement_.get() : &requests_;
  parts_.authenticationCallbacks = &authenticationCallbacks_;
  parts_.profilePushCallbacks = &profilePushCallbacks_;
}

std::shared_ptr<AccountRegistrationListener> LifecycleRegistrationSide::listenerFor(const Account& account) {
  return AccountRegistrationListener::forAccount(account, parts_);
}

// A missing account yields 0; otherwise the status comes from the shared alias helper.
int64_t LifecycleRegistrationSide::validationStatusForAlias(const Account& account, const std::string& alias) {
  platform::assertMainQueue();
  return account ? _validationStatusForAlias(*account, alias) : 0;
}

}  // namespace hvx::lifecycle
