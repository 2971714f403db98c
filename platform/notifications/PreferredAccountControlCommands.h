#pragma once

#include "platform/control/ControlCommandRegistry.h"

namespace platform {

// Adds "preferred-account" to a control-socket registry:
//   preferred-account                      the map (QLPreferredAccountMap)
//   preferred-account SERVICE GUID|none    sets (or removes) the service's preferred account,
//                                          then announces the change (preferredAccountDidChange)
// True when added. Any thread; the command runs on the main queue.
bool addPreferredAccountControlCommands(ControlCommandRegistry& registry);

}  // namespace platform
