/*
 * Builds the agent object, keeps its loaders by unique ID and ends the process when there is
 * nothing left to serve. The start-up path sets the state monitor's handler, opens the server's
 * port and then runs the caller's service step. State changes hop to the main queue, where the
 * registry is also read and changed. Two paths end the process: shutdown, and the delayed check
 * that a removal arms. Both go through terminate, which closes the server before it exits.
 */
#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"

#include <utility>

#include "platform/device/QLMobileNetworkManager.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/process/Process.h"
#include "platform/system/PLSApplicationStateKeys.h"
#include "platform/system/QLSystemMonitor.h"

namespace {

// The one state value that applicationStateChanged acts on; a change to another value is only
// logged.
constexpr int64_t kAgentSuspendedState = 2;

// The registry's keys for log lines, in the map's sorted order: loaders "b" and "a" give "{a, b}",
// an empty registry "{}". A size above 1 means that an ID already follows the brace, so a comma is
// due.
std::string agentDaemonLoaderIDs(const std::map<std::string, std::shared_ptr<HVXAgentLoader>>& loaders) {
  std::string text = "{";
  for (const auto& entry : loaders) text += (text.size() > 1 ? ", " : "") + entry.first;
  return text + "}";
}

}  // namespace

std::shared_ptr<HVXAgentDaemon> HVXAgentDaemon::create(const HVXAgentProfile& profile,
                                                       std::shared_ptr<HVXAgentIPCServer> server,
                                                       std::function<void()> makeServiceInterface,
                                                       std::shared_ptr<PLSApplicationStateMonitor> stateMonitor) {
  const hvx::LogHandle log = OSLogHandleForHVXCategory(profile.agentLogCategory);
  std::shared_ptr<QLSystemMonitor> system = QLSystemMonitor::sharedInstance();
  // A missing system monitor counts as not shutting down. The check comes before the port opens,
  // so a refused start accepts no request.
  if (system && system->systemIsShuttingDown()) {
    QLWarn(log, "%@ System is shutting down, not creating daemon", profile.agentClassName);
    return nullptr;
  }
  QLLog(log, "Building daemon");
  auto daemon = std::make_shared<HVXAgentDaemon>(profile, std::move(server));
  daemon->stateMonitor_ = stateMonitor ? std::move(stateMonitor) : PLSApplicationStateMonitor::create();
  std::weak_ptr<HVXAgentDaemon> weak = daemon;
  // The agent owns the monitor that holds this handler, so a strong capture would keep both alive
  // for ever. The change is copied and moved to the main queue, which the agent's state belongs
  // to.
  daemon->stateMonitor_->setHandler([weak](const hvx::ValueDictionary& change) {
    platform::Queue::main().async([weak, change] {
      if (std::shared_ptr<HVXAgentDaemon> self = weak.lock()) self->applicationStateChanged(change);
    });
  });
  QLLog(log, "Opening up the grant MIG port");
  // The server needs its request handler by now: a request taken without one is answered with an
  // empty reply.
  daemon->server_->acceptIncomingGrantRequests();
  QLLog(log, "Now accepting grants, setup complete");
  QLLog(log, "Opening up the HVX interface");
  if (makeServiceInterface) makeServiceInterface();
  return daemon;
}

HVXAgentDaemon::HVXAgentDaemon(const HVXAgentProfile& profile, std::shared_ptr<HVXAgentIPCServer> server)
    : profile_(profile), server_(std::move(server)) {}

void HVXAgentDaemon::shutdown() {
  QLLog(OSLogHandleForHVXCategory(profile_.agentLogCategory), "Shutting down");
  terminate();
}

void HVXAgentDaemon::terminate() {
  // Denying comes first because it marks the server as shutting down; the listener's end would
  // otherwise exit with -1 instead of 0.
  server_->denyIncomingGrantRequests();
  QLSyncronizeAppPreferences();
  platform::Process::exit(0);
}

void HVXAgentDaemon::pidSuspended(int32_t pid) {
  QLLog(OSLogHandleForHVXCategory(profile_.agentLogCategory), "PID: %d was suspended", pid);
}

void HVXAgentDaemon::applicationStateChanged(const hvx::ValueDictionary& change) {
  const hvx::LogHandle log = OSLogHandleForHVXCategory(profile_.agentLogCategory);
  QLLog(log, "Application state changed: %@", hvx::Value(change));
  const hvx::Value value(change);
  const std::optional<int64_t> pid = value.get<int64_t>(PLSApplicationStateProcessIDKey);
  const std::optional<int64_t> state = value.get<int64_t>(PLSApplicationStateKey);
  // Both keys must be present: pid 412 with state 2 goes on to pidSuspended(412), while state 2
  // without a pid stops here.
  if (!pid || !state || *state != kAgentSuspendedState) return;
  QLLog(log, " => Pid %d suspended!", *pid);
  pidSuspended(static_cast<int32_t>(*pid));
}

void HVXAgentDaemon::addLoader(const std::shared_ptr<HVXAgentLoader>& loader) {
  platform::assertMainQueue();
  if (!loader) return;
  const std::string uniqueID = loader->uniqueID();
  if (uniqueID.empty() || loaders_.count(uniqueID)) return;
  // The flag keeps the token from being added again when the registry empties and refills: add A,
  // remove A, add B takes it once.
  if (loaders_.empty() && !registryTokenTaken_) {
    QLMobileNetworkManager::sharedInstance()->addFastDormancyDisableToken(profile_.registryToken);
    registryTokenTaken_ = true;
  }
  loaders_[uniqueID] = loader;
  const hvx::LogHandle log = OSLogHandleForHVXCategory(profile_.agentLogCategory);
  QLLog(log, "Adding Loader %@", uniqueID);
  QLLog(log, "New map %@", agentDaemonLoaderIDs(loaders_));
}

void HVXAgentDaemon::removeLoaderForUniqueID(const std::string& uniqueID) {
  if (uniqueID.empty()) return;
  removeLoadersForUniqueIDs({uniqueID});
}

void HVXAgentDaemon::removeLoadersForUniqueIDs(const std::set<std::string>& uniqueIDs) {
  platform::assertMainQueue();
  if (uniqueIDs.empty()) return;
  // An ID that is not registered erases nothing, yet the call still logs and arms the idle check.
  for (const std::string& uniqueID : uniqueIDs) loaders_.erase(uniqueID);
  const hvx::LogHandle log = OSLogHandleForHVXCategory(profile_.agentLogCategory);
  std::string ids;
  for (const std::string& uniqueID : uniqueIDs) ids += (ids.empty() ? "" : ", ") + uniqueID;
  QLLog(log, "Removing Loaders for uniqueIDs %@", ids);
  QLLog(log, "New map %@", agentDaemonLoaderIDs(loaders_));
  terminateAfterDelayIfIdle();
}

std::shared_ptr<HVXAgentLoader> HVXAgentDaemon::loaderForUniqueID(const std::string& uniqueID) const {
  const auto found = loaders_.find(uniqueID);
  return found == loaders_.end() ? nullptr : found->second;
}

void HVXAgentDaemon::terminateAfterDelayIfIdle() {
  std::weak_ptr<HVXAgentDaemon> weak = weak_from_this();
  platform::Queue::main().after(kIdleExitSeconds, [weak] {
    std::shared_ptr<HVXAgentDaemon> self = weak.lock();
    // Each removal arms its own timer, and only the registry at that moment counts: a loader added
    // 10 s after the removal and still held at 30 s keeps the process alive.
    if (!self || !self->loaders_.empty()) return;
    QLLog(OSLogHandleForHVXCategory(self->profile_.agentLogCategory), "Idle exiting, we're done here");
    self->terminate();
  });
}
