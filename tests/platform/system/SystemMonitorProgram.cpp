// A small daemon for the system-monitor process test: the runtime's main loop, a control socket
// in the root's run/ with the system-monitor commands, and two listeners (an early one and a
// plain one) that print each callback as "<early|late> <callback> main=<1|0>".
//   hvx_system_monitor_test_program --root DIR
// Prints "ready" once the control socket listens.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/control/ControlServer.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/system/SystemMonitorControlCommands.h"
#include "tests/support/HelperProgramRoot.h"

namespace {

class PrintingListener : public QLSystemMonitorListener {
 public:
  explicit PrintingListener(const char* tag) : tag_(tag) {}

  void systemDidLock() override { say("systemDidLock"); }
  void systemDidEnterDataProtectionLock() override { say("systemDidEnterDataProtectionLock"); }
  void systemDidLeaveFirstDataProtectionLock() override { say("systemDidLeaveFirstDataProtectionLock"); }
  void systemDidLeaveDataProtectionLock() override { say("systemDidLeaveDataProtectionLock"); }
  void systemWillSleep() override { say("systemWillSleep"); }
  void systemDidWake() override { say("systemDidWake"); }
  void systemDidEnterMemoryPressure() override { say("systemDidEnterMemoryPressure"); }
  void systemDidLeaveMemoryPressure() override { say("systemDidLeaveMemoryPressure"); }

 private:
  void say(const char* callback) {
    std::printf("%s %s main=%d\n", tag_, callback, platform::Queue::current().isMain() ? 1 : 0);
    std::fflush(stdout);
  }
  const char* tag_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::installPlatformFactories();
  if (!hvx::test::useHelperProgramRoot(argc, argv)) return 2;
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  auto early = std::make_shared<PrintingListener>("early");
  auto late = std::make_shared<PrintingListener>("late");
  monitor->addListener(late);  // added first, heard second
  monitor->addEarlyListener(early);

  auto registry = platform::ControlCommandRegistry::shared();
  platform::addSystemMonitorControlCommands(*registry);
  std::string error;
  auto server = platform::ControlServer::start(platform::RootDirectory::run(), registry, &error);
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  platform::runMainLoop();
  return 1;
}
