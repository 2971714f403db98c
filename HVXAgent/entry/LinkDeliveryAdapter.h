#pragma once

#include <string>

#include "HVXAgent/links/api/HVXLinkDeliveryDelegate.h"

namespace hvx::entry {

// The link managers' delivery delegate in halvixd: each call goes to the tunnel delivery
// controller of the moment; without one a report is dropped and a question answers as a
// controller with no peer would.
class LinkDeliveryAdapter final : public HVXLinkDeliveryDelegate {
 public:
  void defaultPeerConnectivityChanged(bool connected) override;
  void defaultPeerCloudConnectivityChanged(bool connected) override;
  void defaultPeerNearbyChanged(bool nearby) override;
  void defaultPeerAwakeStateChanged(bool awake) override;
  void enableConnectionForDefaultPairedDevice(bool enabled) override;

  bool isPeerForPhoneVelithLocalMessage(const std::string& cbUUID) const override;
  void unlockVelithPeer(const std::string& cbUUID) override;
  void unlockAllVelithPeers() override;

  bool isPresent() const override;
  hvx::ValueDictionary syncPriorityMessageStatistics() const override;
  hvx::ValueDictionary defaultPriorityMessageStatistics() const override;
  hvx::ValueDictionary urgentPriorityMessageStatistics() const override;
  hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const override;
  hvx::ValueDictionary sendingMessageStatistics() const override;
  hvx::ValueDictionary queuedIncomingMessageDictionary() const override;
};

}  // namespace hvx::entry
