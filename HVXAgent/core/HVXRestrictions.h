#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/HVXRestrictionsService.h"
#include "HVXAgent/core/api/HVXRestrictions.h"
#include "platform/notifications/NotificationObserverToken.h"

class HVXDAccountController;
class PXDeviceSupport;
class QLManagedPreferences;

namespace hvx::core {

// Turns the products that the device does not support, or that its owner or management
// profile blocks, into disabled services, and disables and re-enables the accounts of those
// services. It recomputes the flags on each managed-preferences change and each device
// capability or restriction change, always on the main queue. One instance lives as long as
// the daemon.
//
// An account it disables is marked (wasDisabledAutomatically) and only marked accounts are
// re-enabled when the restriction is lifted; the mark is cleared when it re-enables the account,
// and the registry clears it when the user disables the account, so an account the user turned
// off stays off.
//
// Main queue: creation, every entry point, every update.
class HVXRestrictions final : public ::HVXRestrictions, public std::enable_shared_from_this<HVXRestrictions> {
 public:
  // The restricted services' identifiers, in update order.
  static constexpr std::string_view kPelluxServiceIdentifier = "com.vexlo.qvt";
  static constexpr std::string_view kCallingServiceIdentifier = "com.vexlo.private.kq";
  static constexpr std::string_view kQalmoServiceIdentifier = "com.vexlo.torvik";

  // What the object reads. Each source is asked when it is needed, never at creation alone.
  struct Inputs {
    // The device's supported and blocked queries; a null answer leaves the flags as they are.
    std::function<std::shared_ptr<PXDeviceSupport>()> deviceSupport;
    // The sender of the managed-preferences notification observed; null observes any sender.
    std::shared_ptr<QLManagedPreferences> managedPreferences;
    // The account registry; a null answer counts as "accounts not loaded yet". It must not
    // create the registry (the daemon's set-up creates this object long before it).
    std::function<std::shared_ptr<HVXDAccountController>()> accountRegistry;
  };

  // The daemon's inputs: the shared device support and management profile, and the account
  // registry once it has been made. Main queue.
  static Inputs defaultInputs();

  // Observes the change notifications, then runs the first update without posting the changed
  // notification; later updates post it. Never null. Main queue.
  static std::shared_ptr<HVXRestrictions> create(Inputs inputs);

  ~HVXRestrictions() override;
  HVXRestrictions(const HVXRestrictions&) = delete;
  HVXRestrictions& operator=(const HVXRestrictions&) = delete;

  bool disableService(const std::shared_ptr<::HVXDService>& service) override;
  bool disableAccount(const std::shared_ptr<HVXDAccount>& account) override;
  void updateAccountActivation() override;
  bool active() const override { return _active; }
  bool shouldPostNotifications() const override { return _shouldPostNotifications; }
  void setShouldPostNotifications(bool shouldPost) override { _shouldPostNotifications = shouldPost; }

  // A change notification arrived: logs it and updates. Main queue.
  void _managedPrefsNotification();
  // Recomputes the flags, posts the changed notification when one changed (and posting is on),
  // then applies them to the accounts. Main queue.
  void _updateParentalSettings();

 private:
  explicit HVXRestrictions(Inputs inputs);

  void observeChanges();
  HVXRestrictionsService& _serviceWithName(const std::string& name);
  // Stores the flag; true when it changed.
  bool setServiceDisabled(std::string_view name, bool supported, bool blocked);

  Inputs inputs_;
  std::map<std::string, HVXRestrictionsService> _parentalControls;
  bool _active = false;
  bool _shouldPostNotifications = false;
  std::vector<platform::NotificationObserverToken> observers_;
};

}  // namespace hvx::core
