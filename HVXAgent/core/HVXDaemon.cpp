#include "HVXAgent/core/HVXDaemon.h"

#include <unistd.h>

#include <string>

#include "HVXAgent/core/api/HVXDaemonMIGQueryInterface.h"
#include "HVXAgent/core/ipc/HVXDaemonMIGInterface.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/process/Process.h"
#include "platform/runtime/Clock.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::core {

namespace {

const std::string kListenerRule(70, '=');
constexpr const char* kListenerHeader = "===== Listener Information ===========================================";

}  // namespace

std::shared_ptr<HVXDaemon> HVXDaemon::create() {
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  if (monitor && monitor->systemIsShuttingDown()) {
    QLWarn("System is shutting down, not creating daemon");
    return nullptr;
  }
  std::shared_ptr<HVXDaemon> daemon(new HVXDaemon());
  daemon->setUp();
  return daemon;
}

void HVXDaemon::setUp() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  const std::string information = device ? device->deviceInformationString() : std::string();
  const int user = static_cast<int>(::geteuid());
  QLLog(OSLogHandleForTransportCategory("HVXDaemon"), "halvixd launched (%@) user: %d", information, user);
  QLLog(OSLogHandleForRegistrationCategory("Registration"), "halvixd launched: %@ user: %d", information, user);
  deviceIsAsleep_ = 3;
  birthDate_ = platform::Clock::now();
}

HVXDaemon::EventProxy HVXDaemon::broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>&,
                                                                    const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>&,
                                                                         const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForEntitlementMessageContext(const std::optional<std::string>&,
                                                                         const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTopicEntitlementCommandMessageContext(
    const std::optional<std::string>&, const std::optional<std::string>&, std::optional<int64_t>,
    const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTopicEntitlementMessageContext(
    const std::optional<std::string>&, const std::optional<std::string>&, const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}
HVXDaemon::EventProxy HVXDaemon::registrationBroadcasterForTopicMessageContext(
    const std::optional<std::string>&, const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTopicMessageContext(const std::optional<std::string>&,
                                                                   const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}
HVXDaemon::EventProxy HVXDaemon::broadcasterForTopicIgnoreServiceListenerMessageContext(
    const std::optional<std::string>&, bool, const std::shared_ptr<QLMessageContext>&) {
  return nullptr;
}

void HVXDaemon::updateTopics() {}

void HVXDaemon::_updatePushCommandsLocked() {}

void HVXDaemon::_cleanupOutgoingMessageDatabase() {}

void HVXDaemon::shutdown() {
  QLLog("Shutting down");
  QLLog("No more listeners terminating");
  if (std::shared_ptr<HVXDaemonMIGInterface> endpoint = HVXDaemonMIGInterface::sharedInstance()) {
    endpoint->denyIncomingGrantRequests();
  }
  if (std::shared_ptr<HVXDaemonMIGQueryInterface> query = HVXDaemonMIGQueryInterface::sharedInstance()) {
    query->denyIncomingGrantRequests();
  }
  QLSyncronizeAppPreferences();
  platform::Process::exit(0);
}

void HVXDaemon::logState() {
  QLLog("%@", kListenerRule);
  QLLog("%@", std::string(kListenerHeader));
  QLLog("%@", kListenerRule);
}

}  // namespace hvx::core
