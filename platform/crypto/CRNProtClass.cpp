/*
 * Turns a stored byte into a protection class and a class into a printable letter; each switch
 * lists the same three values, so a new class needs a case in both.
 */
#include "platform/crypto/CRNProtClass.h"

namespace hvx::crypto {

std::optional<CRNProtClass> protClassFromByte(uint8_t byte) {
  switch (byte) {
    case static_cast<uint8_t>(CRNProtClass::A): return CRNProtClass::A;
    case static_cast<uint8_t>(CRNProtClass::C): return CRNProtClass::C;
    case static_cast<uint8_t>(CRNProtClass::D): return CRNProtClass::D;
    default: return std::nullopt;
  }
}

const char* protClassLetter(CRNProtClass protClass) {
  switch (protClass) {
    case CRNProtClass::A: return "A";
    case CRNProtClass::C: return "C";
    case CRNProtClass::D: return "D";
  }
  return "?";
}

}  // namespace hvx::crypto
