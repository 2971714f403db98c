#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/foundation/HVXClientRouting.h"
#include "platform/paths/RootDirectory.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/value/Value.h"
#include "tests/e2e/EntitlementPolicyFile.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/NetworkNamespaces.h"
#include "tests/support/RadioServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

// Two companion devices on one machine and no server: hvx-radiod stands in for Bluetooth, a veth
// pair between two network namespaces for the Wi-Fi between them, and each device is a halvixd
// started inside its namespace (so its TUN devices are made there) on a root of its own. The
// devices pair through hvxctl as a pairing client would: each adds the other by its Bluetooth
// identifier, then each hands the other its device info; both daemons then start again, as
// paired devices. A listening client of each daemon (this test program) hears its events. The
// daemons' run/ sockets are files, so this program reaches them from the host namespace.
// Everything started is stopped by its pid when the harness goes, and the namespaces deleted.
namespace hvx::e2e {

// The service the companions exchange messages on, the one service of each root's
// conf/services/: it has a Local account (made at pairing, never registered), may travel to the
// paired device, and names the traffic class the pairing client allows on the link.
inline constexpr const char* kCompanionService = "com.vexlo.hvx.companiontest";
inline constexpr const char* kCompanionTrafficClass = "CompanionTest";
inline constexpr uint32_t kCompanionClientCapabilities =
    kHVXListenerCapConsumesLaunchOnDemandIncomingMessages | kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates |
    kHVXListenerCapConsumesLaunchOnDemandIncomingData | kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf |
    kHVXListenerCapConsumesLaunchOnDemandIncomingResource;

// A halvixd started inside a named network namespace (`ip netns exec` runs it in place, so the
// pid is the daemon's).
class CompanionDaemon {
 public:
  static constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";

  CompanionDaemon(const hvx::test::NamedNetworkNamespace& space, const std::filesystem::path& root)
      : process_(space.commandInside({HVX_HALVIXD, "--root", root.string()}),
                 hvx::test::ChildProcess::Options{.readErrors = true}) {
    ready_ = process_.started() && process_.waitForLineEndingWith(kSetupComplete);
  }
  ~CompanionDaemon() {
    if (ready_) stop();
  }
  CompanionDaemon(const CompanionDaemon&) = delete;
  CompanionDaemon& operator=(const CompanionDaemon&) = delete;

  bool ready() const { return ready_; }
  hvx::test::ChildProcess& process() { return process_; }

  // SIGTERM: its exit code (-1 on a time-out or a signal).
  int stop() {
    ready_ = false;
    process_.deliver(SIGTERM);
    return process_.waitForExitCode();
  }
  // SIGKILL, as a crash, and reaped.
  void kill() {
    ready_ = false;
    process_.deliver(SIGKILL);
    process_.waitForExit();
  }

 private:
  hvx::test::ChildProcess process_;
  bool ready_ = false;
};

// A companion device's policy, as the harness writes it: for this program and hvxctl, messaging
// (urgent too) on the companion service, the pairing requests and the device keys;
// `thisProgramAlso` (plist key and value pairs) for this program alone.
inline void writeCompanionEntitlements(const std::filesystem::path& root, const std::string& thisProgramAlso = {},
                                       const std::vector<std::string>& extraClientEntitlements = {},
                                       const std::vector<std::pair<std::string, std::string>>& extraPrograms = {}) {
  const std::string service = std::string("<array><string>") + kCompanionService + "</string></array>";
  std::string entries = "<key>com.vexlo.private.hvx.registration</key>" + service +
                        "<key>com.vexlo.private.hvx.messaging</key>" + service +
                        "<key>com.vexlo.private.hvx.urgent-priority-messaging</key>" + service +
                        "<key>com.vexlo.private.hvx.local-pairing-api</key><true/>"
                        "<key>com.vexlo.private.hvx.encryption-keys</key><true/>"
                        "<key>com.vexlo.private.hvx.allowed-traffic-classes</key><true/>";
  for (const std::string& extra : extraClientEntitlements) entries += "<key>" + extra + "</key><true/>";
  std::vector<std::pair<std::string, std::string>> programs{
      {thisTestProgram(), entries + thisProgramAlso}, {std::filesystem::canonical(HVX_HVXCTL).string(), entries}};
  programs.insert(programs.end(), extraPrograms.begin(), extraPrograms.end());
  writeEntitlementPolicyFile(root, programs);
}

class CompanionHarness {
 public:
  struct Device {
    std::string name;         // "a" or "b"
    std::string bluetoothID;  // its identifier on the radio
    std::string wifiInterface;
    std::string wifiAddress;  // its IPv6 address on the veth pair
    hvx::test::TemporaryDirectory scratch;
    std::filesystem::path root;
    const hvx::test::NamedNetworkNamespace* space = nullptr;
    std::unique_ptr<CompanionDaemon> daemon;
    std::unique_ptr<ServiceClient> client;

    Device(const std::string& deviceName, const std::string& identifier)
        : name(deviceName), bluetoothID(identifier), scratch(("hvx-companion-" + deviceName).c_str()) {}

    hvx::test::HvxctlRun hvxctl(const std::vector<std::string>& arguments) const {
      return hvx::test::runHvxctl(HVX_HVXCTL, root, arguments);
    }
    // A command run inside the device's namespace, with its output.
    hvx::test::HvxctlRun inside(const std::vector<std::string>& arguments) const {
      hvx::test::ChildProcess run(space->commandInside(arguments), hvx::test::ChildProcess::Options{.readErrors = true});
      if (!run.started()) return {-1, {}};
      const int code = run.waitForExitCode();
      return {code, run.output()};
    }
    // Everything its daemon printed by now.
    std::vector<std::string> lines() const {
      if (!daemon) return {};
      daemon->process().waitUntil([] { return true; });
      return daemon->process().lines();
    }
    bool logged(const std::string& text) const {
      const std::vector<std::string> all = lines();
      return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    size_t countLogged(const std::string& text) const {
      const std::vector<std::string> all = lines();
      return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      }));
    }
    std::string lastLogLines(size_t count) const {
      const std::vector<std::string> all = lines();
      std::string tail;
      for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) tail += all[i] + "\n";
      return tail;
    }
  };

  struct Options {
    // Both daemons start again once after the pairing, so OTR is on from their start (a paired
    // peer made at start is told so at once). Without, the first minute after the pairing runs
    // without OTR until the daemons' enable timer fires.
    bool restartAfterPairing = true;
    // More files of a device's root, written after the harness's own (a suite's services,
    // entitlements or settings); it may replace them.
    std::function<void(const Device& device)> prepareRoot = nullptr;
    // More services in each root's conf/services/ (definitions, as the built-in set's), more
    // boolean entitlements for this program and hvxctl, and more programs of the policy (their
    // path and the XML of their "*" dictionary's entries).
    std::vector<hvx::ValueDictionary> extraServices = {};
    std::vector<std::string> extraClientEntitlements = {};
    std::vector<std::pair<std::string, std::string>> extraPrograms = {};
    // How often A is asked to add B before B adds A, as by a pairing client that asks again
    // (besides the harness's own repeats of a late answer).
    int addRequestsOfA = 1;
  };

  // (No default argument: it would be read before the class, and Options' initialiser, is complete.)
  CompanionHarness() : CompanionHarness(Options{true}) {}
  explicit CompanionHarness(Options options)
      : options_(options),
        veth_("comp", hvx::test::VethPairAddresses{}),
        devices_{Device("a", "A0C0A0C0-1111-4111-8111-00000000000A"), Device("b", "B0C0B0C0-2222-4222-8222-00000000000B")} {
    devices_[0].wifiInterface = hvx::test::VethNamespacePair::kFirstInterface;
    devices_[0].wifiAddress = veth_.addresses().firstIPv6;
    devices_[0].space = &veth_.first();
    devices_[1].wifiInterface = hvx::test::VethNamespacePair::kSecondInterface;
    devices_[1].wifiAddress = veth_.addresses().secondIPv6;
    devices_[1].space = &veth_.second();
  }
  ~CompanionHarness() {
    for (Device& device : devices_) device.client.reset();
    for (Device& device : devices_) device.daemon.reset();
  }
  CompanionHarness(const CompanionHarness&) = delete;
  CompanionHarness& operator=(const CompanionHarness&) = delete;

  // Everything up to two paired daemons, started again once after the pairing, each with a
  // listening client. False (with error()) at the first step that failed.
  bool start() {
    if (const std::string reason = hvx::test::networkNamespacesUnavailableReason(); !reason.empty()) return fail(reason);
    if (!veth_.valid()) return fail("the veth pair could not be made: " + veth_.failure());
    if (!radio_.start()) return fail("hvx-radiod did not start");
    for (Device& device : devices_) {
      if (!prepare(device) || !startDaemon(device)) return false;
    }
    if (!pair()) return false;
    return !options_.restartAfterPairing || (restart(a()) && restart(b()));
  }

  // What a pairing client tells a daemon at each start: the traffic classes the link carries.
  bool allowTraffic(Device& device) {
    const std::string answer = "[\"classes-" + device.name + "\", null]";
    hvx::test::HvxctlRun allowed{-1, {}};
    for (int attempt = 0; attempt < 3 && allowed.output.find(answer) == std::string::npos; ++attempt) {  // as in pair()
      allowed = device.hvxctl({"call", "setAllowedTrafficClassifiersForDevice:classifiers:requestID:",
                               otherOf(device).bluetoothID, std::string("[") + kCompanionTrafficClass + "]",
                               "classes-" + device.name});
    }
    if (allowed.exitCode != 0 || allowed.output.find("[\"classes-" + device.name + "\", null]") == std::string::npos) {
      return fail("device " + device.name + " refused the traffic classes: " + allowed.output);
    }
    return true;
  }

  // The pairing: each adds the other by its Bluetooth identifier; once each tunnel carried the
  // other's Hello, each hands the other the info it gives of itself.
  bool pair() {
    for (Device& device : devices_) {
      Device& other = otherOf(device);
      const std::string requestID = "pair-" + device.name;
      // hvxctl waits 2 s after the last event; on a busy machine the answer can come later, so
      // the request is made again (adding a known device again answers at once), a few times.
      hvx::test::HvxctlRun added{-1, {}};
      for (int attempt = 0; attempt < 3 && added.output.find("[\"" + requestID + "\", null]") == std::string::npos; ++attempt) {
        added = device.hvxctl({"call", "addPairedDeviceWithID:requestID:", other.bluetoothID, requestID});
      }
      if (added.exitCode != 0 || added.output.find("[\"" + requestID + "\", null]") == std::string::npos) {
        return fail("device " + device.name + " did not add " + other.name + ": " + added.output);
      }
      for (int again = 1; &device == &devices_[0] && again < options_.addRequestsOfA; ++again) {
        const hvx::test::HvxctlRun repeated =
            device.hvxctl({"call", "addPairedDeviceWithID:requestID:", other.bluetoothID, requestID});
        if (repeated.output.find("[\"" + requestID + "\", null]") == std::string::npos) {
          return fail("device a did not answer the repeated add: " + repeated.output);
        }
      }
    }
    for (Device& device : devices_) {
      if (!waitForLog(device, "got control message: hello")) {
        return fail("no Hello reached device " + device.name + "; its link lines:\n" + bluetoothLinesOf(device));
      }
    }
    for (Device& device : devices_) {
      std::optional<hvx::Value> info = localDeviceInfo(device);
      if (!info) return fail("device " + device.name + " gave no device info");
      const hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(*info);
      if (!encoded) return fail("device info of " + device.name + " has no XML form: " + encoded.error);
      const std::filesystem::path file = device.scratch.path() / "device-info.plist";
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(encoded.bytes->data()),
                                                   static_cast<std::streamsize>(encoded.bytes->size()));
      const hvx::test::HvxctlRun set = otherOf(device).hvxctl({"call", "setPairedDeviceInfo:", "@" + file.string()});
      if (set.exitCode != 0) return fail("device " + otherOf(device).name + " refused the device info: " + set.output);
    }
    return true;
  }

  // Stops the device's daemon with SIGTERM (client first): its exit code.
  int stop(Device& device) {
    device.client.reset();
    return device.daemon ? device.daemon->stop() : -1;
  }
  void kill(Device& device) {
    device.client.reset();
    if (device.daemon) device.daemon->kill();
  }
  // Starts the device's daemon again (a running one is stopped first) with a new client.
  bool restart(Device& device) {
    device.client.reset();
    if (device.daemon && device.daemon->ready() && device.daemon->stop() != 0) {
      return fail("halvixd of device " + device.name + " did not stop with 0");
    }
    device.daemon.reset();
    return startDaemon(device);
  }

  // Reads the device's output and client events until `done` holds (bounded).
  template <class Done>
  bool waitFor(Device& device, Done done) {
    if (!device.daemon) return false;
    for (int round = 0; round < 4; ++round) {
      if (device.daemon->process().waitUntil([&] {
            if (device.client) device.client->drain();
            return done();
          })) {
        return true;
      }
    }
    return false;
  }
  bool waitForLog(Device& device, const std::string& text) {
    return waitFor(device, [&] { return device.logged(text); });
  }

  // The last lines of both daemons and of the simulator, for a failure message.
  // HVX_COMPANION_LOG_LINES, when set, gives another count (for a closer look by hand).
  std::string logs(size_t count = 40) const {
    if (const char* lines = std::getenv("HVX_COMPANION_LOG_LINES")) count = std::strtoul(lines, nullptr, 10);
    std::string text;
    for (const Device& device : devices_) {
      text += "--- last lines of halvixd " + device.name + " ---\n" + device.lastLogLines(count);
    }
    text += "--- last lines of hvx-radiod ---\n";
    const std::vector<std::string> radio = radio_.output();
    for (size_t i = radio.size() > count ? radio.size() - count : 0; i < radio.size(); ++i) text += radio[i] + "\n";
    return text;
  }

  const std::string& error() const { return error_; }
  Device& a() { return devices_[0]; }
  Device& b() { return devices_[1]; }
  Device& otherOf(const Device& device) { return &device == &devices_[0] ? devices_[1] : devices_[0]; }
  hvx::test::RadioServerProcess& radio() { return radio_; }
  const hvx::test::VethNamespacePair& veth() const { return veth_; }
  static void useRootOf(const Device& device) { platform::RootDirectory::setCurrent(device.root); }

 private:
  bool fail(const std::string& what) {
    error_ = what;
    keepWholeLogs();
    return false;
  }

  // The device's last lines of its Bluetooth manager and of its current link (whether the pipe
  // came and for which paired device), for a failure message.
  static std::string bluetoothLinesOf(const Device& device) {
    std::vector<std::string> matching;
    for (const std::string& line : device.lines()) {
      if (line.find("BTLinkManager:") != std::string::npos || line.find("set current link") != std::string::npos) {
        matching.push_back(line);
      }
    }
    std::string text;
    for (size_t i = matching.size() > 20 ? matching.size() - 20 : 0; i < matching.size(); ++i) text += matching[i] + "\n";
    return text;
  }

  // HVX_COMPANION_FAILURE_LOGS=DIR keeps everything both daemons and the simulator printed, at
  // the first failure of a harness, in DIR/<pid>-<n>/ (halvixd-a.log, halvixd-b.log,
  // hvx-radiod.log, error.txt): a rare failure is read whole, beside a good start.
  void keepWholeLogs() {
    const char* directory = std::getenv("HVX_COMPANION_FAILURE_LOGS");
    if (!directory || !*directory || logsKept_) return;
    logsKept_ = true;
    static int kept = 0;
    namespace fs = std::filesystem;
    const fs::path place = fs::path(directory) / (std::to_string(::getpid()) + "-" + std::to_string(++kept));
    std::error_code error;
    fs::create_directories(place, error);
    if (error) return;
    for (const Device& device : devices_) {
      std::ofstream log(place / ("halvixd-" + device.name + ".log"));
      for (const std::string& line : device.lines()) log << line << "\n";
    }
    std::ofstream radio(place / "hvx-radiod.log");
    for (const std::string& line : radio_.output()) radio << line << "\n";
    std::ofstream(place / "error.txt") << error_ << "\n";
  }

  // The device's root: the radio, its veth end as Wi-Fi, the clients' entitlements, no account
  // service.
  bool prepare(Device& device) {
    namespace fs = std::filesystem;
    if (device.scratch.path().empty()) return fail("no scratch directory for device " + device.name);
    device.root = device.scratch.path() / "root";
    fs::create_directories(device.root / "conf");
    std::ofstream(device.root / "conf" / "radio.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>SocketPath</key><string>"
        << radio_.socketPath().string() << "</string><key>Identifier</key><string>" << device.bluetoothID
        << "</string></dict></plist>";
    std::ofstream(device.root / "conf" / "network-interfaces")
        << device.wifiInterface << " wifi 02:00:00:00:00:0" << (device.name == "a" ? "a" : "b") << "\n";
    std::ofstream(device.root / "conf" / "account-service.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>reachable</key><false/></dict></plist>";
    writeCompanionEntitlements(device.root, {}, options_.extraClientEntitlements, options_.extraPrograms);
    writeService(device.root, options_);
    if (options_.prepareRoot) options_.prepareRoot(device);
    return true;
  }


  static void writeService(const std::filesystem::path& root, const Options& options) {
    std::filesystem::create_directories(root / "conf" / "services");
    const std::string id = kCompanionService;
    std::ofstream(root / "conf" / "services" / "companion-test.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        << "<key>Identifier</key><string>" << id << "</string><key>PushTopic</key><string>" << id << "</string>"
        << "<key>ServiceName</key><string>" << id << "</string><key>DisplayName</key><string>Companion Test</string>"
        << "<key>AllowLocalDelivery</key><true/><key>AllowFluxarDelivery</key><true/>"
        << "<key>AllowedTrafficClasses</key><array><string>" << kCompanionTrafficClass << "</string></array>"
        << "</dict></plist>";
    for (size_t i = 0; i < options.extraServices.size(); ++i) {
      const hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(hvx::Value(options.extraServices[i]));
      if (!encoded) continue;
      std::ofstream(root / "conf" / "services" / ("extra-" + std::to_string(i) + ".plist"), std::ios::binary)
          .write(reinterpret_cast<const char*>(encoded.bytes->data()), static_cast<std::streamsize>(encoded.bytes->size()));
    }
  }

  bool startDaemon(Device& device) {
    device.daemon = std::make_unique<CompanionDaemon>(*device.space, device.root);
    if (!device.daemon->ready()) {
      return fail("halvixd of device " + device.name + " did not come up:\n" + device.lastLogLines(60));
    }
    useRootOf(device);
    device.client = ServiceClient::listen("companion." + device.name, kCompanionService, kCompanionClientCapabilities);
    if (!device.client) return fail("no client of device " + device.name);
    return allowTraffic(device);
  }

  // What the device's daemon answers getLocalDeviceInfo with.
  std::optional<hvx::Value> localDeviceInfo(Device& device) {
    if (!device.client || !device.client->call("getLocalDeviceInfo", {})) return std::nullopt;
    std::optional<hvx::Value> info;
    waitFor(device, [&] {
      const std::vector<hvx::Value::Array> answers = device.client->named("localDeviceInfo:");
      if (!answers.empty() && !answers.back().empty()) info = answers.back().front();
      return info.has_value();
    });
    return info;
  }

  Options options_;
  hvx::test::VethNamespacePair veth_;
  hvx::test::RadioServerProcess radio_{HVX_RADIOD};
  std::array<Device, 2> devices_;
  std::string error_;
  bool logsKept_ = false;
};

}  // namespace hvx::e2e
