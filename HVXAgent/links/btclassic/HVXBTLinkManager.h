#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/btclassic/HVXBTLink.h"
#include "platform/radio/services/BluetoothCentralService.h"
#include "platform/radio/services/BluetoothPipeService.h"
#include "platform/radio/services/RadioServices.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/Timer.h"

namespace hvx::links {

class HVXBTLinkManager;

// The Bluetooth link manager's owner (the link manager). Called on the manager's queue.
class HVXBTLinkManagerDelegate {
 public:
  virtual ~HVXBTLinkManagerDelegate() = default;
  virtual void managerDidPowerStateChange(HVXBTLinkManager& manager, bool poweredOn) = 0;
  // A link for a pipe of the paired device, not yet started: the delegate sets itself as the
  // link's delegate and starts it.
  virtual void managerLinkDidConnect(HVXBTLinkManager& manager, const std::shared_ptr<HVXBTLink>& link) = 0;
  virtual void managerLinkDidDisconnect(HVXBTLinkManager& manager, const std::shared_ptr<HVXBTLink>& link) = 0;
  virtual void managerDidPairedDeviceChange(HVXBTLinkManager& /*manager*/, bool /*changed*/) {}
};

// Brings up Bluetooth classic links to the default paired device: registers the pipe endpoint
// "com.vexlo.hvx" with the pipe service, connects the paired device's peripheral through the
// central service, makes one HVXBTLink per pipe of that device, follows changes of the paired
// device's identifier and hands the summed link preferences of all services to the pipe service.
//
// After a failed or lost connection the first request goes at once, the next ones after 1 s,
// doubling to 60 s, and at once again once a pipe connects (docs/formats.md "Bluetooth
// classic link manager").
//
// Every operation posts to the serial queue "HVXBTLinkManager" and returns; the services report
// there too. pairedDevice(), requestedPairedDevice() and isPoweredOn() may be read from any
// thread.
class HVXBTLinkManager final : public platform::BluetoothCentralServiceDelegate,
                               public platform::BluetoothPipeServiceDelegate,
                               public std::enable_shared_from_this<HVXBTLinkManager> {
 public:
  static constexpr const char* kPipeEndpoint = "com.vexlo.hvx";
  static constexpr const char* kLocalSetupStarted = "LOCAL-SETUP-STARTED";
  static constexpr const char* kPipePeripheralUUIDKey = "PipePeripheralUUID";
  static constexpr const char* kUseCordrelChannelKey = "UseCordrelChannelToBTServer";
  static constexpr const char* kUsePlovaneChannelKey = "UsePlovaneChannelToBTServer";
  static constexpr int64_t kEndpointTypeServer = 1;
  static constexpr int64_t kEndpointPriorityMedium = 1;
  static constexpr double kReconnectFirstDelaySeconds = 1;
  static constexpr double kReconnectMaxDelaySeconds = 60;

  // A manager for the paired device `pairedDevice` (stored as "PipePeripheralUUID"), or for the
  // stored one when none is given; null when neither is known. `radio` makes the services
  // (default: the installed platform::RadioServices).
  static std::shared_ptr<HVXBTLinkManager> initWithDelegatePairedDevice(
      std::weak_ptr<HVXBTLinkManagerDelegate> delegate, std::optional<std::string> pairedDevice,
      std::shared_ptr<platform::RadioServices> radio = nullptr);
  ~HVXBTLinkManager() override;

  void start();
  void stop();
  void connect();
  void removeLink(const std::shared_ptr<HVXBTLink>& link);
  void updatePairedDevice(std::optional<std::string> pairedDevice);
  void obliterateConnectionInfo();
  // Sends the summed preferences of all services to the pipe service; `service` is only logged.
  void setLinkPreferences(std::optional<std::string> service);

  // The paired device the queue works for now.
  std::optional<std::string> pairedDevice() const;
  // The paired device of the latest updatePairedDevice call (or of the creation), whether or not
  // the queue has reached it yet: what a caller compares a new request with, so that a request
  // made right after another is not taken for one the queue already carries out.
  std::optional<std::string> requestedPairedDevice() const;
  bool isPoweredOn() const;
  const platform::Queue& managerQueue() const { return managerQueue_; }
  bool useCordrelChannel() const { return useCordrelChannel_; }

  // ---- for tests, on the manager's queue ----
  size_t linkCountForTesting() const { return linkIDToLink_.size(); }
  size_t pendingPipeCountForTesting() const { return pendingPipes_.size(); }
  bool isPipeConnectingOrConnectedForTesting() const { return isPipeConnectingOrConnected_; }
  bool pipeRegisteredForTesting() const { return pipeRegistered_; }

  // ---- service events ----
  void centralManagerDidUpdateState(platform::BluetoothCentralService& central) override;
  void centralManagerDidConnectPeripheral(platform::BluetoothCentralService& central,
                                          const std::shared_ptr<platform::BluetoothPeripheral>& peripheral) override;
  void centralManagerDidFailToConnectPeripheralError(platform::BluetoothCentralService& central,
                                                     const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                                     const std::optional<HVXError>& error) override;
  void centralManagerDidDisconnectPeripheralError(platform::BluetoothCentralService& central,
                                                  const std::shared_ptr<platform::BluetoothPeripheral>& peripheral,
                                                  const std::optional<HVXError>& error) override;
  void pipeManagerDidUpdateState(platform::BluetoothPipeService& pipes) override;
  void pipeManagerDidRegisterEndpointError(platform::BluetoothPipeService& pipes, const std::string& endpoint,
                                           const std::optional<HVXError>& error) override;
  void pipeManagerDidUnregisterEndpoint(platform::BluetoothPipeService& pipes, const std::string& endpoint) override;
  void pipeManagerDidConnectPipe(platform::BluetoothPipeService& pipes,
                                 const std::shared_ptr<platform::BluetoothPipe>& pipe) override;
  void pipeManagerDidDisconnectPipeError(platform::BluetoothPipeService& pipes,
                                         const std::shared_ptr<platform::BluetoothPipe>& pipe,
                                         const std::optional<HVXError>& error) override;

 private:
  HVXBTLinkManager() = default;

  // On the queue, with the manager alive.
  template <class F>
  void onQueue(F work);
  void _connectNow();
  void cancelConnection();
  void connectionEnded(const char* how);
  void emptyLinks();
  std::shared_ptr<HVXBTLink> linkForPipe(const std::shared_ptr<platform::BluetoothPipe>& pipe,
                                         const std::string& identifier);
  void setPairedDeviceString(std::optional<std::string> identifier);
  void _setLinkPreferences();

  std::shared_ptr<platform::RadioServices> radio_;
  std::shared_ptr<platform::BluetoothCentralService> centralManager_;
  std::shared_ptr<platform::BluetoothPipeService> pipeManager_;
  std::shared_ptr<platform::BluetoothPeripheral> pipePeripheral_;
  std::vector<std::shared_ptr<platform::BluetoothPipe>> pendingPipes_;
  bool pipeRegistered_ = false;
  bool useCordrelChannel_ = true;
  std::map<std::string, std::shared_ptr<HVXBTLink>> linkIDToLink_;
  bool isPipeConnectingOrConnected_ = false;
  platform::Queue managerQueue_;
  std::weak_ptr<HVXBTLinkManagerDelegate> delegate_;
  int reconnectFailures_ = 0;  // failed or lost connections since a pipe last connected
  std::shared_ptr<platform::Timer> reconnectTimer_;

  mutable std::mutex mutex_;  // the fields readable from other threads
  std::optional<std::string> pipePeripheralUUIDString_;
  std::optional<std::string> requestedPairedDevice_;
  bool isPoweredOn_ = false;
};

}  // namespace hvx::links
