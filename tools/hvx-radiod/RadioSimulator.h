#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/radio/wire/RadioMessageReader.h"
#include "platform/radio/wire/RadioMessages.h"
#include "platform/radio/wire/RadioWireSocket.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"
#include "platform/value/Value.h"
#include "tools/hvx-radiod/PipeRelay.h"
#include "tools/hvx-radiod/RadioFaults.h"

namespace hvx::radiod {

// The loopback radio (docs/formats.md, "Radio simulator"): devices connect to its Unix socket
// and name themselves by their Bluetooth identifier; it carries their LE connections, datagrams,
// advertisements and scans and their classic links and pipes, applying the faults admin
// scripts. Nothing a device sends blocks it or the others: every socket is non-blocking, each
// device's outgoing queue is bounded, and a device that breaks the protocol or stops reading is
// disconnected alone. Everything runs on the one queue it was made with; the admin operations
// must be called there too.
class RadioSimulator {
 public:
  static constexpr size_t kMaxDevices = 256;
  static constexpr size_t kReadChunk = 64 * 1024;

  RadioSimulator(platform::Queue queue, uint64_t seed);
  ~RadioSimulator();
  RadioSimulator(const RadioSimulator&) = delete;
  RadioSimulator& operator=(const RadioSimulator&) = delete;

  // Binds `name` in `directory` (replacing only a dead socket file) and listens. False with
  // `error` set when the name cannot be bound or someone listens there.
  bool listen(const std::filesystem::path& directory, const std::string& name, std::string* error);
  const std::filesystem::path& socketPath() const { return socketPath_; }

  // ---- admin operations ----
  enum class Radio { le, classic, all };
  hvx::ValueDictionary status() const;
  hvx::Value::Array devices() const;
  hvx::Value::Array faults() const;
  // Sets (or, with an empty set, clears) the faults of the direction from -> to. False when an
  // identifier is not one.
  bool setFaults(const std::string& from, const std::string& to, const RadioFaults& faults);
  // Ends what the pair shares (LE connection, classic link, pipes); false when it shares nothing.
  bool disconnectPair(const std::string& a, const std::string& b);
  // Switches a connected device's radio; false when no such device is connected.
  bool setPower(const std::string& device, Radio radio, bool on);
  // Sets a connected device's host state and tells the others; false when it is not connected.
  bool setHostState(const std::string& device, platform::radio::RadioHostState state);

 private:
  using Pair = std::pair<std::string, std::string>;  // identifiers, the smaller first
  struct Device {
    uint64_t id = 0;
    hvx::UniqueFd fd;
    std::unique_ptr<platform::ReadSource> source;
    platform::radio::RadioMessageReader reader{false};
    platform::radio::RadioSendQueue sendQueue;
    bool closing = false;
    std::string identifier;  // empty until the hello
    bool le = true;
    bool classic = true;
    platform::radio::RadioHostState host = platform::radio::RadioHostState::awake;
    std::map<int64_t, hvx::Data> advertising;
    std::map<int64_t, platform::radio::LeScanStart> scanning;
    std::set<std::string> centralRequests;  // peripherals asked for, waiting or linked
    std::map<std::string, platform::radio::PipeRegister> endpoints;
    std::map<std::string, platform::radio::PipeLinkRequirements> requirements;
  };
  struct Pipe {
    std::string endpoint;
    Pair ends;  // side 0, side 1
    std::unique_ptr<PipeRelay> relay;
  };

  static Pair pairOf(const std::string& a, const std::string& b);
  void acceptSome();
  void adopt(hvx::UniqueFd fd);
  void readFrom(uint64_t id);
  void writeTo(uint64_t id);
  void handle(Device& device, platform::radio::RadioMessage message);
  void handleHello(Device& device, const platform::radio::RadioHello& hello);
  void handleRequest(Device& device, platform::radio::RadioMessage& message);

  // LE
  void leConnect(Device& device, const std::string& peer);
  void leDisconnect(Device& device, const std::string& peer);
  void leSend(Device& device, platform::radio::LeSend& send);
  void endLeConnection(const Pair& pair, const std::string& reason, const std::string* requester);
  void discover(Device& scanner, int64_t type, Device& advertiser);
  void discoverAll(Device& device);

  // Classic
  void centralConnect(Device& device, const std::string& peripheral);
  void centralCancel(Device& device, const std::string& peripheral);
  void linkIfPossible(Device& a, Device& b);
  void endLink(const Pair& pair, const std::string& reason);
  void openPipes(Device& a, Device& b);
  void closePipe(uint64_t pipeId, const std::string& reason);
  void closePipesOf(const Pair& pair, const std::optional<std::string>& endpoint, const std::string& reason);

  void powerOff(Device& device, Radio radio);
  void powerOn(Device& device, Radio radio);

  Device* deviceNamed(const std::string& identifier);
  RadioFaults* faultsOf(const std::string& from, const std::string& to);
  bool send(Device& device, const platform::radio::RadioMessage& message, hvx::UniqueFd descriptor = {});
  void sendError(Device& device, const std::optional<std::string>& op, const std::string& error);
  // Closes a device's connection on the queue's next turn (never inside a walk over devices).
  void closeLater(Device& device, const std::string& reason);
  void close(uint64_t id, const std::string& reason);

  platform::Queue queue_;
  uint64_t seed_;
  std::filesystem::path socketPath_;
  hvx::UniqueFd listener_;
  std::unique_ptr<platform::ReadSource> listenerSource_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<uint64_t, std::unique_ptr<Device>> devices_;
  std::map<std::string, uint64_t> byIdentifier_;
  std::set<std::string> known_;  // every identifier that said hello since the start
  std::set<Pair> leConnections_;
  std::set<Pair> links_;
  std::map<uint64_t, Pipe> pipes_;
  std::map<Pair, RadioFaults> faults_;  // keyed (from, to)
  uint64_t nextDeviceId_ = 1;
  uint64_t nextPipeId_ = 1;
  std::vector<uint8_t> readBuffer_;
};

}  // namespace hvx::radiod
