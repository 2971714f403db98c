#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/HVXClientRouting.h"
#include "platform/paths/RootDirectory.h"
#include "platform/value/Value.h"
#include "tests/HVXAgent/entry/HalvixdDaemon.h"
#include "tests/e2e/AccountStatusEvents.h"
#include "tests/e2e/ClientEntitlements.h"
#include "tests/e2e/DirectoryRegistrations.h"
#include "tests/e2e/ServiceClient.h"
#include "tests/e2e/StoredAccountDaemonRoot.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/PushServerProcess.h"
#include "tests/support/StoredAccountRoot.h"
#include "tests/support/TemporaryDirectory.h"

// Two devices that know each other only through the servers: hvx-directoryd and hvx-pushd on
// loopback, and two halvixd processes on roots of their own, each with a stored Vexlo ID account
// of the messaging service registered at the directory server. A listening client of each
// daemon (this test program) hears its events: it takes the service's incoming messages and the
// updates of the messages it sends, and this program and hvxctl hold the messaging (and
// urgent-priority) entitlements for the service. One device's daemon can be stopped, killed and
// started again on its root. Everything it started is stopped by its pid when the harness goes,
// however the test ends.
namespace hvx::e2e {

inline constexpr const char* kMessagingService = "com.vexlo.torvik";
// What each device's listening client consumes.
inline constexpr uint32_t kDeviceClientCapabilities =
    kHVXListenerCapConsumesLaunchOnDemandIncomingMessages | kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;

class TwoDeviceHarness {
 public:
  // One device: its root, its account and, once started, its daemon and listening client.
  struct Device {
    std::string name;  // "a" or "b"
    std::string uniqueID;
    std::string login;
    hvx::test::DirectoryServerProcess::Account account;
    hvx::test::TemporaryDirectory scratch;
    std::filesystem::path root;
    std::unique_ptr<hvx::test::HalvixdDaemon> daemon;
    std::unique_ptr<ServiceClient> client;

    explicit Device(const std::string& deviceName)
        : name(deviceName),
          uniqueID("E2E-" + deviceName),
          login(deviceName + "@example.com"),
          scratch(("hvx-e2e-" + deviceName).c_str()) {}
    // The account's own URI, by which the other device finds it.
    const std::string& uri() const { return account.selfHandle; }
    hvx::test::HvxctlRun hvxctl(const std::vector<std::string>& arguments) const {
      return hvx::test::runHvxctl(HVX_HVXCTL, root, arguments);
    }
    // Everything its daemon has printed by now, for a failure message.
    std::string log() const {
      if (!daemon) return "";
      daemon->process().waitUntil([] { return true; });  // takes in what has arrived
      return daemon->process().output();
    }
    // The last `count` lines its daemon printed by now.
    std::string lastLogLines(size_t count) const {
      if (!daemon) return "(no daemon)\n";
      daemon->process().waitUntil([] { return true; });
      const std::vector<std::string>& lines = daemon->process().lines();
      std::string tail;
      for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
      return tail;
    }
  };

  struct Options {
    // Runs on each device's root once it holds its bags, entitlements and account, before its
    // daemon starts (the daemon reads conf/ at start); false ends the start there. A's daemon
    // is running when B's root is prepared.
    std::function<bool(Device&)> prepareRoot;
    // What hvx-pushd is started with after its --state DIR.
    std::vector<std::string> pushServerArguments;
    // Replaces start()'s wait for the device's account to register (not restart()'s): true
    // when start() may go on. It may end the device's daemon (kill, stop) once it has seen
    // what it waited for.
    std::function<bool(TwoDeviceHarness&, Device&)> awaitRegistration;
    // The service both accounts are on (the messaging service when none) and whether this
    // program also holds the real-time session entitlement for it. (No member initialisers:
    // the constructor's default argument is read before the class is complete.)
    std::optional<std::string> service;
    std::optional<bool> sessionEntitlement;
    // Whether hvx-pushd also gets "--directory" with hvx-directoryd's state directory (its
    // invitation service resolves peers there).
    std::optional<bool> pushServerUsesDirectory;
    // Whether the daemons keep the virtual-interface settings their roots hold, rather than the
    // packet pipes a daemon on the host is given: only for a test that runs in a network
    // namespace of its own, where they may make TUN devices.
    std::optional<bool> daemonsKeepInterfaceSettings;
  };

  explicit TwoDeviceHarness(Options options = {}) : options_(std::move(options)) {}
  ~TwoDeviceHarness() {
    // Clients first, so that no daemon waits on a client while it stops; then the daemons (an
    // orderly SIGTERM when they came up, else SIGKILL), then the servers (SIGKILL).
    for (Device& device : devices_) device.client.reset();
    for (Device& device : devices_) device.daemon.reset();
  }
  TwoDeviceHarness(const TwoDeviceHarness&) = delete;
  TwoDeviceHarness& operator=(const TwoDeviceHarness&) = delete;

  // Starts the servers and both daemons and waits until both accounts are registered; false
  // (with error() saying where) when any step fails. Whatever started stays for the destructor.
  bool start() {
    if (!directory_.start()) return fail("hvx-directoryd did not start");
    if (!pushes_.start()) return fail("hvx-pushd did not start");
    for (Device& device : devices_) {
      if (!prepare(device) || !startDaemon(device)) return false;
    }
    for (Device& device : devices_) {
      const bool registered =
          options_.awaitRegistration ? options_.awaitRegistration(*this, device) : waitUntilRegistered(device);
      if (!registered) return false;
    }
    useRootOf(a());
    return true;
  }

  // Waits until the device's client hears its account registered; false (with error()) when it
  // did not.
  bool waitUntilRegistered(Device& device) {
    const bool registered = waitFor(device, [&] {
      return reachedStatus(*device.client, kMessagingService, device.uniqueID, kRegistrationStatusRegistered);
    });
    if (!registered) {
      return fail("the account of device " + device.name + " did not register (statuses " +
                  ::testing::PrintToString(statusesOf(*device.client, kMessagingService, device.uniqueID)) + "):\n" +
                  device.log());
    }
    return true;
  }

  const std::string& error() const { return error_; }
  // The service both accounts are on.
  std::string service() const { return options_.service.value_or(kMessagingService); }

  // The last lines of both daemons, for a failure message.
  std::string logs(size_t count = 40) const {
    std::string text;
    for (const Device& device : devices_) {
      text += "--- last lines of halvixd " + device.name + " ---\n" + device.lastLogLines(count);
    }
    return text;
  }

  // Ends the device's daemon with SIGTERM, its client first: its exit code (-1 on a time-out or
  // a signal).
  int stop(Device& device) {
    device.client.reset();
    if (!device.daemon) return -1;
    return device.daemon->stop();
  }
  // Ends the device's daemon with SIGKILL, as a crash would, and reaps it.
  void kill(Device& device) {
    device.client.reset();
    if (!device.daemon) return;
    device.daemon->kill();
  }
  // Starts the device's daemon again on its root (after stop or kill) with a new listening
  // client, and waits until the client hears the account registered. False (with error()) when
  // it did not come up. This process's new clients reach that daemon afterwards.
  bool restart(Device& device) {
    device.client.reset();
    device.daemon.reset();  // a daemon still running is stopped first
    return startDaemon(device) && waitUntilRegistered(device);
  }

  Device& a() { return devices_[0]; }
  Device& b() { return devices_[1]; }
  hvx::test::DirectoryServerProcess& directory() { return directory_; }
  hvx::test::PushServerProcess& pushes() { return pushes_; }

  // Makes `device`'s daemon the one this process's new clients reach.
  static void useRootOf(const Device& device) { platform::RootDirectory::setCurrent(device.root); }

  // The push token the directory server holds for the device's registration.
  std::optional<hvx::Data> pushTokenOf(const Device& device) const {
    std::optional<DirectoryRegistration> registration =
        directoryRegistrationOf(directory_, service(), device.account.profileID);
    return registration ? std::optional<hvx::Data>(registration->pushToken) : std::nullopt;
  }

  // Reads the device's daemon output and client events until `done` holds (bounded).
  template <class Done>
  bool waitFor(Device& device, Done done) {
    return device.daemon && device.client && waitForDaemonAndClient(*device.daemon, *device.client, done);
  }

  // The pids of the servers and daemons it started.
  std::vector<pid_t> startedPids() const {
    std::vector<pid_t> pids;
    for (pid_t pid : {directory_.pid(), pushes_.pid()}) {
      if (pid > 0) pids.push_back(pid);
    }
    for (const Device& device : devices_) {
      if (device.daemon && device.daemon->process().started()) pids.push_back(device.daemon->process().pid());
    }
    return pids;
  }

 private:
  bool fail(const std::string& what) {
    error_ = what;
    return false;
  }

  // The device's root: both servers' configuration, entitlements, and its account made at the
  // directory server, stored enabled with its token in the root's password manager.
  bool prepare(Device& device) {
    if (device.scratch.path().empty()) return fail("no scratch directory for device " + device.name);
    device.root = device.scratch.path() / "root";
    const std::optional<hvx::test::DirectoryServerProcess::Account> account =
        directory_.addAccount(device.login, "secret-" + device.name + "-canary-63");
    if (!account) return fail("hvx-directoryd refused the account of device " + device.name);
    device.account = *account;
    grantClientEntitlements(device.root, {service()},
                            {.urgentPriority = true, .sessions = options_.sessionEntitlement.value_or(false)});
    // With its login as a validated alias: a Vexlo ID account without one is not usable for
    // sending, and so asks nothing of the directory server.
    if (!prepareStoredAccountRoot(device.root, directory_, pushes_,
                                  {service(), device.uniqueID, device.login, {device.login}}, device.account)) {
      return fail("the root of device " + device.name + " could not be prepared (server addresses, stored account, token)");
    }
    if (options_.prepareRoot && !options_.prepareRoot(device)) {
      return fail("device " + device.name + " was not prepared");
    }
    return true;
  }

  // The daemon, past its set-up, and a client listening to the messaging service (a daemon
  // publishes its push topics, and so registers, once a client listens).
  bool startDaemon(Device& device) {
    // A step before exec makes HalvixdDaemon leave the root's interface settings alone; the
    // daemon stays in this process's namespace.
    device.daemon = options_.daemonsKeepInterfaceSettings.value_or(false)
                        ? std::make_unique<hvx::test::HalvixdDaemon>(device.root, nullptr, &staysInThisNamespace)
                        : std::make_unique<hvx::test::HalvixdDaemon>(device.root);
    if (!device.daemon->ready()) return fail("halvixd of device " + device.name + " did not come up:\n" + device.log());
    useRootOf(device);
    device.client = ServiceClient::listen("e2e." + device.name, service(), kDeviceClientCapabilities);
    if (!device.client) return fail("no client of device " + device.name);
    return true;
  }

  static void staysInThisNamespace() {}

  static std::vector<std::string> pushServerArgumentsOf(const Options& options,
                                                        const hvx::test::DirectoryServerProcess& directory) {
    std::vector<std::string> arguments = options.pushServerArguments;
    if (options.pushServerUsesDirectory.value_or(false)) {
      arguments.push_back("--directory");
      arguments.push_back(directory.stateDirectory().string());
    }
    return arguments;
  }

  Options options_;
  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  hvx::test::PushServerProcess pushes_{HVX_PUSHD, pushServerArgumentsOf(options_, directory_)};
  std::array<Device, 2> devices_{Device("a"), Device("b")};
  std::string error_;
};

}  // namespace hvx::e2e
