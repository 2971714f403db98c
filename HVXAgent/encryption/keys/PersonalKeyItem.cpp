/*
 * Converts the personal-key map to the bytes of its credential-store item and back: each token
 * becomes hex text on the way out, as dictionary names are strings, and is parsed again on the way
 * in.
 */
#include "HVXAgent/encryption/keys/PersonalKeyItem.h"

#include "platform/foundation/HVXKeychainNames.h"
#include "platform/messaging/QJCoding.h"
#include "platform/strings/HexData.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::encryption {

std::string personalKeyItemAccount() {
  return HVXRegistrationKeychainItemNameForIdentifierAndName(std::nullopt, kPersonalKeyItemName);
}

std::optional<hvx::Data> encodePersonalKeyItem(const PersonalKeyMap& keys) {
  if (keys.empty()) return std::nullopt;
  ValueDictionary dictionary;
  dictionary.reserve(keys.size());
  for (const auto& [token, key] : keys) dictionary.set(hexStringFromData(token), Value(key));
  return QJEncodeDictionary(dictionary);
}

std::optional<PersonalKeyMap> decodePersonalKeyItem(std::span<const uint8_t> bytes) {
  std::optional<ValueDictionary> dictionary = QJDecodeDictionary(bytes);
  if (!dictionary) return std::nullopt;
  PersonalKeyMap keys;
  for (const auto& [name, value] : *dictionary) {
    std::optional<hvx::Data> token = PXDataFromHexString(name);
    const hvx::Data* key = value.dataValue();
    // A bad entry costs only itself; the rest of the item still loads. If two names decode to one
    // token, the later one read wins.
    if (!token || token->empty() || !key || key->empty()) continue;
    keys[*token] = *key;
  }
  return keys;
}

}  // namespace hvx::encryption
