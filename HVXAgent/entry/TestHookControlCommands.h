#pragma once

#include "platform/control/ControlCommandRegistry.h"

namespace hvx::entry {

// The environment variable that, set to "1" in halvixd's environment, adds the test hooks'
// control commands. Without it they do not exist.
inline constexpr const char* kTestHooksVariable = "HALVIX_TEST_HOOKS";

// Adds the commands process tests use to make a race happen in a fixed order or a delayed step
// happen now, when the environment asks for them: "hold-client-accepts on|off" stops (on) and
// resumes (off) accepting connections on the client endpoint, which then wait in the backlog,
// unidentified; "clean-up-incoming-files" runs the start-up clean-up of the incoming files again
// and removes what it moved aside at once rather than 60 s later; "telephony ..." scripts the
// telephony simulator (platform/telephony/TelephonyControlCommands.h). True when they were added.
// Main queue.
bool addTestHookControlCommands(platform::ControlCommandRegistry& registry);

}  // namespace hvx::entry
