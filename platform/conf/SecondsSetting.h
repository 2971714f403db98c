#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace platform {

// The longest time a settings file under conf/ may set (a day).
inline constexpr double kMaxSecondsSetting = 86400;

// Reads `key` of a settings file's dictionary (read from `path`) as a number of seconds above 0
// and at most a day, integer or real. Absent when the key is missing, and when its value is of
// another kind or out of range: then `reason` (when given) gets a line saying so, after any line
// it already holds. Any thread.
std::optional<double> readSecondsSetting(const hvx::ValueDictionary& dictionary, const char* key,
                                         const std::filesystem::path& path, std::string* reason);

}  // namespace platform
