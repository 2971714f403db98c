#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/DeviceFacts.h"

namespace platform {

// Holds the device's facts for PXDeviceSupport and QLMobileNetworkManager: read from
// conf/device.plist at creation, re-read on reload, which posts a notification for what changed.
// Reads take a snapshot under a short lock, so any thread may read while another reloads.
class DeviceFactsStore {
 public:
  // Posts one in-process notification by name.
  using Poster = std::function<void(std::string_view name)>;
  // Hears every successful reload with the facts before and after it (equal when nothing changed).
  using ChangeObserver = std::function<void(const DeviceFacts& before, const DeviceFacts& after)>;
  using ObserverID = uint64_t;

  struct ReloadResult {
    bool loaded = false;                  // false: the file was refused, the facts are unchanged
    std::string reason;                   // why it was refused
    std::vector<std::string_view> posted;  // the change notifications, in posting order
  };

  // The process's store, over RootDirectory::conf()/device.plist. Any thread.
  static std::shared_ptr<DeviceFactsStore> shared();
  static std::filesystem::path defaultPath();

  // Reads `file` (built-in defaults when it is missing or refused; a refusal is logged). Posts
  // nothing. Notifications go to the process's notification centre, on the main queue (inline
  // when the reload runs there), unless `poster` is given.
  explicit DeviceFactsStore(std::filesystem::path file, Poster poster = {});

  // The facts now. Any thread.
  std::shared_ptr<const DeviceFacts> snapshot() const;

  // Re-reads the file. Success: the new facts are in place and the notifications of
  // deviceFactChangeNotifications have been posted (none when nothing changed); a missing file
  // means the built-in defaults. Failure (a refused file): the facts in use stay, a warning is
  // logged, nothing is posted. Reloads are serialised; the posts happen on the caller's thread
  // after the new facts are visible, outside the read lock. Any thread (the daemon calls it on
  // the main queue).
  ReloadResult reload();

  // Calls `observer` after each successful reload from now on, on the reloading thread, after
  // the notifications have been posted. Success: an ID for removeChangeObserver (never 0).
  // Failure: 0 for an empty observer. Any thread.
  ObserverID addChangeObserver(ChangeObserver observer);
  // Stops the observer; a call already running on another thread may still finish. Unknown
  // IDs are ignored. Any thread.
  void removeChangeObserver(ObserverID id);

 private:
  std::filesystem::path file_;
  Poster poster_;
  std::mutex reloadMutex_;  // one reload at a time, so posts follow the order of the changes
  mutable std::mutex factsMutex_;
  std::shared_ptr<const DeviceFacts> facts_;
  mutable std::mutex observersMutex_;
  std::map<ObserverID, std::shared_ptr<ChangeObserver>> observers_;
  ObserverID nextObserverID_ = 1;
};

}  // namespace platform
