/*
 * Looks up one key in an option dictionary and converts whatever type it finds to the type the
 * caller wants. Each reader tries the stored types in a fixed order and returns on the first that
 * answers.
 */
#include "HVXAgent/sessions/session/SessionOptionReads.h"

#include <cmath>

namespace hvx::sessions {

bool sessionBoolOption(const hvx::ValueDictionary& options, std::string_view key, bool absent) {
  const hvx::Value* value = options.find(key);
  if (!value) return absent;
  if (std::optional<bool> flag = value->boolValue()) return *flag;
  if (std::optional<int64_t> number = value->int64Value()) return *number != 0;
  if (std::optional<uint64_t> number = value->uint64Value()) return *number != 0;
  if (std::optional<double> number = value->doubleValue()) return *number != 0;
  // A value that is present but neither boolean nor number reads as false; `absent` applies just
  // to a missing key.
  return false;
}

std::optional<int64_t> sessionIntegerOption(const hvx::ValueDictionary& options, std::string_view key) {
  const hvx::Value* value = options.find(key);
  if (!value) return std::nullopt;
  if (std::optional<int64_t> number = value->int64Value()) return number;
  if (std::optional<uint64_t> number = value->uint64Value()) return static_cast<int64_t>(*number);
  if (std::optional<double> number = value->doubleValue()) {
    // Out-of-range doubles are refused rather than converted (undefined in C++).
    if (std::isfinite(*number) && std::fabs(*number) < 9.0e18) return static_cast<int64_t>(*number);
    return std::nullopt;
  }
  if (std::optional<bool> flag = value->boolValue()) return *flag ? 1 : 0;
  return std::nullopt;
}

std::optional<std::string> sessionStringOption(const hvx::ValueDictionary& options, std::string_view key) {
  const hvx::Value* value = options.find(key);
  // A missing key, another type and an empty string all end as nullopt.
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace hvx::sessions
