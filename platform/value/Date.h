#pragma once

namespace hvx {

// A point in time: seconds since 2001-01-01 00:00:00 UTC, fraction kept. This is the binary
// property list's own epoch, so dates cross the codecs without conversion.
struct Date {
  double secondsSince2001 = 0;

  friend bool operator==(const Date&, const Date&) = default;
};

}  // namespace hvx
