#include "HVXAgent/accounts/AccountControllerLog.h"

#include <string_view>

#include "platform/log/TruncatedLoggingString.h"

namespace hvx::accounts {
namespace {

constexpr std::string_view kTruncatedNames[] = {
    // account info
    "LoginAs", "SelfHandle", "AuthorizationID", "Alias", "VettedAliases", "BaseNumber", "AuthToken",
    // device dictionaries
    "push-token", "uri", "linked-user-uris", "client-data", "encryption-key", "encryption-class-a-key",
    "encryption-class-c-key"};

constexpr int kMaxDepth = 40;

bool isTruncatedName(std::string_view name) {
  for (std::string_view truncated : kTruncatedNames) {
    if (truncated == name) return true;
  }
  return false;
}

void appendTruncated(std::string& out, const hvx::Value& value, int depth) {
  if (depth > kMaxDepth) {
    out += "...";
  } else if (const std::string* text = value.stringValue()) {
    out += QLTruncatedLoggingStringForString(*text);
  } else if (const hvx::Data* bytes = value.dataValue()) {
    out += hvx::truncatedLoggingStringForBytes(*bytes);
  } else if (const hvx::Value::Array* items = value.arrayValue()) {
    out += '[';
    for (size_t i = 0; i < items->size(); ++i) {
      if (i) out += ", ";
      appendTruncated(out, (*items)[i], depth + 1);
    }
    out += ']';
  } else if (const hvx::ValueDictionary* entries = value.dictionaryValue()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : *entries) {
      if (!first) out += ", ";
      first = false;
      out += '"';
      out += key;
      out += "\": ";
      appendTruncated(out, item, depth + 1);
    }
    out += '}';
  } else {
    out += value.description();
  }
}

}  // namespace

std::string redactedDescription(const hvx::Value& value) {
  static const hvx::Value::Redactor redactor = [](std::string_view key,
                                                  const hvx::Value& item) -> std::optional<std::string> {
    if (!isTruncatedName(key)) return std::nullopt;
    std::string out;
    appendTruncated(out, item, 0);
    return out;
  };
  return value.description(redactor);
}

}  // namespace hvx::accounts
