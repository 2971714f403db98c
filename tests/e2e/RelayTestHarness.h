#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/prefs/PreferenceStore.h"
#include "platform/strings/HexData.h"
#include "platform/value/Value.h"
#include "tests/e2e/TwoDeviceHarness.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/support/StoredAccountRoot.h"

// Two devices for the relay test: TwoDeviceHarness's servers and daemons with both accounts on
// the relay-test service, hvx-pushd's invitation service resolving peers at hvx-directoryd and
// making TURN-style sessions at an hvx-relayd whose NAT-discovery responder listens on a
// loopback address of this process's own (port 16384 is fixed, so parallel test programs take
// different addresses of 127/8). Each daemon has relay testing on, local relays allowed, the
// other device's login as its remote party, the loopback interface as its Wi-Fi interface on
// 127.0.0.1, and A the caller (role 1), B the callee (role 0).
namespace hvx::e2e {

inline constexpr const char* kRelayTestHarnessService = "com.vexlo.qvt";

class RelayTestHarness {
 public:
  using Device = TwoDeviceHarness::Device;

  // What `hvxctl relay-test state` printed, read; none for a refused command.
  struct LinkState {
    int64_t relayState = -1;
    std::string conference;
    int64_t packetsSent = 0;
    int64_t packetsReceived = 0;
    std::string text;
  };

  struct Options {
    // Each device's "HVXInvitationRemoteParty" (the other device's login when none).
    std::optional<std::string> remotePartyOfA;
    std::optional<std::string> remotePartyOfB;
  };

  explicit RelayTestHarness(Options options = {})
      : options_(std::move(options)),
        nexnatAddress_(nexnatAddressOfThisProcess()),
        relay_(HVX_RELAYD, {"--nexnat-address", nexnatAddress_}) {}
  RelayTestHarness(const RelayTestHarness&) = delete;
  RelayTestHarness& operator=(const RelayTestHarness&) = delete;

  // Starts hvx-relayd, then the two devices until both accounts are registered; false with
  // error() when a step fails.
  bool start() {
    if (!relay_.start()) return fail("hvx-relayd did not start with its NAT-discovery responder on " + nexnatAddress_);
    TwoDeviceHarness::Options options;
    options.service = kRelayTestHarnessService;
    options.pushServerArguments = {"--relay", relay_.stateDirectory().string()};
    options.pushServerUsesDirectory = true;
    options.prepareRoot = [this](Device& device) { return prepareRoot(device); };
    devices_ = std::make_unique<TwoDeviceHarness>(std::move(options));
    if (!devices_->start()) return fail(devices_->error());
    return true;
  }

  const std::string& error() const { return error_; }
  TwoDeviceHarness& devices() { return *devices_; }
  Device& a() { return devices_->a(); }
  Device& b() { return devices_->b(); }
  hvx::test::RelayServerProcess& relay() { return relay_; }
  const std::string& nexnatAddress() const { return nexnatAddress_; }
  std::string logs(size_t count = 60) const { return devices_ ? devices_->logs(count) : std::string(); }

  hvx::test::HvxctlRun relayTest(Device& device, const std::string& verb) {
    return device.hvxctl({"relay-test", verb});
  }

  std::optional<LinkState> linkState(Device& device) {
    const hvx::test::HvxctlRun run = relayTest(device, "state");
    if (run.exitCode != 0) return std::nullopt;
    LinkState state;
    state.text = run.output;
    state.relayState = numberAfter(run.output, "relay state ").value_or(-1);
    state.packetsSent = numberAfter(run.output, "packetsSent ").value_or(0);
    state.packetsReceived = numberAfter(run.output, "packetsReceived ").value_or(0);
    const size_t at = run.output.find("conference ");
    if (at != std::string::npos) {
      const size_t from = at + std::string("conference ").size();
      state.conference = run.output.substr(from, run.output.find('\n', from) - from);
    }
    return state;
  }

  // A link that has not got there by then is stuck: the wait fails well inside ctest's time-out.
  static constexpr std::chrono::seconds kLinkStateWaitLimit{40};

  // Reads the device's daemon output until its link's state meets `done`, for at most
  // kLinkStateWaitLimit of wall time: the last state read (check it with `done` again).
  template <class Done>
  std::optional<LinkState> waitForLinkState(Device& device, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kLinkStateWaitLimit;
    std::optional<LinkState> state;
    devices_->waitFor(device, [&] {
      state = linkState(device);
      return (state && done(*state)) || std::chrono::steady_clock::now() >= deadline;
    });
    return state;
  }

  // Both devices' `relay-test state` and their relay link's and invitation's last log lines
  // (the polling crowds them out of logs()), for a failure message.
  std::string linkStates(size_t count = 60) {
    std::string text;
    for (Device* device : {&a(), &b()}) {
      const std::optional<LinkState> state = linkState(*device);
      text += "--- relay-test state of " + device->name + " ---\n" + (state ? state->text : "(refused)\n");
      std::vector<std::string> relayLines;
      device->daemon->process().waitUntil([] { return true; });
      for (const std::string& line : device->daemon->process().lines()) {
        if (line.find("UDPRelayLink") != std::string::npos || line.find("HVX:Invitation") != std::string::npos) {
          relayLines.push_back(line);
        }
      }
      text += "--- last relay lines of halvixd " + device->name + " ---\n";
      for (size_t i = relayLines.size() > count ? relayLines.size() - count : 0; i < relayLines.size(); ++i) {
        text += relayLines[i] + "\n";
      }
    }
    return text;
  }

  // The frames hvx-pushd carried: its incoming sends on the relay-test topics from `from` with
  // `command` (any command for 0), and the pushes it sent to `to`.
  std::vector<hvx::ValueDictionary> sendsFrom(const Device& from, int64_t command = 0) const {
    return framesOf(from, "in", "send", command);
  }
  std::vector<hvx::ValueDictionary> pushesTo(const Device& to, int64_t command = 0) const {
    return framesOf(to, "out", "push", command);
  }

  std::optional<hvx::Data> tokenOf(const Device& device) const { return devices_->pushTokenOf(device); }

 private:
  static std::string nexnatAddressOfThisProcess() {
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    return "127." + std::to_string(100 + pid % 100) + "." + std::to_string(1 + (pid / 100) % 250) + "." +
           std::to_string(1 + (pid / 25000) % 250);
  }

  static std::optional<int64_t> numberAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    try {
      return std::stoll(text.substr(at + label.size()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  bool fail(const std::string& what) {
    error_ = what;
    return false;
  }

  bool prepareRoot(Device& device) {
    const bool caller = device.name == "a";
    std::ofstream(device.root / "conf" / "network-interfaces")
        << "lo wifi 02:00:00:00:00:0" << (caller ? "a" : "b") << " addresses=127.0.0.1\n";
    if (!hvx::test::storeAccountToken(device.root, device.login, device.account, "Pellux")) return false;
    std::shared_ptr<platform::PreferenceStore> store = platform::PreferenceStore::open(device.root / "prefs");
    if (!store) return false;
    const std::string other = caller ? options_.remotePartyOfA.value_or("b@example.com")
                                     : options_.remotePartyOfB.value_or("a@example.com");
    return store->setValueForKey("com.vexlo.hvx", "HVXRelayTestEnabled", hvx::Value(true)) &&
           store->setValueForKey("com.vexlo.hvx", "HVXRelayTestAllowLocalRelays", hvx::Value(true)) &&
           store->setValueForKey("com.vexlo.hvx", "HVXNexnatServerAddress", hvx::Value(nexnatAddress_)) &&
           store->setValueForKey("com.vexlo.hvx", "HVXInvitationRemoteParty", hvx::Value(other)) &&
           store->setValueForKey("com.vexlo.hvx", "HVXInvitationRole", hvx::Value(int64_t{caller ? 1 : 0}));
  }

  std::vector<hvx::ValueDictionary> framesOf(const Device& device, const std::string& direction,
                                             const std::string& kind, int64_t command) const {
    std::vector<hvx::ValueDictionary> found;
    const std::optional<hvx::Data> token = devices_->pushTokenOf(device);
    if (!token) return found;
    const std::string tokenHex = hvx::test::pushTokenHex(*token);
    const hvx::tools::AdminClient::Reply reply = devices_->pushes().admin().get("/admin/frames");
    const hvx::Value* frames = reply.body.find("frames");
    for (const hvx::Value& entry : frames && frames->arrayValue() ? *frames->arrayValue() : hvx::Value::Array{}) {
      const std::optional<std::string> held = entry.get<std::string>("token");
      if (entry.get<std::string>("direction") != direction || !held || !asciiSameHex(*held, tokenHex)) continue;
      const std::optional<hvx::ValueDictionary> frame = entry.get<hvx::ValueDictionary>("frame");
      if (!frame || hvx::Value(*frame).get<std::string>("kind") != kind) continue;
      const std::optional<std::string> topic = hvx::Value(*frame).get<std::string>("topic");
      if (topic != kRelayTestHarnessService) continue;
      if (command != 0) {
        const std::optional<hvx::ValueDictionary> message = hvx::Value(*frame).get<hvx::ValueDictionary>("message");
        const std::optional<int64_t> sent = kind == "send" ? hvx::Value(*frame).get<int64_t>("command")
                                            : message     ? hvx::Value(*message).get<int64_t>("c")
                                                          : std::nullopt;
        if (sent != command) continue;
      }
      found.push_back(*frame);
    }
    return found;
  }

  static bool asciiSameHex(const std::string& x, const std::string& y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) {
             return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q));
           });
  }

  Options options_;
  std::string nexnatAddress_;
  hvx::test::RelayServerProcess relay_;
  std::unique_ptr<TwoDeviceHarness> devices_;
  std::string error_;
};

}  // namespace hvx::e2e
