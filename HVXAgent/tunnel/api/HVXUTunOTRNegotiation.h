#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"

// Where the control channel hands the paired device's OTR negotiation messages. The OTR
// controller sits above the tunnel, so halvixd installs one that forwards to it; without one
// the messages are read and dropped. Transport thread.
class HVXUTunOTRNegotiation : public hvx::SharedInstance<HVXUTunOTRNegotiation> {
 public:
  virtual ~HVXUTunOTRNegotiation() = default;
  virtual void suspendSessionNegotiationAskedByPairedDevice(const std::string& token) = 0;
  virtual void resumeSessionNegotiation() = 0;
  virtual void processNegotiationData(const std::vector<uint8_t>& data, const std::string& deviceUniqueID,
                                      const std::optional<std::string>& token, uint32_t negotiationCount) = 0;
};
