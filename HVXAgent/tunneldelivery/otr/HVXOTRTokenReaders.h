#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hvx::tunneldelivery {

// Readers of an OTR session token's parts as HVXOTRSessionTokenSplit takes it apart (a shared
// token from its start, a topic's token from its end). A reader that fails logs its warning
// ("<reader>: invalid OTR token <token>") and answers its fallback. Pure apart from the log line;
// any thread.

// The topic ("hvxotr" for a shared token); none for a token of fewer than 3 parts.
std::optional<std::string> HVXOTRTopicFromToken(std::string_view token);
// The priority part's integer value; 200 for a token of fewer than 3 parts.
int32_t HVXOTRPriorityFromToken(std::string_view token);
// The class (a topic's token: its resource flag) part's integer value; 3 (no valid class) for a
// token of fewer than 3 parts.
int32_t HVXOTRDataProtectionClassFromToken(std::string_view token);
// A named shared token's connection ID; empty (with the warning) for any other token.
std::string HVXOTRConnectionIDFromToken(std::string_view token);

// The key store's reader of component 0: as HVXOTRTopicFromToken, with the warning
// "OTRStore: invalid OTR token <token>".
std::optional<std::string> HVXOTRStoreTopicFromToken(std::string_view token);

// The integer value of a token component: its leading decimal digits after optional spaces and
// an optional sign, saturated at the signed 32-bit limits; 0 when no digit follows.
int32_t HVXOTRTokenComponentValue(std::string_view component);

}  // namespace hvx::tunneldelivery
