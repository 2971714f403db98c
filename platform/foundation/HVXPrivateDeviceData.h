#pragma once

#include <string_view>

// Keys of a device's private device data (the dictionary under HVXDevicePropertyPrivateDeviceData).
// Values: docs/formats.md.
inline constexpr std::string_view HVXPrivateDeviceDataUniqueID = "unique-id";            // string
inline constexpr std::string_view HVXPrivateDeviceDataRegistrationDate = "registration-date";  // number, seconds
