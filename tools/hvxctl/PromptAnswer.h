#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace hvxctl {

// The longest password "answer-prompt" reads.
inline constexpr size_t kMaxPasswordBytes = 4096;

// The password for "answer-prompt": the first line of `input` without its line end (a final
// line without one counts). From a terminal it asks "Password: " on stderr and does not echo.
// None when the input ends before any character or the line is longer than kMaxPasswordBytes.
std::optional<std::string> readPasswordLine(std::FILE* input);

}  // namespace hvxctl
