#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/plist/PlistLimits.h"
#include "platform/plist/PlistResult.h"

namespace hvx {

// Reads XML property lists (preference domains, configuration) with pugixml.
//
// The root must be <plist> holding one value. Containers nest at most PlistLimits::kMaxDepth
// deep. A DOCTYPE is skipped and nothing it names is fetched; only the five predefined entities
// and character references are expanded, so the text never grows past the input. Integers
// range over -2^63..2^64-1 (decimal, or hexadecimal after "0x"); dates take the ISO-8601 "Z"
// forms; data is base64. A dictionary with a key twice is refused.
class XmlPlistReader {
 public:
  // Success: the value. Failure: a reason (where pugixml found the XML broken, or which
  // element is wrong). Runs on any thread; keeps no state between calls.
  static PlistDecodeResult decode(std::span<const uint8_t> bytes);
  static PlistDecodeResult decode(std::string_view text);
};

}  // namespace hvx
