#pragma once

#include <string_view>

// ASCII white space: space, tab, line feed, vertical tab, form feed and carriage return.
// Nothing outside ASCII counts as white space. Pure functions, any thread.
namespace hvx {

constexpr bool isAsciiWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The part of s between its leading and trailing ASCII white space (a view into s).
constexpr std::string_view trimAsciiWhitespace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size() && isAsciiWhitespace(s[begin])) ++begin;
  size_t end = s.size();
  while (end > begin && isAsciiWhitespace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

}  // namespace hvx
