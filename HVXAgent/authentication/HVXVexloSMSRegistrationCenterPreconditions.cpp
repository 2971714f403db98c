// The identification center's four preconditions and the carrier opt-in alert.
#include <string>
#include <vector>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/QLCarrierSettings.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/foundation/HVXRegistrationControl.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/keychain/KeychainStatus.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/HVXDebugging.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/strings/QLLocalizedString.h"
#include "platform/usernotifications/QLUserNotification.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"

namespace hvx::authentication {

namespace {

constexpr const char* kTable = "HVXLocalizable";

std::string localized(const char* key, const char* comment) {
  return QLLocalizedStringFromTableInBundle(key, kTable, comment);
}

// A null registration and one without a service type both give false, so the optional is tested
// before it is dereferenced. presentOptInAlert relies on this when its list is empty.
bool isCalling(const std::shared_ptr<HVXVexloRegistration>& registration) {
  return registration && registration->serviceType() &&
         HVXIsPelluxRegistrationServiceType(*registration->serviceType());
}

}  // namespace

// Despite the name, true means the caller may carry on and false means it must stop;
// carrierSettingsChanged returns early on false.
bool HVXVexloSMSRegistrationCenter::_failIfRegistrationIsNotSupported() {
  // With the telephony daemon down the device is not asked at all. The answer is assumed to be
  // yes, so an outage is not mistaken for a device that lacks support.
  if (telvaneDead_) {
    QLLog(kAuthenticationLog, "Telephony daemon is down, assuming registration is supported for now");
    return true;
  }
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  if (!device || !device->supportsSMSIdentification()) {
    QLLog(kAuthenticationLog, "Registration is not supported on this device");
    return false;
  }
  return true;
}

// Reads airplane mode and then the SIM state afresh on each call, and serves as the first gate of
// _checkRegistrationStatus. A missing network manager does not block; only one that reports
// airplane mode does.
bool HVXVexloSMSRegistrationCenter::_deviceCanRegisterPresently() {
  std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  if (network && network->isAirplaneModeEnabled()) {
    QLLog(kAuthenticationLog, "Airplane mode is enabled, we shouldn't even bother trying");
    return false;
  }
  // The debug switch can only turn a good SIM state into a bad one; it cannot make an invalid SIM
  // pass.
  if (::HVXVexloRegistrationController::validSIMStateForRegistration() && !HVXDebuggingShouldFakeBadSIM()) return true;
  QLLog(kAuthenticationLog, "SIM is not ready to proceed with registration");
  return false;
}

// Yields the stored integer, 0 when the device has no registration control or the keychain has no
// such item, or an empty state when the value could not be found out. Callers must test the state
// before reading it.
RegistrationControlRead HVXVexloSMSRegistrationCenter::readRegistrationControl() {
  QLLog(kAuthenticationLog, "Registration Control Checking On the state of Phone Number registration disablement");
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  if (!device || !device->supportsRegistrationControl()) return {0};
  std::vector<uint8_t> data;
  int32_t status = 0;
  const bool found = QLGetKeychainData(&data, std::string(HVXRegistrationControlKeychainServiceName),
                                       HVXRegistrationControlKeychainAccountForIndex(0),
                                       std::string(HVXRegistrationControlKeychainAccessGroup), &status);
  RegistrationControlRead read;
  // The status code matters only when nothing was found. An item that was found but does not
  // decode leaves the state empty and does not fall back to the 0 of a missing item.
  if (found) {
    read.state = hvx::decodeRegistrationControlArchive(data);
    if (!read.state) QLWarn(kAuthenticationLog, "Registration Control item is not an archive of one integer");
  } else if (status == platform::statusCode(platform::KeychainStatus::itemNotFound)) {
    QLLog(kAuthenticationLog, "Registration Control item was not present in the keychain");
    read.state = 0;
  } else if (status == platform::statusCode(platform::KeychainStatus::storeUpgrading)) {
    QLLog(kAuthenticationLog, "Registration Control can't be loaded because the keychain is upgrading.");
  } else {
    QLLog(kAuthenticationLog, "Registration Control can't be loaded because of a keychain error %d.", status);
  }
  if (read.state) {
    QLLog(kAuthenticationLog, "Registration Control The current state is %ld", *read.state);
  } else {
    QLLog(kAuthenticationLog, "Registration Control The current state is unknown");
  }
  return read;
}

bool HVXVexloSMSRegistrationCenter::userHasDisabledSMSRegistration() {
  const RegistrationControlRead read = readRegistrationControl();
  // Unknown counts as switched off: no caller may take it for the user's consent.
  return !read.state || *read.state == kHVXRegistrationControlStateDisabled;
}

bool HVXVexloSMSRegistrationCenter::carrierSupportsShortCode() {
  // The cached answer has three values: negative for not yet read, 0 for no and 1 for yes. Only a
  // negative value causes a read, so init, carrierSettingsChanged and _telvaneAlive set it back to
  // -1 to make the next call look again.
  if (carrierShortcodeSupported_ < 0) {
    const bool optInRequired = QLGetDomainBoolForKey(kQLCarrierSettingsDomain, "RegistrationOptInRequired");
    // The preference is the inverse of the answer: a required opt-in stores 0, so this method
    // returns false and optInAlertNeeded returns true.
    carrierShortcodeSupported_ = optInRequired ? 0 : 1;
    QLLog(kAuthenticationLog, "Opt-in required: %@", std::string(optInRequired ? "YES" : "NO"));
  }
  return carrierShortcodeSupported_ > 0;
}

bool HVXVexloSMSRegistrationCenter::optInAlertNeeded() {
  return !carrierSupportsShortCode() || HVXDebuggingShouldFakeSMSCharge();
}

void HVXVexloSMSRegistrationCenter::presentOptInAlert() {
  if (isSMSWarningUp_) {
    QLLog(kAuthenticationLog, "Phone Number Validation Request Notification request is up");
    return;
  }
  // Raised before the alert is built, so that a second call stops at the test above instead of
  // putting up another alert. Nothing in this method lowers it again.
  isSMSWarningUp_ = true;
  QLLog(kAuthenticationLog, "Should notify about Phone Number Validation requests for this carrier");
  const Registration first = registrations_.empty() ? nullptr : registrations_.front();
  const Registration last = registrations_.empty() ? nullptr : registrations_.back();
  // A single registration is both front and back, so the pointer test makes this false and the
  // text names one service. An empty list gives two null pointers, and the last branch then
  // supplies the text.
  const bool both = first && last && first != last && first->serviceType() != last->serviceType();
  std::string title;
  std::string message;
  if (both) {
    title = localized("Pellux and Qalmo", "SMS Registration alert title: Pellux and Qalmo");
    message = localized("Your carrier may charge for SMS messages used to activate Pellux and Qalmo.",
                        "SMS Registration alert body: Your carrier may charge for SMS messages used to activate Pellux "
                        "and Qalmo.");
  } else if (isCalling(first)) {
    title = localized("Pellux", "SMS Registration alert title: Pellux");
    message = localized("Your carrier may charge for SMS messages used to activate Pellux.",
                        "SMS Registration alert body: Your carrier may charge for SMS messages used to activate Pellux.");
  } else {
    title = localized("Qalmo", "SMS Registration alert title: Qalmo");
    message = localized("Your carrier may charge for SMS messages used to activate Qalmo.",
                        "SMS Registration alert body: Your carrier may charge for SMS messages used to activate Qalmo.");
  }
  std::shared_ptr<QLUserNotification> alert =
      QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
          "Registration", title, message, localized("OK", "OK Button Title"),
          localized("Cancel", "Cancel Button Title"), std::nullopt);
  // The listener is handed over as a weak pointer, and shared_from_this requires that a shared_ptr
  // already owns the center.
  if (std::shared_ptr<QLUserNotificationCenter> alerts = QLUserNotificationCenter::sharedInstance()) {
    alerts->addUserNotificationListener(alert, std::weak_ptr<QLUserNotificationListener>(shared_from_this()));
  }
}

}  // namespace hvx::authentication
