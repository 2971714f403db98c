#pragma once

#include "HVXAgent/tunnel/api/HVXUTunOTRNegotiation.h"

namespace hvx::entry {

// The control channel's OTR negotiation messages in halvixd: the OTR controller, looked up at
// each message; without one they are dropped. Every suspension from here was asked for by the
// paired device.
class UTunOTRNegotiationAdapter final : public HVXUTunOTRNegotiation {
 public:
  void suspendSessionNegotiationAskedByPairedDevice(const std::string& token) override;
  void resumeSessionNegotiation() override;
  void processNegotiationData(const std::vector<uint8_t>& data, const std::string& deviceUniqueID,
                              const std::optional<std::string>& token, uint32_t negotiationCount) override;
};

}  // namespace hvx::entry
