#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace hvx::messages {

// Typed reads of a server's response dictionary. The server is outside the device: a value of
// the wrong kind counts as absent, with the warning "Ignoring <kind> under \"<key>\" of
// <class> response: expected <kind>". A missing key is absent without a warning. Any thread;
// holds a reference to the dictionary, which must outlive the reader.
class ResponseReader {
 public:
  ResponseReader(const hvx::ValueDictionary& response, std::string_view className)
      : response_(response), className_(className) {}

  std::optional<std::string> string(std::string_view key) const;
  std::optional<hvx::Data> data(std::string_view key) const;
  std::optional<hvx::Value::Array> array(std::string_view key) const;
  std::optional<hvx::ValueDictionary> dictionary(std::string_view key) const;
  // A number: an integer in the signed 64-bit range, a boolean (0 or 1) or a finite double
  // (cut toward zero, within range). Strings are of the wrong kind.
  std::optional<int64_t> number(std::string_view key) const;
  // The value's integer value as the foundation library reads it: numbers as number() does,
  // and a string by its leading decimal integer ("12abc" is 12, "abc" is 0; out of range
  // saturates). Other kinds are of the wrong kind.
  std::optional<int64_t> integerValue(std::string_view key) const;

 private:
  const hvx::Value* found(std::string_view key) const { return response_.find(key); }
  void warnWrongKind(std::string_view key, const hvx::Value& value, const char* expected) const;

  const hvx::ValueDictionary& response_;
  std::string_view className_;
};

// The number reading of ResponseReader::number, for values read elsewhere.
std::optional<int64_t> numberFromValue(const hvx::Value& value);
// The leading decimal integer of text, as ResponseReader::integerValue reads strings.
int64_t leadingIntegerOfString(std::string_view text);

}  // namespace hvx::messages
