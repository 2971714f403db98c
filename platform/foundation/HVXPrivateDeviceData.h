#pragma once

#include <cstdint>
#include <string_view>

// Keys of a device's private device data (the dictionary under HVXDevicePropertyPrivateDeviceData
// and the register request's "private-device-data"). Every value is a string. Values:
// docs/formats.md.
inline constexpr std::string_view HVXPrivateDeviceDataVersion = "version";                         // decimal
inline constexpr std::string_view HVXPrivateDeviceDataSupportsVexloPay = "supports-vexlo-pay";     // "1" / "0"
inline constexpr std::string_view HVXPrivateDeviceDataSupportsHandoff = "supports-handoff";        // "1" / "0"
inline constexpr std::string_view HVXPrivateDeviceDataSupportsTethering = "supports-tethering";    // "1" / "0"
inline constexpr std::string_view HVXPrivateDeviceDataSupportsSMSRelay = "supports-sms-relay";     // "1" / "0"
inline constexpr std::string_view HVXPrivateDeviceDataSupportsMMSRelay = "supports-mms-relay";     // "1" / "0"
inline constexpr std::string_view HVXPrivateDeviceDataSupportsPhoneCalls = "supports-phone-calls"; // "1" / "0"
inline constexpr std::string_view HVXPrivateDeviceDataProductBuildVersion = "product-build-version";
inline constexpr std::string_view HVXPrivateDeviceDataProductName = "product-name";
inline constexpr std::string_view HVXPrivateDeviceDataProductVersion = "product-version";
inline constexpr std::string_view HVXPrivateDeviceDataUniqueID = "unique-id";
inline constexpr std::string_view HVXPrivateDeviceDataRegistrationDate = "registration-date";  // decimal seconds
inline constexpr std::string_view HVXPrivateDeviceDataColor = "device-color";
inline constexpr std::string_view HVXPrivateDeviceDataEnclosureColor = "enclosure-color";

// The version of the private device data's layout, sent under HVXPrivateDeviceDataVersion.
constexpr int64_t HVXPrivateDeviceDataVersionNumber() { return 1; }
