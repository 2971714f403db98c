/*
 * Keeps the current snapshot of the device's facts, read from a property list, and replaces it on
 * reload. Readers get a shared pointer to an immutable snapshot, so the one they hold stays whole
 * while a reload installs another. A reload reads the file, swaps the snapshot, posts the
 * notifications for the differences and then calls the change observers. Separate mutexes
 * serialise reloads, guard the snapshot and guard the observers.
 */
#include "platform/device/DeviceFactsStore.h"

#include "platform/device/DeviceFactChanges.h"
#include "platform/files/PropertyListFile.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/paths/RootDirectory.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kDeviceFactsLog = OSLogHandleForHVXCategory("DeviceSupport");

// For a refused file, readFacts leaves facts null and gives the reason; each caller then chooses
// its own fallback.
struct FileFacts {
  bool loaded = false;
  std::string reason;
  std::shared_ptr<const DeviceFacts> facts;
};

FileFacts readFacts(const std::filesystem::path& file) {
  PropertyListFile::Result read = PropertyListFile::read(file);
  FileFacts out;
  // Any other status goes on with the dictionary that was read, where absent keys take their
  // built-in values.
  if (read.status == PropertyListFile::Status::refused) {
    out.reason = read.reason;
    return out;
  }
  std::vector<std::string> problems;
  out.facts = std::make_shared<const DeviceFacts>(DeviceFacts::fromFile(read.dictionary, &problems));
  for (const std::string& problem : problems) {
    QLWarn(kDeviceFactsLog, "Device facts %@: %@, keeping the built-in value", file.string(), problem);
  }
  out.loaded = true;
  return out;
}

// Observers (the restrictions, the identification center) expect these on the main queue.
void postToCentre(std::string_view name) {
  NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(std::string(name));
}

}  // namespace

std::filesystem::path DeviceFactsStore::defaultPath() { return RootDirectory::conf() / "device.plist"; }

std::shared_ptr<DeviceFactsStore> DeviceFactsStore::shared() {
  return hvx::Instances::sharedInstance<DeviceFactsStore>();
}

DeviceFactsStore::DeviceFactsStore(std::filesystem::path file, Poster poster)
    : file_(std::move(file)), poster_(poster ? std::move(poster) : Poster(postToCentre)) {
  FileFacts read = readFacts(file_);
  if (!read.loaded) {
    QLWarn(kDeviceFactsLog, "Device facts %@ refused (%@), using the built-in facts", file_.string(), read.reason);
    // There are no earlier facts to keep at this point. The fallback also means facts_ is not
    // null, which reload relies on when it dereferences the old snapshot.
    read.facts = std::make_shared<const DeviceFacts>(DeviceFacts::builtIn());
  }
  facts_ = std::move(read.facts);
}

std::shared_ptr<const DeviceFacts> DeviceFactsStore::snapshot() const {
  std::lock_guard lock(factsMutex_);
  return facts_;
}

DeviceFactsStore::ReloadResult DeviceFactsStore::reload() {
  // Held until the observers have run, so the changes of two reloads are announced one after the
  // other.
  std::lock_guard serialised(reloadMutex_);
  ReloadResult result;
  FileFacts read = readFacts(file_);
  if (!read.loaded) {
    QLWarn(kDeviceFactsLog, "Device facts %@ refused (%@), keeping the facts in use", file_.string(), read.reason);
    result.reason = std::move(read.reason);
    return result;
  }
  std::shared_ptr<const DeviceFacts> before;
  {
    // Covers just the pointer swap. Posting comes after it, so a receiver that calls snapshot()
    // gets the new facts.
    std::lock_guard lock(factsMutex_);
    before = facts_;
    facts_ = read.facts;
  }
  result.loaded = true;
  result.posted = deviceFactChangeNotifications(*before, *read.facts);
  QLLog(kDeviceFactsLog, "Reloaded device facts from %@, %d change notifications", file_.string(),
        static_cast<int64_t>(result.posted.size()));
  for (std::string_view name : result.posted) poster_(name);
  std::vector<std::shared_ptr<ChangeObserver>> observers;
  {
    std::lock_guard lock(observersMutex_);
    // Copied under the lock and called outside it, so an observer may add or remove observers. One
    // removed after the copy is still called this time, its function kept alive by the shared
    // pointer.
    for (const auto& [id, observer] : observers_) observers.push_back(observer);
  }
  for (const std::shared_ptr<ChangeObserver>& observer : observers) (*observer)(*before, *read.facts);
  return result;
}

DeviceFactsStore::ObserverID DeviceFactsStore::addChangeObserver(ChangeObserver observer) {
  // An empty function is not stored, since calling it in reload would throw.
  if (!observer) return 0;
  std::lock_guard lock(observersMutex_);
  const ObserverID id = nextObserverID_++;
  observers_.emplace(id, std::make_shared<ChangeObserver>(std::move(observer)));
  return id;
}

void DeviceFactsStore::removeChangeObserver(ObserverID id) {
  std::lock_guard lock(observersMutex_);
  observers_.erase(id);
}

}  // namespace platform
