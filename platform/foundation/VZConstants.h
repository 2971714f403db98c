#pragma once

#include <string_view>

// Constants of the messaging foundation. Values: docs/formats.md.

// The login of a legacy account dictionary. Legacy import copies such a dictionary into an
// account info, so this is the same key as kHVXServiceDefaultsLoginAsKey.
inline constexpr std::string_view kVZServiceDefaultsLoginAsKey = "LoginAs";

// Bundle identifiers of the messaging application.
inline constexpr std::string_view kVZTextAppBundleIdentifier = "com.vexlo.MobileQalmo";
inline constexpr std::string_view kVZAppBundleIdentifier = "com.vexlo.MobileQalmo";
