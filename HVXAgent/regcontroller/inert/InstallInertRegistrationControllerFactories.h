#pragma once

namespace hvx::regcontroller {

// Installs the inert registration push manager, device registration center, device heartbeat
// and server heartbeat as the program's factories (the registration controller itself is
// built: halvixd installs it). Call before first use; the real subsystem's factories, set
// later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::regcontroller
