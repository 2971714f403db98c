#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/device/DeviceFactsStore.h"

namespace platform {

// Stands in for a named connection to the system-configuration store that watches the device
// (computer) name: on this host the name is the `deviceName` fact of conf/device.plist, so the
// watch hears each reload of the facts that changes it and calls back on the main queue.
class DeviceNameWatch {
 public:
  // Opens the connection `name` on `store`. Success: a watch whose `onChange` runs on the main
  // queue after every reload that changes the device name, until the watch is destroyed.
  // Failure: null when there is no store (the daemon then logs that the store could not be
  // created). Any thread.
  static std::unique_ptr<DeviceNameWatch> start(std::string name, std::shared_ptr<DeviceFactsStore> store,
                                                std::function<void()> onChange);

  // Stops the watch: `onChange` is not called once this returns on the main queue (from another
  // thread a call already running may finish). Any thread.
  ~DeviceNameWatch();
  DeviceNameWatch(const DeviceNameWatch&) = delete;
  DeviceNameWatch& operator=(const DeviceNameWatch&) = delete;

  const std::string& name() const { return name_; }

 private:
  DeviceNameWatch(std::string name, std::shared_ptr<DeviceFactsStore> store);

  std::string name_;
  std::shared_ptr<DeviceFactsStore> store_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  DeviceFactsStore::ObserverID observer_ = 0;
};

}  // namespace platform
