#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hvx::tunneldelivery {

// Where the OTR controller's negotiation packets go: the control channel of the default paired
// device (messages 10 and 12). Called from the encryption queues and from callers of a
// suspension; an implementation only queues its sending.
class HVXOTRNegotiationChannel {
 public:
  virtual ~HVXOTRNegotiationChannel() = default;
  virtual void sendOTRNegotiationMessage(const std::string& token, uint32_t negotiationCount,
                                         const std::vector<uint8_t>& negotiationData) = 0;
  virtual void sendSuspendOTRNegotiationMessage(const std::string& token) = 0;

  // The daemon's: the tunnel controller's control channel.
  static std::shared_ptr<HVXOTRNegotiationChannel> tunnelControllerChannel();
};

}  // namespace hvx::tunneldelivery
