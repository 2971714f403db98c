#pragma once

#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

// What the link managers tell the paired device's message delivery, and what the link report
// asks of it. The delivery sits above the links, so halvixd installs a delegate that forwards to
// it; without one nothing is told and the report shows no delivery peer. Main queue.
class HVXLinkDeliveryDelegate : public hvx::SharedInstance<HVXLinkDeliveryDelegate> {
 public:
  virtual ~HVXLinkDeliveryDelegate() = default;

  // The default paired device became reachable locally, through the cloud, nearby, awake; and
  // whether its connection may be used.
  virtual void defaultPeerConnectivityChanged(bool connected) = 0;
  virtual void defaultPeerCloudConnectivityChanged(bool connected) = 0;
  virtual void defaultPeerNearbyChanged(bool nearby) = 0;
  virtual void defaultPeerAwakeStateChanged(bool awake) = 0;
  virtual void enableConnectionForDefaultPairedDevice(bool enabled) = 0;

  // The proximity radio's peers: whether a failed LE connect keeps the Bluetooth identifier's
  // lock, and the release of one lock or of all of them.
  virtual bool isPeerForPhoneVelithLocalMessage(const std::string& cbUUID) const = 0;
  virtual void unlockVelithPeer(const std::string& cbUUID) = 0;
  virtual void unlockAllVelithPeers() = 0;

  // The link report's delivery section: whether the default paired device's peer is present,
  // its queues (name -> the statistics keys of hvx::links' report texts) and the received
  // messages no client has claimed yet.
  virtual bool isPresent() const = 0;
  virtual hvx::ValueDictionary syncPriorityMessageStatistics() const = 0;
  virtual hvx::ValueDictionary defaultPriorityMessageStatistics() const = 0;
  virtual hvx::ValueDictionary urgentPriorityMessageStatistics() const = 0;
  virtual hvx::ValueDictionary urgentCloudPriorityMessageStatistics() const = 0;
  virtual hvx::ValueDictionary sendingMessageStatistics() const = 0;
  virtual hvx::ValueDictionary queuedIncomingMessageDictionary() const = 0;
};
