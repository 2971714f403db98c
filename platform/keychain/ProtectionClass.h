#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// When an item may be read or written. The numbers are the data-protection class numbers the
// rest of the system uses (a service's class, the identity of each class).
enum class ProtectionClass : int64_t {
  C = 0,  // after the first unlock since start
  A = 1,  // only while unlocked
  D = 2,  // always
};

// The class of an item written without one. Class C: the items written so (registration blob,
// identities, tokens) are secrets, yet the daemon must reach them while the device is locked.
inline constexpr ProtectionClass kDefaultProtectionClass = ProtectionClass::C;

// The class of a number; none for a number that names no class.
inline std::optional<ProtectionClass> protectionClassFromNumber(int64_t number) {
  switch (number) {
    case 0: return ProtectionClass::C;
    case 1: return ProtectionClass::A;
    case 2: return ProtectionClass::D;
    default: return std::nullopt;
  }
}

inline int64_t protectionClassNumber(ProtectionClass c) { return static_cast<int64_t>(c); }

}  // namespace platform
