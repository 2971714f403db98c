#include "HVXAgent/core/query/QueryLogRedaction.h"

#include <string_view>

#include "HVXAgent/core/query/QueryKeys.h"
#include "platform/log/TruncatedLoggingString.h"

namespace hvx::core {

namespace {

// A peer's dictionary is at most 32 deep; below this it prints as "...".
constexpr int kMaxDepth = 40;

bool isHandleEntry(std::string_view key) {
  return key == query_keys::kDestinations || key == query_keys::kDestination || key == query_keys::kCache;
}

void appendTruncated(std::string& out, const hvx::Value& value, int depth) {
  if (depth > kMaxDepth) {
    out += "...";
  } else if (const std::string* text = value.stringValue()) {
    out += QLTruncatedLoggingStringForString(*text);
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
      out += QLTruncatedLoggingStringForString(key);
      out += "\": ";
      appendTruncated(out, item, depth + 1);
    }
    out += '}';
  } else {
    out += value.description();
  }
}

}  // namespace

std::string redactedQueryDescription(const hvx::Value& value) {
  static const hvx::Value::Redactor redactor = [](std::string_view key,
                                                  const hvx::Value& item) -> std::optional<std::string> {
    if (!isHandleEntry(key)) return std::nullopt;
    std::string out;
    appendTruncated(out, item, 0);
    return out;
  };
  return value.description(redactor);
}

}  // namespace hvx::core
