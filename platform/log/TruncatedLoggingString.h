#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The form in which tokens, keys, signatures, passwords, phone numbers and e-mail handles
// appear in a log: the length in characters and, for strings of 16 characters or more, the
// first 4 of them. "" gives "<empty>", "secret" gives "<6 chars>",
// "a1b2c3d4e5f6g7h8i9" gives "<18 chars: a1b2...>". Characters are UTF-8 code points (a
// byte that is not valid UTF-8 counts as one). Any thread.
std::string QLTruncatedLoggingStringForString(std::string_view value);

namespace hvx {

// The same form for raw bytes: "<0 bytes>", "<12 bytes>", "<32 bytes: 0a1b...>" (the first
// 2 bytes in hex for 16 bytes or more). Any thread.
std::string truncatedLoggingStringForBytes(std::span<const uint8_t> bytes);

// Length of the first character of text in bytes (1 for a byte that starts no valid UTF-8
// sequence); 0 for empty text.
size_t utf8CharacterLength(std::string_view text);

}  // namespace hvx
