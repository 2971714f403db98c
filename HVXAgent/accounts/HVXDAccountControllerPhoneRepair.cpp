// The phone-number repair timer (PhoneRepairScheduler) and the pass over the phone-number
// accounts it runs.
#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/PhoneRepairNames.h"
#include "HVXAgent/accounts/PhoneRepairScheduler.h"
#include "HVXAgent/accounts/RepairPreconditions.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXRegistrationStatus.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/DispatchAfter.h"

namespace hvx::accounts {
namespace {

// Phone-number repair: an account that failed with one of these errors is repaired even when the
// user disabled it.
bool isRepairableFailure(int64_t status, int64_t error) {
  // The error counts only while the status is failed; a code left on an account in another state
  // doesn't make it repairable.
  if (status != HVXRegistrationStatusFailed) return false;
  // Both ends of the range belong to it: 5 and 11 pass, 4 and 12 don't, and 30 passes by itself.
  return (error >= 5 && error <= 11) || error == 30;
}

}  // namespace

double HVXDAccountController::_phoneNumberRepairInterval() { return PhoneRepairScheduler::interval(); }

double HVXDAccountController::_phoneNumberRepairMaxInterval() { return PhoneRepairScheduler::maxInterval(); }

double HVXDAccountController::_phoneNumberRepairIntervalForCount(int64_t count) {
  return PhoneRepairScheduler::intervalForCount(count);
}

bool HVXDAccountController::_shouldNotSetupPhoneNumberRepairTimer() const {
  platform::assertMainQueue();
  return PhoneRepairScheduler::shouldNotSetUp();
}

// Despite the name, the value is the date of the last repair as the scheduler reads it from
// preferences, not a length of time. Empty means there is none to report.
std::optional<double> HVXDAccountController::_lastRepairIntervalFromPrefs() const {
  platform::assertMainQueue();
  return PhoneRepairScheduler::lastRepairDateFromPrefs();
}

std::optional<int64_t> HVXDAccountController::_totalRepairCountFromPrefs() const {
  platform::assertMainQueue();
  return PhoneRepairScheduler::totalRepairCountFromPrefs();
}

void HVXDAccountController::setupPhoneNumberRepairTimer() { phoneRepair_->setUp(); }

void HVXDAccountController::_phoneNumberRepairTimerHit(const platform::Timer*) {
  platform::assertMainQueue();
  phoneRepair_->timerHit();
}

// Goes to the scheduler's static state, so it needs no running timer. A successful phone-number
// registration calls it before its own repair pass.
void HVXDAccountController::_resetPhoneNumberRepairCounter() {
  platform::assertMainQueue();
  PhoneRepairScheduler::resetCounter();
}

void HVXDAccountController::_bagReloaded() { phoneRepair_->bagReloaded(); }

// The accounts are set up first, so the timer is arranged after the new restrictions have been
// applied to them.
void HVXDAccountController::_serviceRestrictionsChanged() {
  _setupPhoneNumberAccounts();
  setupPhoneNumberRepairTimer();
}

void HVXDAccountController::systemDidWake() {
  platform::assertMainQueue();
  phoneRepair_->systemDidWake();
}

std::optional<double> HVXDAccountController::phoneRepairFireDate() const {
  platform::assertMainQueue();
  return phoneRepair_->fireDate();
}

// Returns true when at least one account was queued for repair. The repairs run after the return,
// so the result says nothing about their success.
bool HVXDAccountController::_repairPhoneNumberAccounts() {
  platform::assertMainQueue();
  QLLog(kPhoneRepairLog, "Repairing phone number accounts");
  // The caller can't tell this false from a pass that found every account good.
  if (!deviceSupportsPhoneRepair() || _shouldBypassRepairLogic()) return false;

  // Read once, so all services in the pass are judged by the same setting.
  const bool localSetupEnabled = isLocalSetupEnabled();
  bool repaired = false;
  std::weak_ptr<HVXDAccountController> weak = weak_from_this();
  for (const std::shared_ptr<HVXDService>& service : allServices()) {
    if (!service || !takesPartInPhoneRepair(*service, localSetupEnabled)) continue;
    for (const std::shared_ptr<HVXDAccount>& account : accountsOnService(service)) {
      // Ad hoc accounts are left out because enabling works on the primary, which takes them
      // along; a direct request for one would be refused.
      if (account->accountType() != kHVXAccountTypePhoneNumber || account->isAdHocAccount()) continue;
      const bool registered = account->isRegistered();
      const bool enabled = isEnabledAccount(account->uniqueID());
      const bool shouldAutoRegister = service->shouldAutoRegisterAllHandles();
      const bool userDisabled = account->isUserDisabled();
      // The Vexlo ID account on the same service. If there is none, it counts as not registered.
      std::shared_ptr<HVXDAccount> companion = accountOnServiceWithType(service, kHVXAccountTypeVexloID);
      const bool companionRegistered = companion && companion->isRegistered();
      const int64_t error = account->registrationError();
      const bool shouldRepairFailed = isRepairableFailure(account->registrationStatus(), error);

      // Enabled and registered is good. Failing that, the account is good only if the user
      // disabled it and nothing overrules that choice: automatic registration, a registered
      // companion or a repairable failure. With neither of the first two, a user-disabled account
      // that failed with error 7 is repaired, while one that failed with error 4 is left alone. An
      // account the user didn't disable is repaired whenever it isn't both enabled and registered.
      const bool good = (enabled && registered) ||
                        (userDisabled && !shouldAutoRegister && !companionRegistered && !shouldRepairFailed);
      QLLog(kPhoneRepairLog,
            good ? "GOOD   %@ (shouldAutoRegister: %@) (companionAccountRegistered: %@) (isUserDisabled: %@) "
                   "(registrationError: %d  -  shouldRepairFailedAccount: %@) (registered: %@) (enabled: %@)"
                 : "REPAIR %@ (shouldAutoRegister: %@) (companionAccountRegistered: %@) (isUserDisabled: %@) "
                   "(registrationError: %d  -  shouldRepairFailedAccount: %@) (registered: %@) (enabled: %@)",
            account->smallDescription(), shouldAutoRegister, companionRegistered, userDisabled, error,
            shouldRepairFailed, registered, enabled);
      if (good) continue;
      repaired = true;
      // Deferred, so the pass never changes the accounts it walks.
      ql_dispatch_after(
          [weak, uniqueID = account->uniqueID()] {
            auto strong = weak.lock();
            if (!strong) return;
            // This clears the user-disabled mark and enables the ad hoc accounts too, so a repair
            // can undo the user's choice.
            strong->enableAccountWithUniqueID(uniqueID);
            // Looked up again by id, because the account may have left the registry between the
            // pass and this block.
            if (std::shared_ptr<HVXDAccount> target = strong->accountWithUniqueID(uniqueID)) target->registerAccount();
          },
          0);
    }
  }
  return repaired;
}

}  // namespace hvx::accounts
