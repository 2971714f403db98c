#pragma once

#include <memory>

#include "HVXAgent/core/api/LocalPairingNeighbours.h"

namespace hvx::core {

class HVXDaemonBroadcastQueues;
class HVXDaemonClientRegistry;

// The local-pairing requests' neighbours in the daemon: the client registry (held weakly) for
// the caller, its entitlements and the proxies; the daemon's broadcast queues (held weakly);
// and, asked for at the moment of each call, the pairing manager, the switch helper, the tunnel
// and delivery controllers, the account registry, the service registry and the message
// pipeline. A missing instance answers as a daemon without it: nothing paired, nothing done.
// The switch and the reset complete even then.
class DaemonLocalPairingNeighbours final : public LocalPairingNeighbours {
 public:
  explicit DaemonLocalPairingNeighbours(std::weak_ptr<HVXDaemonClientRegistry> clients) : clients_(std::move(clients)) {}
  void setBroadcastQueues(std::weak_ptr<HVXDaemonBroadcastQueues> queues) { queues_ = std::move(queues); }

  bool callerHoldsEntitlement(const std::shared_ptr<QLLocalObject>& caller, std::string_view entitlement) override;
  EventProxy callerProxy(const std::shared_ptr<QLLocalObject>& caller) override;
  EventProxy everyClientProxy() override;

  std::optional<std::string> pairedDeviceUUIDString() override;
  bool addLocalPairedDevice(const std::string& cbuuid) override;
  bool removeLocalPairedDevice(const std::string& cbuuid) override;
  bool isCurrentDevicePairedOrPairing() override;
  std::set<std::string> cbuuidsOfPairingDevices() override;
  std::set<std::string> cbuuidsOfPairedDevices() override;
  bool setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& payload) override;
  std::optional<hvx::ValueDictionary> pairedDevice() override;
  void gatherLocalDeviceInfo(std::function<void(const std::optional<hvx::ValueDictionary>&)> completion) override;

  void initiateSwaplet(const std::string& cbuuid, std::function<void(const std::optional<std::string>&)> announce,
                       Completion completion) override;
  void resetCommunicationStateBeforeSwaplet(Completion completion) override;

  void tunnelStartLocalSetup() override;
  void tunnelAddPairedDevice(const std::string& cbuuid) override;
  void tunnelConnectPairedDevice(const std::string& cbuuid) override;
  void tunnelDeletePairedDevice(const std::string& cbuuid) override;
  void tunnelObliterateConnectionInfo() override;

  void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID, const std::string& btuuid) override;
  void prepareForSwaplet() override;
  void deliveryLocalSetupStarted() override;
  void deliveryLocalSetupCompleted() override;
  void defaultPeerUnpairStart() override;
  void setAllowedTrafficClasses(const std::set<std::string>& classes) override;
  void defaultPeerDropDisallowedMessages() override;

  void accountsStartLocalSetup() override;
  void accountsStopLocalSetup() override;

  void dropQueuedBroadcastsForLocalOnlyServices() override;
  void processMessagesUponUnpairing() override;
  void processDisallowedMessages() override;

  void tracePoint(uint32_t code) override;

 private:
  const std::weak_ptr<HVXDaemonClientRegistry> clients_;
  std::weak_ptr<HVXDaemonBroadcastQueues> queues_;
};

}  // namespace hvx::core
