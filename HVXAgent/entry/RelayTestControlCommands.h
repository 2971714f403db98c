#pragma once

#include "platform/control/ControlCommandRegistry.h"

namespace hvx::entry {

// "relay-test start|stop|state" on the control socket, answered only while "HVXRelayTestEnabled"
// of "com.vexlo.hvx" is set. start makes a UDP relay link for the remote party
// ("HVXInvitationRemoteParty") and starts the relay test on it (as caller or callee by
// "HVXInvitationRole"); stop stops the test of the last link started; state prints that link's
// relay state, conference and counters. Main queue.
void addRelayTestControlCommands(platform::ControlCommandRegistry& registry);

}  // namespace hvx::entry
