/*
 * Renders a value as one line of log text. A loop over an explicit stack of open containers writes
 * brackets, separators and keys, and hands everything that is not a container to the scalar
 * writers. All of them append to one output string. A redactor, when given, sees each dictionary
 * entry before its value is written and can replace it.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/value/DateText.h"
#include "platform/value/Value.h"

namespace hvx {
namespace {

constexpr size_t kDataBytesShown = 32;

// Escapes control characters so that text cannot break the log line. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 readable; the unsigned copy stops them from comparing as negative
// where char is signed.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// to_chars gives the shortest text that reads back as the same double, whatever the locale. NaN is
// handled apart so that its sign does not show.
void appendReal(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "nan";
    return;
  }
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, number);
  out.append(text, result.ptr);
}

void appendData(std::string& out, const Data& bytes) {
  static const char kHex[] = "0123456789abcdef";
  out += '<';
  const size_t shown = bytes.size() < kDataBytesShown ? bytes.size() : kDataBytesShown;
  for (size_t i = 0; i < shown; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  // For 40 bytes this follows the first 64 hex digits with "... 40 bytes".
  if (shown < bytes.size()) out += "... " + std::to_string(bytes.size()) + " bytes";
  out += '>';
}

void appendScalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += *value.boolValue() ? "true" : "false"; break;
    case Value::Kind::Integer:
      // The signed read is absent only for integers above 2^63-1, and for those the unsigned read
      // is present.
      if (auto signedNumber = value.int64Value()) {
        out += std::to_string(*signedNumber);
      } else {
        out += std::to_string(*value.uint64Value());
      }
      break;
    case Value::Kind::Double: appendReal(out, *value.doubleValue()); break;
    case Value::Kind::String: appendQuoted(out, *value.stringValue()); break;
    case Value::Kind::Data: appendData(out, *value.dataValue()); break;
    // A date that has no ISO form, being not finite or outside years 0000 to 9999, is shown as its
    // raw seconds, such as date(nan).
    case Value::Kind::Date:
      if (auto text = DateText::format(*value.dateValue(), true)) {
        out += *text;
      } else {
        out += "date(";
        appendReal(out, value.dateValue()->secondsSince2001);
        out += ')';
      }
      break;
    case Value::Kind::Uid: out += "uid(" + std::to_string(value.uidValue()->value) + ")"; break;
    case Value::Kind::Array:
    case Value::Kind::Dictionary: break;  // written by the caller's loop
  }
}

}  // namespace

std::string Value::description() const { return description(Redactor()); }

// Walks the value with a stack of open containers instead of recursion.
std::string Value::description(const Redactor& redactor) const {
  struct OpenContainer {
    const Value* container;
    size_t next;
  };
  std::string out;
  std::vector<OpenContainer> open;
  // Writes a scalar whole, but only the opening bracket of a container; the loop below writes the
  // rest. The stack borrows pointers into the value, so the value must not change during the walk.
  auto start = [&](const Value& value) {
    if (value.kind() == Kind::Array) {
      out += '[';
      open.push_back({&value, 0});
    } else if (value.kind() == Kind::Dictionary) {
      out += '{';
      open.push_back({&value, 0});
    } else {
      appendScalar(out, value);
    }
  };
  start(*this);
  while (!open.empty()) {
    const Value* container = open.back().container;
    // Advance the position before start() runs: it may push onto the stack and move its elements,
    // so no reference into the stack is kept.
    const size_t i = open.back().next++;
    if (const Array* items = container->arrayValue()) {
      if (i == items->size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (i > 0) out += ", ";
      start((*items)[i]);
      continue;
    }
    const ValueDictionary& entries = *container->dictionaryValue();
    if (i == entries.size()) {
      out += '}';
      open.pop_back();
      continue;
    }
    if (i > 0) out += ", ";
    const ValueDictionary::Entry& entry = entries.entryAt(i);
    appendQuoted(out, entry.first);
    out += ": ";
    if (redactor) {
      // The replacement goes in as it is, without quotes or escaping, and a replaced container is
      // not entered, so nothing nested in it is printed.
      if (std::optional<std::string> replacement = redactor(entry.first, entry.second)) {
        out += *replacement;
        continue;
      }
    }
    start(entry.second);
  }
  return out;
}

}  // namespace hvx
