#pragma once

#include <cstddef>
#include <ranges>
#include <string>
#include <type_traits>

#include "platform/log/LogArgument.h"
#include "platform/log/SensitiveString.h"
#include "platform/log/TruncatedLoggingString.h"

namespace hvx {

// Elements a list from a peer shows in a log line (boundedLoggingStringForArray).
inline constexpr size_t kPeerListLoggedItems = 16;

// QLLoggingStringForArray's form showing at most `maxItems` elements; the rest are summed up
// as "<N more>": "(a, b, <3 more>)". For lists a peer gave, whatever their length. Any thread.
template <std::ranges::input_range R>
std::string boundedLoggingStringForArray(const R& items, size_t maxItems = kPeerListLoggedItems);

}  // namespace hvx

// The logging form of a list of handles, URIs or tokens: "(a, b, c)" on one line, every
// string or object element in its truncated form (QLTruncatedLoggingStringForString), numbers
// and booleans as they are, absent elements as "(null)". An empty list gives "()". To print
// a list in full, pass it to %@ instead. Any thread.
template <std::ranges::input_range R>
std::string QLLoggingStringForArray(const R& items) {
  return hvx::boundedLoggingStringForArray(items, static_cast<size_t>(-1));
}

template <std::ranges::input_range R>
std::string hvx::boundedLoggingStringForArray(const R& items, size_t maxItems) {
  using Element = std::remove_cvref_t<std::ranges::range_reference_t<const R>>;
  std::string out = "(";
  bool first = true;
  size_t shown = 0;
  size_t left = 0;
  for (const auto& item : items) {
    if (shown == maxItems) {
      ++left;
      continue;
    }
    ++shown;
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
  if (left) out += (first ? "<" : ", <") + std::to_string(left) + " more>";
  out += ")";
  return out;
}
