#pragma once

namespace hvx::regcontroller {

// Installs the inert registration controller, registration push manager, device registration
// center and device heartbeat as the program's factories. Call before first use; the real
// subsystem's factories, set later, replace them. Any thread.
void installInertFactories();

}  // namespace hvx::regcontroller
