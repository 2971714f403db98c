#pragma once

#include "platform/control/ControlCommandRegistry.h"

namespace hvx::entry {

// The environment variable that, set to "1" in halvixd's environment, adds the test hooks'
// control commands. Without it they do not exist.
inline constexpr const char* kTestHooksVariable = "HALVIX_TEST_HOOKS";

// Adds the commands process tests use to make a race happen in a fixed order, when the
// environment asks for them: "hold-client-accepts on|off" stops (on) and resumes (off)
// accepting connections on the client endpoint, which then wait in the backlog, unidentified.
// True when they were added. Main queue.
bool addTestHookControlCommands(platform::ControlCommandRegistry& registry);

}  // namespace hvx::entry
