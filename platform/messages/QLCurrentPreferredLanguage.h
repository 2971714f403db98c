#pragma once

#include <optional>
#include <string>
#include <string_view>

// The user's preferred language at the moment of the call, as a language tag ("en", "de-CH"):
// the first usable entry of LANGUAGE (a colon-separated list), then LC_ALL, LC_MESSAGES and
// LANG; "en" when none names a language. Reads the environment on every call; main queue (the
// environment is not to be changed while other threads read it).
std::string QLCurrentPreferredLanguage();

namespace hvx {

// The language tag of a locale name: "de_CH.UTF-8@euro" gives "de-CH", "fr" gives "fr"; "C",
// "POSIX", the empty text and anything not of the form language[_REGION][.codeset][@modifier]
// (language 2 or 3 letters, region 2 letters or 3 digits) give none.
std::optional<std::string> languageTagFromLocaleName(std::string_view locale);

}  // namespace hvx
