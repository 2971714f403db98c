#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXRZLinkManager.h"
#include "HVXAgent/links/proximity/HVXBTLELink.h"
#include "HVXAgent/links/proximity/SharedClientSlot.h"
#include "platform/radio/services/RZVelith.h"
#include "platform/radio/services/RadioServices.h"

namespace hvx::links {

// The proximity link manager over one radio (docs/formats.md, "Proximity link manager"): peer
// connections and one LE link per connected peer for the link manager, and the advertising and
// scanning of Velith clients. Every field belongs to the main queue except `state_` and the
// radio client, which the links' sends read on the transport thread: the state is atomic and
// the client is held by shared ownership in a slot swapped under its own lock, so a send never
// sees a client freed under it.
class HVXRZLinkManager final : public ::HVXRZLinkManager,
                               public RZVelithDelegate,
                               public HVXRZPacketSendingProtocol,
                               public std::enable_shared_from_this<HVXRZLinkManager> {
 public:
  // A manager whose radio client `radio` makes (none: a radio that reports PoweredOff). halvixd
  // makes one over the installed radio; a test may make several. Main queue.
  static std::shared_ptr<HVXRZLinkManager> create(std::shared_ptr<platform::RadioServices> radio);
  ~HVXRZLinkManager() override;

  // ---- ::HVXRZLinkManager ----
  void connectToPeer(const std::string& peer) override;
  void disconnectFromPeer(const std::string& peer) override;
  void removeLink(const std::shared_ptr<::HVXBTLELink>& link) override;
  void setAlwaysConnectedForCBUUID(const std::string& cbuuid) override;
  void setDelegate(std::weak_ptr<HVXRZLinkManagerDelegate> delegate) override;
  void addConnectivityDelegate(std::weak_ptr<HVXRZLinkManagerConnectivityDelegate> delegate) override;
  void removeConnectivityDelegate(const std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>& delegate) override;
  bool isScanningOrAdvertising() const override;
  int64_t state() const override { return state_.load(); }

  void startAdvertisingOfTypeWithDataWithOptions(int64_t type, const std::optional<hvx::Data>& data,
                                                 const std::optional<hvx::ValueDictionary>& options) override;
  void stopAdvertisingOfType(int64_t type) override;
  void startScanningForTypeWithDataMaskPeers(int64_t type, const std::optional<hvx::Data>& data,
                                             const std::optional<hvx::Data>& mask,
                                             const std::optional<hvx::Value::Array>& peers) override;
  void startScanningForTypeWithDataMask(int64_t type, const std::optional<hvx::Data>& data,
                                        const std::optional<hvx::Data>& mask) override;
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(int64_t type, const std::optional<hvx::Data>& data,
                                                                  const std::optional<hvx::Data>& mask,
                                                                  const std::optional<hvx::Value::Array>& peers,
                                                                  bool boostedScan, bool duplicates) override;
  void startScanningForTypeWithDataMaskBoostedScanDuplicates(int64_t type, const std::optional<hvx::Data>& data,
                                                             const std::optional<hvx::Data>& mask, bool boostedScan,
                                                             bool duplicates) override;
  void stopScanningForType(int64_t type) override;
  void velithStartTrackingPeerForType(const std::optional<std::string>&, int64_t) override {}
  void velithStopTrackingPeerForType(const std::optional<std::string>&, int64_t) override {}
  void clientInstanceCreatedWithMessageContext(const std::shared_ptr<QLMessageContext>& context) override;
  void clientInstancesRemoved() override;
  void sendReset() override;

  // ---- HVXRZPacketSendingProtocol (transport thread) ----
  uint64_t sendDataPeerID(const uint8_t* bytes, size_t length, const platform::RadioUUID& peerID) override;

  // ---- RZVelithDelegate (main queue) ----
  void velithDidUpdateState(RZVelith& velith) override;
  void velithDidConnectToPeerError(RZVelith& velith, const platform::RadioUUID& peer,
                                   const std::optional<HVXError>& error) override;
  void velithDidDisconnectFromPeerError(RZVelith& velith, const platform::RadioUUID& peer,
                                        const std::optional<HVXError>& error) override;
  void velithDidSendDataToPeerError(RZVelith& velith, const hvx::Data& data, const platform::RadioUUID& peer,
                                    const std::optional<HVXError>& error) override;
  void velithDidReceiveDataFromPeer(RZVelith& velith, const hvx::Data& data, const platform::RadioUUID& peer) override;
  void velithDidStartAdvertisingOfTypeAdvertisingType(RZVelith& velith, int64_t type) override;
  void velithDidStopAdvertisingOfTypeAdvertisingType(RZVelith& velith, int64_t type) override;
  void velithDidFailToStartAdvertisingOfTypeWithError(RZVelith& velith, int64_t type, const HVXError& error) override;
  void velithDidStartScanningForTypeScanningType(RZVelith& velith, int64_t type) override;
  void velithDidStopScanningForTypeScanningType(RZVelith& velith, int64_t type) override;
  void velithDidFailToStartScanningForTypeWithError(RZVelith& velith, int64_t type, const HVXError& error) override;
  void velithDidDiscoverTypeWithDataFromPeer(RZVelith& velith, int64_t type, const hvx::Data& data,
                                             const platform::RadioUUID& peer) override;

  // ---- for tests (main queue) ----
  std::shared_ptr<RZVelith> velith() const { return velith_.load(); }
  std::shared_ptr<HVXBTLELink> linkForPeer(const std::string& peer) const;
  std::optional<std::set<int64_t>> advertisingTypes() const { return advertisingTypes_; }
  std::optional<std::set<int64_t>> scanningTypes() const { return scanningTypes_; }
  bool hasPendingConnect(const std::string& peer) const;
  bool hasPendingDisconnect(const std::string& peer) const;

 private:
  explicit HVXRZLinkManager(std::shared_ptr<platform::RadioServices> radio);

  // Main queue.
  void connectOnMainQueueToPeer(const std::string& peer);
  void disconnectOnMainQueueFromPeer(const std::string& peer);
  void setDelegateOnMainQueue(std::weak_ptr<HVXRZLinkManagerDelegate> delegate);
  void cleanup();
  std::vector<std::shared_ptr<HVXRZLinkManagerConnectivityDelegate>> liveConnectivityDelegates();
  void recordType(std::optional<std::set<int64_t>>& types, int64_t type);
  void forgetType(std::optional<std::set<int64_t>>& types, int64_t type);
  // The peer strings of `peers` as identifiers; one that is not a UUID is left out (logged).
  std::optional<std::vector<platform::RadioUUID>> peerIdentifiers(const std::optional<hvx::Value::Array>& peers);
  void startScanning(int64_t type, const std::optional<hvx::Data>& data, const std::optional<hvx::Data>& mask,
                     const std::optional<std::vector<platform::RadioUUID>>& peers);
  std::string linkTableDescription() const;

  const std::shared_ptr<platform::RadioServices> radio_;
  std::atomic<int64_t> state_{RZVelithStateUnknown};
  SharedClientSlot<RZVelith> velith_;

  std::map<std::string, std::shared_ptr<HVXBTLELink>> linkIDToLink_;
  std::optional<std::map<std::string, double>> linkIDsConnecting_;
  std::optional<std::map<std::string, double>> linkIDsDisconnecting_;
  std::optional<std::set<std::string>> linkIDsAlwaysConnected_;
  std::optional<std::set<int64_t>> advertisingTypes_;
  std::optional<std::set<int64_t>> scanningTypes_;
  std::weak_ptr<HVXRZLinkManagerDelegate> delegate_;
  std::vector<std::weak_ptr<HVXRZLinkManagerConnectivityDelegate>> connectivityDelegates_;
};

// The display names of the log lines: "Unknown", "Resetting", "PoweredOff", "PoweredOn",
// "UnexpectedState"; "Activity", "TetheringTargetPresence", "TetheringSourcePresence",
// "UnexpectedType". Any thread.
const char* HVXRZLinkManagerStateName(int64_t state);
const char* HVXRZLinkManagerTypeName(int64_t type);
// The type the radio and the clients are given: 0, 1 and 2 as they are, any other 3.
int64_t HVXRZLinkManagerRadioType(int64_t type);

}  // namespace hvx::links
