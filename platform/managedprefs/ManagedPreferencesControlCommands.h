#pragma once

#include <functional>
#include <memory>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/managedprefs/QLManagedPreferences.h"

namespace platform {

// Adds the commands that set the management profile to a control-socket registry:
//   restrict pellux|calling|qalmo on|off   forbid or allow the product; the result says which
//                                          ("qalmo restricted", "qalmo already allowed", ...)
//   managed-restrictions                   the profile, one "name: YES|NO" entry per product
// Each command asks `preferences` for the profile when it runs (by default the shared one), so
// a test's installed profile is the one set. Any thread; the commands run on the main queue.
void addManagedPreferencesControlCommands(
    ControlCommandRegistry& registry,
    std::function<std::shared_ptr<QLManagedPreferences>()> preferences = &QLManagedPreferences::sharedInstance);

}  // namespace platform
