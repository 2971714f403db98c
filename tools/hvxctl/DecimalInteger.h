#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace hvxctl {

// A whole decimal number as a person writes it on hvxctl's command line (a status, a priority,
// seconds); none when anything is left over, when it is empty or when it does not fit.
inline std::optional<int64_t> decimalInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace hvxctl
