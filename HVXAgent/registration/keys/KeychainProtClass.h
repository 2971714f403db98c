#pragma once

#include <cstdint>
#include <optional>

#include "platform/crypto/CRNProtClass.h"

namespace hvx::registration::keys {

// The class numbers of the data-protection class identities: 1 is A, 0 is C, and every other
// number selects D.
int64_t normalizedClassNumber(int64_t protectionClass);

// "A", "C" or "D" for a class number (normalized as above).
const char* HVXKeyManagerClassLetter(int64_t protectionClass);

// The identity key's attribute for a keychain class number, through the store attribute the
// platform names for it. Failure: none for a number that names no class.
std::optional<CRNProtClass> protClassForKeychainClass(int64_t protectionClass);

// The keychain class number of an identity key's attribute. Failure: none for a value outside
// the three classes.
std::optional<int64_t> keychainClassForProtClass(CRNProtClass protClass);

}  // namespace hvx::registration::keys
