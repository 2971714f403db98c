#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/ValueDictionary.h"

namespace hvx::sessions {

// Reads of session options and command payloads, lenient as peers and clients send them:
// a boolean is a bool or a number (non-zero is YES); a number is an integer or a double.
bool sessionBoolOption(const hvx::ValueDictionary& options, std::string_view key, bool absent = false);
std::optional<int64_t> sessionIntegerOption(const hvx::ValueDictionary& options, std::string_view key);
// A non-empty string, else absent.
std::optional<std::string> sessionStringOption(const hvx::ValueDictionary& options, std::string_view key);
// "YES" or "NO", for log lines.
inline const char* sessionYesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace hvx::sessions
