/*
 * Converts between keychain class numbers, their letters and the identity key's class attribute.
 * Letters come from a normalized number, while the two attribute conversions go through the
 * platform's store attribute and can fail.
 */
#include "HVXAgent/registration/keys/KeychainProtClass.h"

#include <string>

#include "platform/keychain/QLKeychainProtectionClass.h"

namespace hvx::registration::keys {

// For example 1 stays 1 and 0 stays 0, while 2, 7 and -1 all become 2.
int64_t normalizedClassNumber(int64_t protectionClass) {
  return protectionClass == 1 || protectionClass == 0 ? protectionClass : 2;
}

const char* HVXKeyManagerClassLetter(int64_t protectionClass) {
  switch (normalizedClassNumber(protectionClass)) {
    case 1: return "A";
    case 0: return "C";
    default: return "D";
  }
}

// Does not normalize first: a number the platform has no attribute for gives none rather than D.
std::optional<CRNProtClass> protClassForKeychainClass(int64_t protectionClass) {
  std::optional<std::string> attribute = QLGetStoreAttrDataProtectionClassFromKeychainDataProtectionClass(protectionClass);
  if (!attribute) return std::nullopt;
  if (*attribute == kQLStoreAttrProtectionWhenUnlocked) return CRNProtClass::A;
  if (*attribute == kQLStoreAttrProtectionAfterFirstUnlock) return CRNProtClass::C;
  if (*attribute == kQLStoreAttrProtectionAlways) return CRNProtClass::D;
  return std::nullopt;
}

std::optional<int64_t> keychainClassForProtClass(CRNProtClass protClass) {
  const char* attribute = nullptr;
  switch (protClass) {
    case CRNProtClass::A: attribute = kQLStoreAttrProtectionWhenUnlocked; break;
    case CRNProtClass::C: attribute = kQLStoreAttrProtectionAfterFirstUnlock; break;
    case CRNProtClass::D: attribute = kQLStoreAttrProtectionAlways; break;
  }
  // Still null only when the enum holds a value outside the three cases.
  if (!attribute) return std::nullopt;
  return QLGetKeychainDataProtectionClassFromStoreAttrDataProtectionClass(attribute);
}

}  // namespace hvx::registration::keys
