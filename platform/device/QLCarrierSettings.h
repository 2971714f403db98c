#pragma once

#include <string_view>

// The carrier's settings are the preference domain "com.vexlo.carrier" (prefs/com.vexlo.carrier.plist),
// read with the QLGetDomain... functions (e.g. "AllowQalmo", "RegistrationOptInRequired").
inline constexpr std::string_view kQLCarrierSettingsDomain = "com.vexlo.carrier";

// Drops what this process holds of the carrier settings, so the next read sees the file as it
// is now (after a carrier change). Logs a warning when the domain cannot be read; the next read
// then answers its defaults. Any thread.
void QLResetCachedCarrierSettings();
