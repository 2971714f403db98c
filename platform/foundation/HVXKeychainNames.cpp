/*
 * Copies both views into a new string, so the result outlives them: "ab" and "key" give "ab-key".
 */
#include "platform/foundation/HVXKeychainNames.h"

std::string HVXRegistrationKeychainItemNameForIdentifierAndName(std::optional<std::string_view> identifier,
                                                                std::string_view name) {
  if (!identifier || identifier->empty()) return std::string(name);
  std::string out(*identifier);
  out.push_back('-');
  out.append(name);
  return out;
}
