#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/ValueDictionary.h"

namespace platform {

// Yes/no facts of the device and its mobile network. Each one's key in conf/device.plist is
// its name as written here.
enum class DeviceFlag {
  registrationSupported,
  supportsSMSIdentification,
  supportsVexloIDIdentification,
  supportsSMS,
  supportsMMS,
  supportsVexloPay,
  supportsHandoff,
  supportsTethering,
  supportsRegistrationControl,
  isTelephonyDevice,
  isC2KEquipment,
  SIMInserted,
  isInMultiUserMode,
  isInternalInstall,
  wantsForcedCelluarQueries,
  pelluxSupported,
  pelluxBlocked,
  callingSupported,
  callingBlocked,
  qalmoSupported,
  qalmoBlocked,
  halvixSupported,
  // The mobile network (QLMobileNetworkManager).
  requiresSIMInserted,
  inValidSIMState,
  isSIMLocked,
  showSIMUnlock,
  isAirplaneModeEnabled,
  isWiFiUsable,
  // The Wi-Fi radio is switched on (a switched-off Wi-Fi is never usable).
  isWiFiEnabled,
  // The telephony registration state (PXEntitlementSupport::registrationState).
  registrationStateCanRegister,
  // Entitlements and network policy (PXEntitlementSupport, PXNetworkSupport).
  pelluxNonWiFiEntitled,
  allowAnyNetwork,
};

// Text facts; the optional ones (telephone number, colours) may be absent.
enum class DeviceText {
  deviceName,
  model,
  productName,
  productVersion,
  productBuildVersion,
  telephoneNumber,
  deviceColor,
  enclosureColor,
  // The radio access technology in use (e.g. "LTE"); a change is posted as
  // PelluxDeviceTechnologyChangedNotification.
  radioTechnology,
};

// One snapshot of the device's facts: the built-in defaults (a Linux host without SIM or
// telephony) with the entries of conf/device.plist laid over them. Immutable once made; copies
// are cheap enough to hand out by value.
class DeviceFacts {
 public:
  // The built-in defaults: registration through accounts only, no SMS, no SIM, every product
  // supported and none blocked; the device name is the host name.
  static DeviceFacts builtIn();

  // The built-in defaults with `file`'s entries laid over them. An entry of the wrong kind (a
  // string where a flag belongs, ...) is left out and named in `problems`, so it keeps its
  // default; keys that name no fact are ignored. Any thread.
  static DeviceFacts fromFile(const hvx::ValueDictionary& file, std::vector<std::string>* problems = nullptr);

  bool flag(DeviceFlag which) const { return flags_[static_cast<size_t>(which)]; }
  const std::optional<std::string>& text(DeviceText which) const { return texts_[static_cast<size_t>(which)]; }
  // 2 marks a phone; this host defaults to 3 (a computer).
  int64_t deviceType() const { return deviceType_; }
  // The quality of the Wi-Fi and the cellular link as the network reports it: 0 unusable, 2
  // good (docs/formats.md). Built in: Wi-Fi 2, cellular 0. NetworkChangeNotifier gives them out.
  int64_t wiFiLinkQuality() const { return wiFiLinkQuality_; }
  int64_t cellularLinkQuality() const { return cellularLinkQuality_; }
  // The numbers that reach the emergency services here (QLStringIsEmergencyPhoneNumber): digits
  // only. Built in: docs/formats.md, "Device facts".
  const std::vector<std::string>& emergencyNumbers() const { return emergencyNumbers_; }

  // The file keys.
  static std::string_view keyOf(DeviceFlag which);
  static std::string_view keyOf(DeviceText which);
  static constexpr std::string_view kDeviceTypeKey = "deviceType";
  static constexpr std::string_view kWiFiLinkQualityKey = "wiFiLinkQuality";
  static constexpr std::string_view kCellularLinkQualityKey = "cellularLinkQuality";
  static constexpr std::string_view kEmergencyNumbersKey = "emergencyNumbers";

  static constexpr size_t kFlagCount = static_cast<size_t>(DeviceFlag::allowAnyNetwork) + 1;
  static constexpr size_t kTextCount = static_cast<size_t>(DeviceText::radioTechnology) + 1;

  friend bool operator==(const DeviceFacts&, const DeviceFacts&) = default;

 private:
  DeviceFacts() = default;

  bool flags_[kFlagCount] = {};
  std::optional<std::string> texts_[kTextCount];
  int64_t deviceType_ = 0;
  int64_t wiFiLinkQuality_ = 0;
  int64_t cellularLinkQuality_ = 0;
  std::vector<std::string> emergencyNumbers_;
};

}  // namespace platform
