#pragma once

#include <string>
#include <string_view>

// `text` made safe for a URL's query: every byte outside the unreserved set (ASCII letters and
// digits, "-", ".", "_", "~") becomes "%" and two upper-case hex digits. Any thread.
std::string QLCopyURLEscapedString(std::string_view text);

namespace hvx {

// Whether `url` reads as a URL: a scheme (a letter, then letters, digits, "+", "-" or ".")
// followed by ":" and at least one more character, with no space, control character or byte
// above 0x7E anywhere. Any thread.
bool isWellFormedURL(std::string_view url);

}  // namespace hvx
