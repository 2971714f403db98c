/*
 * Compares two snapshots of the device's facts and lists the notification names their differences
 * call for. Flags that share a notification sit in a table, where one differing flag is enough to
 * add the name once; the other facts are compared singly. One change can yield several names, and
 * a fact that is not compared here, such as the device name, yields none.
 */
#include "platform/device/DeviceFactChanges.h"


#include "platform/foundation/HVXNotificationNames.h"

namespace platform {
namespace {

// These three flags also appear in kCapabilityFlags, so a change to one of them gives both the
// registration name and the general capability name.
constexpr DeviceFlag kRegistrationFlags[] = {
    DeviceFlag::registrationSupported,
    DeviceFlag::supportsSMSIdentification,
    DeviceFlag::supportsVexloIDIdentification,
};

constexpr DeviceFlag kCapabilityFlags[] = {
    DeviceFlag::registrationSupported, DeviceFlag::supportsSMSIdentification,
    DeviceFlag::supportsVexloIDIdentification, DeviceFlag::supportsSMS, DeviceFlag::supportsMMS,
    DeviceFlag::supportsVexloPay, DeviceFlag::supportsHandoff, DeviceFlag::supportsTethering,
    DeviceFlag::supportsRegistrationControl, DeviceFlag::isTelephonyDevice, DeviceFlag::isC2KEquipment,
    DeviceFlag::isInMultiUserMode, DeviceFlag::wantsForcedCelluarQueries, DeviceFlag::pelluxSupported,
    DeviceFlag::callingSupported, DeviceFlag::qalmoSupported, DeviceFlag::halvixSupported,
};

constexpr DeviceFlag kRestrictionFlags[] = {
    DeviceFlag::pelluxBlocked,
    DeviceFlag::callingBlocked,
    DeviceFlag::qalmoBlocked,
};

// N is deduced from the table passed in, so a table can grow without a separate count to keep in
// step.
template <size_t N>
bool anyDiffers(const DeviceFacts& before, const DeviceFacts& after, const DeviceFlag (&flags)[N]) {
  for (DeviceFlag flag : flags) {
    if (before.flag(flag) != after.flag(flag)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> deviceFactChangeNotifications(const DeviceFacts& before, const DeviceFacts& after) {
  std::vector<std::string_view> names;
  if (anyDiffers(before, after, kRegistrationFlags)) names.push_back(PelluxDeviceRegistrationCapabilityChangedNotification);
  if (anyDiffers(before, after, kCapabilityFlags)) names.push_back(PelluxDeviceCapabilityChangedNotification);
  if (anyDiffers(before, after, kRestrictionFlags)) names.push_back(PelluxDeviceRestictionsChangedNotification);

  const bool simChanged = before.flag(DeviceFlag::SIMInserted) != after.flag(DeviceFlag::SIMInserted);
  if (simChanged) {
    // The later snapshot gives the direction: false before and true after means inserted.
    names.push_back(after.flag(DeviceFlag::SIMInserted) ? PelluxDeviceSIMInsertedNotification
                                                        : PelluxDeviceSIMRemovedNotification);
  }
  // The texts are optionals, so a number that appears or disappears counts as a change too. A SIM
  // inserted together with a new number gives the SIM name, this one and the PXCT one below; a SIM
  // inserted alone gives just the first two.
  if (simChanged || before.text(DeviceText::telephoneNumber) != after.text(DeviceText::telephoneNumber)) {
    names.push_back(PelluxDeviceRegistrationStateChangedNotification);
  }
  // The telephony registration state is the can-register mark with the phone number.
  if (before.flag(DeviceFlag::registrationStateCanRegister) != after.flag(DeviceFlag::registrationStateCanRegister) ||
      before.text(DeviceText::telephoneNumber) != after.text(DeviceText::telephoneNumber)) {
    names.push_back(PXCTRegistrationStatusChangedNotification);
  }
  if (before.text(DeviceText::radioTechnology) != after.text(DeviceText::radioTechnology)) {
    names.push_back(PelluxDeviceTechnologyChangedNotification);
  }
  if (before.flag(DeviceFlag::isAirplaneModeEnabled) != after.flag(DeviceFlag::isAirplaneModeEnabled)) {
    names.push_back(QLMobileNetworkManagerAirplaneModeChangedNotification);
  }
  return names;
}

}  // namespace platform
