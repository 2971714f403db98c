/*
 * Passes registration, system and push events on to the parts that act on them, adding the account
 * each event concerns. The account's registration fields hold its listener, and the listener
 * refers back only weakly, so an event that arrives after the account is gone is dropped.
 * Controller events go to the controller callbacks, push events to the handles part, and system
 * events to the activation or later part.
 */
#include "HVXAgent/lifecycle/AccountRegistrationListener.h"

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "platform/runtime/Queue.h"

namespace hvx::lifecycle {

// Returns the account's listener, making it on first use. When one exists it comes back unchanged
// and `parts` is ignored, so the parts given on the first call stay in force.
std::shared_ptr<AccountRegistrationListener> AccountRegistrationListener::forAccount(
    const std::shared_ptr<::HVXDAccount>& account, const RegistrationParts& parts) {
  platform::assertMainQueue();
  if (!account) return nullptr;
  hvx::accounts::AccountRegistrationFields& fields = account->registrationFields();
  // The cast gives null for an empty slot and for an object of another type; in both cases a new
  // listener takes the slot.
  if (auto existing = std::dynamic_pointer_cast<AccountRegistrationListener>(fields.listeners)) return existing;
  auto listener = std::make_shared<AccountRegistrationListener>(account, parts);
  // This makes the account an owner of the listener. A strong reference in the other direction
  // would keep both alive for good.
  fields.listeners = listener;
  return listener;
}

void AccountRegistrationListener::registrationControllerRegistrationWillStart(
    HVXVexloRegistrationController&, const std::shared_ptr<HVXVexloRegistration>& record) {
  // Locking gives a strong reference that lasts through the call, so the account cannot vanish
  // while the callback runs. The other events follow the same pattern.
  if (const Account account = account_.lock()) {
    parts_.controllerCallbacks->registrationControllerRegistrationWillStart(account, record);
  }
}

void AccountRegistrationListener::registrationControllerRegistrationUpdated(
    HVXVexloRegistrationController&, const std::shared_ptr<HVXVexloRegistration>& record) {
  if (const Account account = account_.lock()) {
    parts_.controllerCallbacks->registrationControllerRegistrationUpdated(account, record);
  }
}

void AccountRegistrationListener::registrationControllerDeregistrationWillStart(
    HVXVexloRegistrationController&, const std::shared_ptr<HVXVexloRegistration>& record) {
  if (const Account account = account_.lock()) {
    parts_.controllerCallbacks->registrationControllerDeregistrationWillStart(account, record);
  }
}

void AccountRegistrationListener::registrationControllerRegistrationSucceeded(
    HVXVexloRegistrationController&, const std::shared_ptr<HVXVexloRegistration>& record) {
  if (const Account account = account_.lock()) {
    parts_.controllerCallbacks->registrationControllerRegistrationSucceeded(account, record);
  }
}

void AccountRegistrationListener::registrationControllerRegistrationFailedErrorInfo(
    HVXVexloRegistrationController&, const std::shared_ptr<HVXVexloRegistration>& record, int64_t error,
    const hvx::Value& info) {
  if (const Account account = account_.lock()) {
    // A null value becomes an absent one, so the callback has a single way to see that there is no
    // info. The explicit optional gives both branches of the conditional a common type.
    parts_.controllerCallbacks->registrationControllerRegistrationFailedErrorInfo(
        account, record, error, info.isNull() ? std::nullopt : std::optional<hvx::Value>(info));
  }
}

void AccountRegistrationListener::registrationControllerNeedsNewRegistration(HVXVexloRegistrationController&) {
  // This event names no record, so the callback receives the account alone.
  if (const Account account = account_.lock()) parts_.controllerCallbacks->registrationControllerNeedsNewRegistration(account);
}

void AccountRegistrationListener::systemDidFinishMigration() {
  if (const Account account = account_.lock()) parts_.activation->systemDidFinishMigration(account);
}

void AccountRegistrationListener::systemDidLeaveFirstDataProtectionLock() {
  // Goes to the later part, unlike the other three system events, which go to activation.
  if (const Account account = account_.lock()) parts_.later->systemDidLeaveFirstDataProtectionLock(account);
}

void AccountRegistrationListener::systemDidStartBackup() {
  if (const Account account = account_.lock()) parts_.activation->systemDidStartBackup(account);
}

void AccountRegistrationListener::systemRestoreStateDidChange() {
  if (const Account account = account_.lock()) parts_.activation->systemRestoreStateDidChange(account);
}

void AccountRegistrationListener::handlerPushTokenChanged(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                                          const std::optional<hvx::Data>& pushToken) {
  // An absent token is passed on as it is; the handles part has to deal with that case.
  if (const Account account = account_.lock()) parts_.handles->handlerPushTokenChanged(account, pushToken);
}

void AccountRegistrationListener::handlerReloadBag(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                                   const std::optional<std::string>& service) {
  if (const Account account = account_.lock()) parts_.handles->handlerReloadBag(account, service);
}

}  // namespace hvx::lifecycle
