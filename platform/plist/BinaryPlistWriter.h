#pragma once

#include "platform/plist/PlistLimits.h"
#include "platform/plist/PlistResult.h"

namespace hvx {

// Writes binary property lists that other readers of the format accept. Integers take the
// 1, 2, 4 or 8-byte form by size when non-negative, 8 bytes when negative, 16 bytes above
// 2^63-1; null is the null marker 0x00; strings are ASCII or big-endian UTF-16. Strings with
// equal text and storage that several places share are written once.
class BinaryPlistWriter {
 public:
  // Success: the file bytes. Failure: a reason (nesting deeper than PlistLimits::kMaxDepth, a
  // string that is not UTF-8, more than the reader would expand). Runs on any thread.
  static PlistEncodeResult encode(const Value& value, const PlistLimits& limits = {});
};

}  // namespace hvx
