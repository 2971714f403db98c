#pragma once

#include <string>
#include <string_view>

// The text of `key` in the localisation table `table` of the daemon's bundle. This host ships
// no translations: every key is its own English text (docs/formats.md, "Localised texts"), so
// the key comes back unchanged, as a missing key does on any platform. `comment` tells
// translators what the text is; it is not read. Any thread.
std::string QLLocalizedStringFromTableInBundle(std::string_view key, std::string_view table,
                                               std::string_view comment);
