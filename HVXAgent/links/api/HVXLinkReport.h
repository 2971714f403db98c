#pragma once

#include <cstdint>
#include <string>

// What every link's periodic report shares: one direction's columns and its rate.

// Bits per second of `bytes` over `seconds`, rounded; 0 when no time has passed (a division by
// zero would print an infinity cast to an integer).
uint64_t HVXLinkBitRate(uint64_t bytes, double seconds);

// One direction of a link report, as "Tx %6llu pkts %@B %@bps     %6llu pkts %@B": the packets
// and bytes since the last report, their rate, and the totals. `direction` is "Tx" or "Rx".
std::string HVXLinkReportDirection(const char* direction, uint64_t packets, uint64_t bytes, double seconds,
                                   uint64_t totalPackets, uint64_t totalBytes);
