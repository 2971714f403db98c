#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/HVXRegistrationServiceType.h"
#include "tests/e2e/TwoDeviceHarness.h"
#include "tests/support/HvxctlRun.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/support/StoredAccountRoot.h"

// Two devices in real-time sessions through the relay: hvx-relayd (with its NAT-discovery
// responder) and hvx-pushd's relay service on loopback beside the two-device harness's servers.
// Each root defines the three session services (the calling audio service, whose client talks to
// the global link directly; the socket-path service; screen sharing), holds its account on the
// audio service (or the service the test names), gives this program and hvxctl the session entitlements, presents only loopback
// addresses as its Wi-Fi interface and names the relay's responder as its NAT-discovery server,
// so that every socket, check and probe stays on 127.0.0.0/8 and ::1. Everything is stopped by
// pid when the harness goes.
namespace hvx::e2e {

inline constexpr const char* kSessionAudioService = "com.vexlo.private.ferrix.pellux.audio";
inline constexpr const char* kSessionSocketService = "com.vexlo.qvt";
inline constexpr const char* kSessionScreenService = "com.vexlo.private.ferrix.screensharing";

class SessionHarness {
 public:
  // `service`: the one the accounts are on (the audio service's direct path unless given).
  explicit SessionHarness(std::string service = kSessionAudioService)
      : service_(std::move(service)), relay_(HVX_RELAYD, {"--nexnat-address", nexnatAddress()}) {}

  // The daemons make real TUN devices for their virtual interfaces rather than packet pipes
  // (the socket path's tunnel devices need them): only for a test in a network namespace of its
  // own, so that nothing is added to the host's. Call it before start().
  void useTunDevices() { tunDevices_ = true; }

  // Starts the relay, then the servers and both daemons; false with error().
  bool start() {
    if (!relay_.start()) {
      error_ = "hvx-relayd did not start";
      return false;
    }
    TwoDeviceHarness::Options options;
    options.service = service_;
    options.sessionEntitlement = true;
    options.pushServerArguments = {"--relay", relay_.stateDirectory().string()};
    if (tunDevices_) options.daemonsKeepInterfaceSettings = true;
    options.prepareRoot = [this](TwoDeviceHarness::Device& device) { return prepareSessionRoot(device); };
    devices_ = std::make_unique<TwoDeviceHarness>(options);
    if (!devices_->start()) {
      error_ = devices_->error();
      return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }
  const std::string& service() const { return service_; }
  TwoDeviceHarness& devices() { return *devices_; }
  TwoDeviceHarness::Device& a() { return devices_->a(); }
  TwoDeviceHarness::Device& b() { return devices_->b(); }
  hvx::test::RelayServerProcess& relay() { return relay_; }
  const hvx::test::RelayServerProcess& relayServer() const { return relay_; }
  std::string logs(size_t count = 60) const { return devices_ ? devices_->logs(count) : std::string(); }

  // The loopback address of the relay's NAT-discovery responder (port 16384): one of its own for
  // each test process, so that tests side by side do not share the port.
  static std::string nexnatAddress() {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127.77." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 1);
  }

 private:
  static void writeSessionService(const std::filesystem::path& directory, const std::string& id,
                                  const std::string& displayName, const std::string& extra) {
    std::ofstream(directory / (id + ".plist"))
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        << "<key>Identifier</key><string>" << id << "</string><key>PushTopic</key><string>" << id << "</string>"
        << "<key>ServiceName</key><string>" << id << "</string><key>DisplayName</key><string>" << displayName
        << "</string><key>NimbroService</key><true/>" << extra << "</dict></plist>";
  }

  bool prepareSessionRoot(TwoDeviceHarness::Device& device) {
    const std::filesystem::path services = device.root / "conf" / "services";
    std::filesystem::create_directories(services);
    const std::string calling =
        "<key>LegacyIdentifier</key><string>Pellux</string><key>AutoConfigureVettedAddresses</key><true/>"
        "<key>AllowFluxarDelivery</key><true/>";
    writeSessionService(services, kSessionAudioService, "Pellux Audio", calling);
    writeSessionService(services, kSessionSocketService, "Pellux Sockets",
                        "<key>AutoConfigureVettedAddresses</key><true/><key>AllowFluxarDelivery</key><true/>");
    writeSessionService(services, kSessionScreenService, "Screen Sharing", "<key>AutoConfigureKSID</key><true/>");
    // Loopback only, as the Wi-Fi interface; the relay's responder as the NAT-discovery server.
    if (tunDevices_) {
      std::ofstream(device.root / "conf" / "virtual-interface.plist")
          << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PacketPipe</key><false/></dict></plist>";
    }
    const std::string suffix = device.name == "a" ? "01" : "02";
    std::ofstream(device.root / "conf" / "network-interfaces")
        << "lo wifi 02:00:00:00:00:" << suffix << " addresses=127.0.0.1,::1\n";
    const hvx::ValueDictionary nexnat{{"lx-nexnat-main0", hvx::Value(nexnatAddress() + ":16384")},
                                      {"lx-p2p-nat-type-timeout", hvx::Value(int64_t{5})}};
    if (!devices_->directory().writeRootConfiguration(device.root, nexnat)) return false;
    grantClientEntitlements(device.root, {kSessionAudioService, kSessionSocketService, kSessionScreenService},
                            {.urgentPriority = true, .sessions = true});
    // The account's registration asks for the token under its service's registration type: the
    // identifier itself for most, the product's type for a service of a product ("com.vexlo.qvt"
    // registers as "Pellux").
    return hvx::test::storeAccountToken(device.root, device.login, device.account,
                                        HVXRegistrationServiceTypeForString(service_).value_or(service_));
  }

  std::string service_;
  hvx::test::RelayServerProcess relay_;
  std::unique_ptr<TwoDeviceHarness> devices_;
  std::string error_;
  bool tunDevices_ = false;
};

}  // namespace hvx::e2e
