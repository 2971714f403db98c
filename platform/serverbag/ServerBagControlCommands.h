#pragma once

#include <functional>
#include <memory>

#include "platform/control/ControlCommandRegistry.h"
#include "platform/serverbag/ServerBags.h"

namespace platform {

// Adds "reload-server-bag [0|1]" to a control-socket registry: reloads the bag of the type
// given, or both when none is, and so posts HVXServerBagFinishedLoadingNotification for each.
// A refused file is answered with an error, the values in use staying. `bags` is asked when the
// command runs (by default the shared table). Any thread; the command runs on the main queue.
void addServerBagControlCommands(ControlCommandRegistry& registry,
                                 std::function<std::shared_ptr<ServerBags>()> bags = &ServerBags::shared);

}  // namespace platform
