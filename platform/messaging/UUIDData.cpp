/*
 * Converts UUIDs between 16 bytes and hyphenated text: parsing checks the layout and leaves the
 * digits to the hex decoder, and both pushed forms end in the same formatter, which checks the
 * length.
 */
#include "platform/messaging/UUIDData.h"

#include <cstddef>
#include <string>

#include "platform/strings/Base64Data.h"
#include "platform/strings/HexData.h"

namespace {

constexpr size_t kUUIDLength = 16;
constexpr size_t kUUIDTextLength = 36;

// Where the text form has its hyphens, and after which byte (of 16) the text has one.
bool isHyphenPosition(size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }
// Two digits per byte: byte 3 supplies digits 7 and 8, so the hyphen after it lands at text index
// 8.
bool hasHyphenAfterByte(size_t byteIndex) { return byteIndex == 3 || byteIndex == 5 || byteIndex == 7 || byteIndex == 9; }

}  // namespace

std::optional<hvx::Data> HVXGetUUIDData(std::string_view uuidString) {
  if (uuidString.size() != kUUIDTextLength) return std::nullopt;
  std::string digits;
  digits.reserve(kUUIDLength * 2);
  for (size_t i = 0; i < uuidString.size(); ++i) {
    // Refuses a missing hyphen as well as a misplaced one, so exactly 32 characters reach the hex
    // decoder.
    if (isHyphenPosition(i) != (uuidString[i] == '-')) return std::nullopt;
    if (!isHyphenPosition(i)) digits.push_back(uuidString[i]);
  }
  return PXDataFromHexString(digits);
}

std::optional<std::string> QJUUIDStringFromData(const hvx::Data& bytes) {
  if (bytes.size() != kUUIDLength) return std::nullopt;
  std::string text;
  text.reserve(kUUIDTextLength);
  for (size_t i = 0; i < bytes.size(); ++i) {
    text += hvx::hexStringFromData(&bytes[i], 1);
    if (hasHyphenAfterByte(i)) text.push_back('-');
  }
  return text;
}

std::optional<std::string> QJUUIDPushObjectToString(const hvx::Value& pushObject) {
  if (const hvx::Data* bytes = pushObject.dataValue()) return QJUUIDStringFromData(*bytes);
  if (const std::string* text = pushObject.stringValue()) {
    std::optional<hvx::Data> decoded = hvx::_PXDataFromBase64String(*text);
    // Base64 text may decode to any length; the formatter refuses all but 16 bytes.
    if (decoded) return QJUUIDStringFromData(*decoded);
  }
  return std::nullopt;
}
