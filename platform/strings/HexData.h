#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hexadecimal text of bytes. The text halvix writes is upper-case, two digits per byte, with no
// separators; the reader takes either letter case. Pure functions, any thread.

// The bytes the text names, or none when the text has an odd length or any character other than
// 0-9, a-f and A-F (white space, "0x" and separators included). The empty text gives no bytes.
std::optional<std::vector<uint8_t>> PXDataFromHexString(std::string_view hex);

namespace hvx {

// The same decoder under the spelling some callers use.
inline std::optional<std::vector<uint8_t>> _PXDataFromHexString(std::string_view hex) {
  return ::PXDataFromHexString(hex);
}

// Upper-case hexadecimal text of the bytes, two digits per byte.
std::string hexStringFromData(const uint8_t* data, size_t size);
inline std::string hexStringFromData(const std::vector<uint8_t>& data) {
  return hexStringFromData(data.data(), data.size());
}

}  // namespace hvx
