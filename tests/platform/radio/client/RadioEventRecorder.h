/*
 * Turns the callbacks of a device's three radio clients into lines of text in one shared log, so
 * tests can compare whole runs as lists of strings. Each delegate formats its arguments, replaces
 * peer identifiers with the test's short names and adds an error suffix when there is an error.
 * The log then checks the queue and appends the line. A small aggregate builds the log, the
 * delegates and the clients in the order they depend on each other. Nothing is locked, so the log
 * relies on its callbacks sharing one serial queue.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/radio/services/RadioServices.h"
#include "platform/runtime/Queue.h"

namespace hvx::test {

// One device's radio events, as text in arrival order, with peers named by the test's names
// for them ("A", "B"), so that two radios' runs of one script compare line by line. Every
// callback must come on `queue`; one that does not is counted in `offQueue`.
struct RadioEventLog {
  explicit RadioEventLog(platform::Queue q) : queue(std::move(q)) {}

  // An identifier without a name is returned as it is, so an unexpected peer still shows in the
  // log. The match is exact, upper and lower case included, so the keys must be written the way
  // the radio reports them.
  std::string name(const std::string& identifier) const {
    const auto found = names.find(identifier);
    return found == names.end() ? identifier : found->second;
  }
  void add(std::string event) {
    // A callback on the wrong queue is counted but still recorded, so a test can check the order
    // and the queue separately.
    if (!queue.isCurrent()) ++offQueue;
    events.push_back(std::move(event));
  }
  // The text starts with a space so that it can be appended to any event: code 5 gives " error 5",
  // and no error gives nothing. Only the code is kept, so errors that differ in other ways look
  // the same here.
  static std::string errorText(const std::optional<HVXError>& error) {
    return error ? " error " + std::to_string(error->code()) : "";
  }

  platform::Queue queue;
  std::map<std::string, std::string> names;  // identifier -> name
  std::vector<std::string> events;
  int offQueue = 0;
};

// Writes one line for each callback, all beginning with "le.", which keeps them apart from the
// "central." and "pipes." lines in the same log.
class RecordingVelithDelegate : public RZVelithDelegate {
 public:
  explicit RecordingVelithDelegate(std::shared_ptr<RadioEventLog> log) : log_(std::move(log)) {}

  // The state is read from the client during the callback, so the line shows the value it holds at
  // that moment.
  void velithDidUpdateState(RZVelith& velith) override { log_->add("le.state " + std::to_string(velith.state())); }
  void velithDidConnectToPeerError(RZVelith&, const platform::RadioUUID& peer,
                                   const std::optional<HVXError>& error) override {
    log_->add("le.connected " + log_->name(peer.string()) + RadioEventLog::errorText(error));
  }
  void velithDidDisconnectFromPeerError(RZVelith&, const platform::RadioUUID& peer,
                                        const std::optional<HVXError>& error) override {
    log_->add("le.disconnected " + log_->name(peer.string()) + RadioEventLog::errorText(error));
  }
  // The bytes go into the line unescaped, so a test should send readable text. The error comes
  // last, as in "le.sent B lost error 5".
  void velithDidSendDataToPeerError(RZVelith&, const hvx::Data& data, const platform::RadioUUID& peer,
                                    const std::optional<HVXError>& error) override {
    log_->add("le.sent " + log_->name(peer.string()) + " " + std::string(data.begin(), data.end()) +
              RadioEventLog::errorText(error));
  }
  void velithDidReceiveDataFromPeer(RZVelith&, const hvx::Data& data, const platform::RadioUUID& peer) override {
    log_->add("le.received " + log_->name(peer.string()) + " " + std::string(data.begin(), data.end()));
  }
  void velithDidStartAdvertisingOfTypeAdvertisingType(RZVelith&, int64_t type) override {
    log_->add("le.advertising " + std::to_string(type));
  }
  void velithDidStopAdvertisingOfTypeAdvertisingType(RZVelith&, int64_t type) override {
    log_->add("le.advertising.stopped " + std::to_string(type));
  }
  // This callback carries a plain error, not an optional one; it converts to an optional for
  // `errorText`, so the line ends in a code every time.
  void velithDidFailToStartAdvertisingOfTypeWithError(RZVelith&, int64_t type, const HVXError& error) override {
    log_->add("le.advertising.failed " + std::to_string(type) + RadioEventLog::errorText(error));
  }
  void velithDidStartScanningForTypeScanningType(RZVelith&, int64_t type) override {
    log_->add("le.scanning " + std::to_string(type));
  }
  void velithDidStopScanningForTypeScanningType(RZVelith&, int64_t type) override {
    log_->add("le.scanning.stopped " + std::to_string(type));
  }
  void velithDidFailToStartScanningForTypeWithError(RZVelith&, int64_t type, const HVXError& error) override {
    log_->add("le.scanning.failed " + std::to_string(type) + RadioEventLog::errorText(error));
  }
  // The peer comes last here, after the type and the data, unlike in the sent and received lines.
  void velithDidDiscoverTypeWithDataFromPeer(RZVelith&, int64_t type, const hvx::Data& data,
                                             const platform::RadioUUID& peer) override {
    log_->add("le.discovered " + std::to_string(type) + " " + std::string(data.begin(), data.end()) + " " +
              log_->name(peer.string()));
  }

 private:
  std::shared_ptr<RadioEventLog> log_;
};

// Records the state and connections of the classic radio's central client; a peripheral is shown
// by the name of its identifier.
class RecordingCentralDelegate : public platform::BluetoothCentralServiceDelegate {
 public:
  explicit RecordingCentralDelegate(std::shared_ptr<RadioEventLog> log) : log_(std::move(log)) {}

  void centralManagerDidUpdateState(platform::BluetoothCentralService& central) override {
    log_->add("central.state " + std::to_string(central.state()));
  }
  void centralManagerDidConnectPeripheral(platform::BluetoothCentralService&,
                                          const std::shared_ptr<platform::BluetoothPeripheral>& p) override {
    log_->add("central.connected " + log_->name(p->identifier().string()));
  }
  void centralManagerDidFailToConnectPeripheralError(platform::BluetoothCentralService&,
                                                     const std::shared_ptr<platform::BluetoothPeripheral>& p,
                                                     const std::optional<HVXError>& error) override {
    log_->add("central.failed " + log_->name(p->identifier().string()) + RadioEventLog::errorText(error));
  }
  void centralManagerDidDisconnectPeripheralError(platform::BluetoothCentralService&,
                                                  const std::shared_ptr<platform::BluetoothPeripheral>& p,
                                                  const std::optional<HVXError>& error) override {
    log_->add("central.disconnected " + log_->name(p->identifier().string()) + RadioEventLog::errorText(error));
  }

 private:
  std::shared_ptr<RadioEventLog> log_;
};

// Keeps every pipe it is given and watches its peer's host state.
class RecordingPipeDelegate : public platform::BluetoothPipeServiceDelegate {
 public:
  explicit RecordingPipeDelegate(std::shared_ptr<RadioEventLog> log) : log_(std::move(log)) {}

  void pipeManagerDidUpdateState(platform::BluetoothPipeService& service) override {
    log_->add("pipes.state " + std::to_string(service.state()));
  }
  void pipeManagerDidRegisterEndpointError(platform::BluetoothPipeService&, const std::string& endpoint,
                                           const std::optional<HVXError>& error) override {
    log_->add("pipes.registered " + endpoint + RadioEventLog::errorText(error));
  }
  void pipeManagerDidUnregisterEndpoint(platform::BluetoothPipeService&, const std::string& endpoint) override {
    log_->add("pipes.unregistered " + endpoint);
  }
  void pipeManagerDidConnectPipe(platform::BluetoothPipeService&,
                                 const std::shared_ptr<platform::BluetoothPipe>& pipe) override {
    // A peer without an identifier is logged as "?", unless the test has given that text a name.
    // The name is looked up once, so the later host state lines use the same one.
    const std::string peer = log_->name(pipe->peer()->identifier().value_or("?"));
    log_->add("pipes.connected " + pipe->name() + " " + peer);
    // The observer is kept by the peer, so it holds the log weakly: a strong reference would keep
    // the log alive as long as the peer keeps the observer. Once the log is gone, a state change
    // is ignored.
    std::weak_ptr<RadioEventLog> weakLog = log_;
    pipe->peer()->addHostStateObserver([weakLog, peer](int64_t state) {
      if (const auto log = weakLog.lock()) log->add("pipes.host " + peer + " " + std::to_string(state));
    });
    // The pipe stays in the list after it disconnects, since the disconnect callback does not
    // remove it. A test can therefore still reach it, but the size counts connections so far and
    // not open pipes.
    pipes.push_back(pipe);
  }
  void pipeManagerDidDisconnectPipeError(platform::BluetoothPipeService&,
                                         const std::shared_ptr<platform::BluetoothPipe>& pipe,
                                         const std::optional<HVXError>& error) override {
    log_->add("pipes.disconnected " + pipe->name() + " " + log_->name(pipe->peer()->identifier().value_or("?")) +
              RadioEventLog::errorText(error));
  }

  std::vector<std::shared_ptr<platform::BluetoothPipe>> pipes;

 private:
  std::shared_ptr<RadioEventLog> log_;
};

// One device's three clients, each reporting to one log on one queue.
struct RecordedRadioDevice {
  // The order matters: the log is made first because the delegates share it, and the clients come
  // last because they need the delegates. The initialisers run in the order in which the members
  // are declared below, so moving `log` down would hand the delegates an empty pointer.
  RecordedRadioDevice(const std::shared_ptr<platform::RadioServices>& radio, platform::Queue queue,
                      std::map<std::string, std::string> names)
      : log(std::make_shared<RadioEventLog>(queue)),
        velithDelegate(std::make_shared<RecordingVelithDelegate>(log)),
        centralDelegate(std::make_shared<RecordingCentralDelegate>(log)),
        pipeDelegate(std::make_shared<RecordingPipeDelegate>(log)) {
    // Filled in before a client exists, so even the first callback finds its peer's name.
    log->names = std::move(names);
    velith = radio->makeVelith(velithDelegate, queue);
    central = radio->makeCentralService(centralDelegate, queue);
    pipes = radio->makePipeService(pipeDelegate, queue);
  }

  // Members are destroyed from the bottom up, so the device lets go of its clients before the
  // delegates and the log they report to.
  std::shared_ptr<RadioEventLog> log;
  std::shared_ptr<RecordingVelithDelegate> velithDelegate;
  std::shared_ptr<RecordingCentralDelegate> centralDelegate;
  std::shared_ptr<RecordingPipeDelegate> pipeDelegate;
  std::shared_ptr<RZVelith> velith;
  std::shared_ptr<platform::BluetoothCentralService> central;
  std::shared_ptr<platform::BluetoothPipeService> pipes;
};

}  // namespace hvx::test
