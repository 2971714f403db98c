#pragma once

#include <cstdint>

// What one service moved to or from one paired device: its open message connections plus the
// totals kept for the service, counted since the daemon started.
struct HVXServiceStatistics {
  uint64_t packetsSent = 0;
  uint64_t packetsReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;

  friend bool operator==(const HVXServiceStatistics&, const HVXServiceStatistics&) = default;
};
