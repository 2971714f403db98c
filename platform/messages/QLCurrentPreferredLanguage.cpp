/*
 * Derives a language tag from the locale environment variables. Each variable's text is cut at
 * colons and the pieces go to languageTagFromLocaleName in turn. The first piece that yields a tag
 * ends the search; a variable with no usable piece passes it to the next.
 */
#include "platform/messages/QLCurrentPreferredLanguage.h"

#include <cstdlib>

#include "platform/strings/AsciiCase.h"

namespace {

bool allOf(std::string_view text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

// Independent of the C locale and well defined for negative char values, unlike std::isalpha.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> languageFromVariable(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view value(raw);
  // LANGUAGE is a priority list; the other variables hold one locale.
  while (!value.empty()) {
    const size_t colon = value.find(':');
    // An unusable piece is stepped over: "C:de_CH.UTF-8" fails on "C" and then gives "de-CH".
    // Without a colon, npos makes substr take all that is left.
    if (auto tag = hvx::languageTagFromLocaleName(value.substr(0, colon))) return tag;
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string QLCurrentPreferredLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto tag = languageFromVariable(name)) return *tag;
  }
  return "en";
}

namespace hvx {

std::optional<std::string> languageTagFromLocaleName(std::string_view locale) {
  // Cuts at whichever mark comes first, so "sr_RS@latin" becomes "sr_RS"; with neither mark the
  // whole name stays.
  locale = locale.substr(0, locale.find_first_of(".@"));
  const size_t underscore = locale.find('_');
  const std::string_view language = locale.substr(0, underscore);
  if (language.size() < 2 || language.size() > 3 || !allOf(language, isAsciiLetter)) return std::nullopt;
  std::string tag = hvx::asciiLowercase(language);
  if (underscore == std::string_view::npos) return tag;
  const std::string_view region = locale.substr(underscore + 1);
  const bool letters = region.size() == 2 && allOf(region, isAsciiLetter);
  const bool digits = region.size() == 3 && allOf(region, isAsciiDigit);
  // A malformed region rejects the whole name instead of falling back to the language: "es_419"
  // gives "es-419", but "en_USA" gives none because a three-character region must be digits.
  if (!letters && !digits) return std::nullopt;
  return tag + "-" + hvx::asciiUppercase(region);
}

}  // namespace hvx
