#pragma once

#include <string>

#include "platform/control/ControlCommandRegistry.h"

namespace platform {

// Adds "push-state" to a control-socket registry: the push connection of the handler of
// `portName` as lines "server", "connected", "token" (truncated) and "topics" (those published
// on the current connection; docs/formats.md, "Push connection"). Any thread; the command runs
// on the main queue.
void addPushControlCommands(ControlCommandRegistry& registry, std::string portName);

}  // namespace platform
