#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryControllerConnectivityDelegate.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryControllerDelegate.h"
#include "platform/instances/SharedInstance.h"

// The paired-device delivery controller as the rest of the daemon sees it. The one instance is
// created on first use. None of these operations reports failure.
class HVXUTunDeliveryController : public hvx::SharedInstance<HVXUTunDeliveryController> {
 public:
  virtual ~HVXUTunDeliveryController() = default;

  // Sets the delegate, held weakly (the daemon, at its deferred start-up). Main queue.
  virtual void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate> delegate) = 0;

  // Adds or removes a receiver of the per-device connectivity callbacks, held weakly; removing
  // one that was never added does nothing. Main queue.
  virtual void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate> delegate) = 0;
  virtual void removeConnectivityDelegate(
      const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>& delegate) = 0;

  // The push topics the controller maps stream IDs to; a set equal to the known one changes
  // nothing. Main queue only.
  virtual void setTopics(const std::set<std::string>& topics) = 0;

  // Passes an admission-policy change for one topic (null: every topic) to every peer. Main
  // queue only.
  virtual void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>& topic, bool allowed) = 0;

  // Hands a service's link preferences to the default paired device's peer, which ignores them
  // while its local set-up runs. Main queue only.
  virtual void defaultPeerSetLinkPreferences(const std::string& service) = 0;

  // Notes that the Local accounts are set up and runs a deferred default-peer-connected
  // notification if one is pending. Main queue.
  virtual void localAccountSetupCompleted() = 0;

  // The default paired device's peer: connected over a local link; nearby; connected through
  // the cloud (always false). Any queue.
  virtual bool defaultPeerIsConnected() const = 0;
  virtual bool defaultPeerIsNearby() const = 0;
  virtual bool defaultPeerIsCloudConnected() const = 0;

  // ---- peers by device unique ID and Bluetooth identifier ----
  // The defaults answer as a controller with no peers does.
  // Gives the peer of the unique ID the Bluetooth identifier, creating the peer when there is
  // none; a null ID or the default paired-device placeholder is ignored. Main queue only.
  virtual void deviceWithUniqueIDUpdatedUUID(const std::optional<std::string>& /*uniqueID*/,
                                             const std::string& /*uuid*/) {}
  // deviceWithUniqueIDUpdatedUUID for every pair (device unique ID -> Bluetooth identifier).
  // Main queue only.
  virtual void setDeviceUniqueIDToCBUUID(const std::map<std::string, std::string>& /*uniqueIDToCBUUID*/) {}
  // The device unique ID of the peer locked to the Bluetooth identifier or session ID; null
  // when none. Main queue.
  virtual std::optional<std::string> lockedVelithPeerID(const std::string& /*identifier*/) const {
    return std::nullopt;
  }
  // The session ID recorded for the peer with that Bluetooth identifier; null when none. Main
  // queue.
  virtual std::optional<std::string> sessionIDforPeer(const std::string& /*cbUUID*/) const { return std::nullopt; }
};
