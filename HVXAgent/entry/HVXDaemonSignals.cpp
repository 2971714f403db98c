/*
 * Turns process signals into daemon actions: shutdown, state dump, clearing caches and reloading
 * logging settings. HVXDaemonSetUpSignalSources starts delivery once, and each signal then arrives
 * at HVXDaemonHandleSignal, which picks the action. The actions find their subsystems through
 * shared instances and skip those that are null, so a signal can arrive before everything is up.
 */
#include "HVXAgent/entry/HVXDaemonSignals.h"

#include <signal.h>

#include <memory>
#include <mutex>

#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/delivery/api/HVXCadenzInterface.h"
#include "HVXAgent/delivery/api/HVXTrafficMonitor.h"
#include "HVXAgent/encryption/api/HVXIDStatusQueryController.h"
#include "HVXAgent/encryption/api/HVXPeerIDManager.h"
#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/log/QLLog.h"
#include "platform/log/QLLogStateDump.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/LoggingPreferences.h"
#include "platform/runtime/SignalMask.h"
#include "platform/runtime/SignalSources.h"

namespace {

constexpr const char* kShutdownNotification = "HVXDaemonShutdownNotification";

void quit() {
  QLLog("Quit - notifying about shutdown");
  // Posted before the shutdown call, so the notice goes out while the daemon has not yet begun to
  // stop. It is sent even when there is no daemon object.
  platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(kShutdownNotification);
  QLLog("Quit - shutting down daemon");
  if (std::shared_ptr<HVXDaemon> daemon = HVXDaemon::sharedInstance()) daemon->shutdown();
}

void dumpState() {
  if (std::shared_ptr<HVXDaemon> daemon = HVXDaemon::sharedInstance()) daemon->logState();
  if (auto center = HVXVexloHVXRegistrationCenter::sharedInstance()) center->logState();
  if (auto monitor = HVXTrafficMonitor::sharedInstance()) monitor->logState();
  if (auto storage = HVXPublicKeyStorage::sharedInstance()) storage->logState();
  // The blocks the subsystems registered (the account list among them); the signal is read
  // on the main queue, where they expect to run.
  QLLogCollectStateDumps();
}

void clearCaches() {
  QLLog("*** Clearing ID status cache ***");
  if (auto peers = HVXPeerIDManager::sharedInstance()) peers->clearCache();
  if (auto storage = HVXPublicKeyStorage::sharedInstance()) storage->clearCache();
  if (auto queries = HVXIDStatusQueryController::sharedInstance()) queries->clearCache();
  if (auto budgets = HVXCadenzInterface::sharedInstance()) budgets->clearAdmissionCheckCache();
  // The in-memory caches are cleared directly, but the database cleanup goes through the priority
  // queue controller. The daemon is looked up inside the block, so the block holds no pointer of
  // its own and does nothing if the daemon is gone.
  hvx::core::HVXDaemonPriorityQueueController::shared()->performBlockSyncPriority([] {
    if (std::shared_ptr<HVXDaemon> daemon = HVXDaemon::sharedInstance()) daemon->_cleanupOutgoingMessageDatabase();
  });
}

void reloadLoggingSettings() {
  QLLog("*** Reloading Logging Settings ***");
  QLSyncLoggingSettings();
  DrovikSyncLoggingsPreferences();
  // The tunnel comes last, after both logging preference calls have been made.
  if (auto tunnel = HVXUTunController::sharedInstance()) tunnel->reloadSettings();
}

}  // namespace

void HVXDaemonSetUpSignalSources() {
  static std::once_flag once;
  // The flag counts as used even when the sources could not be started, so a later call does not
  // try again; the warning is then the one sign that signals are not handled.
  std::call_once(once, [] {
    // Kept for the life of the process. The broken pipe arms the interrupt inside the sources
    // before the handler hears of it.
    static std::unique_ptr<platform::SignalSources> sources = platform::SignalSources::start(&HVXDaemonHandleSignal);
    if (!sources) QLWarn("Could not set up the signal sources");
  });
}

void HVXDaemonHandleSignal(int signal) {
  // These tests cannot become a switch: the state dump signal is based on SIGRTMIN, which Linux's
  // C library works out at run time, so it is no constant case label.
  if (signal == SIGHUP || signal == SIGQUIT || signal == SIGTERM) {
    quit();
  } else if (signal == platform::stateDumpSignal()) {
    dumpState();
  } else if (signal == SIGUSR1) {
    clearCaches();
  } else if (signal == SIGUSR2) {
    reloadLoggingSettings();
  } else if (signal == SIGPIPE) {
    // The sources have armed the interrupt; nothing else to do.
  } else {
    // Reached by a signal that is delivered here but has no branch above; it is logged and
    // otherwise ignored.
    QLWarn("Unhandled signal: %d", signal);
  }
}
