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
  // The radio goes away under one device (the others hear it disconnect; the device may join
  // again at once), or under all of them, as when hvx-radiod stops: their transports end, nobody
  // hears anything more and no device can join until the radio comes back (empty, as a
  // restarted hvx-radiod).
  void dropDevice(const std::string& device);
  void goAway();
  void comeBack();
  bool isAway() const;

  // ---- what a test reads (admin's "devices" listing) ----
  std::vector<std::string> leConnections(const std::string& device) const;
  std::optional<radio::PipeLinkRequirements> linkRequirements(const std::string& device, const std::string& peer) const;
  std::vector<std::string> endpoints(const std::string& device) const;
  size_t openPipeCount() const;

 private:
  friend class FakeRadioTransport;
  struct Device;
  struct Pipe {
    std::string endpoint;
    std::pair<std::string, std::string> ends;
  };

  FakeRadioAir() = default;
  using Pair = std::pair<std::string, std::string>;  // in order
  static Pair pairOf(const std::string& a, const std::string& b);
  void detach(FakeRadioTransport& transport);
  void received(FakeRadioTransport& transport, const radio::RadioMessage& message);

  // All below with mutex_ held.
  Device* find(const std::string& identifier);
  const Device* find(const std::string& identifier) const;
  void post(const std::string& device, radio::RadioMessage message, hvx::UniqueFd descriptor = {});
  void hello(FakeRadioTransport& transport, const radio::RadioHello& m);
  void handle(const std::string& self, Device& device, const radio::RadioMessage& message);
  void leConnect(const std::string& self, Device& device, const std::string& peer);
  void endLeConnection(const Pair& pair, const std::string& reason, const std::string* requester);
  void discover(const std::string& scanner, int64_t type, const std::string& advertiser);
  void discoverAll(const std::string& self);
  void centralConnect(const std::string& self, Device& device, const std::string& peripheral);
  void centralCancel(const std::string& self, Device& device, const std::string& peripheral);
  void linkIfPossible(const std::string& a, const std::string& b);
  void endLink(const Pair& pair, const std::string& reason);
  void openPipes(const std::string& a, const std::string& b);
  void closePipesOf(const Pair& pair, const std::optional<std::string>& endpoint, const std::string& reason);
  void removeDevice(const std::string& self);

  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;  // by identifier, once said hello
  std::set<Pair> leConnections_;
  std::set<Pair> links_;
  std::map<uint64_t, Pipe> pipes_;
  uint64_t nextPipeId_ = 1;
  bool away_ = false;
};

}  // namespace platform
