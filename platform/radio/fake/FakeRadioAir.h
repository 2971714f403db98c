#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/radio/client/RadioDeviceClient.h"
#include "platform/radio/wire/RadioMessages.h"

namespace platform {

class FakeRadioTransport;

// An in-process radio for unit tests: devices join it by their Bluetooth identifier and get a
// RadioDeviceClient (the daemon's own client) over a transport that hands each message to this
// air, which answers as hvx-radiod does (docs/formats.md, "Radio simulator"): LE connections,
// datagrams, advertising and scanning; classic links that wait for their peripheral; a pipe
// (a socket pair, without a relay) for every endpoint both ends of a link registered; host
// states; power switches and disconnections that end what they carry. Faults and the admin
// interface are not modelled, and closing a pipe's end is seen only by the other end's reads.
// Tests script it through the calls below. Any thread; answers run on each device's queue.
class FakeRadioAir : public std::enable_shared_from_this<FakeRadioAir> {
 public:
  static std::shared_ptr<FakeRadioAir> create();

  // A device on this air (it says hello as it starts).
  std::shared_ptr<RadioDeviceClient> join(const std::string& identifier);

  // ---- scripting (what hvx-radiod's admin interface does) ----
  // Switches a device's LE and/or classic radio; off ends what it carries ("powered off").
  void setPower(const std::string& device, bool le, bool classic, bool on);
  // A device's host state, told to every other device.
  void setHostState(const std::string& device, radio::RadioHostState state);
  // Ends the LE connection, classic link and pipes of a pair, both sides told.
  void disconnect(const std::string& a, const std::string& b);
  // The radio goes away under a device: its transport ends, as when hvx-radiod stops.
  void dropDevice(const std::string& device);

  // ---- what a test reads (admin's "devices" listing) ----
  std::vector<std::string> leConnections(const std::string& device) const;
  std::optional<radio::PipeLinkRequirements> linkRequirements(const std::string& device, const std::string& peer) const;
  std::vector<std::string> endpoints(const std::string& device) const;
  size_t openPipeCount() const;

 private:
  friend class FakeRadioTransport;
  struct Device;
  struct Pipe {
    uint64_t id = 0;
    std::string endpoint;
    std::string a, b;
  };

  FakeRadioAir() = default;
  void attach(const std::shared_ptr<FakeRadioTransport>& transport);
  void detach(FakeRadioTransport& transport);
  void received(FakeRadioTransport& transport, const radio::RadioMessage& message);

  // All below with mutex_ held.
  Device* find(const std::string& identifier);
  const Device* find(const std::string& identifier) const;
  void post(const std::string& device, radio::RadioMessage message, hvx::UniqueFd descriptor = {});
  void hello(FakeRadioTransport& transport, const radio::RadioHello& m);
  void handle(Device& device, const radio::RadioMessage& message);
  void leConnect(Device& device, const std::string& peer);
  void leDisconnect(Device& device, const std::string& peer);
  void advertise(Device& device, const radio::LeAdvertiseStart& m);
  void scan(Device& device, const radio::LeScanStart& m);
  void centralConnect(Device& device, const std::string& peripheral);
  void centralCancel(Device& device, const std::string& peripheral);
  void pipeRegister(Device& device, const radio::PipeRegister& m);
  void pipeUnregister(Device& device, const std::string& endpoint);
  bool linked(const std::string& a, const std::string& b) const;
  void completeWaitingRequests();
  void openPipes(const std::string& a, const std::string& b);
  void endPipesWhere(bool (*match)(const Pipe&, const std::string&, const std::string&), const std::string& x,
                     const std::string& y, const std::string& reason);
  void endLink(const std::string& a, const std::string& b, const std::string& reason);
  void endLe(Device& device, const std::string& reason);
  void endClassic(Device& device, const std::string& reason);

  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;            // by identifier, once said hello
  std::map<std::string, radio::RadioHostState> hostStates_;
  std::map<uint64_t, Pipe> pipes_;
  uint64_t nextPipeId_ = 1;
};

}  // namespace platform
