#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/value/Data.h"

// The user's switch for phone-number registration: one generic-password item of the credential
// store whose data is a keyed archive of one integer, the registration-control state (1: the
// user switched phone-number registration off; any other value: not switched off). Whatever
// lets the user switch it writes the item; the identification center only reads it. Names and
// the archive: docs/formats.md, "Registration control".

inline constexpr std::string_view HVXRegistrationControlKeychainServiceName = "com.vexlo.hvx.registration-control";
inline constexpr std::string_view HVXRegistrationControlKeychainAccountName = "RegistrationControl";
inline constexpr std::string_view HVXRegistrationControlKeychainAccessGroup = "com.vexlo.registration-control";

// The state that means "switched off".
inline constexpr int64_t kHVXRegistrationControlStateDisabled = 1;

// The item's account for one control (the identification center reads control 0):
// HVXRegistrationControlKeychainAccountName, "-" and the number.
std::string HVXRegistrationControlKeychainAccountForIndex(int64_t index);

namespace hvx {

// The archive: a binary property list whose top value is a dictionary of exactly two entries,
// "version" (the integer 1) and "root" (a signed integer, the state). Pure, any thread.
Data encodeRegistrationControlArchive(int64_t state);

// The state the archive holds; none for anything else (another coding, a top value that is not
// such a dictionary, a missing, extra or wrong-kind entry, another version, an integer above
// 2^63-1, a truncated or damaged list). Pure, any thread.
std::optional<int64_t> decodeRegistrationControlArchive(std::span<const uint8_t> bytes);

}  // namespace hvx
