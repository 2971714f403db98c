#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXBTLELink.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXRZLinkManager;
class QLMessageContext;

// The owner of the LE links (the link manager). Called on the main queue.
class HVXRZLinkManagerDelegate {
 public:
  virtual ~HVXRZLinkManagerDelegate() = default;

  // The proximity radio went away (this manager only ever says false).
  virtual void managerDidPowerStateChange(HVXRZLinkManager& manager, bool powered) = 0;
  // A new LE link for a connected peer: the owner adopts it, becomes its delegate and starts it.
  virtual void managerLinkDidConnect(HVXRZLinkManager& manager, const std::shared_ptr<HVXBTLELink>& link) = 0;
  // The link's peer disconnected; the link is already out of the manager's table.
  virtual void managerLinkDidDisconnect(HVXRZLinkManager& manager, const std::shared_ptr<HVXBTLELink>& link) = 0;
};

// An observer of peers' connectivity (a paired-device peer). Called on the main queue with the
// peer's identifier (the canonical UUID text).
class HVXRZLinkManagerConnectivityDelegate {
 public:
  virtual ~HVXRZLinkManagerConnectivityDelegate() = default;

  virtual void managerCbuuidDidConnectIsAlwaysConnected(HVXRZLinkManager& manager, const std::string& cbuuid,
                                                        bool isAlwaysConnected) = 0;
  virtual void managerCbuuidDidDisconnect(HVXRZLinkManager& manager, const std::string& cbuuid) = 0;
  // True when the observer claims the peer: no further observer is asked.
  virtual bool managerCbuuidDidDiscover(HVXRZLinkManager& manager, const std::string& cbuuid) = 0;
  virtual void managerCbuuidDidFailToConnect(HVXRZLinkManager& manager, const std::string& cbuuid) = 0;
};

// The daemon's one front to the proximity radio: connections and LE links to peers named by
// their Bluetooth identifier (for the link manager and the paired-device peers), and
// advertising and scanning on behalf of clients holding kHVXVelithEntitlement, whose events it
// relays to them. Its state belongs to the main queue; the link-manager calls marked "any
// queue" only post their work there. Peers are named by the canonical upper-case UUID text; a
// string that is not a UUID is refused with a log line and never reaches the radio.
class HVXRZLinkManager : public hvx::SharedInstance<HVXRZLinkManager> {
 public:
  virtual ~HVXRZLinkManager() = default;

  // ---- for the link manager and the paired-device connections (any queue) ----
  // Asks the radio to connect to the peer (at most one request per peer every 10 s); fails at
  // once towards the connectivity observers while the radio is not powered on.
  virtual void connectToPeer(const std::string& peer) = 0;
  // Asks the radio to disconnect (at most one request per peer every 10 s).
  virtual void disconnectFromPeer(const std::string& peer) = 0;
  // Forgets the link's table entry (the link manager dropped the link itself).
  virtual void removeLink(const std::shared_ptr<HVXBTLELink>& link) = 0;
  // Records the peer as always connected and tells every connectivity observer it connected.
  virtual void setAlwaysConnectedForCBUUID(const std::string& cbuuid) = 0;
  // The owner of the links, held weakly. A present delegate makes the radio client (once); none
  // ends and drops it.
  virtual void setDelegate(std::weak_ptr<HVXRZLinkManagerDelegate> delegate) = 0;

  // ---- for the paired-device peers (main queue) ----
  // Adds an observer, held weakly, and posts it one connect (always connected) per peer
  // recorded as always connected.
  virtual void addConnectivityDelegate(std::weak_ptr<HVXRZLinkManagerConnectivityDelegate> delegate) = 0;
  virtual void removeConnectivityDelegate(const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>& delegate) = 0;
  // True while some peer is always connected or some type is advertised or scanned for clients.
  virtual bool isScanningOrAdvertising() const = 0;
  // The last proximity state the radio reported (0 Unknown, 1 Resetting, 2 PoweredOff,
  // 3 PoweredOn). Any queue.
  virtual int64_t state() const = 0;

  // ---- the Velith requests of entitled clients (main queue) ----
  // Types 0, 1 and 2 go to the radio as they are, any other as 3; the types are recorded as the
  // client gave them, until stopped or until clientInstancesRemoved.
  virtual void startAdvertisingOfTypeWithDataWithOptions(int64_t type, const std::optional<hvx::Data>& data,
                                                         const std::optional<hvx::ValueDictionary>& options) = 0;
  virtual void stopAdvertisingOfType(int64_t type) = 0;
  virtual void startScanningForTypeWithDataMaskPeers(int64_t type, const std::optional<hvx::Data>& data,
                                                     const std::optional<hvx::Data>& mask,
                                                     const std::optional<hvx::Value::Array>& peers) = 0;
  virtual void startScanningForTypeWithDataMask(int64_t type, const std::optional<hvx::Data>& data,
                                                const std::optional<hvx::Data>& mask) = 0;
  virtual void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(int64_t type,
                                                                          const std::optional<hvx::Data>& data,
                                                                          const std::optional<hvx::Data>& mask,
                                                                          const std::optional<hvx::Value::Array>& peers,
                                                                          bool boostedScan, bool duplicates) = 0;
  virtual void startScanningForTypeWithDataMaskBoostedScanDuplicates(int64_t type,
                                                                     const std::optional<hvx::Data>& data,
                                                                     const std::optional<hvx::Data>& mask,
                                                                     bool boostedScan, bool duplicates) = 0;
  virtual void stopScanningForType(int64_t type) = 0;
  // Do nothing.
  virtual void velithStartTrackingPeerForType(const std::optional<std::string>& peer, int64_t type) = 0;
  virtual void velithStopTrackingPeerForType(const std::optional<std::string>& peer, int64_t type) = 0;

  // A Velith client announced itself: it is told the current state.
  virtual void clientInstanceCreatedWithMessageContext(const std::shared_ptr<QLMessageContext>& context) = 0;
  // A client holding the proximity entitlement left: stops every scan and advertisement run for
  // clients (also those other clients still there started), logging what it scanned for and
  // advertised. Links are not touched.
  virtual void clientInstancesRemoved() = 0;
  // Tells every Velith client the state Resetting, then the current state.
  virtual void sendReset() = 0;
};
