#pragma once

#include <ranges>
#include <string>
#include <type_traits>

#include "platform/log/LogArgument.h"
#include "platform/log/SensitiveString.h"
#include "platform/log/TruncatedLoggingString.h"

// The logging form of a list of handles, URIs or tokens: "(a, b, c)" on one line, every
// string or object element in its truncated form (QLTruncatedLoggingStringForString), numbers
// and booleans as they are, absent elements as "(null)". An empty list gives "()". To print
// a list in full, pass it to %@ instead. Any thread.
template <std::ranges::input_range R>
std::string QLLoggingStringForArray(const R& items) {
  using Element = std::remove_cvref_t<std::ranges::range_reference_t<const R>>;
  std::string out = "(";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    if constexpr (std::is_same_v<Element, hvx::SensitiveString>) {
      out += item.description();
    } else {
      const hvx::LogArgument argument = hvx::LogArgument::from(item);
      if (argument.kind() == hvx::LogArgument::Kind::Text || argument.kind() == hvx::LogArgument::Kind::Object) {
        out += QLTruncatedLoggingStringForString(argument.description());
      } else {
        argument.appendDescription(out);
      }
    }
  }
  out += ")";
  return out;
}
