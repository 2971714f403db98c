#include "platform/messaging/UUIDData.h"

#include <cstddef>

#include "platform/strings/Base64Data.h"

namespace {

constexpr size_t kUUIDLength = 16;
constexpr size_t kUUIDTextLength = 36;

bool isHyphenPosition(size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<hvx::Data> HVXGetUUIDData(std::string_view uuidString) {
  if (uuidString.size() != kUUIDTextLength) return std::nullopt;
  hvx::Data bytes;
  bytes.reserve(kUUIDLength);
  int high = -1;
  for (size_t i = 0; i < uuidString.size(); ++i) {
    const char c = uuidString[i];
    if (isHyphenPosition(i)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    const int digit = hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

std::optional<std::string> QJUUIDStringFromData(const hvx::Data& bytes) {
  if (bytes.size() != kUUIDLength) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(kUUIDTextLength);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::optional<std::string> QJUUIDPushObjectToString(const hvx::Value& pushObject) {
  if (const hvx::Data* bytes = pushObject.dataValue()) return QJUUIDStringFromData(*bytes);
  if (const std::string* text = pushObject.stringValue()) {
    std::optional<hvx::Data> decoded = hvx::_PXDataFromBase64String(*text);
    if (decoded) return QJUUIDStringFromData(*decoded);
  }
  return std::nullopt;
}
