#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXLinkManager.h"
#include "HVXAgent/tunnel/UTunController.h"
#include "platform/runtime/TransportThread.h"
#include "tests/HVXAgent/links/fakes/QuietLinkManager.h"

namespace hvx::test::tunnel {

// A link manager that answers as one without links, remembers where it was made and started,
// and reports as connected the devices a test names.
class UTunTestLinkManager final : public hvx::links::testing::QuietLinkManager {
 public:
  void start() override {
    ++starts;
    startedOnTransportThread = platform::transportQueue().isCurrent();
  }
  bool isConnectedToDeviceID(const std::string& deviceID) override { return connected.count(deviceID) != 0; }
  void startGlobalLinkForDefaultPairedDevice() override { ++globalLinkStarts; }
  void stopGlobalLink(const std::string& deviceOrSessionID) override { stoppedGlobalLinks.push_back(deviceOrSessionID); }

  int starts = 0;
  bool startedOnTransportThread = false;
  int globalLinkStarts = 0;
  // Keeps call order and repeats, so a test can tell one stop from two for the same id.
  std::vector<std::string> stoppedGlobalLinks;
  std::set<std::string> connected;
};

// The dependencies of a controller under test: the given interfaces, a recording link manager
// (kept in `made`, with whether it was made on the transport thread), and the install kind.
struct UTunTestDependencies {
  std::shared_ptr<UTunTestLinkManager> linkManager = std::make_shared<UTunTestLinkManager>();
  bool madeOnTransportThread = false;
  std::weak_ptr<HVXLinkDelegate> delegate;
  bool internalInstall = true;
  std::shared_ptr<hvx::tunnel::UTunControllerFaults> faults = std::make_shared<hvx::tunnel::UTunControllerFaults>();

  hvx::tunnel::UTunControllerDependencies make(std::shared_ptr<platform::VirtualInterfaceFactory> interfaces) {
    hvx::tunnel::UTunControllerDependencies dependencies;
    dependencies.interfaces = std::move(interfaces);
    dependencies.makeLinkManager = [this](std::weak_ptr<HVXLinkDelegate> given) -> std::shared_ptr<HVXLinkManager> {
      madeOnTransportThread = platform::transportQueue().isCurrent();
      delegate = given;
      return linkManager;
    };
    dependencies.isInternalInstall = [this] { return internalInstall; };
    dependencies.faults = faults;
    return dependencies;
  }
};

}  // namespace hvx::test::tunnel
