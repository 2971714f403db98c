#pragma once

#include <cstdint>
#include <span>

#include "platform/plist/PlistLimits.h"
#include "platform/plist/PlistResult.h"

namespace hvx {

// Reads binary property lists ("bplist00"), the dictionary coding of every wire and store.
//
// The whole structure is checked before any value is built: the trailer, every offset (inside
// the file, objects before the offset table), every reference, every count against the bytes
// that remain, reference cycles, the nesting depth and the size once shared references are
// expanded (PlistLimits). Dictionaries with a key twice, keys that are not strings and strings
// that are not valid text are refused too. A set decodes as an array. Objects referenced more
// than once decode once and share storage.
class BinaryPlistReader {
 public:
  // Success: the top value. Failure: a reason naming the fault and where it is. Runs on any
  // thread; keeps no state between calls.
  static PlistDecodeResult decode(std::span<const uint8_t> bytes, const PlistLimits& limits = {});
};

}  // namespace hvx
