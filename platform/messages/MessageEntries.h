#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/messages/HVXMessageTypes.h"
#include "platform/value/Value.h"

namespace hvx::messages {

// How a request entry whose value is missing is treated: left out with the warning
// "Warning, missing <key> to add to <context>", or left out silently.
enum class WhenMissing { Warn, Silent };

// The context words of that warning.
inline constexpr std::string_view kBodyContext = "dictionary";
inline constexpr std::string_view kProfileInfoContext = "profileInfo";
inline constexpr std::string_view kInnerDictionaryContext = "innerDictionary";

// Logs the missing-entry warning.
void warnMissingEntry(std::string_view key, std::string_view context);

// Adds key = value to a body or push-header dictionary when the value is present. Any thread.
void addEntry(hvx::ValueDictionary& target, std::string_view key, const std::optional<hvx::Value>& value,
              std::string_view context, WhenMissing whenMissing = WhenMissing::Warn);

// Adds an HTTP header when its text is present. Any thread.
void addHeader(HVXHTTPHeaders& target, std::string_view key, const std::optional<std::string>& value,
               std::string_view context, WhenMissing whenMissing = WhenMissing::Warn);

// An optional of any value type as an optional Value.
template <class T>
std::optional<hvx::Value> valueOf(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return hvx::Value(*value);
}

// The base's headers as a mutable starting point (empty when the base has none).
inline HVXHTTPHeaders startingFrom(std::optional<HVXHTTPHeaders> base) { return base ? std::move(*base) : HVXHTTPHeaders{}; }
inline hvx::ValueDictionary startingFrom(std::optional<hvx::ValueDictionary> base) {
  return base ? std::move(*base) : hvx::ValueDictionary{};
}

// The HTTP headers as push-header entries (every value a string).
hvx::ValueDictionary pushHeadersFromHTTPHeaders(const std::optional<HVXHTTPHeaders>& headers);

}  // namespace hvx::messages
