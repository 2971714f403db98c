#pragma once

#include <functional>
#include <memory>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/device/DeviceFactsStore.h"

namespace platform {

// Adds "reload-device-facts" to a control-socket registry: re-reads conf/device.plist and posts
// the change notifications. Its result names the notifications posted ("nothing changed" when
// none); a refused file is answered with an error giving the reason, the facts in use staying.
// `store` is asked when the command runs (by default the shared store), so a test's installed
// store is the one reloaded. Any thread; the command runs on the main queue.
void addDeviceControlCommands(ControlCommandRegistry& registry,
                              std::function<std::shared_ptr<DeviceFactsStore>()> store = &DeviceFactsStore::shared);

}  // namespace platform
