#include "HVXAgent/regcontroller/center/RegisterRequestElements.h"

#include <array>
#include <cstdio>

#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/foundation/HVXProtocolVersion.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::regcontroller {

namespace {

// Temporary services that never register as sub-services.
constexpr std::array<std::string_view, 4> kExcludedSubServices = {
    "com.vexlo.private.ferrix.telephonyutilitiestemporary",
    "com.vexlo.private.ferrix.mediahvxtest",
    "com.vexlo.private.ferrix.callhistorysynctemporary",
    "com.vexlo.private.ferrix.musictemporary",
};

constexpr std::array<std::string_view, 11> kMessagingFlags = {
    HVXRegistrationPropertySupportsInlineAttachments,  HVXRegistrationPropertySupportsKeepReceipts,
    HVXRegistrationPropertySupportsLocationSharing,    HVXRegistrationPropertySupportsMediaV2,
    HVXRegistrationPropertySupportsStickersV1,         HVXRegistrationPropertySupportsChatAppsV1,
    HVXRegistrationPropertySupportsBubbleEditingV1,    HVXRegistrationPropertySupportsAcknowledgementsV1,
    HVXRegistrationPropertySupportsInvisibleInkV1,     HVXRegistrationPropertySupportsFullScreenMomentsV1,
    HVXRegistrationPropertySupportsImpactEffectsV1,
};

hvx::Value flagText(bool on) { return hvx::Value(on ? "1" : "0"); }

}  // namespace

hvx::ValueDictionary DeviceCapabilitiesFromParameters(std::string_view capabilityType, int64_t protocolVersion,
                                                      uint64_t flags) {
  return hvx::ValueDictionary{{"type", hvx::Value(capabilityType)},
                              {"version", hvx::Value(protocolVersion)},
                              {"flags", hvx::Value(flags)}};
}

int64_t RegisterProtocolVersionForServiceType(std::string_view serviceType) {
  if (HVXIsPelluxRegistrationServiceType(serviceType) || HVXIsCallingRegistrationServiceType(serviceType)) {
    return HVXInvitationProtocolVersionNumber();
  }
  if (HVXIsQalmoRegistrationServiceType(serviceType)) return HVXQalmoProtocolVersionNumber();
  return HVXFerrixProtocolVersionNumber();
}

std::optional<hvx::ValueDictionary> RegisterClientData(std::string_view serviceType, const ClientDataInputs& inputs) {
  const bool messaging = HVXIsQalmoRegistrationServiceType(serviceType);
  if (!inputs.publicData && !messaging) return std::nullopt;
  hvx::ValueDictionary data;
  if (inputs.publicData) {
    data.set(std::string(HVXIdentityClientInfoNameString()), hvx::Value(hvx::Data(*inputs.publicData)));
    data.set(std::string(HVXRegistrationPropertyPublicMessageIdentityVersion), hvx::Value(HVXIdentityVersionNumber()));
    data.set(std::string(HVXRegistrationPropertyShowPeerErrors), hvx::Value(true));
    if (inputs.isC2KEquipment) data.set(std::string(HVXRegistrationPropertyIsC2KEquipment), hvx::Value(true));
  }
  if (messaging) {
    for (std::string_view flag : kMessagingFlags) data.set(std::string(flag), hvx::Value(true));
    data.set(std::string(HVXRegistrationPropertyOptionallyReceiveTypingIndicator),
             hvx::Value(int64_t{inputs.deviceType == 1 ? 0 : 1}));
  }
  return data;
}

hvx::ValueDictionary RegisterPrivateDeviceData(const PXDeviceSupport& device,
                                               const std::optional<std::string>& deviceIdentifier, double now) {
  hvx::ValueDictionary data;
  auto put = [&data](std::string_view key, hvx::Value value) { data.set(std::string(key), std::move(value)); };
  auto putText = [&put](std::string_view key, const std::optional<std::string>& text) {
    if (text && !text->empty()) put(key, hvx::Value(*text));
  };
  put(HVXPrivateDeviceDataVersion, hvx::Value(std::to_string(HVXPrivateDeviceDataVersionNumber())));
  put(HVXPrivateDeviceDataSupportsVexloPay, flagText(device.supportsVexloPay()));
  put(HVXPrivateDeviceDataSupportsHandoff, flagText(device.supportsHandoff()));
  put(HVXPrivateDeviceDataSupportsTethering, flagText(device.supportsTethering()));
  put(HVXPrivateDeviceDataSupportsSMSRelay, flagText(device.supportsSMS()));
  put(HVXPrivateDeviceDataSupportsMMSRelay, flagText(device.supportsMMS()));
  put(HVXPrivateDeviceDataSupportsPhoneCalls, flagText(device.isTelephonyDevice()));
  putText(HVXPrivateDeviceDataProductBuildVersion, device.productBuildVersion());
  putText(HVXPrivateDeviceDataProductName, device.productName());
  putText(HVXPrivateDeviceDataProductVersion, device.productVersion());
  putText(HVXPrivateDeviceDataUniqueID, deviceIdentifier);
  char date[64];
  std::snprintf(date, sizeof date, "%.6f", now);
  put(HVXPrivateDeviceDataRegistrationDate, hvx::Value(std::string(date)));
  putText(HVXPrivateDeviceDataColor, device.deviceColor());
  putText(HVXPrivateDeviceDataEnclosureColor, device.enclosureColor());
  return data;
}

hvx::Value::Array RegisterSubServices(const std::optional<std::vector<std::string>>& adHocServiceNames) {
  hvx::Value::Array kept;
  if (!adHocServiceNames) return kept;
  for (const std::string& name : *adHocServiceNames) {
    bool excluded = false;
    for (std::string_view temporary : kExcludedSubServices) excluded = excluded || hvx::asciiEqualIgnoringCase(name, temporary);
    if (!excluded) kept.emplace_back(name);
  }
  return kept;
}

}  // namespace hvx::regcontroller
