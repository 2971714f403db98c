/*
 * Renders account info for the log with the values under a fixed list of names truncated, by
 * giving Value::description a callback that replaces those values and leaves the others to it.
 */
#include "HVXAgent/accounts/AccountInfoLogForm.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/log/TruncatedValueDescription.h"

namespace hvx::accounts {
namespace {

// Keep the size equal to the number of names. A size too large would leave empty names at the end,
// and those would match an empty key; one too small does not compile.
constexpr std::array<std::string_view, 8> kTruncatedNames = {
    kHVXServiceDefaultsLoginAsKey,       kHVXServiceDefaultsSelfHandleKey,       kHVXServiceDefaultsAuthorizationIDKey,
    kHVXServiceDefaultsAliasKey,         kHVXServiceDefaultsVettedAliasesKey,    kHVXServiceDefaultsProfileBaseNumberKey,
    kHVXServiceDefaultsDisplayNameKey,   "AuthToken",
};


void appendTruncated(const hvx::Value& value, std::string& out, int) {
  out += hvx::truncatedLoggingDescription(value);
}

}  // namespace

std::string accountInfoLogDescription(const hvx::Value& value) {
  return value.description([](std::string_view key, const hvx::Value& inner) -> std::optional<std::string> {
    if (std::find(kTruncatedNames.begin(), kTruncatedNames.end(), key) == kTruncatedNames.end()) return std::nullopt;
    std::string out;
    appendTruncated(inner, out, 0);
    return out;
  });
}

}  // namespace hvx::accounts
