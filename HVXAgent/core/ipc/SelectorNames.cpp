/*
 * Derives handler selectors and C++ method names from a selector's text alone, without consulting
 * a table.
 */
#include "HVXAgent/core/ipc/SelectorNames.h"

#include "platform/strings/AsciiCase.h"

namespace hvx {

std::string handlerSelectorFor(std::string_view selector) {
  const bool hasArguments = selector.find(':') != std::string_view::npos;
  return std::string(selector) + (hasArguments ? "messageContext:" : "WithMessageContext:");
}

std::string methodNameForSelector(std::string_view selector) {
  // Drops one of the two underscores: "__send:now:" becomes "_sendNow".
  if (selector.starts_with("__")) selector.remove_prefix(1);
  std::string name;
  bool first = true;
  size_t start = 0;
  while (start < selector.size()) {
    size_t colon = selector.find(':', start);
    std::string_view keyword = selector.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // An empty keyword adds nothing and leaves `first` unchanged: "a::b:" gives "aB".
    if (!keyword.empty()) {
      std::string part(keyword);
      if (!first) part[0] = static_cast<char>(asciiToUpper(part[0]));
      name += part;
      first = false;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return name;
}

}  // namespace hvx
