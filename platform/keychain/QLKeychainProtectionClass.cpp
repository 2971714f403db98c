/*
 * Translates between protection class numbers and the attribute strings that stand for them. The
 * two functions are inverses over the three classes, so 0 becomes the after-first-unlock attribute
 * and that attribute becomes 0 again. A new class needs a branch in both.
 */
#include "platform/keychain/QLKeychainProtectionClass.h"

#include "platform/keychain/ProtectionClass.h"

std::optional<std::string> QLGetStoreAttrDataProtectionClassFromKeychainDataProtectionClass(int64_t protectionClass) {
  std::optional<platform::ProtectionClass> c = platform::protectionClassFromNumber(protectionClass);
  if (!c) return std::nullopt;
  switch (*c) {
    case platform::ProtectionClass::A: return std::string(kQLStoreAttrProtectionWhenUnlocked);
    case platform::ProtectionClass::C: return std::string(kQLStoreAttrProtectionAfterFirstUnlock);
    case platform::ProtectionClass::D: return std::string(kQLStoreAttrProtectionAlways);
  }
  // Reached only if the enum holds a value without a case above.
  return std::nullopt;
}

// The match is exact: a different case or a stray space gives none.
std::optional<int64_t> QLGetKeychainDataProtectionClassFromStoreAttrDataProtectionClass(const std::string& attribute) {
  if (attribute == kQLStoreAttrProtectionWhenUnlocked) return platform::protectionClassNumber(platform::ProtectionClass::A);
  if (attribute == kQLStoreAttrProtectionAfterFirstUnlock) {
    return platform::protectionClassNumber(platform::ProtectionClass::C);
  }
  if (attribute == kQLStoreAttrProtectionAlways) return platform::protectionClassNumber(platform::ProtectionClass::D);
  return std::nullopt;
}
