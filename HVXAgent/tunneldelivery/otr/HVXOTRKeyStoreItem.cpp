/*
 * Converts one class's key map to and from its stored bytes, with each key as hex text in a
 * dictionary; encoding and decoding both drop empty tokens and empty keys.
 */
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStoreItem.h"

#include "platform/messaging/QJCoding.h"
#include "platform/strings/HexData.h"

namespace hvx::tunneldelivery {

std::optional<std::vector<uint8_t>> HVXOTRKeyStoreItemEncode(const HVXOTRClassSessionKeys& keys) {
  hvx::ValueDictionary dictionary;
  for (const auto& [token, bytes] : keys) {
    if (token.empty() || bytes.empty()) continue;
    dictionary.set(token, hvx::Value(hexStringFromData(bytes)));
  }
  return QJEncodeDictionary(dictionary);
}

std::optional<HVXOTRClassSessionKeys> HVXOTRKeyStoreItemDecode(std::span<const uint8_t> bytes) {
  auto dictionary = QJDecodeDictionary(bytes);
  if (!dictionary) return std::nullopt;
  HVXOTRClassSessionKeys keys;
  for (const auto& [token, value] : *dictionary) {
    const std::string* text = value.stringValue();
    if (token.empty() || !text) continue;
    auto data = PXDataFromHexString(*text);
    // Bad entries are skipped singly, so one damaged key does not cost the others; if all fail,
    // the result is an empty map, not none.
    if (!data || data->empty()) continue;
    keys[token] = std::move(*data);
  }
  return keys;
}

}  // namespace hvx::tunneldelivery
