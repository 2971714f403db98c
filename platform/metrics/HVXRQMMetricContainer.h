#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The small record the daemon hands to the radio-manager exchange about traffic to and from the
// default paired device. Each reporter sets only its own fields; the others stay absent.
struct HVXRQMMetricContainer {
  std::optional<uint64_t> messageSentSize;
  std::optional<uint64_t> messageDeliveredSize;
  std::optional<uint64_t> messageDeliveredDeliveryError;
  std::optional<uint64_t> messageDeliveredRTT;
  std::optional<uint64_t> messageReceivedSize;
  std::optional<uint64_t> streamBytesSent;
  std::optional<uint64_t> streamPacketsSent;
  std::optional<uint64_t> streamBytesReceived;
  std::optional<uint64_t> streamPacketsReceived;

  friend bool operator==(const HVXRQMMetricContainer&, const HVXRQMMetricContainer&) = default;

  // "{messageSentSize = 12}": the fields that are set, in the order above.
  std::string description() const;
};
