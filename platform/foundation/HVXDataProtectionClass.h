#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Data-protection classes as the message store numbers them: 0 class C (readable once unlocked
// since start), 1 class A (readable while unlocked), 2 class D (always readable).
inline constexpr uint32_t kHVXDataProtectionClassC = 0;
inline constexpr uint32_t kHVXDataProtectionClassA = 1;
inline constexpr uint32_t kHVXDataProtectionClassD = 2;

// The class's name, which keys per-class tables and files: "ClassC", "ClassA", "ClassD", and
// "Unknown" for any other value. Pure.
inline std::string HVXDataProtectionClassStringFromDataProtectionClass(uint32_t dataProtectionClass) {
  switch (dataProtectionClass) {
    case kHVXDataProtectionClassC:
      return "ClassC";
    case kHVXDataProtectionClassA:
      return "ClassA";
    case kHVXDataProtectionClassD:
      return "ClassD";
    default:
      return "Unknown";
  }
}

// The class of a name that HVXDataProtectionClassStringFromDataProtectionClass gives; none for
// any other text. Pure.
inline std::optional<uint32_t> HVXDataProtectionClassFromDataProtectionClassString(std::string_view name) {
  if (name == "ClassC") return kHVXDataProtectionClassC;
  if (name == "ClassA") return kHVXDataProtectionClassA;
  if (name == "ClassD") return kHVXDataProtectionClassD;
  return std::nullopt;
}

// The log name of a class: "Class C", "Class A", "Class D" ("Unknown" otherwise). Pure.
inline std::string_view HVXDataProtectionClassLogName(uint32_t dataProtectionClass) {
  switch (dataProtectionClass) {
    case kHVXDataProtectionClassC:
      return "Class C";
    case kHVXDataProtectionClassA:
      return "Class A";
    case kHVXDataProtectionClassD:
      return "Class D";
    default:
      return "Unknown";
  }
}
