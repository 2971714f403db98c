#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "platform/error/HVXError.h"
#include "platform/value/ValueDictionary.h"

class QLLocalObject;

namespace hvx::core {

// Everything the local-pairing requests ask or tell: the calling client, the pairing manager,
// the switch, the tunnel and delivery controllers, the account registry, the daemon's queued
// broadcasts and stored messages, and the kernel trace, so that the requests run in tests over
// one recording fake. The daemon's form reaches the installed objects at the moment of each
// call. Main queue.
class LocalPairingNeighbours {
 public:
  using Completion = std::function<void(const std::optional<HVXError>& error)>;
  using EventProxy = std::shared_ptr<HVXDaemonListenerProtocol>;

  virtual ~LocalPairingNeighbours() = default;

  // ---- the calling client ----
  // Registered and holding `entitlement` as a boolean true.
  virtual bool callerHoldsEntitlement(const std::shared_ptr<QLLocalObject>& caller, std::string_view entitlement) = 0;
  // The proxy reaching only the calling client; null when it is not registered.
  virtual EventProxy callerProxy(const std::shared_ptr<QLLocalObject>& caller) = 0;
  // The proxy reaching every registered client.
  virtual EventProxy everyClientProxy() = 0;

  // ---- the pairing manager ----
  virtual std::optional<std::string> pairedDeviceUUIDString() = 0;
  virtual bool addLocalPairedDevice(const std::string& cbuuid) = 0;
  virtual bool removeLocalPairedDevice(const std::string& cbuuid) = 0;
  virtual bool isCurrentDevicePairedOrPairing() = 0;
  virtual std::set<std::string> cbuuidsOfPairingDevices() = 0;
  virtual std::set<std::string> cbuuidsOfPairedDevices() = 0;
  virtual bool setPairedDeviceInfo(const std::optional<hvx::ValueDictionary>& payload) = 0;
  virtual std::optional<hvx::ValueDictionary> pairedDevice() = 0;
  virtual void gatherLocalDeviceInfo(std::function<void(const std::optional<hvx::ValueDictionary>&)> completion) = 0;

  // ---- the switch of the active device ----
  virtual void initiateSwaplet(const std::string& cbuuid,
                               std::function<void(const std::optional<std::string>& uniqueID)> announce,
                               Completion completion) = 0;
  virtual void resetCommunicationStateBeforeSwaplet(Completion completion) = 0;

  // ---- the tunnel controller ----
  virtual void tunnelStartLocalSetup() = 0;
  virtual void tunnelAddPairedDevice(const std::string& cbuuid) = 0;
  virtual void tunnelConnectPairedDevice(const std::string& cbuuid) = 0;
  virtual void tunnelDeletePairedDevice(const std::string& cbuuid) = 0;
  virtual void tunnelObliterateConnectionInfo() = 0;

  // ---- the paired-device delivery controller ----
  virtual void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID, const std::string& btuuid) = 0;
  virtual void prepareForSwaplet() = 0;
  virtual void deliveryLocalSetupStarted() = 0;
  virtual void deliveryLocalSetupCompleted() = 0;
  virtual void defaultPeerUnpairStart() = 0;
  virtual void setAllowedTrafficClasses(const std::set<std::string>& classes) = 0;
  virtual void defaultPeerDropDisallowedMessages() = 0;

  // ---- the account registry ----
  virtual void accountsStartLocalSetup() = 0;
  virtual void accountsStopLocalSetup() = 0;

  // ---- the daemon's queued broadcasts and stored messages ----
  // Drops the queued events of the services of ad hoc type 2 (those only for the paired device).
  virtual void dropQueuedBroadcastsForLocalOnlyServices() = 0;
  virtual void processMessagesUponUnpairing() = 0;
  virtual void processDisallowedMessages() = 0;

  // ---- the kernel trace ----
  virtual void tracePoint(uint32_t code) = 0;
};

}  // namespace hvx::core
