/*
 * Turns the device's support and block settings into a disabled flag per service, and switches
 * accounts off or back on to match. Change notifications arrive on the main queue and lead to
 * _updateParentalSettings, which refreshes the flags, announces a change and then walks the
 * accounts. An account disabled here carries a mark, so that lifting the restriction re-enables it
 * without touching accounts disabled in another way. Instances come from create(), which
 * subscribes and runs the first update.
 */
#include "HVXAgent/core/HVXRestrictions.h"

#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXNotificationNames.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/managedprefs/QLManagedPreferences.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Queue.h"

namespace hvx::core {
namespace {

constexpr hvx::LogHandle kRestrictionLog = OSLogHandleForHVXCategory("Registration");

std::string yesNoText(bool value) { return value ? "YES" : "NO"; }

}  // namespace

HVXRestrictions::Inputs HVXRestrictions::defaultInputs() {
  Inputs inputs;
  inputs.deviceSupport = &PXDeviceSupport::sharedInstance;
  inputs.managedPreferences = QLManagedPreferences::sharedInstance();
  // Looked up on each update rather than once, so an account controller that appears later is
  // still found; until then updateAccountActivation just waits.
  inputs.accountRegistry = [] { return hvx::Instances::existingInstance<HVXDAccountController>(); };
  return inputs;
}

std::shared_ptr<HVXRestrictions> HVXRestrictions::create(Inputs inputs) {
  std::shared_ptr<HVXRestrictions> restrictions(new HVXRestrictions(std::move(inputs)));
  // Must follow construction, because weak_from_this() is empty until a shared_ptr owns the
  // object. Subscribing before the first update means a change made in between still brings a
  // further update.
  restrictions->observeChanges();
  // The first update always counts as a change because it sets _active, so posting is off while it
  // runs and creating the object is not announced.
  restrictions->setShouldPostNotifications(false);
  restrictions->_updateParentalSettings();
  restrictions->setShouldPostNotifications(true);
  return restrictions;
}

HVXRestrictions::HVXRestrictions(Inputs inputs) : inputs_(std::move(inputs)) {}

HVXRestrictions::~HVXRestrictions() {
  // The tokens are this object's registrations with the process-wide center, which would otherwise
  // keep them after it is gone.
  for (platform::NotificationObserverToken token : observers_) {
    platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
}

void HVXRestrictions::observeChanges() {
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<HVXRestrictions> weak = weak_from_this();
  // Device changes may be posted from any thread; the accounts belong to the main queue, so
  // every update runs there.
  auto observe = [&](std::string_view name, platform::NotificationObject sender) {
    // The center gets a weak reference, so being subscribed does not keep this object alive.
    observers_.push_back(center.addObserver<HVXRestrictions>(
        weak, std::string(name), std::move(sender), platform::Queue::main(),
        [](HVXRestrictions& restrictions, const platform::Notification&) { restrictions._managedPrefsNotification(); }));
  };
  observe(QLManagedPreferencesChangedNotification, platform::NotificationObject::of(inputs_.managedPreferences));
  for (std::string_view name : {PelluxDeviceRegistrationCapabilityChangedNotification,
                                PelluxDeviceCapabilityChangedNotification, PelluxDeviceRestictionsChangedNotification}) {
    observe(name, {});
  }
}

void HVXRestrictions::_managedPrefsNotification() {
  QLLog("HVXRestrictions -  Manged prefs changed");
  _updateParentalSettings();
}

// Adds an entry on first use, so even asking about an unknown service through disableService
// leaves one in the table, and later updates log it.
HVXRestrictionsService& HVXRestrictions::_serviceWithName(const std::string& name) {
  auto found = _parentalControls.find(name);
  if (found == _parentalControls.end()) found = _parentalControls.emplace(name, HVXRestrictionsService(name)).first;
  return found->second;
}

// Returns whether the flag flipped, which lets the caller announce real changes only. Supported
// and not blocked gives false; supported but blocked, or not supported at all, gives true.
bool HVXRestrictions::setServiceDisabled(std::string_view name, bool supported, bool blocked) {
  const bool disabled = !supported || blocked;
  HVXRestrictionsService& service = _serviceWithName(std::string(name));
  if (service.disableService() == disabled) return false;
  service.setDisableService(disabled);
  return true;
}

void HVXRestrictions::_updateParentalSettings() {
  // Collected with |=, which does not short-circuit, so every service is updated even after an
  // earlier one has changed. With || the later flags could go stale.
  bool changed = false;
  if (!_active) {
    _active = true;
    changed = true;
  }
  if (std::shared_ptr<PXDeviceSupport> device = inputs_.deviceSupport ? inputs_.deviceSupport() : nullptr) {
    // Each test reads one product's pair; a product the device does not support is disabled
    // whatever blocks it.
    changed |= setServiceDisabled(kPelluxServiceIdentifier, device->pelluxSupported(), device->pelluxBlocked());
    changed |= setServiceDisabled(kCallingServiceIdentifier, device->callingSupported(), device->callingBlocked());
    changed |= setServiceDisabled(kQalmoServiceIdentifier, device->qalmoSupported(), device->qalmoBlocked());
  } else {
    QLWarn("HVXRestrictions - No device support object, keeping the service flags");
  }

  QLLog(kRestrictionLog, "HVXRestrictions - Active: %@", yesNoText(_active));
  for (const auto& [name, service] : _parentalControls) {
    QLLog(kRestrictionLog, "HVXRestrictions - %@ Disabled: %@", name, yesNoText(service.disableService()));
  }

  if (_shouldPostNotifications && changed) {
    platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(
        std::string(kHVXRestrictionsChangedNotification));
  }
  // Runs even when no flag changed, because the accounts may have loaded since the last update and
  // still need the current flags applied.
  updateAccountActivation();
}

// A missing service counts as disabled, even before the first update. Until _active is set, any
// other service counts as allowed.
bool HVXRestrictions::disableService(const std::shared_ptr<::HVXDService>& service) {
  if (!service) return true;
  if (!_active) return false;
  return _serviceWithName(service->identifier()).disableService();
}

// An account without a service comes out as disabled, through the null case of disableService.
bool HVXRestrictions::disableAccount(const std::shared_ptr<HVXDAccount>& account) {
  if (!account) return true;
  if (!_active) return false;
  return disableService(account->service());
}

// Brings accounts in line with the flags. If the accounts aren't loaded it does nothing and
// schedules no retry, so it depends on a later update to be called again.
void HVXRestrictions::updateAccountActivation() {
  std::shared_ptr<HVXDAccountController> registry = inputs_.accountRegistry ? inputs_.accountRegistry() : nullptr;
  if (!registry || !registry->accountsLoaded()) {
    QLLog("Waiting on account activate, the account controller isn't ready yet");
    return;
  }
  QLLog(" Updating account activation if needed");
  // A copy: disabling and enabling change the registry while we walk.
  const HVXDAccountController::AccountList accounts = registry->accounts();
  for (const std::shared_ptr<HVXDAccount>& account : accounts) {
    // Ad hoc accounts follow their primary account.
    if (!account || account->isAdHocAccount()) continue;
    const bool restricted = disableAccount(account);
    // Two cases lead to action: enabled but restricted, and disabled, unrestricted and marked. A
    // disabled account without the mark was not switched off here and is left alone.
    if (account->isEnabled() && restricted) {
      QLLog("HVXRestrictions - Disabling account: %@", account->smallDescription());
      registry->disableAccountWithUniqueID(account->uniqueID());
      // The mark is what allows the way back: when a blocked service is unblocked, the next update
      // finds this account disabled, unrestricted and marked, and enables it again.
      account->setWasDisabledAutomatically(true);
    } else if (!account->isEnabled() && !restricted && account->wasDisabledAutomatically()) {
      QLLog("HVXRestrictions - Re-activating a disabled account: %@", account->smallDescription());
      registry->enableAccountWithUniqueID(account->uniqueID());
      // The mark has done its job: an account the user disables later stays disabled.
      account->setWasDisabledAutomatically(false);
    }
  }
}

}  // namespace hvx::core
