#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hvx::tunneldelivery {

// Readers that take an OTR session token apart at every "-". A reader that fails logs its
// warning ("<reader>: invalid OTR token <token>") and answers its fallback. Pure apart from the
// log line; any thread.

// Component 0 when the token has more than 2 components; none otherwise.
std::optional<std::string> HVXOTRTopicFromToken(std::string_view token);
// Component 1's integer value when the token has more than 2 components; 200 otherwise.
int32_t HVXOTRPriorityFromToken(std::string_view token);
// Component 2's integer value when the token has more than 2 components; 3 (no valid class)
// otherwise.
int32_t HVXOTRDataProtectionClassFromToken(std::string_view token);
// Components 3, 4, ... joined by "_" when the token has more than 3 components; empty otherwise.
std::string HVXOTRConnectionIDFromToken(std::string_view token);

// The key store's reader of component 0: as HVXOTRTopicFromToken, with the warning
// "OTRStore: invalid OTR token <token>".
std::optional<std::string> HVXOTRStoreTopicFromToken(std::string_view token);

// The integer value of a token component: its leading decimal digits after optional spaces and
// an optional sign, saturated at the signed 32-bit limits; 0 when no digit follows.
int32_t HVXOTRTokenComponentValue(std::string_view component);

}  // namespace hvx::tunneldelivery
