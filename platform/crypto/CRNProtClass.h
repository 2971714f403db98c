#pragma once

#include <cstdint>
#include <optional>

// The protection-class attribute of a full identity's keys: when the device lets them be used.
// The values are the bytes written in the identity's serialization.
enum class CRNProtClass : uint8_t {
  A = 'A',  // only while the device is unlocked
  C = 'C',  // after the first unlock since boot
  D = 'D',  // always
};

namespace hvx::crypto {

// The class a stored byte names. Failure: none for any other byte.
std::optional<CRNProtClass> protClassFromByte(uint8_t byte);

// "A", "C" or "D"; "?" for a value outside the enumeration.
const char* protClassLetter(CRNProtClass protClass);

}  // namespace hvx::crypto
