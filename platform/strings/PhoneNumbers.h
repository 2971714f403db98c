#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Phone numbers as users and servers write them. Pure, total functions (any input, any length),
// any thread. docs/formats.md, "String and ID helpers", states the rules.

// True when the text, without surrounding ASCII white space, is a phone number: at most 64
// characters, an optional "+" first, then 3 to 20 digits with the separators space, "-", "."
// and balanced, unnested parentheses that hold at least one digit; it starts (after the "+")
// with a digit or "(" and ends with a digit or ")". Letters, "@", a "tel:" prefix and anything
// else: false.
bool QLStringIsPhoneNumber(std::string_view text);

// Modes of QLCanonicalizeFormattedString, as bits.
inline constexpr int64_t kQLFormattedStringRemoveWhitespace = 1;     // every ASCII white space
inline constexpr int64_t kQLFormattedStringRemovePunctuation = 2;    // "-", ".", "(", ")", "/"
inline constexpr int64_t kQLFormattedStringPhoneNumber = 3;          // both: "+" and digits stay

// The text with the characters the mode's bits name removed and every other byte kept in order.
// Mode 3 turns a phone number into its canonical form: "+1 (555) 010-9999" becomes
// "+15550109999". Bits outside the two above are ignored; mode 0 returns the text unchanged.
std::string QLCanonicalizeFormattedString(std::string_view text, int64_t mode);
