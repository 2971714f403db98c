#pragma once

#include "platform/plist/PlistLimits.h"
#include "platform/plist/PlistResult.h"

namespace hvx {

// Writes XML property lists with pugixml, UTF-8, indented with tabs, without a DOCTYPE.
//
// XML cannot hold everything a Value can: null and uid have no element and are refused;
// strings (and keys) must be valid UTF-8 without control characters other than tab, line
// feed and carriage return (a carriage return is written as "&#13;" so it survives reading);
// dates are written as whole seconds (rounded down) and must fall in the years 0000 to 9999.
class XmlPlistWriter {
 public:
  // Success: the file bytes. Failure: a reason naming what XML cannot hold, or nesting
  // deeper than PlistLimits::kMaxDepth. Runs on any thread.
  static PlistEncodeResult encode(const Value& value);
};

}  // namespace hvx
