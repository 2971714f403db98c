#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Names of the daemon's credential-store items. None of the service names is among the
// obsolete services the account check deletes ("Qalmo", "com.vexlo.private.ferrix.maps",
// "Pellux", "Pellux_temporary", "Qalmo_temporary", "HVX_temporary"). Values: docs/formats.md.

// The registration blob: version 0 lived under its own service and account; versions 1 and up
// live under service "com.vexlo.pellux", account "registrationV<version>".
inline constexpr std::string_view HVXKeychainServiceNameV0 = "com.vexlo.registration.v0";
inline constexpr std::string_view HVXKeychainAccountNameV0 = "registration";
inline constexpr std::string_view HVXKeychainAccessGroup = "vexlo";
inline constexpr uint32_t HVXKeychainBlobCurrentVersion = 1;

// The service of the message-protection identity items and the other registration key items.
inline constexpr std::string_view HVXKeychainServiceName = "com.vexlo.hvx.identity";

// The service under which account tokens and passwords are kept per profile and user name.
inline constexpr std::string_view HVXServiceKey = "com.vexlo.hvx.auth";

// The account name of a registration key item: the name alone without an identifier (none or
// empty), else the identifier, "-" and the name. Pure, any thread.
std::string HVXRegistrationKeychainItemNameForIdentifierAndName(std::optional<std::string_view> identifier,
                                                                std::string_view name);
