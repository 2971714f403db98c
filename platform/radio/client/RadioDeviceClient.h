#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/radio/client/RadioTransport.h"
#include "platform/radio/services/RadioServices.h"
#include "platform/runtime/Timer.h"

namespace platform {

class RadioDeviceVelith;
class RadioDeviceCentral;
class RadioDevicePipes;
class RadioDevicePipe;

// One device on a radio: it says hello with the device's Bluetooth identifier over a
// RadioTransport and serves the proximity client and the Bluetooth services from that one
// conversation (docs/formats.md, "Radio client"). The newest client of each kind gets the
// radio's events; what an invalidated client had started (connections, advertising, scans,
// endpoints) is ended. When the radio cannot be reached or goes away, pending sends complete
// with RZVelithErrorRadioGone, open pipes are reported disconnected and every radio reports
// PoweredOff while the client tries again with a new transport, at once and then backing off;
// once the radio answers again the endpoints, advertising and scans its clients hold are asked
// for again and the radio's state is reported, as after a power cycle. A refused hello, a
// shutdown or a transport maker that gives none ends it for good: the Bluetooth services report
// Unsupported. The conversation runs on the client's own serial queue; every call is safe from
// any thread.
class RadioDeviceClient final : public RadioServices, public std::enable_shared_from_this<RadioDeviceClient> {
 public:
  // A new transport for each attempt to reach the radio; none: there is no radio to try again.
  using TransportMaker = std::function<std::shared_ptr<RadioTransport>()>;
  // Seconds between two attempts after the radio was lost (the first one at once).
  static constexpr double kReconnectFirstDelaySeconds = 1;
  static constexpr double kReconnectMaxDelaySeconds = 30;

  static std::shared_ptr<RadioDeviceClient> create(std::string identifier, TransportMaker makeTransport);
  // On one transport only: once it ends the radio is gone for good.
  static std::shared_ptr<RadioDeviceClient> create(std::string identifier, std::shared_ptr<RadioTransport> transport);
  ~RadioDeviceClient() override;

  // The wait before the next attempt when `failures` attempts in a row found no radio: 0 for the
  // first, then 1 s doubling up to 30 s. Pure.
  static double reconnectDelay(int failures);

  std::shared_ptr<RZVelith> makeVelith(std::weak_ptr<RZVelithDelegate> delegate, Queue queue) override;
  std::shared_ptr<BluetoothCentralService> makeCentralService(std::weak_ptr<BluetoothCentralServiceDelegate> delegate,
                                                              Queue queue) override;
  std::shared_ptr<BluetoothPipeService> makePipeService(std::weak_ptr<BluetoothPipeServiceDelegate> delegate,
                                                        Queue queue) override;

  const std::string& identifier() const { return identifier_; }
  // The hello was accepted and the radio is still there. Any thread.
  bool isConnected() const { return phase_.load() == Phase::ready; }
  // The radio went away or could not be reached (and may be tried again). Any thread.
  bool isGone() const { return phase_.load() == Phase::away || phase_.load() == Phase::gone; }
  // Gone for good: nothing tries the radio again. Any thread.
  bool isGoneForGood() const { return phase_.load() == Phase::gone; }
  // Ends the conversation for good, as if the radio had refused this device. Any thread.
  void shutdown();

  // ---- for the clients (any thread) ----
  int64_t leState() const;
  int64_t classicState() const;
  std::shared_ptr<BluetoothPeripheral> peripheral(const std::string& identifier);
  // Runs `work` on the conversation's queue while this client lives.
  void perform(hvx::UniqueFunction<void(RadioDeviceClient&)> work);
  // ---- on the conversation's queue ----
  // Requests made before the hello is answered go out behind it; while the radio is gone they
  // are answered here.
  bool gone() const { return isGone(); }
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
  // starting: the first hello not yet answered; rejoining: the hello of a later attempt not yet
  // answered; away: no radio, an attempt scheduled; gone: no radio and no attempt for good.
  enum class Phase { starting, ready, rejoining, away, gone };

  static std::shared_ptr<RadioDeviceClient> make(std::string identifier, TransportMaker makeTransport, bool reconnects);
  RadioDeviceClient(std::string identifier, TransportMaker makeTransport, bool reconnects);
  // One attempt: a new transport started and the hello sent (with what is to be asked for again
  // behind it), or the radio lost again.
  void connect();
  void received(uint64_t attempt, radio::RadioMessage message, hvx::UniqueFd descriptor);
  // The radio went away or could not be reached: what it carried ends, the next attempt is
  // scheduled (unless `forGood`).
  void lost(const std::string& reason, bool forGood);
  void askAgainForWhatClientsHold();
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
  TransportMaker makeTransport_;
  const bool reconnects_;  // false on a single transport
  std::shared_ptr<RadioTransport> transport_;
  const Queue queue_;
  std::atomic<Phase> phase_{Phase::starting};
  // On the queue: attempts so far (a transport's messages carry the number of its attempt),
  // attempts in a row that found no radio, and the timer of the next one.
  uint64_t attempt_ = 0;
  int failures_ = 0;
  std::shared_ptr<Timer> reconnectTimer_;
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
  // What the clients asked for and hold, by type or name: asked for again on a new radio.
  std::map<int64_t, radio::LeAdvertiseStart> advertising_;
  std::map<int64_t, radio::LeScanStart> scanning_;
  std::set<std::string> centralConnections_;
  std::map<std::string, radio::PipeRegister> endpoints_;
  std::map<uint64_t, std::shared_ptr<RadioDevicePipe>> openPipes_;
  std::map<std::string, int64_t> hostStates_;

  mutable std::mutex peripheralsMutex_;
  std::map<std::string, std::shared_ptr<BluetoothPeripheral>> peripherals_;
};

}  // namespace platform
