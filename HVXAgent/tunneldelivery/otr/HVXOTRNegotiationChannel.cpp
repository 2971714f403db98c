/*
 * Passes the OTR controller's negotiation and suspension messages on to the shared tunnel
 * controller. The channel keeps no state of its own and looks the controller up again for each
 * message, so it can be created before the controller exists.
 */
#include "HVXAgent/tunneldelivery/otr/HVXOTRNegotiationChannel.h"

#include "HVXAgent/tunnel/api/HVXUTunController.h"

namespace hvx::tunneldelivery {
namespace {

class HVXOTRTunnelControllerChannel final : public HVXOTRNegotiationChannel {
 public:
  void sendOTRNegotiationMessage(const std::string& token, uint32_t negotiationCount,
                                 const std::vector<uint8_t>& negotiationData) override {
    // Without a tunnel controller the message is dropped, and the caller gets no sign of it
    // because the method returns nothing.
    if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
      tunnel->sendOTRNegotiationMessageNegotiationCountNegotiationData(token, negotiationCount,
                                                                       negotiationData);
    }
  }
  void sendSuspendOTRNegotiationMessage(const std::string& token) override {
    if (std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance()) {
      tunnel->sendSuspendOTRNegotiationMessage(token);
    }
  }
};

}  // namespace

std::shared_ptr<HVXOTRNegotiationChannel> HVXOTRNegotiationChannel::tunnelControllerChannel() {
  return std::make_shared<HVXOTRTunnelControllerChannel>();
}

}  // namespace hvx::tunneldelivery
