#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The store attribute that stands for each keychain protection class number, as the
// message-protection identities record it with their keys.
inline constexpr const char* kQLStoreAttrProtectionWhenUnlocked = "hvx-protection-when-unlocked";      // 1, class A
inline constexpr const char* kQLStoreAttrProtectionAfterFirstUnlock = "hvx-protection-after-first-unlock";  // 0, class C
inline constexpr const char* kQLStoreAttrProtectionAlways = "hvx-protection-always";                  // 2, class D

// The attribute of class number 0, 1 or 2; none for any other number. Any thread.
std::optional<std::string> QLGetStoreAttrDataProtectionClassFromKeychainDataProtectionClass(int64_t protectionClass);

// The class number of one of the three attributes; none for any other text. Any thread.
std::optional<int64_t> QLGetKeychainDataProtectionClassFromStoreAttrDataProtectionClass(const std::string& attribute);
