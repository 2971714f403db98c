#include "platform/log/TruncatedValueDescription.h"

#include <optional>

#include "platform/log/TruncatedLoggingString.h"

namespace hvx {

namespace {

constexpr int kMaxDepth = 32;

// What one description may print: keys truncated or not, and how many entries are left to
// show (none: no bound).
struct Budget {
  bool truncateKeys = false;
  std::optional<size_t> entriesLeft;

  // False once the entries are spent; otherwise counts one.
  bool take() {
    if (!entriesLeft) return true;
    if (*entriesLeft == 0) return false;
    --*entriesLeft;
    return true;
  }
};

void appendMore(std::string& out, size_t first, size_t count) {
  if (first) out += ", ";
  // Appended piece by piece: g++ 12 at -O2 warns (wrongly) of overlapping copies in the sum.
  out += '<';
  out += std::to_string(count);
  out += " more>";
}

void appendTruncated(std::string& out, const Value& value, Budget& budget, int depth) {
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
      if (!budget.take()) {
        appendMore(out, i, items->size() - i);
        break;
      }
      if (i) out += ", ";
      appendTruncated(out, (*items)[i], budget, depth + 1);
    }
    out += ']';
  } else if (const ValueDictionary* entries = value.dictionaryValue()) {
    if (depth >= kMaxDepth) {
      out += "{...}";
      return;
    }
    out += '{';
    size_t shown = 0;
    for (const auto& [key, inner] : *entries) {
      if (!budget.take()) {
        appendMore(out, shown, entries->size() - shown);
        break;
      }
      if (shown++) out += ", ";
      out += budget.truncateKeys ? Value(QLTruncatedLoggingStringForString(key)).description()
                                 : Value(key).description();
      out += ": ";
      appendTruncated(out, inner, budget, depth + 1);
    }
    out += '}';
  } else {
    out += value.description();
  }
}

}  // namespace

std::string truncatedLoggingDescription(const Value& value, bool truncateKeys) {
  std::string out;
  Budget budget{truncateKeys, std::nullopt};
  appendTruncated(out, value, budget, 0);
  return out;
}

std::string peerValueLoggingDescription(const Value& value) {
  std::string out;
  Budget budget{true, kPeerValueLoggedEntries};
  appendTruncated(out, value, budget, 0);
  return out;
}

}  // namespace hvx
