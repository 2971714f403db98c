/*
 * Compares the device name on the reloading thread and passes a change to the main queue, where a
 * flag shared with the watch decides whether the callback still runs.
 */
#include "platform/device/DeviceNameWatch.h"

#include <utility>

#include "platform/runtime/Queue.h"

namespace platform {

std::unique_ptr<DeviceNameWatch> DeviceNameWatch::start(std::string name, std::shared_ptr<DeviceFactsStore> store,
                                                         std::function<void()> onChange) {
  if (!store) return nullptr;
  std::unique_ptr<DeviceNameWatch> watch(new DeviceNameWatch(std::move(name), store));
  auto callback = std::make_shared<std::function<void()>>(std::move(onChange));
  // The observer holds the flag and the callback, not the watch, so work queued before destruction
  // can run later without touching freed memory.
  watch->observer_ = store->addChangeObserver(
      [alive = watch->alive_, callback](const DeviceFacts& before, const DeviceFacts& after) {
        if (before.text(DeviceText::deviceName) == after.text(DeviceText::deviceName)) return;
        Queue::main().async([alive, callback] {
          if (alive->load() && *callback) (*callback)();
        });
      });
  return watch;
}

DeviceNameWatch::DeviceNameWatch(std::string name, std::shared_ptr<DeviceFactsStore> store)
    : name_(std::move(name)), store_(std::move(store)) {}

DeviceNameWatch::~DeviceNameWatch() {
  // Removing the observer does not recall work already on the main queue; this flag stops it.
  alive_->store(false);
  store_->removeChangeObserver(observer_);
}

}  // namespace platform
