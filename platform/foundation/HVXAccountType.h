#pragma once

#include <cstdint>
#include <string_view>

#include "platform/strings/AsciiCase.h"

// The account types of the account records and the foundation's small tests on them. Values:
// docs/formats.md. Pure; any thread.

inline constexpr int64_t kHVXAccountTypePhoneNumber = 0;
inline constexpr int64_t kHVXAccountTypeVexloID = 1;
inline constexpr int64_t kHVXAccountTypeLocal = 2;

// True for the three account types: phone number (0), Vexlo ID (1) and Local (2).
inline bool HVXIsValidAccountType(int64_t accountType) {
  return accountType == kHVXAccountTypePhoneNumber || accountType == kHVXAccountTypeVexloID ||
         accountType == kHVXAccountTypeLocal;
}

// The type's name in account descriptions: "PhoneNumber", "VexloID", "Local", and "Unknown" for
// any other value.
inline std::string_view HVXStringFromAccountType(int64_t accountType) {
  switch (accountType) {
    case kHVXAccountTypePhoneNumber: return "PhoneNumber";
    case kHVXAccountTypeVexloID: return "VexloID";
    case kHVXAccountTypeLocal: return "Local";
    default: return "Unknown";
  }
}

namespace hvx {

// True when the text is an account-directory identifier rather than a handle: "D:" (either case)
// followed by one or more ASCII digits and nothing else. A bare run of digits is not taken for
// one, since a national phone number looks the same.
inline bool _appearsToBeKSID(std::string_view text) {
  if (text.size() < 3 || !asciiHasPrefixIgnoringCase(text, "D:")) return false;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace hvx
