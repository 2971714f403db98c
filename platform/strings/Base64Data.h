#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Standard base64 (RFC 4648 section 4: "A-Z a-z 0-9 + /", "=" padding to a multiple of four).
// Pure functions, any thread.

// The base64 text of the bytes, padded; the empty text for no bytes.
std::string PXStringFromBaseData(const std::vector<uint8_t>& data);

namespace hvx {

// The same encoder under the spelling some callers use.
inline std::string _PXStringFromBaseData(const std::vector<uint8_t>& data) { return ::PXStringFromBaseData(data); }

// The bytes the text encodes, or none for anything but canonical padded base64: a length that is
// not a multiple of four, a character outside the alphabet (white space and the URL-safe "-_"
// included), "=" anywhere but in the last two places, or non-zero bits left over before the
// padding. The empty text gives no bytes.
std::optional<std::vector<uint8_t>> _PXDataFromBase64String(std::string_view text);

}  // namespace hvx
