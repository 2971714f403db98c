#pragma once

#include <functional>
#include <memory>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/system/QLSystemMonitor.h"

namespace platform {

// Adds the commands that drive the system monitor to a control-socket registry: lock, unlock,
// first-unlock, first-lock, sleep, wake, memory-pressure on|off, migration-finished,
// backup on|off, setup on|off, shutting-down on|off, screen on|off, fast-user-switched on|off
// and system-state (docs/formats.md). Each command asks `monitor` for the monitor when it runs
// (by default the shared instance), so a test's installed monitor is the one driven. Any
// thread; the commands run on the main queue.
void addSystemMonitorControlCommands(
    ControlCommandRegistry& registry,
    std::function<std::shared_ptr<QLSystemMonitor>()> monitor = &QLSystemMonitor::sharedInstance);

}  // namespace platform
