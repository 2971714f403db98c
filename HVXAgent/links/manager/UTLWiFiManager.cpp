/*
 * Finds the WiFi manager by class and library name through the weak-link layer, and provides a
 * recording implementation that can be registered under the same two names. The recording manager
 * logs requests and keeps the clients and tokens in sets instead of acting on any hardware. One
 * mutex guards the sets and the override of the WiFi state.
 */
#include "HVXAgent/links/manager/UTLWiFiManager.h"

#include "platform/device/DeviceFactsStore.h"
#include "platform/log/QLLog.h"
#include "platform/weaklink/QLWeakLink.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace {

constexpr hvx::LogHandle kUTLWiFiManagerLog = OSLogHandleForTransportCategory("WiFiManager");

}  // namespace

// The cast gives null when the lookup finds nothing or an object of another type, so callers must
// check the result.
std::shared_ptr<UTLWiFiManager> UTLWiFiManager::sharedInstance() {
  return std::dynamic_pointer_cast<UTLWiFiManager>(QLWeakLinkClass(kClassName, kLibraryName));
}

namespace hvx::links {

bool RecordingWiFiManager::isWiFiEnabled() const {
  {
    // The inner scope releases the mutex before the facts store is asked. An override wins over
    // the store, and with neither of them WiFi counts as enabled.
    std::lock_guard lock(mutex_);
    if (enabledOverride_) return *enabledOverride_;
  }
  std::shared_ptr<platform::DeviceFactsStore> store = platform::DeviceFactsStore::shared();
  return !store || store->snapshot()->flag(platform::DeviceFlag::isWiFiEnabled);
}

void RecordingWiFiManager::addWoWClient(const std::string& client) {
  QLLog(kUTLWiFiManagerLog, "addWoWClient %@", client);
  std::lock_guard lock(mutex_);
  // Clients are not counted: adding one twice and removing it once leaves it out.
  wowClients_.insert(client);
}

void RecordingWiFiManager::removeWoWClient(const std::string& client) {
  QLLog(kUTLWiFiManagerLog, "removeWoWClient %@", client);
  std::lock_guard lock(mutex_);
  wowClients_.erase(client);
}

void RecordingWiFiManager::addWiFiAutoAssociationClientToken(const std::string& token) {
  QLLog(kUTLWiFiManagerLog, "addWiFiAutoAssociationClientToken %@", token);
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}

void RecordingWiFiManager::removeWiFiAutoAssociationClientToken(const std::string& token) {
  QLLog(kUTLWiFiManagerLog, "removeWiFiAutoAssociationClientToken %@", token);
  std::lock_guard lock(mutex_);
  tokens_.erase(token);
}

void RecordingWiFiManager::setWiFiEnabledForTesting(std::optional<bool> enabled) {
  std::lock_guard lock(mutex_);
  // An empty optional lifts the override, and the device facts decide again.
  enabledOverride_ = enabled;
}

std::set<std::string> RecordingWiFiManager::wowClients() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can go through it while others add or remove
  // clients.
  return wowClients_;
}

std::set<std::string> RecordingWiFiManager::autoAssociationTokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

std::shared_ptr<RecordingWiFiManager> registerRecordingWiFiManager() {
  auto manager = std::make_shared<RecordingWiFiManager>();
  WeakLinkRegistry::shared()->registerClass(UTLWiFiManager::kLibraryName, UTLWiFiManager::kClassName, manager);
  // This is the registered object itself, so the holder sees what is recorded through it.
  return manager;
}

}  // namespace hvx::links
