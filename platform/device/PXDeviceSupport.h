#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/device/DeviceFacts.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/managedprefs/QLManagedPreferences.h"

// The device's capabilities and product restrictions, from conf/device.plist (see
// docs/formats.md) with built-in defaults for a Linux host without SIM or telephony. A product
// is blocked when the facts block it or the management profile (QLManagedPreferences) forbids it.
//
// Every read answers the facts in use at the moment of the call; it cannot fail and runs on
// any thread. A reload re-reads the file and posts the Pellux...Notification names (and the
// mobile network's) for what changed, on the reloading thread.
class PXDeviceSupport {
 public:
  // The process's instance (through hvx::Instances), over DeviceFactsStore::shared() and
  // QLManagedPreferences::sharedInstance(). Any thread.
  static std::shared_ptr<PXDeviceSupport> sharedInstance();

  // Without a profile only the facts block a product.
  explicit PXDeviceSupport(std::shared_ptr<platform::DeviceFactsStore> store,
                           std::shared_ptr<QLManagedPreferences> managed = nullptr);

  // Registration and identification.
  bool registrationSupported() const { return flag(platform::DeviceFlag::registrationSupported); }
  bool supportsSMSIdentification() const { return flag(platform::DeviceFlag::supportsSMSIdentification); }
  bool supportsVexloIDIdentification() const { return flag(platform::DeviceFlag::supportsVexloIDIdentification); }
  bool supportsRegistrationControl() const { return flag(platform::DeviceFlag::supportsRegistrationControl); }

  // Device features.
  bool supportsSMS() const { return flag(platform::DeviceFlag::supportsSMS); }
  bool supportsMMS() const { return flag(platform::DeviceFlag::supportsMMS); }
  bool supportsVexloPay() const { return flag(platform::DeviceFlag::supportsVexloPay); }
  bool supportsHandoff() const { return flag(platform::DeviceFlag::supportsHandoff); }
  bool supportsTethering() const { return flag(platform::DeviceFlag::supportsTethering); }
  bool isTelephonyDevice() const { return flag(platform::DeviceFlag::isTelephonyDevice); }
  bool isC2KEquipment() const { return flag(platform::DeviceFlag::isC2KEquipment); }
  bool SIMInserted() const { return flag(platform::DeviceFlag::SIMInserted); }
  bool isInMultiUserMode() const { return flag(platform::DeviceFlag::isInMultiUserMode); }
  bool isInternalInstall() const { return flag(platform::DeviceFlag::isInternalInstall); }
  bool wantsForcedCelluarQueries() const { return flag(platform::DeviceFlag::wantsForcedCelluarQueries); }

  // Products: supported, and blocked by a restriction.
  bool pelluxSupported() const { return flag(platform::DeviceFlag::pelluxSupported); }
  bool pelluxBlocked() const { return blocked(platform::DeviceFlag::pelluxBlocked, platform::ManagedRestriction::pellux); }
  bool callingSupported() const { return flag(platform::DeviceFlag::callingSupported); }
  bool callingBlocked() const {
    return blocked(platform::DeviceFlag::callingBlocked, platform::ManagedRestriction::calling);
  }
  bool qalmoSupported() const { return flag(platform::DeviceFlag::qalmoSupported); }
  bool qalmoBlocked() const { return blocked(platform::DeviceFlag::qalmoBlocked, platform::ManagedRestriction::qalmo); }
  bool halvixSupported() const { return flag(platform::DeviceFlag::halvixSupported); }

  // Names and versions (never empty) and the optional texts.
  std::string deviceName() const { return required(platform::DeviceText::deviceName); }
  std::string model() const { return required(platform::DeviceText::model); }
  std::string productName() const { return required(platform::DeviceText::productName); }
  std::string productVersion() const { return required(platform::DeviceText::productVersion); }
  std::string productBuildVersion() const { return required(platform::DeviceText::productBuildVersion); }
  std::optional<std::string> telephoneNumber() const { return text(platform::DeviceText::telephoneNumber); }
  std::optional<std::string> deviceColor() const { return text(platform::DeviceText::deviceColor); }
  std::optional<std::string> enclosureColor() const { return text(platform::DeviceText::enclosureColor); }
  // The radio access technology in use ("LTE", ...); none without a cellular radio.
  std::optional<std::string> radioTechnology() const { return text(platform::DeviceText::radioTechnology); }

  // 2 for a phone; this host's built-in value is 3.
  int64_t deviceType() const;

  // The device for log lines: "<productName> <productVersion> (<productBuildVersion>) <model>".
  // It never holds the telephone number.
  std::string deviceInformationString() const;

  // Re-reads the facts and posts the change notifications (DeviceFactsStore::reload). The
  // carrier capability publisher calls it after dropping the cached carrier settings, and the
  // identification center when the telephony service comes back. Any thread (main in the daemon).
  platform::DeviceFactsStore::ReloadResult _updateCapabilities();
  platform::DeviceFactsStore::ReloadResult _telvaneAlive() { return _updateCapabilities(); }

  // There is no telephony service on this host, so there is nothing to subscribe to: changes
  // reach observers through reloads. Kept so start-up reads as it does on a phone. Main queue.
  void registerForTelephonyNotifications();

 private:
  bool flag(platform::DeviceFlag which) const { return store_->snapshot()->flag(which); }
  std::optional<std::string> text(platform::DeviceText which) const { return store_->snapshot()->text(which); }
  std::string required(platform::DeviceText which) const { return text(which).value_or(std::string()); }
  bool blocked(platform::DeviceFlag fact, platform::ManagedRestriction restriction) const {
    return flag(fact) || (managed_ && managed_->isRestricted(restriction));
  }

  std::shared_ptr<platform::DeviceFactsStore> store_;
  std::shared_ptr<QLManagedPreferences> managed_;
};
