#include "HVXAgent/registration/api/RegistrationLogRedaction.h"

#include <array>
#include <string_view>

#include "platform/log/TruncatedLoggingString.h"
#include "platform/log/TruncatedValueDescription.h"

namespace hvx::registration {
namespace {

constexpr std::array<std::string_view, 17> kTruncatedKeys = {
    "push-token",   "main-id",          "profile-id", "self-handle",    "uris",
    "hvx-user-id",  "region-base-phone-number",       "hvx-registration-cert",
    "hvx-authentication-cert",          "auth-token", "bindings",       "cert",
    "auth-certs",   "sms-signatures",   "phone-number-registration",
    "phone-number-registration-main-id", "migrated-v0-dictionary",
};

bool isTruncatedKey(std::string_view key) {
  for (std::string_view candidate : kTruncatedKeys) {
    if (candidate == key) return true;
  }
  return false;
}

// `value` with every string and data value inside it in truncated form; containers keep their
// shape so that a reader of the log still sees how many entries there were. Nesting deeper
// than a property list may hold is cut short, so code-built values cannot exhaust the stack.
void appendTruncated(const hvx::Value& value, std::string& out, int) {
  out += hvx::truncatedLoggingDescription(value);
}

std::string truncatedForm(const hvx::Value& value) {
  std::string out;
  appendTruncated(value, out, 0);
  return out;
}

}  // namespace

std::string redactedValueForKey(std::string_view key, const hvx::Value& value) {
  if (isTruncatedKey(key)) return truncatedForm(value);
  return redactedDescription(value);
}

std::string redactedDescription(const hvx::Value& value) {
  return value.description([](std::string_view key, const hvx::Value& inner) -> std::optional<std::string> {
    if (isTruncatedKey(key)) return truncatedForm(inner);
    return std::nullopt;
  });
}

}  // namespace hvx::registration
