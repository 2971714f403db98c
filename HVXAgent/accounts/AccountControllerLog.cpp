/*
 * Builds log text for account and device values in which the values under listed key names are
 * shortened. The value's own description walks the structure and asks a redactor about its keys;
 * the redactor supplies truncated text for a listed name and declines the rest.
 */
#include "HVXAgent/accounts/AccountControllerLog.h"

#include <string_view>

#include "platform/log/TruncatedLoggingString.h"
#include "platform/log/TruncatedValueDescription.h"

namespace hvx::accounts {
namespace {

constexpr std::string_view kTruncatedNames[] = {
    // account info
    "LoginAs", "SelfHandle", "AuthorizationID", "Alias", "VettedAliases", "BaseNumber", "AuthToken",
    // device dictionaries
    "push-token", "uri", "linked-user-uris", "client-data", "encryption-key", "encryption-class-a-key",
    "encryption-class-c-key"};


// The match is exact and case-sensitive, so a key spelled differently from its entry in the table
// prints in full.
bool isTruncatedName(std::string_view name) {
  for (std::string_view truncated : kTruncatedNames) {
    if (truncated == name) return true;
  }
  return false;
}

void appendTruncated(std::string& out, const hvx::Value& value, int) {
  out += hvx::truncatedLoggingDescription(value);
}

}  // namespace

std::string redactedDescription(const hvx::Value& value) {
  static const hvx::Value::Redactor redactor = [](std::string_view key,
                                                  const hvx::Value& item) -> std::optional<std::string> {
    // No result means the key is not special, and its value prints in the usual form.
    if (!isTruncatedName(key)) return std::nullopt;
    std::string out;
    appendTruncated(out, item, 0);
    return out;
  };
  return value.description(redactor);
}

}  // namespace hvx::accounts
