/*
 * Turns entries of a response dictionary into typed optionals. Each reader looks its key up,
 * returns none silently when it is missing, tries the matching accessor, and calls warnWrongKind
 * before returning none on a mismatch. The two integer readers share numberFromValue, and
 * integerValue hands strings to leadingIntegerOfString first. Results are returned by value, not
 * as pointers into the dictionary.
 */
#include "platform/messages/ResponseReader.h"

#include <cmath>
#include <limits>

#include "platform/log/QLLog.h"

namespace hvx::messages {

// Names the value's kind and key but not its content, which keeps response data out of the
// warning.
void ResponseReader::warnWrongKind(std::string_view key, const hvx::Value& value, const char* expected) const {
  QLWarn("Ignoring %s under \"%@\" of %@ response: expected %s", hvx::Value::kindName(value.kind()), key, className_,
         expected);
}

std::optional<std::string> ResponseReader::string(std::string_view key) const {
  const hvx::Value* value = found(key);
  if (!value) return std::nullopt;
  if (const std::string* text = value->stringValue()) return *text;
  warnWrongKind(key, *value, "string");
  return std::nullopt;
}

std::optional<hvx::Data> ResponseReader::data(std::string_view key) const {
  const hvx::Value* value = found(key);
  if (!value) return std::nullopt;
  if (const hvx::Data* bytes = value->dataValue()) return *bytes;
  warnWrongKind(key, *value, "data");
  return std::nullopt;
}

std::optional<hvx::Value::Array> ResponseReader::array(std::string_view key) const {
  const hvx::Value* value = found(key);
  if (!value) return std::nullopt;
  if (const hvx::Value::Array* items = value->arrayValue()) return *items;
  warnWrongKind(key, *value, "array");
  return std::nullopt;
}

std::optional<hvx::ValueDictionary> ResponseReader::dictionary(std::string_view key) const {
  const hvx::Value* value = found(key);
  if (!value) return std::nullopt;
  if (const hvx::ValueDictionary* entries = value->dictionaryValue()) return *entries;
  warnWrongKind(key, *value, "dictionary");
  return std::nullopt;
}

std::optional<int64_t> ResponseReader::number(std::string_view key) const {
  const hvx::Value* value = found(key);
  if (!value) return std::nullopt;
  if (std::optional<int64_t> number = numberFromValue(*value)) return number;
  // Also reached by a numeric value that cannot be used, such as NaN or 1e19, so the kind named in
  // the warning may itself be a number.
  warnWrongKind(key, *value, "number");
  return std::nullopt;
}

std::optional<int64_t> ResponseReader::integerValue(std::string_view key) const {
  const hvx::Value* value = found(key);
  if (!value) return std::nullopt;
  // A string ends the read here whatever it holds: text without leading digits gives 0, with no
  // warning.
  if (const std::string* text = value->stringValue()) return leadingIntegerOfString(*text);
  if (std::optional<int64_t> number = numberFromValue(*value)) return number;
  warnWrongKind(key, *value, "number or string");
  return std::nullopt;
}

std::optional<int64_t> numberFromValue(const hvx::Value& value) {
  if (std::optional<int64_t> integer = value.int64Value()) return integer;
  // The test is for presence, so a false flag gives 0 instead of falling through.
  if (std::optional<bool> flag = value.boolValue()) return *flag ? 1 : 0;
  if (std::optional<double> real = value.doubleValue()) {
    // 2^63 is exactly representable; anything at or above it (or NaN) is out of range.
    constexpr double kLimit = 9223372036854775808.0;
    const double cut = std::trunc(*real);
    // Must come before the cast, since converting an out-of-range double to an integer is
    // undefined. The bounds are lopsided because -2^63 fits in int64_t and 2^63 does not.
    if (!std::isfinite(cut) || cut >= kLimit || cut < -kLimit) return std::nullopt;
    return static_cast<int64_t>(cut);
  }
  return std::nullopt;
}

int64_t leadingIntegerOfString(std::string_view text) {
  size_t i = 0;
  // Whitespace is skipped only ahead of the sign, so " -5" is -5 but "- 5" is 0.
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that the minimum fits.
  int64_t result = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // True when result * 10 - digit would fall below kMin, tested without overflowing. With result
    // at -922337203685477580, digit 8 gives a bound of -922337203685477580 and passes, reaching
    // kMin exactly; digit 9 gives -922337203685477579 and saturates.
    if (result < (kMin + digit) / 10) {
      return negative ? kMin : std::numeric_limits<int64_t>::max();
    }
    result = result * 10 - digit;
  }
  if (negative) return result;
  // "9223372036854775808" reaches kMin without tripping the loop's test, and negating kMin would
  // overflow, so the positive case saturates here.
  return result == kMin ? std::numeric_limits<int64_t>::max() : -result;
}

}  // namespace hvx::messages
