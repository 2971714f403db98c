#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a message's payload is protected: 0 the OTR session of an OTR token, 1 this device's
// message-protection identity to the peer's public one, 2 not at all. The names travel on the
// wire under "E" (type 2 is never named there: no "E" means 2). Pure; any thread.
inline constexpr int64_t HVXEncryptionTypeOTR = 0;
inline constexpr int64_t HVXEncryptionTypePublicPrivate = 1;
inline constexpr int64_t HVXEncryptionTypeNone = 2;
// What an unknown name reads as; no scheme has it.
inline constexpr int64_t HVXEncryptionTypeUnknown = -1;

// "otr", "pair", "none"; "unknown" for any other number.
std::string HVXEncryptionTypeStringFromEncryptionType(int64_t type);

// The type a name gives, ignoring ASCII case; no name (an absent "E") is type 2; any other name
// is HVXEncryptionTypeUnknown.
int64_t HVXEncryptionTypeFromEncryptionTypeString(const std::optional<std::string_view>& name);
