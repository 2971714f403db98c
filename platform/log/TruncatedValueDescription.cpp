#include "platform/log/TruncatedValueDescription.h"

#include "platform/log/TruncatedLoggingString.h"

namespace hvx {

namespace {

constexpr int kMaxDepth = 32;

void appendTruncated(std::string& out, const Value& value, bool truncateKeys, int depth) {
  if (const std::string* text = value.stringValue()) {
    out += QLTruncatedLoggingStringForString(*text);
  } else if (const Data* bytes = value.dataValue()) {
    out += truncatedLoggingStringForBytes(*bytes);
  } else if (const Value::Array* items = value.arrayValue()) {
    if (depth >= kMaxDepth) {
      out += "[...]";
      return;
    }
    out += '[';
    for (size_t i = 0; i < items->size(); ++i) {
      if (i) out += ", ";
      appendTruncated(out, (*items)[i], truncateKeys, depth + 1);
    }
    out += ']';
  } else if (const ValueDictionary* entries = value.dictionaryValue()) {
    if (depth >= kMaxDepth) {
      out += "{...}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, inner] : *entries) {
      if (!first) out += ", ";
      first = false;
      out += truncateKeys ? Value(QLTruncatedLoggingStringForString(key)).description() : Value(key).description();
      out += ": ";
      appendTruncated(out, inner, truncateKeys, depth + 1);
    }
    out += '}';
  } else {
    out += value.description();
  }
}

}  // namespace

std::string truncatedLoggingDescription(const Value& value, bool truncateKeys) {
  std::string out;
  appendTruncated(out, value, truncateKeys, 0);
  return out;
}

}  // namespace hvx
