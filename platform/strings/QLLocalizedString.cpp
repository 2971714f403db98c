/*
 * Returns the key itself as the text, ignoring the other arguments.
 */
#include "platform/strings/QLLocalizedString.h"

std::string QLLocalizedStringFromTableInBundle(std::string_view key, std::string_view, std::string_view) {
  return std::string(key);
}
