#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/radio/client/RadioTransport.h"
#include "platform/radio/services/RadioServices.h"

namespace platform {

class RadioDeviceVelith;
class RadioDeviceCentral;
class RadioDevicePipes;
class RadioDevicePipe;

// One device on a radio: it says hello with the device's Bluetooth identifier over a
// RadioTransport and serves the proximity client and the Bluetooth services from that one
// conversation (docs/formats.md, "Radio client"). The newest client of each kind gets the
// radio's events; what an invalidated client had started (connections, advertising, scans,
// endpoints) is ended. When the radio cannot be reached or goes away, the proximity client
// reports PoweredOff and the Bluetooth services Unsupported, pending sends complete with
// RZVelithErrorRadioGone and open pipes are reported disconnected; nothing reconnects.
// The conversation runs on the client's own serial queue; every call is safe from any thread.
class RadioDeviceClient final : public RadioServices, public std::enable_shared_from_this<RadioDeviceClient> {
 public:
  static std::shared_ptr<RadioDeviceClient> create(std::string identifier, std::shared_ptr<RadioTransport> transport);
  ~RadioDeviceClient() override;

  std::shared_ptr<RZVelith> makeVelith(std::weak_ptr<RZVelithDelegate> delegate, Queue queue) override;
  std::shared_ptr<BluetoothCentralService> makeCentralService(std::weak_ptr<BluetoothCentralServiceDelegate> delegate,
                                                              Queue queue) override;
  std::shared_ptr<BluetoothPipeService> makePipeService(std::weak_ptr<BluetoothPipeServiceDelegate> delegate,
                                                        Queue queue) override;

  const std::string& identifier() const { return identifier_; }
  // The hello was accepted and the radio is still there. Any thread.
  bool isConnected() const { return phase_.load() == Phase::ready; }
  // The radio went away or could not be reached. Any thread.
  bool isGone() const { return phase_.load() == Phase::gone; }
  // Ends the conversation as if the radio had gone away. Any thread.
  void shutdown();

  // ---- for the clients (any thread) ----
  int64_t leState() const;
  int64_t classicState() const;
  std::shared_ptr<BluetoothPeripheral> peripheral(const std::string& identifier);
  // Runs `work` on the conversation's queue while this client lives.
  void perform(hvx::UniqueFunction<void(RadioDeviceClient&)> work);
  // ---- on the conversation's queue ----
  // Requests made before the hello is answered go out behind it; once the radio is gone they
  // are answered here.
  bool gone() const { return phase_.load() == Phase::gone; }
  void send(const radio::RadioMessage& message);
  void velithRequest(RadioDeviceVelith& velith, radio::RadioMessage message);
  void velithSend(const std::shared_ptr<RadioDeviceVelith>& velith, RadioUUID peer, hvx::Data data);
  void velithInvalidated(RadioDeviceVelith& velith);
  void centralConnect(RadioDeviceCentral& central, const std::string& peripheral);
  void centralCancel(RadioDeviceCentral& central, const std::string& peripheral);
  void centralInvalidated(RadioDeviceCentral& central);
  void pipeRegister(const std::shared_ptr<RadioDevicePipes>& pipes, radio::PipeRegister request);
  void pipeRequest(RadioDevicePipes& pipes, radio::RadioMessage message);
  void pipesInvalidated(RadioDevicePipes& pipes);

 private:
  enum class Phase { starting, ready, gone };

  RadioDeviceClient(std::string identifier, std::shared_ptr<RadioTransport> transport);
  void start();
  void received(radio::RadioMessage message, hvx::UniqueFd descriptor);
  void ended(const std::string& reason);
  void stateChanged();
  void handle(const radio::RadioHelloAnswer& m);
  void handle(const radio::RadioStateEvent& m);
  void handle(const radio::RadioErrorEvent& m);
  void handle(const radio::LeConnected& m);
  void handle(const radio::LeDisconnected& m);
  void handle(const radio::LeSent& m);
  void handle(const radio::LeReceived& m);
  void handle(const radio::LeAdvertiseStarted& m);
  void handle(const radio::LeAdvertiseStopped& m);
  void handle(const radio::LeScanStarted& m);
  void handle(const radio::LeScanStopped& m);
  void handle(const radio::LeDiscovered& m);
  void handle(const radio::CentralRetrieved& m);
  void handle(const radio::CentralConnected& m);
  void handle(const radio::CentralConnectFailed& m);
  void handle(const radio::CentralDisconnected& m);
  void handle(const radio::PipeRegistered& m);
  void handle(const radio::PipeUnregistered& m);
  void handle(const radio::PipeConnected& m, hvx::UniqueFd descriptor);
  void handle(const radio::PipeDisconnected& m);
  void handle(const radio::HostStateEvent& m);
  template <class Message>
  void handle(const Message&) {}  // a device message echoed back: ignored

  const std::string identifier_;
  std::shared_ptr<RadioTransport> transport_;
  const Queue queue_;
  std::atomic<Phase> phase_{Phase::starting};
  std::atomic<bool> leOn_{false};
  std::atomic<bool> classicOn_{false};

  // On the queue.
  std::weak_ptr<RadioDeviceVelith> velith_;
  std::weak_ptr<RadioDeviceCentral> central_;
  std::weak_ptr<RadioDevicePipes> pipes_;
  uint64_t nextSendId_ = 1;
  struct PendingSend {
    std::weak_ptr<RadioDeviceVelith> velith;
    RadioUUID peer;
    hvx::Data data;
  };
  std::map<uint64_t, PendingSend> sends_;
  std::set<std::string> leConnected_;
  std::set<int64_t> advertising_;
  std::set<int64_t> scanning_;
  std::set<std::string> centralConnections_;
  std::set<std::string> endpoints_;
  std::map<uint64_t, std::shared_ptr<RadioDevicePipe>> openPipes_;
  std::map<std::string, int64_t> hostStates_;

  mutable std::mutex peripheralsMutex_;
  std::map<std::string, std::shared_ptr<BluetoothPeripheral>> peripherals_;
};

}  // namespace platform
