#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/SystemNotify.h"
#include "platform/runtime/Queue.h"

namespace hvx::client {

// The state word the daemon publishes for each paired device (the system-wide notify name
// HVXDeviceStateTokenPrefix "-" unique ID, docs/formats.md) as the framework reads it: whether
// a device is nearby now, and a call after each post of the names it watches. Any thread.
class HVXDeviceStateWatch {
 public:
  // Over `notify` (null: every device reads not nearby and nothing is watched); `changed` runs
  // on `queue` after a post of a watched name.
  HVXDeviceStateWatch(std::shared_ptr<platform::SystemNotify> notify, platform::Queue queue,
                      std::function<void()> changed);
  ~HVXDeviceStateWatch();
  HVXDeviceStateWatch(const HVXDeviceStateWatch&) = delete;
  HVXDeviceStateWatch& operator=(const HVXDeviceStateWatch&) = delete;

  // The nearby bit of the device's state (false for an empty ID or a name never set).
  bool isNearby(const std::string& uniqueID);
  // From now on the names of exactly these devices are watched (at most kMostNames).
  void watch(const std::vector<std::string>& uniqueIDs);

  static constexpr size_t kMostNames = 64;
  static std::string nameForDevice(const std::string& uniqueID);

 private:
  const std::shared_ptr<platform::SystemNotify> notify_;
  const platform::Queue queue_;
  const std::shared_ptr<std::function<void()>> changed_;
  std::mutex mutex_;
  std::map<std::string, platform::SystemNotify::Token> checks_;   // name → token for reading
  std::map<std::string, platform::SystemNotify::Token> watched_;  // name → dispatch token
};

}  // namespace hvx::client
