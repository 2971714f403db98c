#include "HVXAgent/accounts/AccountInfoLogForm.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/TruncatedLoggingString.h"

namespace hvx::accounts {
namespace {

constexpr std::array<std::string_view, 8> kTruncatedNames = {
    kHVXServiceDefaultsLoginAsKey,       kHVXServiceDefaultsSelfHandleKey,       kHVXServiceDefaultsAuthorizationIDKey,
    kHVXServiceDefaultsAliasKey,         kHVXServiceDefaultsVettedAliasesKey,    kHVXServiceDefaultsProfileBaseNumberKey,
    kHVXServiceDefaultsDisplayNameKey,   "AuthToken",
};

// Deeper nesting than a property list may hold prints as "..." so that a value built in code
// cannot exhaust the stack.
constexpr int kMaxDepth = 32;

void appendTruncated(const hvx::Value& value, std::string& out, int depth) {
  if (const std::string* text = value.stringValue()) {
    out += QLTruncatedLoggingStringForString(*text);
  } else if (const hvx::Data* bytes = value.dataValue()) {
    out += hvx::truncatedLoggingStringForBytes(*bytes);
  } else if (const hvx::Value::Array* items = value.arrayValue()) {
    if (depth >= kMaxDepth) {
      out += "[...]";
      return;
    }
    out += "[";
    for (size_t i = 0; i < items->size(); ++i) {
      if (i) out += ", ";
      appendTruncated((*items)[i], out, depth + 1);
    }
    out += "]";
  } else if (const hvx::ValueDictionary* entries = value.dictionaryValue()) {
    if (depth >= kMaxDepth) {
      out += "{...}";
      return;
    }
    out += "{";
    bool first = true;
    for (const auto& [key, inner] : *entries) {
      if (!first) out += ", ";
      first = false;
      out += hvx::Value(key).description();
      out += ": ";
      appendTruncated(inner, out, depth + 1);
    }
    out += "}";
  } else {
    out += value.description();
  }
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
