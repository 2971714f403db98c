/*
 * Formats one direction of a link's traffic report, working out the bit rate from the interval's
 * bytes.
 */
#include "HVXAgent/links/api/HVXLinkReport.h"

#include <cstdio>

#include "platform/foundation/HVXByteCountFormat.h"

uint64_t HVXLinkBitRate(uint64_t bytes, double seconds) {
  // Written negated so that a NaN interval also gives 0.
  if (!(seconds > 0)) return 0;
  // Adding 0.5 makes the later cast round: 1000 bytes in 3 s give 2667.17, cut to 2667.
  const double rate = static_cast<double>(bytes) * 8.0 / seconds + 0.5;
  // Casting a double of 2^64 or more is undefined, so rates from 1.8e19, just below that,
  // saturate.
  return rate >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(rate);
}

std::string HVXLinkReportDirection(const char* direction, uint64_t packets, uint64_t bytes, double seconds,
                                   uint64_t totalPackets, uint64_t totalBytes) {
  char counts[32];
  char totals[32];
  std::snprintf(counts, sizeof counts, "%6llu", static_cast<unsigned long long>(packets));
  std::snprintf(totals, sizeof totals, "%6llu", static_cast<unsigned long long>(totalPackets));
  return std::string(direction) + " " + counts + " pkts " + HVXFormatByteCountBinary(bytes) + "B " +
         HVXFormatByteCountDecimal(HVXLinkBitRate(bytes, seconds)) + "bps     " + totals + " pkts " +
         HVXFormatByteCountBinary(totalBytes) + "B";
}
