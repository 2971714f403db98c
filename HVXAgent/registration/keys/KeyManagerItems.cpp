/*
 * Maps each key-manager item to one keychain entry by pairing a fixed service name with an account
 * built from the item literal. The read, write and remove calls share those two helpers, so what
 * one writes the others find. Each hands back the keychain's status and leaves its meaning to the
 * caller.
 */
#include "HVXAgent/registration/keys/KeyManagerItems.h"

#include <cstdio>
#include <optional>

#include "platform/foundation/HVXKeychainNames.h"
#include "platform/keychain/QLKeychain.h"

namespace hvx::registration::keys {

namespace {

std::string account(const char* itemLiteral) {
  return HVXRegistrationKeychainItemNameForIdentifierAndName(std::nullopt, itemLiteral);
}

const std::string& service() {
  static const std::string name(HVXKeychainServiceName);
  return name;
}

}  // namespace

int32_t readKeyItem(const char* itemLiteral, std::vector<uint8_t>* data) {
  int32_t status = 0;
  QLGetKeychainData(data, service(), account(itemLiteral), std::nullopt, &status);
  return status;
}

int32_t writeKeyItem(const char* itemLiteral, const std::vector<uint8_t>& data) {
  int32_t status = 0;
  QLSetKeychainData(data, service(), account(itemLiteral), std::nullopt, 0, &status);
  return status;
}

// The class number goes to the keychain as given, with no normalizing here.
int32_t writeKeyItemWithProtection(const char* itemLiteral, const std::vector<uint8_t>& data, int64_t protectionClass) {
  int32_t status = 0;
  QLSetKeychainDataWithProtection(data, service(), account(itemLiteral), std::nullopt, 0, protectionClass, &status);
  return status;
}

int32_t removeKeyItem(const char* itemLiteral) {
  int32_t status = 0;
  QLRemoveKeychainData(service(), account(itemLiteral), &status);
  return status;
}

// The longest text fits the buffer: 1 + 20 digits + 7 characters and the terminator make 29 of 32
// bytes.
std::string identityBytesForLog(const std::vector<uint8_t>& bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "<%zu bytes>", bytes.size());
  return text;
}

}  // namespace hvx::registration::keys
