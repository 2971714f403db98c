/*
 * Picks a unit by size and formats the count with snprintf padding, rounding whole units to
 * nearest by adding half a unit before dividing.
 */
#include "platform/foundation/HVXByteCountFormat.h"

#include <cstdio>

namespace {

std::string formatWholeCount(const char* format, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(value));
  return text;
}

std::string formatFractionalCount(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%4.1f M", value);
  return text;
}

}  // namespace

std::string HVXFormatByteCountBinary(uint64_t bytes) {
  if (bytes < 100000) return formatWholeCount("%5llu ", bytes);
  // The bound is where rounding would reach five digits: 10239487 gives 9999 K, while 10239488
  // would give 10000.
  if (bytes < 10239488) return formatWholeCount("%4llu K", (bytes + 512) >> 10);
  if (bytes < 104857600) return formatFractionalCount(static_cast<double>(bytes) / 1048576.0);
  return formatWholeCount("%4llu M", (bytes + 524288) >> 20);
}

std::string HVXFormatByteCountDecimal(uint64_t count) {
  if (count < 100000) return formatWholeCount("%5llu ", count);
  // Same bound in decimal: 9999499 gives 9999 k, while 9999500 would give 10000.
  if (count < 9999500) return formatWholeCount("%4llu k", (count + 500) / 1000);
  if (count < 100000000) return formatFractionalCount(static_cast<double>(count) / 1000000.0);
  return formatWholeCount("%4llu M", (count + 500000) / 1000000);
}
