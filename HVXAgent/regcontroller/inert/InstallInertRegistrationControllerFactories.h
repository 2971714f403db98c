#pragma once

namespace hvx::regcontroller {

// Installs the inert device registration center as the program's factory (the registration
// controller, the push manager and the heartbeats are built: halvixd installs them). Call
// before first use; the real subsystem's factories, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::regcontroller
