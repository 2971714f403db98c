/*
 * Turns one dictionary entry into a checked number of seconds, or into nothing plus a message for
 * the log.
 */
#include "platform/conf/SecondsSetting.h"

#include <cmath>
#include <cstdint>

namespace platform {

std::optional<double> readSecondsSetting(const hvx::ValueDictionary& dictionary, const char* key,
                                         const std::filesystem::path& path, std::string* reason) {
  const hvx::Value* value = dictionary.find(key);
  if (!value) return std::nullopt;
  std::optional<double> seconds = value->doubleValue();
  if (value->kind() == hvx::Value::Kind::Integer) {
    if (std::optional<int64_t> whole = value->int64Value()) seconds = static_cast<double>(*whole);
  }
  // The upper bound is included: 86400 passes, 86400.5 and 0 do not. isfinite turns away infinity
  // and NaN.
  if (seconds && std::isfinite(*seconds) && *seconds > 0 && *seconds <= kMaxSecondsSetting) return seconds;
  if (reason) {
    // Keeps the message of an earlier key, with the new one after a semicolon.
    if (!reason->empty()) *reason += "; ";
    *reason += path.string() + ": \"" + key + "\" must be a number of seconds above 0 and at most " +
               std::to_string(static_cast<int64_t>(kMaxSecondsSetting)) + "; using the default";
  }
  return std::nullopt;
}

}  // namespace platform
