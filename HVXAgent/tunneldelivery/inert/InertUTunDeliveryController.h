#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"

namespace hvx::tunneldelivery {

// Stands in for the paired-device delivery controller: no peers, so the default paired device
// is never connected, nearby or cloud connected. Delegates are kept and never called.
class InertUTunDeliveryController final : public ::HVXUTunDeliveryController {
 public:
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) override {
    logNotYetAvailable("HVXUTunDeliveryController", "addConnectivityDelegate");
  }
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  void setTopics(const std::set<std::string>&) override { logNotYetAvailable("HVXUTunDeliveryController", "setTopics"); }
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {
    logNotYetAvailable("HVXUTunDeliveryController", "admissionPolicyChangedForTopicAllowed");
  }
  void defaultPeerSetLinkPreferences(const std::string&) override {
    logNotYetAvailable("HVXUTunDeliveryController", "defaultPeerSetLinkPreferences");
  }
  void localAccountSetupCompleted() override {
    logNotYetAvailable("HVXUTunDeliveryController", "localAccountSetupCompleted");
  }
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
  void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>&, const std::string&) override {
    logNotYetAvailable("HVXUTunDeliveryController", "deviceWithUniqueIDUpdatedUUID");
  }
  void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>&) override {
    logNotYetAvailable("HVXUTunDeliveryController", "setDeviceUniqueIDToCBUUID");
  }

 private:
  std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate_;
};

}  // namespace hvx::tunneldelivery
